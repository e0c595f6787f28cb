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
        // What the library writes it must read back, to the same milliseconds (times before 1970
        // aside: their negative counts are truncated towards zero, the text towards the past).
        RangeAttribute back;
        std::uint64_t backBegin = 0, backEnd = 0;
        if (!written.empty()) {
            if (!parseRangeAttribute(written, back))
                __builtin_trap();
            toTimestamps(back, backBegin, backEnd);
            bool const before1970 = std::int64_t(begin) < 0 || std::int64_t(end) < 0;
            if (!before1970 && (backBegin != begin || backEnd != end))
                __builtin_trap();
        }
    }
    return 0;
}
