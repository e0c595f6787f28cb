// The mapping of one received RTP stream's times onto library timestamps (RFC 3550 sections 5.1
// and 6.4.1): relative times before the source's first sender report, its wall clock from then
// on, hardened against what cameras send. Every audio and video chain of a session gets its
// frame times here, through RTPReceptionStats::handleRtpTime.
//
// What callers can rely on:
// - Before the first sender report times are relative (bit 56 set) and start at relative 0 with
//   the first frame; from the first report on they are the sender's wall clock. That switch is
//   the only place where times change kind.
// - Frames in RTP-time order get times in the same order (frames at least a millisecond apart,
//   as pictures and audio frames are): a B-frame or a reordered packet keeps its earlier time,
//   but the mapping itself never steps back. A change that would set the times back (a later
//   report that puts the stream earlier) is absorbed: the times run MEDIA_TIME_SLEW_PERCENT
//   slower than the media until they meet the new mapping.
// - A frame whose RTP time steps more than RTP_TIME_JUMP_MS away from the last good frame,
//   while its arrival shows no such step, is suspect: it gets the last good frame's time moved
//   on by the time between their arrivals, and moves nothing. RTP_TIME_JUMP_CONFIRM_FRAMES
//   suspect frames in a row that continue from each other are a new RTP timeline (an encoder
//   that restarted its clock): the times go on from there without a jump.
// - A frame whose RTP time falls a little behind the newest frame's, in a stream that has run in
//   RTP-time order for RTP_TIME_IN_ORDER_FRAMES frames, is a step back of the camera's RTP clock
//   (cameras that lose two picture intervals now and then): the mapping moves on with it, so
//   that the frame gets the newest frame's time moved on by the time between their arrivals and
//   the frames after it follow from there. The host sees its times go on as its frames arrive,
//   never back and never twice the same. Should the next frame past the newest one lie where the
//   mapping before the step puts it, the frame behind was a B-frame: that mapping comes back (at
//   the slowed pace when it lies behind the times given), and from then on frames behind the
//   newest keep their earlier times as in any stream with B-frames.
// - A sender report that disagrees with the running mapping by more than RTCP_SR_JUMP_MS is
//   taken only once RTCP_SR_CONFIRM_REPORTS reports spanning RTCP_SR_CONFIRM_MS agree with it; a
//   report that agrees with the running mapping again drops it.
// - The packets of one frame share its RTP time and get the same time; looking it up again costs
//   a comparison.
#pragma once

#include <cstdint>

#include <boost/optional.hpp>

namespace Zelm {
namespace Utility {

class RtpTimeMapping {
public:
    // The time of a packet with this RTP time, arriving now (MediaClock::steady()). No value for a
    // clock rate of 0 before any sender report; with a clock rate of 0 after one, the report's time.
    boost::optional<std::uint64_t> frameTime(std::uint32_t rtpTime, std::uint32_t clockRate)
    {
        if (m_haveLast && rtpTime == m_lastRtp && clockRate == m_clockRate)
            return m_lastTime;
        return newFrameTime(rtpTime, clockRate);
    }
    // A sender report of the stream's source, arriving now: the RTP time that corresponds to
    // wallTime (library milliseconds).
    void senderReport(std::uint32_t rtpTime, std::uint64_t wallTime, std::uint32_t clockRate);

    // Times are the sender's wall clock (a sender report has been taken).
    bool absolute() const { return m_absolute; }
    // Frames taken as suspect, and RTP and report jumps taken after their confirmation.
    std::uint64_t suspectFrames() const { return m_suspectFrames; }
    std::uint64_t timelineChanges() const { return m_timelineChanges; }
    std::uint64_t heldReports() const { return m_heldReports; }
    // Steps back of the RTP clock absorbed (B-frames taken for one at first not counted).
    std::uint64_t stepsBack() const { return m_stepsBack; }

private:
    boost::optional<std::uint64_t> newFrameTime(std::uint32_t rtpTime, std::uint32_t clockRate);
    std::int64_t extend(std::uint32_t rtpTime) const;
    std::int64_t milliseconds(std::int64_t ticks) const;
    // The time of an extended RTP time under the running mapping, the absorbed step included.
    std::uint64_t timeOf(std::int64_t extended) const;
    // The running mapping alone, not yet kept from 1970 or from before relative 0.
    std::int64_t mapped(std::int64_t extended) const;
    bool jumps(std::int64_t fromExtended, std::uint64_t fromArrival, std::int64_t toExtended,
        std::uint64_t toArrival) const;
    void take(std::uint64_t wallTime, std::int64_t extended);
    // The bookkeeping of the newest frame for a frame that is no jump; may move the mapping.
    void followNewest(std::int64_t extended, std::uint64_t arrival);

    std::uint32_t m_clockRate = 0;
    bool m_started = false;     // an RTP position is known (a frame or a report)
    bool m_frameSeen = false;   // the reference is a frame, with its arrival
    bool m_absolute = false;
    // The reference: the last good frame (or the first report before any frame).
    std::uint32_t m_refRtp = 0;
    std::int64_t m_refExtended = 0;
    std::uint64_t m_refArrival = 0;
    // The running mapping: base at baseExtended, on at the clock rate, and a step back being
    // absorbed: its size (slew) at slewExtended, shrinking as the media goes on.
    struct Mapping {
        std::uint64_t base = 0;
        std::int64_t baseExtended = 0;
        std::int64_t slew = 0;
        std::int64_t slewExtended = 0;
    };
    Mapping m_mapping;
    // The last time handed out, for the packets of the same frame.
    bool m_haveLast = false;
    std::uint32_t m_lastRtp = 0;
    std::uint64_t m_lastTime = 0;
    std::uint64_t m_highestTime = 0;
    // The run of suspect frames.
    unsigned m_suspects = 0;
    std::int64_t m_suspectExtended = 0;
    std::uint64_t m_suspectArrival = 0;
    // A sender report held back, with the reports that agreed with it.
    unsigned m_candidateReports = 0;
    std::uint64_t m_candidateTime = 0;
    std::int64_t m_candidateExtended = 0;
    std::uint64_t m_candidateArrival = 0;

    // The newest frame (highest RTP time) and how long the stream has run in RTP-time order.
    bool m_newestSeen = false;
    std::int64_t m_newestExtended = 0;
    std::uint64_t m_newestArrival = 0;
    unsigned m_inOrderFrames = 0;
    bool m_reorders = false; // the stream has B-frames: frames behind the newest keep their times
    // A step back taken, until the next frame past the newest tells it from a B-frame: the
    // mapping before it and the newest frame's time under that mapping.
    bool m_stepPending = false;
    Mapping m_stepMapping;
    std::uint64_t m_stepNewestTime = 0;

    std::uint64_t m_suspectFrames = 0;
    std::uint64_t m_timelineChanges = 0;
    std::uint64_t m_heldReports = 0;
    std::uint64_t m_stepsBack = 0;
};

} // namespace Utility
} // namespace Zelm
