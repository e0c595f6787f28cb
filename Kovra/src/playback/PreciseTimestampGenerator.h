// Dating of a played recording's RTP packets: each track's 32-bit RTP times become library
// timestamps counted from the time the session starts playing, following the wrap of the RTP
// clock and refusing steps backwards and jumps of more than an hour.
#pragma once

#include <cstdint>
#include <string>

#include <boost/function.hpp>
#include <boost/optional.hpp>

#include "sdk/Logger.h"

namespace Zelm {
namespace Utility {

// A value type: the RTP filter holds its own copy; copies share the two output addresses.
class PreciseTimestampGenerator {
public:
    typedef boost::function<void(std::uint64_t const&)> ReportCallback;

    // Largest forward step between two accepted packets (one hour).
    static constexpr std::uint64_t MAX_FORWARD_JUMP_MS = 3600000;

    PreciseTimestampGenerator(std::uint64_t const& start, std::uint32_t clockRate, ILogger* logger,
        std::string const& name, std::uint64_t* lastTime, std::uint64_t* count, ReportCallback report);

    // The start time plus the ticks accepted so far and delta, in milliseconds.
    std::uint64_t calcTime(std::int64_t delta) const;
    // True when calcTime(delta) (stored in candidate) is below previous or more than an hour above it.
    bool isTimeIncorrect(std::uint64_t previous, std::int64_t delta, std::uint64_t& candidate) const;
    // The time of one packet; always holds a value.
    boost::optional<std::uint64_t> operator()(std::uint32_t rtpTime);

    // Starts afresh from start, as a new generator of the same track and outputs would.
    void restart(std::uint64_t start);
    // Takes rtpTime as the RTP time that the start time stands for, so the packets that follow
    // are dated from it (a device's RTP-Info), not from the first of them.
    void anchor(std::uint32_t rtpTime);

private:
    std::uint64_t report(std::uint64_t time);

    std::uint64_t m_start;
    std::uint32_t m_clockRate;
    std::uint32_t m_lastRtpTime = 0;
    std::int64_t m_elapsedTicks = 0;
    std::uint64_t* m_lastTime;
    std::uint64_t* m_count;
    ILogger* m_logger;
    std::string m_name;
    ReportCallback m_report;
    // A packet has been taken as reference. A first RTP time of 0 is no reference (the next
    // packet becomes it), but once one is set an RTP time of 0 is a time like any other: the
    // clock passes 0 at every wrap, and forgetting the reference there would lose the ticks of
    // one packet interval for the rest of the session.
    bool m_hasReference = false;
};

} // namespace Utility
} // namespace Zelm
