/*
 * Wires a fixed set of message headers to one buffer at construction, then refills them on each
 * receive; a slot's bytes, size and sender last until the next one.
 */
#include "rtsp/DatagramBatch.h"

#include <cstring>

namespace Zelm {
namespace Utility {

DatagramBatch::DatagramBatch(std::size_t datagramSize)
    : m_datagramSize(datagramSize), m_bytes(new char[SLOTS * datagramSize]), m_messages(), m_vectors(), m_senders()
{
    for (std::size_t slot = 0; slot < SLOTS; ++slot) {
        m_vectors[slot].iov_base = m_bytes.get() + slot * m_datagramSize;
        m_vectors[slot].iov_len = m_datagramSize;
        // These pointers lead into the object's own arrays, so it must stay where it was built.
        m_messages[slot].msg_hdr.msg_iov = &m_vectors[slot];
        m_messages[slot].msg_hdr.msg_iovlen = 1;
        m_messages[slot].msg_hdr.msg_name = &m_senders[slot];
    }
}

std::size_t DatagramBatch::receive(int socket)
{
    for (mmsghdr& message : m_messages) {
        // The kernel overwrites this with the actual address length: 16 left by an IPv4 sender
        // would cut a later 28-byte IPv6 address.
        message.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        message.msg_hdr.msg_flags = 0;
        message.msg_len = 0;
    }
    int const count = ::recvmmsg(socket, m_messages.data(), SLOTS, MSG_DONTWAIT, nullptr);
    return count > 0 ? static_cast<std::size_t>(count) : 0;
}

bool DatagramBatch::sender(std::size_t slot, boost::asio::ip::udp::endpoint& endpoint) const
{
    std::size_t const length = m_messages[slot].msg_hdr.msg_namelen;
    sa_family_t const family = m_senders[slot].ss_family;
    if ((family != AF_INET && family != AF_INET6) || length > endpoint.capacity())
        return false;
    std::memcpy(endpoint.data(), &m_senders[slot], length);
    // The copy leaves the endpoint's length alone; IPv4 and IPv6 addresses differ in size.
    endpoint.resize(length);
    return true;
}

} // namespace Utility
} // namespace Zelm
