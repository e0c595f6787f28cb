// The Range value of RTSP and SDP (RFC 2326 section 3.6 and 3.7: "a=range:" and the Range header):
// normal play time ("npt=", offsets from the start of the presentation, or "now") and absolute
// time ("clock=", UTC). Parsed, written and turned into library timestamps.
#pragma once

#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/none.hpp>
#include <boost/variant.hpp>

namespace Zelm {
namespace Utility {
namespace SDP {

// The keyword "now".
struct Now {};

// npt as hours:minutes:seconds.
struct NptClassicFormat {
    std::uint32_t hours = 0;
    std::uint32_t minutes = 0;
    double seconds = 0.0;
};

// npt as seconds only.
struct NptSecondsFormat {
    double seconds = 0.0;
};

// One end of a range: nothing, an absolute UTC time (clock form), an offset from the start of the
// presentation (npt form, microsecond resolution) or "now".
using RangePoint = boost::variant<boost::none_t, boost::posix_time::ptime, boost::posix_time::time_duration, Now>;

struct RangeAttribute {
    RangePoint begin{boost::none};
    RangePoint end{boost::none};
};

// True when text begins with a complete range (what follows it is ignored); range then holds
// exactly what the text gives. A clock time that is no date and time fails. On false, range is
// unchanged.
bool parseRangeAttribute(std::string const& text, RangeAttribute& range);

// "npt=12.500000-", "npt=now-", "clock=19961108T143720.250Z-" ...; empty for a combination that
// has no text form.
std::string toString(RangeAttribute const& range);

// Absolute times become milliseconds since 1970 (library timestamps), offsets their length in
// milliseconds (relative to the start of the presentation, not timestamps), "now" and nothing 0.
// Combinations without such a form leave begin and end unchanged.
void toTimestamps(RangeAttribute const& range, std::uint64_t& begin, std::uint64_t& end);

} // namespace SDP
} // namespace Utility
} // namespace Zelm
