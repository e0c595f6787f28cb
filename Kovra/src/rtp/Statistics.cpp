// Frame, packet and connection statistics and the frame report text.
#include "rtp/Statistics.h"

#include <cstdio>
#include <sstream>

#include "LoggerHelper.h"
#include "core/Time.h"
#include "filters/MediaClock.h"

namespace Zelm {
namespace Utility {

// Turns counts of frames, lost packets and connection starts into text values for a handler, and
// writes a one-line debug report on a frame stream. The sender stores the frame's timestamp first
// and then calls onFrame, which counts the frame, publishes a rate when its window has run out and
// logs a report when one is due. The rate and the report keep separate marks of their last time
// and frame count, so neither shortens the other's interval. The lost-packet and connection
// counters publish straight from their update calls.
std::string const STATISTIC_KEY_FPS = "drv_fps";
std::string const STATISTIC_KEY_LOST_PACKETS = "drv_lost_packets";
std::string const STATISTIC_KEY_RECONNECTS = "drv_reconects";

namespace {


// A timestamp of 0, which stands for none yet, has no flag and so counts as not relative.
bool isRelative(std::uint64_t timestamp)
{
    return (timestamp & RELATIVE_TIMESTAMP_FLAG) != 0;
}

// Signed milliseconds as seconds with three decimals: 1500 → "1.500", -40 → "-0.040".
std::string secondsText(std::int64_t milliseconds)
{
    char text[48];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(milliseconds) / 1000.0);
    return text;
}

std::string floatText(double value)
{
    // With %f a huge double has hundreds of digits; snprintf cuts the text at 63 characters
    // instead of running past the buffer.
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

} // namespace

FramesStatistic::FramesStatistic(std::string const& name)
    : m_currentTimestamp(0), m_streamName(name), m_timestampAtLastReport(0), m_timeOfLastReport(0),
      m_timeOfLastRatePublication(0), m_frameCounter(0), m_framesAtLastRatePublication(0), m_framesAtLastReport(0),
      m_reportFrameThreshold(1000), m_reportSecondsThreshold(90), m_outOfSyncCounter(0)
{
    resetFrameCounter(1000, 90);
}

std::string FramesStatistic::getAdditionalInfo() const
{
    return std::string();
}

// The next frame becomes number 1 again and is reported at once. The current timestamp goes too,
// so a reset between setting it and onFrame loses it for that report.
void FramesStatistic::resetFrameCounter(std::uint64_t frameThreshold, std::uint64_t secondsThreshold)
{
    m_currentTimestamp = 0;
    m_timestampAtLastReport = 0;
    m_timeOfLastReport = 0;
    m_timeOfLastRatePublication = 0;
    m_frameCounter = 0;
    m_framesAtLastRatePublication = 0;
    m_framesAtLastReport = 0;
    m_outOfSyncCounter = 0;
    if (frameThreshold != 0)
        m_reportFrameThreshold = frameThreshold;
    if (secondsThreshold != 0)
        m_reportSecondsThreshold = secondsThreshold;
}

void FramesStatistic::onFrame(std::uint64_t size, bool keyFrame)
{
    ++m_frameCounter;
    std::uint64_t const now = MediaClock::now();
    // The frame rate is frames over an interval: measured on the clock that never steps, so that
    // a wall clock set while the stream runs publishes no rate of 0 or of thousands.
    std::uint64_t const elapsedNow = MediaClock::steady();

    // Whole seconds are compared, so the window stays open until 11000 ms have passed. A mark of 0
    // means no window yet: the first frame opens one and publishes nothing.
    bool const rateWindowOpen = m_timeOfLastRatePublication != 0
        && secondsSinceLastReport(elapsedNow, m_timeOfLastRatePublication) <= 10;
    if (!rateWindowOpen) {
        if (m_timeOfLastRatePublication != 0) {
            // The frame that opened the window is already in the stored count, so this is the
            // number of frame intervals: 275 of them in 11000 ms give 25 frames per second.
            float const frames = static_cast<float>(m_frameCounter - m_framesAtLastRatePublication);
            float const elapsed = static_cast<float>(elapsedNow - m_timeOfLastRatePublication);
            float const rate = frames * 1000.0f / elapsed;
            if (statisticHandler)
                statisticHandler(STATISTIC_KEY_FPS, floatText(static_cast<double>(rate)));
        }
        // The window moves on without a handler too, so one attached later gets the rate of a
        // recent window, not an average since the start.
        m_timeOfLastRatePublication = elapsedNow;
        m_framesAtLastRatePublication = m_frameCounter;
    }

    bool report = m_frameCounter == 1;
    // The first frame on the sender's wall clock after relative times is reported at once,
    // whatever the thresholds say.
    if (!report && isRelative(m_timestampAtLastReport) && !isRelative(m_currentTimestamp))
        report = true;
    if (!report)
        report = framesSinceLastReport() >= m_reportFrameThreshold
                 || secondsSinceLastReport(now, m_timeOfLastReport) >= m_reportSecondsThreshold;
    if (!report)
        return;

    // The text is made before the marks below move, because its d, dT and dF are differences from
    // the previous report.
    ZELM_DEBUG(getLogger(), getFramesStatistic(now, size, keyFrame));
    m_timestampAtLastReport = m_currentTimestamp;
    m_timeOfLastReport = now;
    m_framesAtLastReport = m_frameCounter;
}

void FramesStatistic::streamOutOfSync()
{
    ++m_outOfSyncCounter;
}

// Builds the report from whatever is known: a field whose inputs are still 0 is left out.
std::string FramesStatistic::getFramesStatistic(std::uint64_t now, std::uint64_t size, bool keyFrame) const
{
    std::uint64_t const t = m_currentTimestamp;
    std::uint64_t const tR = m_timestampAtLastReport;
    std::uint64_t const T = m_timeOfLastReport;
    std::uint64_t const F = m_frameCounter;
    std::uint64_t const FR = m_framesAtLastReport;

    std::ostringstream text;
    text << "Reported " << F << " " << m_streamName << " frames.";
    if (t != 0)
        text << " t=" << timestampToString(t) << "/" << t;
    if (now != 0 && t != 0) {
        if (isRelative(t))
            text << " relative";
        else
            text << " tT=" << secondsText(static_cast<std::int64_t>(now - t));
    }
    // A relative time and a wall clock time have no common origin, so the difference is given only
    // when both are wall clock.
    if (t != 0 && tR != 0 && !isRelative(t) && !isRelative(tR))
        text << " d=" << secondsText(static_cast<std::int64_t>(t - tR));
    if (now != 0 && T != 0)
        text << " dT=" << secondsText(static_cast<std::int64_t>(now - T));
    if (F != 0 && FR != 0)
        text << " dF=" << (F - FR);
    // For example 1000 frames in 40000 ms give 25.000000. Two reports in the same millisecond
    // would divide by zero, hence the last condition.
    if (now != 0 && T != 0 && F != 0 && FR != 0 && now != T)
        text << " dFps="
             << floatText(static_cast<double>(F - FR) * 1000.0 / static_cast<double>(static_cast<std::int64_t>(now - T)));
    if (size != 0)
        text << " size=" << size;
    if (keyFrame)
        text << " key";
    text << " Stream out of sync was registered " << m_outOfSyncCounter << "times"
         << " " << getAdditionalInfo();
    return text.str();
}

std::uint64_t FramesStatistic::secondsSinceLastReport(std::uint64_t now, std::uint64_t since) const
{
    // Without a start mark the age is 0, so it passes no threshold.
    if (since == 0)
        return 0;
    return (now - since) / 1000;
}

std::uint64_t FramesStatistic::framesSinceLastReport() const
{
    if (m_framesAtLastReport == 0)
        return 0;
    return m_frameCounter - m_framesAtLastReport;
}

void PacketsStatistic::updateLostPackets(std::uint64_t lost)
{
    // Called for every packet: the text goes out when the count moves (and once at the start),
    // the reporter keeps the last value until it reports.
    if (!statisticHandler || (m_lostPublished && lost == m_lastLost))
        return;
    // The flag lets a first total of 0 go out although it equals the initial m_lastLost. Nothing
    // is marked while there is no handler, so one attached later still gets the present total.
    m_lostPublished = true;
    m_lastLost = lost;
    statisticHandler(STATISTIC_KEY_LOST_PACKETS, std::to_string(lost));
}

ConnectsStatistic::ConnectsStatistic(StatisticHandler handler) : m_counter(0), m_statisticHandler(std::move(handler))
{
}

void ConnectsStatistic::onConnectionStart()
{
    // The first connection counts as well, so the published value starts at "1".
    ++m_counter;
    if (m_statisticHandler)
        m_statisticHandler(STATISTIC_KEY_RECONNECTS, std::to_string(m_counter));
}

} // namespace Utility
} // namespace Zelm
