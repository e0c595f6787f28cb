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
//   (cameras that lose two picture intervals now and then) or a stray packet (an older frame's,
//   reordered or duplicated on the way). One packet cannot tell which; the next frame at another
//   RTP time does, by its arrival: the stream goes on from the frame behind, or as before. Until
//   then the mapping stays, and the frame behind gets a time by when it came: among the newest
//   frame's packets (sooner after them than half the time between the arrivals of the newest
//   frame and the one before it), where strays come, its own earlier time; later, where the
//   first frame of a step comes, the newest frame's time moved on by the time between their
//   arrivals. A step moves the mapping so that the frames after the one behind follow it: the
//   host sees its times go on as its frames arrive, never back and never twice the same, but for
//   a step's first frame that came among the newest frame's packets (the newest one late), which
//   keeps its earlier time. A stray moves nothing: the newest frame's packets after it and the
//   frames after them keep their times. Only a stray that came late among the newest frame's
//   packets and got the later time leaves a trace: those packets keep its time, and the frames
//   after them meet the mapping at the slowed pace. Should the next frame past the newest lie
//   where the mapping before puts it, and the frame behind between the newest and the frame
//   before it, that was a B-frame: the mapping before stays or comes back (at the slowed pace
//   when it lies behind the times given), and from then on frames behind the newest keep their
//   earlier times as in any stream with B-frames. Earlier in a stream the same place tells a
//   B-frame from an older packet at once.
// - A frame whose RTP time is the newest frame's (a clock that lost exactly one picture interval)
//   cannot be told from more packets of that frame without the frame boundaries, which the
//   mapping does not see: it shares that frame's time, and the frames after it go on under the
//   mapping as it was, an interval behind their arrival until a sender report moves it.
// - A sender report that disagrees with the running mapping by more than RTCP_SR_JUMP_MS is
//   taken only once RTCP_SR_CONFIRM_REPORTS reports spanning RTCP_SR_CONFIRM_MS agree with it; a
//   report that agrees with the running mapping again drops it.
// - The packets of one frame share its RTP time and get the same time (but for those after a
//   late stray, above); looking it up again costs a comparison.
#pragma once

#include <cstdint>
#include <limits>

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
    // Times from extended on start at time and meet the running mapping at the slowed pace.
    void slewFrom(std::int64_t time, std::int64_t extended);
    bool jumps(std::int64_t fromExtended, std::uint64_t fromArrival, std::int64_t toExtended,
        std::uint64_t toArrival) const;
    void take(std::uint64_t wallTime, std::int64_t extended);
    // The time of a frame that is no jump, with the bookkeeping of the newest frame and of a frame
    // behind it; may move the mapping.
    std::uint64_t followNewest(std::int64_t extended, std::uint64_t arrival);
    // Whether a frame after the one behind the newest lies, by its arrival, where the stream going
    // on from that one puts it rather than where the mapping before it does.
    bool continuesStep(std::int64_t extended, std::uint64_t arrival) const;
    void takeStep();
    // The frame behind decided by the next frame past the newest.
    void settleStep(std::int64_t extended, std::uint64_t arrival);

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

    // The newest frame (highest RTP time), the time between its arrival and the frame's before
    // it, that frame, and how long the stream has run in RTP-time order.
    static constexpr std::int64_t NO_FRAME = std::numeric_limits<std::int64_t>::min();
    bool m_newestSeen = false;
    std::int64_t m_newestExtended = 0;
    std::uint64_t m_newestArrival = 0;
    std::uint64_t m_newestGap = 0;
    std::int64_t m_previousNewestExtended = NO_FRAME;
    unsigned m_inOrderFrames = 0;
    bool m_reorders = false; // the stream has B-frames: frames behind the newest keep their times
    // A frame behind the newest in a stream in RTP-time order: held (the mapping unmoved) until a
    // frame after it shows the stream going on from it or not, then taken for a step back (the
    // mapping moved) until the next frame past the newest tells it from a B-frame. Kept: the
    // frame behind, the time a step gives it and the time it got, the newest frame's time under
    // the mapping before, and that mapping once moved.
    enum class Step { None, Held, Taken };
    Step m_step = Step::None;
    std::int64_t m_stepExtended = 0;
    std::uint64_t m_stepTime = 0;
    std::uint64_t m_stepGiven = 0;
    std::uint64_t m_stepNewestTime = 0;
    Mapping m_stepMapping;

    std::uint64_t m_suspectFrames = 0;
    std::uint64_t m_timelineChanges = 0;
    std::uint64_t m_heldReports = 0;
    std::uint64_t m_stepsBack = 0;
};

} // namespace Utility
} // namespace Zelm
