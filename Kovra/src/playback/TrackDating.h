// Dating of one played track across the PLAYs of its session (RFC 2326 sections 10.5 and 12.33).
// A PLAY from a time makes the device start its stream afresh there, and only the PLAY's answer
// tells how the new packets are dated: its Range gives the time of the first of them and RTP-Info
// their sequence number and the RTP time that stands for that time. The packets that come between
// the PLAY and its answer wait for it at the head of the track's chain, so that none is dated by a
// mapping that no longer holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "filters/DynamicStreamFilter.h"
#include "playback/PreciseTimestampGenerator.h"
#include "rtp/RTP.h"
#include "rtsp/RtspHeaderParsers.h"
#include "sdk/Logger.h"

namespace Zelm {
namespace Utility {

// Lives in the track's chain (its gate and its RTP filter's converter hold it) and is reached by
// the playback through a weak reference; all of it runs on the thread that feeds the chain.
class TrackDating {
public:
    // How the packets of a PLAY are dated, as its answer tells: the time of its first packet and,
    // when the answer gives them, that packet's sequence number and the RTP time the start stands
    // for. The PLAY's first packet is the first with that number or later, or with that RTP time;
    // without either, the first packet after the answer. Without an RTP time the PLAY's first
    // packet is dated at the start.
    struct Anchor {
        std::uint64_t start = 0;
        boost::optional<std::uint16_t> sequence;
        boost::optional<std::uint32_t> rtpTime;
    };

    // control: the track's control URL (SDP "a=control"), which RTP-Info names the track by.
    TrackDating(PreciseTimestampGenerator generator, std::string control, ILogger* logger, std::string name);
    ~TrackDating();

    // Puts the gate at the head of chain and makes dating the converter of rtp, a filter of chain.
    static void install(std::shared_ptr<TrackDating> const& dating, DynamicStreamFilter& chain, RTPFilter& rtp);

    std::string const& control() const { return m_control; }
    // The stream of a PLAY answer's RTP-Info that is the track of control: the one whose URL names
    // it; with one track set up and one stream in the answer, that stream whatever its URL names
    // (devices write the presentation's URL there). Null when none is the track's.
    static http::RtpInfoEntry const* streamOf(
        std::vector<http::RtpInfoEntry> const& streams, std::string const& control, std::size_t tracks);

    // A PLAY from a time has gone out: the packets that come wait for its answer.
    void holdForAnswer();
    // The PLAY's answer: its packets, those held among them, are dated from anchor on; packets of
    // the PLAY before it that were still held are dated as before.
    void answered(Anchor const& anchor);
    // The PLAY failed, or its answer cannot come: the held packets are dated as before.
    void releaseAsBefore();

    // The converter of the track's RTP filter: the time of the packet the gate passed on last.
    boost::optional<std::uint64_t> date(std::uint32_t rtpTime);

    bool holding() const { return m_holding; }
    std::size_t heldPackets() const { return m_held.size(); }

private:
    class Gate;
    friend class Gate;

    // The held packets go through the chain behind the gate, in the order they came.
    void release();
    // Takes a packet into the hold; false when it would pass a bound, and holding stops then.
    bool hold(ByteRange packet);

    PreciseTimestampGenerator m_generator;
    std::string m_control;
    ILogger* m_logger;
    std::string m_name;
    // The sequence number of the packet in hand, told by the gate before the RTP filter dates it.
    std::uint16_t m_sequence = 0;
    // The mapping of the PLAY answered last, until its first packet comes.
    boost::optional<Anchor> m_next;
    bool m_holding = false;
    // The held packets are going through the chain after an answer.
    bool m_releasingHeld = false;
    std::chrono::steady_clock::time_point m_holdingSince;
    std::vector<std::vector<char>> m_held;
    std::size_t m_heldBytes = 0;
    // The chain's gate while it exists; the chain releases through it.
    Gate* m_gate = nullptr;
};

} // namespace Utility
} // namespace Zelm
