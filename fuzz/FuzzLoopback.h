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

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <boost/asio/ip/address_v4.hpp>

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

} // namespace KovraFuzz
