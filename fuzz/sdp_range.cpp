// Fuzzes the Range grammar (npt and clock forms) and what is built on a parsed range.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sdp/RangeAttribute.h"

using namespace Zelm::Utility::SDP;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string const text(reinterpret_cast<char const*>(data), size);
    RangeAttribute range;
    if (parseRangeAttribute(text, range)) {
        std::string const written = toString(range);
        std::uint64_t begin = 0, end = 0;
        toTimestamps(range, begin, end);
        // What the library writes it must read back.
        RangeAttribute back;
        if (!written.empty() && (!parseRangeAttribute(written, back) || toString(back) != written))
            __builtin_trap();
    }
    return 0;
}
