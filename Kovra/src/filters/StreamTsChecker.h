// A chain filter that lets each frame through once: it drops a frame whose timestamp it has let
// through recently (duplicated) and one on the wrong side of a configured boundary (outdated).
// A frame is what the link before it outputs after a FilterInfo::SetTimeStamp; at most one output
// passes per timestamp record, and output that comes without a fresh record is dropped. Drivers
// append it behind the link that announces the timestamps and in front of the sender. Timestamps
// may be expected to grow (ascending) or to fall.
#pragma once

#include <cstdint>
#include <set>

#include <boost/any.hpp>

#include "filters/FilterTraits.h"
#include "sdk/Logger.h"

namespace Zelm {
namespace Utility {

class StreamTsChecker {
public:
    StreamTsChecker();

    virtual void emitInfo(boost::any const& info) = 0;
    virtual ILogger* getLogger() const = 0;

    // windowSize is a count of timestamps, not a duration. The window, the last timestamp and
    // whether it is still to be used stay as they are: the new settings apply from the next frame.
    void setConfig(std::uint64_t windowSize, bool ascending, std::uint64_t boundaryTimestamp, bool logSkippedFrames);
    void handleInfo(boost::any const& info);

    // The window step for the last timestamp: the oldest entry goes once the window holds
    // windowSize entries, then the timestamp goes in. True when it was not in the window.
    bool update();
    // Returns in itself for a frame that passes (in is not advanced, nothing is copied); takes
    // all of in and returns an empty range for a dropped one.
    ByteRange process(ByteRange& in);
    // What process returns is its caller's input: there is nothing to release.
    void consume(ByteRange) {}

    std::set<std::uint64_t> const& window() const { return m_recentTimestamps; }

protected:
    ~StreamTsChecker() = default;

private:
    std::set<std::uint64_t> m_recentTimestamps;
    std::uint64_t m_windowSize;
    bool m_ascending;
    std::uint64_t m_timestamp;
    std::uint64_t m_boundaryTimestamp;
    bool m_hasTimestamp;
    bool m_logSkippedFrames;
};

} // namespace Utility
} // namespace Zelm
