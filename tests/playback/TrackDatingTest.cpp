// The dating of a played track across its PLAYs: packets that come between a PLAY and its answer
// wait for it and take the mapping it gives (RTP-Info's sequence number and RTP time), packets of
// the PLAY before keep theirs, the hold is bounded, and RTP-Info streams are matched to tracks.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Limits.h"
#include "playback/TrackDating.h"
#include "rtp/RtpTestHelpers.h"
#include "support/RecordingLogger.h"

using Zelm::Utility::ByteRange;
using Zelm::Utility::DynamicStreamFilter;
using Zelm::Utility::PreciseTimestampGenerator;
using Zelm::Utility::RTPFilter;
using Zelm::Utility::TrackDating;

namespace {

constexpr std::uint64_t S = 1706704496789ULL; // where the first PLAY starts
constexpr std::uint64_t S2 = S + 60000;       // where the second PLAY's answer says it starts

// A track's chain as the playback builds it: the gate, the RTP filter, and a recorder of what
// reaches the depacketiser.
struct Track {
    Track() : chain(&logger), rtp(chain.append<RTPFilter>()), recorder(chain.append<RtpTest::Recorder>())
    {
        rtp.collectFrames = false;
        dating = std::make_shared<TrackDating>(
            PreciseTimestampGenerator(S, 90000, &logger, "video", nullptr, nullptr, {}), "trackID=1", &logger, "video");
        TrackDating::install(dating, chain, rtp);
    }
    // One packet, its payload naming its sequence number.
    void feed(std::uint16_t seq, std::uint32_t rtpTime, std::size_t extra = 0)
    {
        RtpTest::Packet p;
        p.seq = seq;
        p.timestamp = rtpTime;
        p.payload = "p" + std::to_string(seq) + std::string(extra, 'x');
        std::vector<char> const datagram = RtpTest::build(p);
        ByteRange in = RtpTest::rangeOf(datagram);
        chain.filter(in);
    }
    // Each payload that reached the depacketiser (its sequence number) with the time it came with.
    std::vector<std::pair<unsigned, std::uint64_t>> dated() const
    {
        std::vector<std::pair<unsigned, std::uint64_t>> out;
        std::uint64_t time = 0;
        for (std::string const& e : recorder.events) {
            if (e.rfind("ts:", 0) == 0)
                time = std::stoull(e.substr(3));
            else if (e.rfind("bytes:p", 0) == 0)
                out.emplace_back(static_cast<unsigned>(std::stoul(e.substr(7))), time);
        }
        return out;
    }

    KovraTest::RecordingLogger logger;
    DynamicStreamFilter chain;
    RTPFilter& rtp;
    RtpTest::Recorder& recorder;
    std::shared_ptr<TrackDating> dating;
};

using Dated = std::vector<std::pair<unsigned, std::uint64_t>>;

} // namespace

TEST(TrackDating, PacketsBeforeTheAnswerWaitForItAndTakeItsMapping)
{
    // The first PLAY's packets from seq0 on, a picture each, at RTP times from 1000; the second
    // PLAY starts the device's stream afresh at RTP time R. Between the second PLAY and its
    // answer come two packets still under way of the first play, then three of the second.
    constexpr std::uint32_t R = 500000;
    struct Case {
        char const* answer;
        TrackDating::Anchor anchor;
        bool exact; // every held packet of the second play is dated from its answer
    } const cases[] = {
        {"seq and rtptime", {S2, std::uint16_t(5), R}, true},
        {"rtptime only: the first packet has it", {S2, boost::none, R}, true},
        {"seq only: the first packet is dated at the start", {S2, std::uint16_t(5), boost::none}, true},
        // GStreamer reads the number a few packets late; the RTP time tells the first packet.
        {"seq two late", {S2, std::uint16_t(7), R}, true},
        // Nothing tells the held packets apart: dated as before, and the packets after the
        // answer from its start.
        {"neither", {S2, boost::none, boost::none}, false},
    };
    for (std::uint16_t const seq0 : {std::uint16_t(0), std::uint16_t(65533)}) {
        for (Case const& c : cases) {
            SCOPED_TRACE(std::string(c.answer) + ", from seq " + std::to_string(seq0));
            Track t;
            auto seq = [seq0](unsigned n) { return static_cast<std::uint16_t>(seq0 + n); };
            TrackDating::Anchor anchor = c.anchor;
            if (anchor.sequence)
                anchor.sequence = seq(*anchor.sequence);
            for (unsigned n = 0; n < 3; ++n)
                t.feed(seq(n), 1000 + 3600 * n);
            t.dating->holdForAnswer();
            t.feed(seq(3), 1000 + 3600 * 3);
            t.feed(seq(4), 1000 + 3600 * 4);
            for (unsigned n = 5; n < 8; ++n)
                t.feed(seq(n), R + 3600 * (n - 5));
            EXPECT_EQ(3u, t.dated().size()) << "held until the answer";
            EXPECT_EQ(5u, t.dating->heldPackets());
            t.dating->answered(anchor);
            t.feed(seq(8), R + 3600 * 3);
            Dated const dated = t.dated();
            ASSERT_EQ(9u, dated.size());
            for (unsigned n = 0; n < 5; ++n)
                EXPECT_EQ(std::make_pair(unsigned(seq(n)), S + 40 * n), dated[n]) << n;
            if (c.exact) {
                for (unsigned n = 5; n < 9; ++n)
                    EXPECT_EQ(std::make_pair(unsigned(seq(n)), S2 + 40 * (n - 5)), dated[n]) << n;
            } else {
                EXPECT_EQ(std::make_pair(unsigned(seq(8)), S2), dated[8]);
            }
            EXPECT_FALSE(t.dating->holding());
        }
    }
}

TEST(TrackDating, WithoutAnAnswerTheHeldPacketsAreDatedAsBefore)
{
    // The PLAY failed.
    {
        Track t;
        t.feed(1, 1000);
        t.dating->holdForAnswer();
        t.feed(2, 4600);
        t.feed(3, 8200);
        EXPECT_EQ(1u, t.dated().size());
        t.dating->releaseAsBefore();
        EXPECT_EQ((Dated{{1, S}, {2, S + 40}, {3, S + 80}}), t.dated());
        t.feed(4, 11800);
        EXPECT_EQ(S + 120, t.dated().back().second);
    }
    // The device ended the stream (an RTCP BYE) before it answered.
    {
        Track t;
        t.feed(1, 1000);
        t.dating->holdForAnswer();
        t.feed(2, 4600);
        t.chain.endOfStream();
        EXPECT_EQ((Dated{{1, S}, {2, S + 40}}), t.dated());
        EXPECT_FALSE(t.dating->holding());
    }
    // The chain went with its session: an answer after it releases nothing, and touches nothing.
    {
        std::shared_ptr<TrackDating> dating;
        {
            Track t;
            t.dating->holdForAnswer();
            t.feed(1, 1000);
            dating = t.dating;
        }
        dating->answered(TrackDating::Anchor{S2, std::uint16_t(1), 1000u});
        EXPECT_EQ(0u, dating->heldPackets());
    }
}

TEST(TrackDating, HoldingIsBoundedInPacketsBytesAndTime)
{
    // Past a bound the held packets and those up to the answer are dated as before the PLAY, with
    // one warning; the answer still dates the packets of its PLAY that come after it.
    struct Case {
        char const* bound;
        std::size_t packets;
        std::size_t size; // payload bytes of each
        bool wait;        // the last packet comes after the time bound
    } const cases[] = {
        {"packets", Zelm::Limits::PLAY_ANSWER_HELD_PACKETS + 1, 0, false},
        {"bytes", Zelm::Limits::PLAY_ANSWER_HELD_BYTES / 60000 + 1, 60000, false},
        {"time", 2, 0, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.bound);
        Track t;
        t.dating->holdForAnswer();
        for (std::size_t n = 0; n < c.packets; ++n) {
            if (c.wait && n + 1 == c.packets)
                std::this_thread::sleep_for(std::chrono::milliseconds(Zelm::Limits::PLAY_ANSWER_HOLD_MS + 100));
            t.feed(static_cast<std::uint16_t>(n), 1000 + 3600 * static_cast<std::uint32_t>(n), c.size);
        }
        EXPECT_FALSE(t.dating->holding());
        EXPECT_EQ(0u, t.dating->heldPackets());
        Dated const dated = t.dated();
        ASSERT_EQ(c.packets, dated.size());
        for (std::size_t n = 0; n < c.packets; ++n)
            ASSERT_EQ(S + 40 * n, dated[n].second) << n;
        std::size_t warnings = 0;
        for (auto const& r : t.logger.records())
            warnings += r.text.find(" video packets keep coming without the answer to PLAY: ") != std::string::npos;
        EXPECT_EQ(1u, warnings);
        t.feed(static_cast<std::uint16_t>(c.packets), 1000 + 3600 * static_cast<std::uint32_t>(c.packets));
        t.dating->answered(TrackDating::Anchor{S2, static_cast<std::uint16_t>(c.packets + 1), 900000u});
        t.feed(static_cast<std::uint16_t>(c.packets + 1), 900000u);
        EXPECT_EQ(S2, t.dated().back().second);
    }
}

TEST(TrackDating, RtpInfoStreamsAreMatchedToTracksByTheirUrls)
{
    using Zelm::http::RtpInfoEntry;
    std::vector<RtpInfoEntry> const two{{"rtsp://cam/rec/trackID=2", 1, 2u}, {"rtsp://cam/rec/trackID=1", 3, 4u}};
    EXPECT_EQ(&two[1], TrackDating::streamOf(two, "trackID=1", 2));
    EXPECT_EQ(&two[0], TrackDating::streamOf(two, "rtsp://10.0.0.5/rec/trackID=2", 2));
    EXPECT_EQ(nullptr, TrackDating::streamOf(two, "trackID=3", 2));
    // With one track and one stream, the stream is the track's whatever its URL names.
    std::vector<RtpInfoEntry> const one{{"rtsp://cam/rec", 5, 6u}};
    EXPECT_EQ(&one[0], TrackDating::streamOf(one, "trackID=1", 1));
    EXPECT_EQ(nullptr, TrackDating::streamOf(one, "trackID=1", 2));
    EXPECT_EQ(nullptr, TrackDating::streamOf(two, "trackID=3", 1));
    EXPECT_EQ(nullptr, TrackDating::streamOf({}, "trackID=1", 1));
}
