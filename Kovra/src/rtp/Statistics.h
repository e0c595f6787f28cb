// Stream statistics published as text key/value pairs: frames delivered by a sender (with its
// periodic one-line frame report), RTP packets lost, and connection starts.
#pragma once

#include <cstdint>
#include <string>

#include <boost/function.hpp>

#include "sdk/Logger.h"

namespace Zelm {
namespace Utility {

// Receives a statistic as key and value; normally StatisticReporter::updateStatistic.
typedef boost::function<void(std::string const&, std::string const&)> StatisticHandler;

extern std::string const STATISTIC_KEY_FPS;          // "drv_fps"
extern std::string const STATISTIC_KEY_LOST_PACKETS; // "drv_lost_packets"
extern std::string const STATISTIC_KEY_RECONNECTS;   // "drv_reconects"

// Base of every frame sender. Polymorphic without a virtual destructor: senders are destroyed
// through their own type.
class FramesStatistic {
public:
    explicit FramesStatistic(std::string const& name);

    // Appended to every frame report.
    virtual std::string getAdditionalInfo() const;
    virtual ILogger* getLogger() const = 0;

    // Zeroes counters and times; a threshold of 0 keeps the present one.
    void resetFrameCounter(std::uint64_t frameThreshold, std::uint64_t secondsThreshold);
    // Counts one delivered frame: publishes "drv_fps" at most every 11 s and logs the frame
    // report on the first frame, every frameThreshold frames or secondsThreshold seconds.
    void onFrame(std::uint64_t size, bool keyFrame);
    void streamOutOfSync();
    std::string getFramesStatistic(std::uint64_t now, std::uint64_t size, bool keyFrame) const;
    std::uint64_t secondsSinceLastReport(std::uint64_t now, std::uint64_t since) const;
    std::uint64_t framesSinceLastReport() const;

    // Timestamp of the frame being delivered; senders set it from FilterInfo::SetTimeStamp.
    std::uint64_t currentTimestamp() const { return m_currentTimestamp; }
    void setCurrentTimestamp(std::uint64_t timestamp) { m_currentTimestamp = timestamp; }
    std::uint64_t frameCounter() const { return m_frameCounter; }
    std::uint64_t outOfSyncCounter() const { return m_outOfSyncCounter; }
    std::string const& streamName() const { return m_streamName; }

    StatisticHandler statisticHandler;

protected:
    ~FramesStatistic() = default;

    std::uint64_t m_currentTimestamp;
    std::string m_streamName;
    std::uint64_t m_timestampAtLastReport;
    std::uint64_t m_timeOfLastReport;
    std::uint64_t m_timeOfLastRatePublication;
    std::uint64_t m_frameCounter;
    std::uint64_t m_framesAtLastRatePublication;
    std::uint64_t m_framesAtLastReport;
    std::uint64_t m_reportFrameThreshold;
    std::uint64_t m_reportSecondsThreshold;
    std::uint64_t m_outOfSyncCounter;
};

// Base of the RTP filter: publishes its running total of lost packets.
class PacketsStatistic {
public:
    void updateLostPackets(std::uint64_t lost);

    StatisticHandler statisticHandler;

private:
    bool m_lostPublished = false;
    std::uint64_t m_lastLost = 0;
};

// Held by a driver's media source; counts (re)connections of a stream.
class ConnectsStatistic {
public:
    explicit ConnectsStatistic(StatisticHandler handler);
    void onConnectionStart();
    std::uint64_t connections() const { return m_counter; }

private:
    std::uint64_t m_counter;
    StatisticHandler m_statisticHandler;
};

} // namespace Utility
} // namespace Zelm
