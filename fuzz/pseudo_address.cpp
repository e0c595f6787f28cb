// Fuzz target for the pseudo-address readers: the host field of a connection string comes from the
// host's settings and from devices' own texts. Checks what a reader promises: numbers inside
// 0-65535, an index read back from what the writer made of it.
//
// Input: byte 0 splits the rest into a prefix (its first byte 0 % 16 bytes) and the text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/asio/ip/host_name.hpp>
#include <boost/system/system_error.hpp>

#include "net/PseudoAddress.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 1)
        return 0;
    std::size_t const prefixSize = std::min<std::size_t>(data[0] % 16, size - 1);
    std::string const prefix(reinterpret_cast<char const*>(data) + 1, prefixSize);
    std::string const text(reinterpret_cast<char const*>(data) + 1 + prefixSize, size - 1 - prefixSize);

    unsigned short a = 0, b = 0, c = 0;
    std::string piece;
    if (Zelm::asio::getUsbInfoFromConnectionString(text, a, b)) {
        unsigned short a2 = 0, b2 = 0;
        if (!Zelm::asio::getUsbInfoFromConnectionString(Zelm::asio::getHostAddressFromUsbInfo(a, b), a2, b2)
            || a2 != a || b2 != b)
            std::abort();
    }
    if (Zelm::asio::getUsbInfoFromConnectionStringEx(text, a, b, c)) {
        unsigned short a2 = 0, b2 = 0, c2 = 0;
        if (!Zelm::asio::getUsbInfoFromConnectionStringEx(Zelm::asio::getHostAddressFromUsbInfoEx(a, b, c), a2, b2, c2)
            || a2 != a || b2 != b || c2 != c)
            std::abort();
    }
    Zelm::asio::getUsbInfoFromConnectionString(text, a, b, piece);
    try {
        int const index = Zelm::asio::getDeviceIndexFromConnectionString(text, prefix);
        // What the writer makes of the index it read is read back to the same index (a prefix of
        // letters only: digits in a prefix would run into the index).
        bool letters = true;
        for (char ch : prefix)
            letters = letters && ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'));
        if (letters && index >= 0) {
            std::string const written = Zelm::asio::getHostAddressFromDeviceIndex(index, prefix) + ":80:user:pass";
            if (Zelm::asio::getDeviceIndexFromConnectionString(written, prefix) != index)
                std::abort();
        }
    } catch (boost::system::system_error const&) {
    }
    return 0;
}
