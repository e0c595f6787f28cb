// The mapping of RTP times onto library timestamps, with its guards against cameras' clocks.
#include "rtp/RtpTimeMapping.h"

#include <algorithm>
#include <cstdlib>

#include "Limits.h"
#include "core/Time.h"
#include "filters/MediaClock.h"

namespace Zelm {
namespace Utility {

namespace {

std::int64_t const RELATIVE_ZERO = static_cast<std::int64_t>(RELATIVE_TIMESTAMP_FLAG);

} // namespace

std::int64_t RtpTimeMapping::extend(std::uint32_t rtpTime) const
{
    // Consecutive RTP times differ by a signed 32-bit step: the wrap of the counter goes on
    // smoothly and a reordered packet lies a little behind.
    return m_refExtended + static_cast<std::int32_t>(rtpTime - m_refRtp);
}

std::int64_t RtpTimeMapping::milliseconds(std::int64_t ticks) const
{
    // A stream that jumps its RTP clock again and again moves the extended times without bound;
    // 2^50 ticks are centuries at any clock rate, and keep the product within 64 bits.
    std::int64_t const bound = std::int64_t(1) << 50;
    ticks = std::max(-bound, std::min(ticks, bound));
    // Rounded down, also below zero, so that every step of at least a millisecond moves the time
    // on by at least as many whole milliseconds as the step takes away from an absorbed step back.
    std::int64_t const scaled = ticks * 1000;
    std::int64_t const rate = static_cast<std::int64_t>(m_clockRate);
    std::int64_t quotient = scaled / rate;
    if (scaled % rate != 0 && scaled < 0)
        --quotient;
    return quotient;
}

std::int64_t RtpTimeMapping::mapped(std::int64_t extended) const
{
    return static_cast<std::int64_t>(m_mapping.base) + milliseconds(extended - m_mapping.baseExtended);
}

std::uint64_t RtpTimeMapping::timeOf(std::int64_t extended) const
{
    std::int64_t slew = m_mapping.slew;
    if (slew > 0 && extended > m_mapping.slewExtended) {
        std::int64_t const absorbed = milliseconds(extended - m_mapping.slewExtended) * Limits::MEDIA_TIME_SLEW_PERCENT / 100;
        slew = absorbed >= slew ? 0 : slew - absorbed;
    }
    std::int64_t const time = mapped(extended) + slew;
    // Relative times never fall below relative 0 (packets reordered in front of the first one):
    // below it they would read as dates in 1970. Clamped only here, so that the sum stays
    // monotonic while a step back is absorbed.
    return static_cast<std::uint64_t>(std::max(time, m_absolute ? std::int64_t(0) : RELATIVE_ZERO));
}

void RtpTimeMapping::slewFrom(std::int64_t time, std::int64_t extended)
{
    m_mapping.slew = time - mapped(extended);
    m_mapping.slewExtended = extended;
}

bool RtpTimeMapping::jumps(
    std::int64_t fromExtended, std::uint64_t fromArrival, std::int64_t toExtended, std::uint64_t toArrival) const
{
    std::int64_t const media = milliseconds(toExtended - fromExtended);
    if (std::llabs(media) <= Limits::RTP_TIME_JUMP_MS)
        return false;
    // A stream that really paused or lost seconds of packets shows the same step in its arrival.
    std::int64_t const arrived = static_cast<std::int64_t>(toArrival - fromArrival);
    return std::llabs(media - arrived) > Limits::RTP_TIME_JUMP_MS;
}

boost::optional<std::uint64_t> RtpTimeMapping::newFrameTime(std::uint32_t rtpTime, std::uint32_t clockRate)
{
    m_clockRate = clockRate;
    if (clockRate == 0) {
        m_haveLast = false;
        if (m_absolute)
            return m_mapping.base;
        return boost::none;
    }
    std::uint64_t const arrival = MediaClock::steady();
    if (!m_started) {
        m_started = true;
        m_refRtp = rtpTime;
        m_refExtended = 0;
        m_mapping.base = static_cast<std::uint64_t>(RELATIVE_ZERO);
        m_mapping.baseExtended = 0;
    }
    std::int64_t const extended = extend(rtpTime);
    std::uint64_t time = 0;
    if (!m_frameSeen || !jumps(m_refExtended, m_refArrival, extended, arrival)) {
        m_frameSeen = true;
        m_suspects = 0;
        time = followNewest(extended, arrival);
        // A packet held behind the newest is no reference until it is taken for a step: a stray
        // two seconds old would make the next frame look like a jump.
        if (m_step != Step::Held) {
            m_refRtp = rtpTime;
            m_refExtended = extended;
            m_refArrival = arrival;
        }
    } else {
        ++m_suspectFrames;
        bool const continues = m_suspects > 0 && !jumps(m_suspectExtended, m_suspectArrival, extended, arrival);
        m_suspects = continues ? m_suspects + 1 : 1;
        m_suspectExtended = extended;
        m_suspectArrival = arrival;
        // What the stream's own clock says: the last good frame's time, moved on by the time
        // between their arrivals, and never before a time already handed out.
        std::uint64_t const elapsed = arrival > m_refArrival ? arrival - m_refArrival : 0;
        time = std::max(timeOf(m_refExtended) + elapsed, m_highestTime + 1);
        if (m_suspects >= Limits::RTP_TIME_JUMP_CONFIRM_FRAMES) {
            // The camera's RTP clock restarted: its new timeline goes on from the time given now.
            ++m_timelineChanges;
            m_mapping.base = time;
            m_mapping.baseExtended = extended;
            m_mapping.slew = 0;
            m_refRtp = rtpTime;
            m_refExtended = extended;
            m_refArrival = arrival;
            m_suspects = 0;
            // A report held back against the old timeline says nothing about the new one.
            m_candidateReports = 0;
            m_newestExtended = extended;
            m_newestArrival = arrival;
            m_previousNewestExtended = NO_FRAME;
            m_step = Step::None;
        }
    }
    m_haveLast = true;
    m_lastRtp = rtpTime;
    m_lastTime = time;
    m_highestTime = std::max(m_highestTime, time);
    return time;
}

void RtpTimeMapping::senderReport(std::uint32_t rtpTime, std::uint64_t wallTime, std::uint32_t clockRate)
{
    m_clockRate = clockRate;
    m_haveLast = false;
    if (clockRate == 0 || !m_started) {
        // The first position known: the report anchors the stream before its first frame.
        m_started = true;
        m_refRtp = rtpTime;
        m_refExtended = 0;
        m_mapping.base = wallTime;
        m_mapping.baseExtended = 0;
        m_absolute = true;
        return;
    }
    std::int64_t const extended = extend(rtpTime);
    if (!m_absolute) {
        // Relative times become the sender's wall clock: the one change of kind.
        m_mapping.base = wallTime;
        m_mapping.baseExtended = extended;
        m_absolute = true;
        m_mapping.slew = 0;
        m_highestTime = 0;
        m_candidateReports = 0;
        m_step = Step::None;
        return;
    }
    std::uint64_t const arrival = MediaClock::steady();
    std::int64_t const disagreement = static_cast<std::int64_t>(wallTime) - mapped(extended);
    if (std::llabs(disagreement) <= Limits::RTCP_SR_JUMP_MS) {
        m_candidateReports = 0;
        take(wallTime, extended);
        return;
    }
    ++m_heldReports;
    if (m_candidateReports > 0) {
        std::int64_t const fromCandidate = static_cast<std::int64_t>(
            wallTime - (m_candidateTime + static_cast<std::uint64_t>(milliseconds(extended - m_candidateExtended))));
        if (std::llabs(fromCandidate) <= Limits::RTCP_SR_JUMP_MS) {
            ++m_candidateReports;
            if (m_candidateReports >= Limits::RTCP_SR_CONFIRM_REPORTS
                && arrival - m_candidateArrival >= Limits::RTCP_SR_CONFIRM_MS) {
                // The sender's clock really stepped.
                ++m_timelineChanges;
                m_candidateReports = 0;
                take(wallTime, extended);
            }
            return;
        }
    }
    m_candidateReports = 1;
    m_candidateTime = wallTime;
    m_candidateExtended = extended;
    m_candidateArrival = arrival;
}

std::uint64_t RtpTimeMapping::followNewest(std::int64_t extended, std::uint64_t arrival)
{
    if (!m_newestSeen || extended > m_newestExtended) {
        if (m_step != Step::None)
            settleStep(extended, arrival);
        m_newestGap = m_newestSeen ? arrival - m_newestArrival : 0;
        m_previousNewestExtended = m_newestSeen ? m_newestExtended : NO_FRAME;
        m_newestSeen = true;
        m_newestExtended = extended;
        m_newestArrival = arrival;
        if (m_inOrderFrames < Limits::RTP_TIME_IN_ORDER_FRAMES)
            ++m_inOrderFrames;
        return timeOf(extended);
    }
    if (m_step == Step::Held) {
        if (extended > m_stepExtended && continuesStep(extended, arrival)) {
            // A second frame goes on from the one behind: the camera's RTP clock stepped back.
            takeStep();
            return timeOf(extended);
        }
        // The packet behind was a stray (a reordered or duplicated packet of an older frame):
        // the newest frame's packets go on, or another packet lies behind, and nothing moved.
        m_step = Step::None;
        if (extended == m_newestExtended && timeOf(extended) < m_stepGiven) {
            // It came late among them and got the time a step gives: the packets after it keep
            // that time, and the frames after them meet the mapping at the slowed pace.
            slewFrom(static_cast<std::int64_t>(m_stepGiven), extended);
        }
    }
    if (extended == m_newestExtended || m_reorders || m_step == Step::Taken)
        return timeOf(extended);
    if (m_inOrderFrames < Limits::RTP_TIME_IN_ORDER_FRAMES) {
        // Behind the newest early on, between it and the frame before it: a stream with B-frames.
        // A packet at or before that frame is an older one that came late or twice.
        if (extended > m_previousNewestExtended)
            m_reorders = true;
        return timeOf(extended);
    }
    // Behind the newest in a stream that runs in RTP-time order: a step back of the camera's clock
    // or a stray packet, as the frames after it will show. Held until then, moving nothing.
    m_step = Step::Held;
    m_stepExtended = extended;
    m_stepNewestTime = timeOf(m_newestExtended);
    std::uint64_t const elapsed = arrival > m_newestArrival ? arrival - m_newestArrival : 0;
    m_stepTime = std::max(m_stepNewestTime + elapsed, m_highestTime + 1);
    // Sooner after the newest frame began than half the time between it and the frame before it:
    // it came among the newest frame's packets, as strays do; a frame comes about an interval on.
    m_stepGiven = elapsed * 2 < m_newestGap ? timeOf(extended) : m_stepTime;
    return m_stepGiven;
}

bool RtpTimeMapping::continuesStep(std::int64_t extended, std::uint64_t arrival) const
{
    // Where the frame's arrival puts it, and where the mapping before the step and the one going
    // on from the frame behind do.
    std::int64_t const byArrival = static_cast<std::int64_t>(m_stepNewestTime + (arrival - m_newestArrival));
    std::int64_t const before = static_cast<std::int64_t>(m_stepNewestTime) + milliseconds(extended - m_newestExtended);
    std::int64_t const after = static_cast<std::int64_t>(m_stepTime) + milliseconds(extended - m_stepExtended);
    return std::llabs(after - byArrival) < std::llabs(before - byArrival);
}

void RtpTimeMapping::takeStep()
{
    // The frames after the one behind follow it from the time its arrival gave it.
    m_stepMapping = m_mapping;
    m_mapping.base = m_stepTime;
    m_mapping.baseExtended = m_stepExtended;
    m_mapping.slew = 0;
    m_step = Step::Taken;
}

void RtpTimeMapping::settleStep(std::int64_t extended, std::uint64_t arrival)
{
    if (continuesStep(extended, arrival)) {
        if (m_step == Step::Held)
            takeStep();
        ++m_stepsBack;
    } else {
        // The stream goes on under the mapping before the frame behind. That frame lay between
        // the newest and the frame before it, as B-frames do, or at or before that frame: an
        // older packet that came late or twice.
        if (m_stepExtended > m_previousNewestExtended)
            m_reorders = true;
        if (m_step == Step::Taken)
            m_mapping = m_stepMapping;
        if (timeOf(extended) <= m_highestTime) {
            slewFrom(static_cast<std::int64_t>(m_highestTime + 1), extended);
        }
    }
    m_step = Step::None;
}

void RtpTimeMapping::take(std::uint64_t wallTime, std::int64_t extended)
{
    // A report's mapping replaces the one a step back set up, whatever the next frame shows, and
    // decides a frame behind still held.
    m_step = Step::None;
    std::int64_t const before = static_cast<std::int64_t>(timeOf(m_refExtended));
    m_mapping.base = wallTime;
    m_mapping.baseExtended = extended;
    std::int64_t const after = mapped(m_refExtended);
    // Times handed out stay ahead of the new mapping until it meets them.
    if (m_frameSeen && after < before) {
        slewFrom(before, m_refExtended);
    } else {
        m_mapping.slew = 0;
    }
}

} // namespace Utility
} // namespace Zelm
