// For fuzz targets that talk to the library over real TCP: a network namespace of the process's
// own with only its loopback interface up, so nothing ever leaves the machine, and a server
// address that moves through 127.0.0.0/8 so that the connections of millions of inputs never run
// out of ephemeral ports behind the TIME_WAIT of the ones before.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace KovraFuzz {

// Aborts where the namespace cannot be had (the target needs root, as CI runs it). With multicast,
// the loopback interface also carries multicast, for targets whose sockets join a group on it.
inline void enterPrivateLoopback(char const* target, bool multicast = false)
{
    if (unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "%s needs its own network namespace (run as root)\n", target);
        std::abort();
    }
    int const s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &request) != 0) {
        std::perror("loopback flags");
        std::abort();
    }
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | (multicast ? IFF_MULTICAST : 0));
    if (ioctl(s, SIOCSIFFLAGS, &request) != 0) {
        std::perror("loopback up");
        std::abort();
    }
    close(s);
}

// 127.1.0.1, 127.1.0.2, ... 127.254.255.254 and round again; the server listens on every address
// of the namespace, which holds only the loopback interface.
inline boost::asio::ip::address_v4 nextLoopbackAddress()
{
    static std::uint32_t counter = 0;
    std::uint32_t const span = 254u * 65536u - 2u;
    std::uint32_t const n = 65537u + (counter++ % span);
    return boost::asio::ip::address_v4((127u << 24) | n);
}

// The device's end of a target's TCP connection: writes the input in pieces of chunk bytes (each
// sent as it is written, not held back behind the one before), then its half closes; it reads
// (and drops) whatever the library writes until the library closes.
struct StreamingPeer : std::enable_shared_from_this<StreamingPeer> {
    explicit StreamingPeer(boost::asio::io_context& context) : socket(context) {}

    boost::asio::ip::tcp::socket socket;
    std::string stream;
    std::size_t chunk = 1;
    std::size_t sent = 0;
    char sink[4096];
    bool done = false;

    void start()
    {
        boost::system::error_code ec;
        socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
        writeNext();
        readNext();
    }
    void writeNext()
    {
        boost::system::error_code ec;
        if (sent >= stream.size()) {
            socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
            return;
        }
        std::size_t const n = std::min(chunk, stream.size() - sent);
        auto self = shared_from_this();
        boost::asio::async_write(socket, boost::asio::buffer(stream.data() + sent, n),
            [self, n](boost::system::error_code const& e, std::size_t) {
                self->sent += n;
                if (e)
                    self->sent = self->stream.size();
                self->writeNext();
            });
    }
    void readNext()
    {
        auto self = shared_from_this();
        socket.async_read_some(boost::asio::buffer(sink), [self](boost::system::error_code const& e, std::size_t) {
            if (e)
                self->done = true;
            else
                self->readNext();
        });
    }
};

} // namespace KovraFuzz
