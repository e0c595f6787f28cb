// Receives the datagrams a UDP socket holds in one system call (recvmmsg) instead of one receive
// each: a camera sends a picture's packets back to back, and a receive per datagram costs two
// system calls per packet (the receive and a trip through the scheduler).
#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>

namespace Zelm {
namespace Utility {

class DatagramBatch {
public:
    static constexpr std::size_t SLOTS = 16;

    // Every slot holds a datagram of up to datagramSize bytes (a larger one is cut, as a receive
    // into a buffer of that size cuts it).
    explicit DatagramBatch(std::size_t datagramSize);
    DatagramBatch(DatagramBatch const&) = delete;
    DatagramBatch& operator=(DatagramBatch const&) = delete;

    // Takes what the socket holds without blocking, up to SLOTS datagrams; 0 when none is waiting
    // or the receive failed (the socket's next asynchronous receive reports a lasting error).
    std::size_t receive(int socket);

    char const* data(std::size_t slot) const { return m_bytes.get() + slot * m_datagramSize; }
    std::size_t size(std::size_t slot) const { return m_messages[slot].msg_len; }
    // False when the sender's address does not fit an endpoint (not IPv4 or IPv6).
    bool sender(std::size_t slot, boost::asio::ip::udp::endpoint& endpoint) const;

private:
    std::size_t const m_datagramSize;
    // Left uninitialised: a slot's pages are touched only as datagrams land in them.
    std::unique_ptr<char[]> const m_bytes;
    std::array<mmsghdr, SLOTS> m_messages;
    std::array<iovec, SLOTS> m_vectors;
    std::array<sockaddr_storage, SLOTS> m_senders;
};

} // namespace Utility
} // namespace Zelm
