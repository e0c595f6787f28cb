// Fuzzes the rtpmap value grammar; the first byte picks the format's payload type.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sdp/MediaFormat.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    Zelm::Utility::SDP::MediaFormat format;
    format.payloadType = data[0];
    std::string const value(reinterpret_cast<char const*>(data) + 1, size - 1);
    Zelm::Utility::SDP::parseRTPMap(value, format);
    if (format.payloadType != data[0])
        __builtin_trap();
    return 0;
}
