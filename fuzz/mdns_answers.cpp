// Fuzz target: the mDNS service browser's answer handling (RFC 6762, RFC 6763), which reads what
// anyone on the link sends: PTR, SRV, TXT, A and AAAA answers and additionals, instances told over
// several datagrams, the bound on answers read from one datagram, broken records. The browser lives
// in a private network namespace whose loopback carries multicast, so its follow-up queries reach
// nothing but the browser itself. Checks that only BrokenPacket leaves the handling, that every
// report names an instance of the browsed type with a port and an address, and that the kept
// instances and their addresses stay within their bounds.
//
// Input: datagrams, each a 16-bit length and its bytes, handed to the browser one after another,
// each in a buffer of exactly its size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "FuzzLoopback.h"
#include "Limits.h"
#include "discovery/ServiceDiscovery.h"

using Zelm::Utility::ServiceBrowser;
namespace DNS = Zelm::Utility::DNS;

namespace {

std::string const INSTANCE_SUFFIX = "._rtsp._tcp.local";

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void report(std::string const& address, unsigned short port, std::map<std::string, std::string> const&,
            std::string const& instance)
{
    boost::system::error_code ec;
    boost::asio::ip::make_address(address, ec);
    check(!ec && port != 0);
    check(instance.size() > INSTANCE_SUFFIX.size()
          && instance.compare(instance.size() - INSTANCE_SUFFIX.size(), INSTANCE_SUFFIX.size(), INSTANCE_SUFFIX) == 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    KovraFuzz::enterPrivateLoopback("mdns_answers", true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    boost::asio::io_context io;
    ServiceBrowser browser(io, "_rtsp._tcp", report, [](char const*) {}, "127.0.0.1");
    browser.query();
    std::size_t position = 0;
    while (position + 2 <= size) {
        std::size_t const length = (std::size_t(data[position]) << 8) | data[position + 1];
        position += 2;
        std::size_t const n = std::min(std::min(length, size - position), Zelm::Limits::MDNS_DATAGRAM_SIZE);
        std::vector<char> const datagram(data + position, data + position + n);
        position += n;
        // As the browser's receive handler takes a datagram.
        if (n >= 12) {
            try {
                browser.processResult(DNS::IncomingPacket(datagram.data(), datagram.size()));
            } catch (DNS::BrokenPacket const&) {
            }
        }
        check(browser.services().size() <= Zelm::Limits::MDNS_INCOMPLETE_SERVICES);
        for (auto const& service : browser.services())
            check(service.second.addresses.size() <= Zelm::Limits::MDNS_SERVICE_ADDRESSES);
        // The follow-up queries go out, and come back to the browser as queries it passes over.
        io.poll();
    }
    browser.stop();
    io.poll();
    return 0;
}
