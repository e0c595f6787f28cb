// Fuzz target for SADP replies (any host on the network may send them): the three elements and
// the web port; a reported reply always names an IPv4 address and a port that fits in 16 bits.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "discovery/SADPMPDeviceSearch.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::vector<char> const bytes(data, data + size);
    std::string address;
    Zelm::Utility::SSDPResult result;
    if (Zelm::Utility::SADPMPSearchUtility::readReply(bytes.data(), bytes.size(), address, result, nullptr)) {
        boost::system::error_code ec;
        boost::asio::ip::make_address_v4(address, ec);
        if (ec)
            std::abort();
    }
    if (result.httpPort > 65535)
        std::abort();
    return 0;
}
