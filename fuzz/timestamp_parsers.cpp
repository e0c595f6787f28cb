// Fuzz target: the timestamp text parsers (stringToTimestamp/getPTime and getTimeZone) over text a
// device sends. Whatever parses must print and parse back to the same timestamp.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "core/Time.h"

using namespace Zelm::Utility;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string const text(reinterpret_cast<char const*>(data), size);

    int const zone = getTimeZone(text);
    if (zone < -(99 * 60 + 99) * 60000 || zone > (99 * 60 + 99) * 60000)
        std::abort();

    static char const* const formats[] = {"%Y-%b-%d %H:%M:%S%F", "%Y-%m-%dT%H:%M:%S%F", "%Y%m%dT%H%M%S.%f"};
    for (char const* format : formats) {
        std::uint64_t timestamp;
        try {
            timestamp = toPeltoTime(text, format);
        } catch (std::exception const&) {
            continue;
        }
        // A parsed point in time lies inside the date library's years, so it always prints as a
        // date, and the printed form reads back exactly (below 1970 the count is negative).
        if (static_cast<std::int64_t>(timestamp) >= 0) {
            std::string const printed = timestampToString(timestamp);
            if (printed.empty() || printed[0] == '~' || stringToTimestamp(printed) != timestamp)
                std::abort();
        }
    }
    return 0;
}
