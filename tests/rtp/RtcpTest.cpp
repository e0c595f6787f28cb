// RTCP reception statistics, sender report and BYE reading, receiver reports, media times.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "Limits.h"
#include "RtpTestHelpers.h"
#include "rtp/RTCP.h"
#include "support/FakeMediaClock.h"

using namespace Zelm::Utility;

namespace {

std::uint64_t const RELATIVE = std::uint64_t(1) << 56;

RtpPacketHeader header(std::uint16_t seq, std::uint32_t ssrc = 0x5050)
{
    RtpPacketHeader h;
    h.sequenceNumber = seq;
    h.ssrc = ssrc;
    return h;
}

std::uint32_t be32(std::vector<char> const& d, std::size_t at)
{
    auto b = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(d.at(at + i))); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// The fields of a report block as read back from bytes.
struct Block {
    std::uint32_t source;
    unsigned fraction;
    std::int32_t cumulative;
    std::uint32_t highest;
    std::uint32_t jitter;
    std::uint32_t lsr;
    std::uint32_t dlsr;
};

Block readBlock(std::vector<char> const& d, std::size_t at)
{
    Block b;
    b.source = be32(d, at);
    b.fraction = static_cast<unsigned char>(d.at(at + 4));
    std::uint32_t const raw = be32(d, at + 4) & 0xFFFFFF;
    b.cumulative = (raw & 0x800000) ? static_cast<std::int32_t>(raw | 0xFF000000u) : static_cast<std::int32_t>(raw);
    b.highest = be32(d, at + 8);
    b.jitter = be32(d, at + 12);
    b.lsr = be32(d, at + 16);
    b.dlsr = be32(d, at + 20);
    return b;
}

Block blockOf(RTPReceptionStats const& stats)
{
    std::vector<char> out;
    generateReportBlock(out, stats);
    EXPECT_EQ(out.size(), 24u);
    return readBlock(out, 0);
}

void put32(std::vector<char>& d, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        d.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// A sender report (no report blocks) from the given source.
std::vector<char> senderReport(std::uint32_t ssrc, std::uint32_t ntpSeconds, std::uint32_t ntpFraction, std::uint32_t rtp)
{
    std::vector<char> d = {char(0x80), char(200), 0, 6};
    put32(d, ssrc);
    put32(d, ntpSeconds);
    put32(d, ntpFraction);
    put32(d, rtp);
    put32(d, 10); // packet count
    put32(d, 1000); // octet count
    return d;
}

std::vector<char> bye(std::uint32_t ssrc)
{
    std::vector<char> d = {char(0x81), char(203), 0, 1};
    put32(d, ssrc);
    return d;
}

bool walk(RTPReceptionStats& stats, std::vector<char> const& compound)
{
    ByteRange range(compound.data(), compound.data() + compound.size());
    bool const ok = stats.processSRPacket(range);
    EXPECT_TRUE(range.empty());
    return ok;
}

} // namespace

TEST(RtcpStatistics, SequenceAccountingAndTheReportedLoss)
{
    struct Case {
        char const* name;
        std::vector<std::uint16_t> sequence;
        std::uint32_t lost;
        std::uint32_t maxSeq;
        std::int32_t cumulative;
    } const cases[] = {
        {"first packet", {100}, 0, 100, 0},
        {"one lost", {100, 101, 103}, 1, 103, 1},
        {"reordered: jumps count, the report does not", {100, 103, 101, 102}, 2, 103, 0},
        {"16-bit wrap", {65534, 65535, 0, 1}, 0, 65537, 0},
        {"old packet after the wrap only counts", {65534, 65535, 0, 1, 65533}, 0, 65537, -1},
        {"every packet twice", {7, 7, 8, 8, 9, 9}, 0, 9, -3},
    };
    for (Case const& c : cases) {
        RTPReceptionStats stats;
        for (std::uint16_t s : c.sequence)
            stats.processPacket(header(s));
        EXPECT_EQ(stats.lost, c.lost) << c.name;
        EXPECT_EQ(stats.maxSeq, c.maxSeq) << c.name;
        EXPECT_EQ(stats.baseSeq, std::uint32_t(c.sequence[0] - 1)) << c.name;
        Block const b = blockOf(stats);
        EXPECT_EQ(b.cumulative, c.cumulative) << c.name;
        EXPECT_EQ(b.highest, c.maxSeq) << c.name;
        EXPECT_EQ(b.source, 0x5050u) << c.name;
        EXPECT_EQ(b.jitter, 0u) << c.name;
    }
}

TEST(RtcpStatistics, FractionLostCoversTheIntervalSinceTheLastReport)
{
    RTPReceptionStats stats;
    for (std::uint16_t s = 100; s < 110; ++s)
        stats.processPacket(header(s));
    // The first interval starts at the first packet: nothing lost, whatever its number.
    EXPECT_EQ(blockOf(stats).fraction, 0u);
    buildReceiverReport(stats, 1, "cam");
    for (std::uint16_t s = 110; s < 120; ++s)
        if (s != 113 && s != 117)
            stats.processPacket(header(s));
    EXPECT_EQ(blockOf(stats).fraction, 2u * 256 / 10);
    buildReceiverReport(stats, 1, "cam");
    stats.processPacket(header(120));
    stats.processPacket(header(120));
    EXPECT_EQ(blockOf(stats).fraction, 0u) << "duplicates never give a negative fraction";
}

TEST(RtcpStatistics, CumulativeLossIsClampedTo24Bits)
{
    RTPReceptionStats stats;
    stats.processPacket(header(1));
    stats.maxSeq = 0x1000000 + 1; // as if sixteen million packets had gone missing
    EXPECT_EQ(blockOf(stats).cumulative, 0x7FFFFF);
    stats.maxSeq = 1;
    stats.received = 0x900001;
    EXPECT_EQ(blockOf(stats).cumulative, -0x800000);
}

TEST(RtcpReport, SenderReportThenReceiverReportBuiltAndParsedBack)
{
    RTPReceptionStats stats;
    stats.clockRate = 90000;
    for (std::uint16_t s = 1000; s < 1010; ++s)
        stats.processPacket(header(s, 0xCAFE0001));
    EXPECT_EQ(blockOf(stats).lsr, 0u);
    EXPECT_EQ(blockOf(stats).dlsr, 0u);

    std::vector<char> compound = senderReport(0xCAFE0001, 3913056000u, 0x80000000u, 900000);
    std::vector<char> sdes;
    generateSDES(sdes, "camera", 0xCAFE0001);
    compound.insert(compound.end(), sdes.begin(), sdes.end());
    EXPECT_TRUE(walk(stats, compound));
    EXPECT_EQ(stats.srNtpSeconds, 3913056000u);
    EXPECT_EQ(stats.srNtpFraction, 0x80000000u);
    EXPECT_EQ(stats.srRtpTimestamp, 900000u);
    EXPECT_FALSE(stats.srArrival.is_special());
    // 2024-01-01 00:00:00.5 UTC for the report's own RTP time, 1 s later 90000 ticks on.
    EXPECT_EQ(*stats.handleRtpTime(900000), 1704067200500u);
    EXPECT_EQ(*stats.handleRtpTime(990000), 1704067201500u);

    stats.srArrival -= boost::posix_time::milliseconds(1500);
    std::vector<char> const report = buildReceiverReport(stats, 0x00112233, "quillet");
    ASSERT_EQ(report.size(), 32u + 20u);
    EXPECT_EQ(static_cast<unsigned char>(report[0]), 0x81);
    EXPECT_EQ(static_cast<unsigned char>(report[1]), 201);
    EXPECT_EQ(report[2], 0);
    EXPECT_EQ(report[3], 7);
    EXPECT_EQ(be32(report, 4), 0x00112233u);
    Block const b = readBlock(report, 8);
    EXPECT_EQ(b.source, 0xCAFE0001u);
    EXPECT_EQ(b.highest, 1009u);
    EXPECT_EQ(b.cumulative, 0);
    EXPECT_EQ(b.fraction, 0u);
    EXPECT_EQ(b.lsr, static_cast<std::uint32_t>(3913056000u * 65536u + 0x8000u));
    // 1.5 s in units of 1/65536 s, and whatever the test took on top.
    EXPECT_GE(b.dlsr, 98304u);
    EXPECT_LT(b.dlsr, 98304u + 5 * 65536u);
    // A wall clock set back since the report gives no delay rather than one of hours.
    RTPReceptionStats later = stats;
    later.srArrival += boost::posix_time::hours(1);
    EXPECT_EQ(blockOf(later).dlsr, 0u);
    // The interval starts again after the report.
    EXPECT_EQ(stats.receivedSinceReport, 0u);
    EXPECT_EQ(stats.maxSeqAtReport, 1009u);

    std::vector<char> const expectedSdes = {char(0x81), char(202), 0, 4, 0x00, 0x11, 0x22, 0x33, 1, 7,
                                            'q', 'u', 'i', 'l', 'l', 'e', 't', 0, 0, 0};
    EXPECT_EQ(std::vector<char>(report.begin() + 32, report.end()), expectedSdes);
    // What we send is itself a well-formed compound packet.
    RTPReceptionStats reader;
    EXPECT_TRUE(walk(reader, report));
}

TEST(RtcpReport, SdesPadsTheWholeVectorToFourBytes)
{
    std::vector<char> out;
    generateSDES(out, "quillet", 0x01020304);
    EXPECT_EQ(out.size(), 20u);
    std::vector<char> longer;
    generateSDES(longer, "host-name", 1);
    EXPECT_EQ(longer.size() % 4, 0u);
    EXPECT_EQ(static_cast<unsigned char>(longer[9]), 9u);
}

TEST(RtcpReport, TruncatedOrInconsistentCompoundPacketsReturnFalse)
{
    RTPReceptionStats stats;
    EXPECT_FALSE(walk(stats, {char(0x81), char(200), 0}));
    std::vector<char> shortSr = senderReport(1, 2, 3, 4);
    shortSr.resize(12);
    EXPECT_FALSE(walk(stats, shortSr));
    std::vector<char> badLength = {char(0x81), char(202), 0, 9, 0, 0, 0, 0};
    EXPECT_FALSE(walk(stats, badLength));
    EXPECT_TRUE(walk(stats, {}));

    // A BYE counts even when a later packet of the compound is malformed.
    RTPReceptionStats ended;
    ended.processPacket(header(1, 0x77));
    std::vector<char> compound = bye(0x77);
    compound.insert(compound.end(), {char(0x81), char(200), 0, 40});
    EXPECT_FALSE(walk(ended, compound));
    EXPECT_TRUE(ended.byeReceived);
}

TEST(RtcpReport, SenderReportAndByeOfAnotherSourceAreIgnored)
{
    RTPReceptionStats stats;
    stats.clockRate = 8000;
    stats.processPacket(header(1, 0x1111));
    std::vector<char> foreign = senderReport(0x2222, 3913056000u, 0, 5000);
    std::vector<char> const foreignBye = bye(0x2222);
    foreign.insert(foreign.end(), foreignBye.begin(), foreignBye.end());
    EXPECT_TRUE(walk(stats, foreign));
    EXPECT_EQ(stats.srRtpTimestamp, 0u);
    EXPECT_FALSE(stats.byeReceived);
    EXPECT_EQ(stats.ssrc, 0x1111u);
    EXPECT_EQ(stats.foreignReports, 2u);

    EXPECT_TRUE(walk(stats, senderReport(0x1111, 3913056000u, 0, 5000)));
    EXPECT_EQ(stats.srRtpTimestamp, 5000u);
    EXPECT_TRUE(walk(stats, bye(0x1111)));
    EXPECT_TRUE(stats.byeReceived);

    // Before the stream's source is known, a sender report makes it known.
    RTPReceptionStats early;
    EXPECT_TRUE(walk(early, senderReport(0x3333, 3913056000u, 0, 1)));
    EXPECT_EQ(early.ssrc, 0x3333u);
    EXPECT_TRUE(walk(early, bye(0x4444)));
    EXPECT_FALSE(early.byeReceived);
}

TEST(RtcpTime, RelativeTimesBeforeTheFirstSenderReport)
{
    RTPReceptionStats stats;
    EXPECT_FALSE(stats.handleRtpTime(1000)) << "no clock rate, no time";
    stats.clockRate = 90000;
    EXPECT_EQ(*stats.handleRtpTime(1000), RELATIVE);
    EXPECT_EQ(*stats.handleRtpTime(4600), RELATIVE + 40);
    EXPECT_EQ(*stats.handleRtpTime(8200), RELATIVE + 80);
    // A reordered packet one tick back stays next to its neighbours (not 13 hours on).
    EXPECT_EQ(*stats.handleRtpTime(8199), RELATIVE + 79);
    EXPECT_EQ(*stats.handleRtpTime(11800), RELATIVE + 120);

    RelativeTsGenerator wrap;
    wrap(0xFFFFFF00u, 90000);
    EXPECT_EQ(*wrap(0x00000100u, 90000), RELATIVE + 512 * 1000 / 90000);

    // 29.97 frames per second: 3003 ticks a frame, 33.3666 ms; no rounding per frame piles up.
    RelativeTsGenerator ntsc;
    std::uint32_t rtp = 12345;
    ntsc(rtp, 90000);
    boost::optional<std::uint64_t> last;
    for (int frame = 0; frame < 1000; ++frame)
        last = ntsc(rtp += 3003, 90000);
    EXPECT_EQ(*last, RELATIVE + 33366);
}

TEST(RtcpTime, SenderReportTimesUseSignedDifferences)
{
    RTPReceptionStats stats;
    stats.clockRate = 90000;
    stats.processPacket(header(1, 9));
    EXPECT_TRUE(walk(stats, senderReport(9, 3913056000u, 0, 0xFFFFFF00u)));
    std::uint64_t const base = 1704067200000u;
    EXPECT_EQ(*stats.handleRtpTime(0xFFFFFF00u), base);
    // Across the 32-bit wrap of the RTP clock: 90000 ticks on is one second on.
    EXPECT_EQ(*stats.handleRtpTime(0xFFFFFF00u + 90000u), base + 1000);
    // A packet from just before the report: a little earlier, not 13 hours on.
    EXPECT_EQ(*stats.handleRtpTime(0xFFFFFF00u - 9000u), base - 100);
}

// A camera at 25 pictures a second on the 90 kHz clock, its pictures arriving as they are
// taken, with sender reports of its wall clock. Each picture is one RTP time, as the packets of a
// picture share theirs.
struct Camera {
    static std::uint32_t const SSRC = 0xCA3E0001;

    explicit Camera(bool reportFirst = true) : clock(5000000)
    {
        stats.clockRate = 90000;
        stats.processPacket(header(1, SSRC));
        if (reportFirst)
            report();
    }
    // The next picture, 40 ms on; bend moves its RTP time only.
    std::uint64_t picture(std::int64_t bend = 0, std::uint64_t step = 40)
    {
        clock.advance(step);
        wall += step;
        rtp += static_cast<std::uint32_t>(step * 90);
        std::uint64_t const time = *stats.handleRtpTime(static_cast<std::uint32_t>(rtp + bend));
        times.push_back(time);
        return time;
    }
    // A sender report of the camera's clock, off by ntpOffset milliseconds.
    void report(std::int64_t ntpOffset = 0)
    {
        std::uint64_t const ntp = wall + static_cast<std::uint64_t>(ntpOffset);
        std::uint32_t const seconds = static_cast<std::uint32_t>(ntp / 1000 + 2208988800u);
        std::uint32_t const fraction = static_cast<std::uint32_t>(((ntp % 1000) * 4294967296ull + 999) / 1000);
        std::vector<char> const sr = senderReport(SSRC, seconds, fraction, rtp);
        ByteRange range(sr.data(), sr.data() + sr.size());
        ASSERT_TRUE(stats.processSRPacket(range));
    }
    // Every time after the first strictly later than the one before.
    bool increasing() const
    {
        for (std::size_t i = 1; i < times.size(); ++i)
            if (times[i] <= times[i - 1])
                return false;
        return true;
    }

    KovraTest::FakeMediaClock clock;
    RTPReceptionStats stats;
    std::uint64_t wall = 1704067200000;
    std::uint32_t rtp = 0x10000000;
    std::vector<std::uint64_t> times;
};

TEST(RtcpTime, ASinglePictureWithAnRtpTimeFarOffMovesNoFrameTime)
{
    std::int64_t const hours3 = 3LL * 3600 * 90000;
    for (bool absolute : {true, false}) {
        for (std::int64_t bend : {hours3, -hours3, std::int64_t(10 * 90000), std::int64_t(-3 * 90000)}) {
            Camera camera(absolute);
            std::uint64_t const first = camera.picture();
            for (int i = 1; i < 100; ++i) {
                std::uint64_t const time = camera.picture(i == 50 ? bend : 0);
                if (i != 50) {
                    EXPECT_EQ(first + 40u * static_cast<unsigned>(i), time)
                        << absolute << " " << bend << " picture " << i;
                }
            }
            EXPECT_EQ(absolute, (first & RELATIVE) == 0);
            EXPECT_TRUE(camera.increasing()) << absolute << " " << bend;
            // The picture keeps its place between its neighbours: the last good one's time moved
            // on by the time between their arrivals.
            EXPECT_EQ(first + 40u * 50, camera.times[50]) << absolute << " " << bend;
            EXPECT_EQ(1u, camera.stats.timeMapping.suspectFrames());
            EXPECT_EQ(0u, camera.stats.timeMapping.timelineChanges());
        }
    }
}

TEST(RtcpTime, StreamsWhoseArrivalShowsTheStepAreNoJump)
{
    // Thirty seconds without packets, a camera sending a picture every five seconds, and a
    // recording played as fast as it is read: the RTP time moves with the arrival, or in small steps.
    Camera gap;
    std::uint64_t const before = gap.picture();
    gap.picture(0, 30000);
    EXPECT_EQ(before + 30000, gap.times.back());
    Camera slow;
    for (int i = 0; i < 10; ++i)
        slow.picture(0, 5000);
    Camera fast;
    for (int i = 0; i < 1000; ++i) {
        fast.clock.advance(0);
        fast.rtp += 3600;
        fast.times.push_back(*fast.stats.handleRtpTime(fast.rtp));
    }
    EXPECT_EQ(fast.times.front() + 999u * 40, fast.times.back());
    for (Camera const* camera : {&gap, &slow, &fast}) {
        EXPECT_TRUE(camera->increasing());
        EXPECT_EQ(0u, camera->stats.timeMapping.suspectFrames());
    }
    EXPECT_EQ(slow.wall, slow.times.back());
}

TEST(RtcpTime, BFramesAndReorderedPicturesKeepTheirEarlierTimes)
{
    Camera camera;
    std::uint64_t const first = camera.picture();
    // Decoding order I P B B: the B pictures lie between the I and the P.
    std::uint32_t const base = camera.rtp;
    std::vector<std::uint64_t> times;
    for (std::uint32_t pts : {3u, 1u, 2u, 6u, 4u, 5u}) {
        camera.clock.advance(40);
        times.push_back(*camera.stats.handleRtpTime(base + pts * 3600));
    }
    EXPECT_EQ((std::vector<std::uint64_t>{first + 120, first + 40, first + 80, first + 240, first + 160, first + 200}),
              times);
    EXPECT_EQ(0u, camera.stats.timeMapping.suspectFrames());
}

TEST(RtcpTime, AnRtpClockSteppingBackNowAndThenKeepsTheTimesGoingOnWithTheArrival)
{
    // A camera whose RTP clock loses two picture intervals (or more) every 50 pictures and goes on
    // from there; its sender reports, when it sends them, follow the stepped clock.
    for (int lost : {2, 3, 5}) {
        for (bool reports : {true, false}) {
            Camera camera(reports);
            std::int64_t back = 0;
            std::uint64_t const first = camera.picture();
            for (int i = 1; i < 500; ++i) {
                if (i % 50 == 0)
                    back += lost * 3600;
                std::uint64_t const time = camera.picture(-back);
                EXPECT_EQ(first + 40u * static_cast<unsigned>(i), time) << lost << " " << reports << " picture " << i;
                if (reports && i % 25 == 10)
                    camera.report(back / 90);
            }
            EXPECT_TRUE(camera.increasing()) << lost << " " << reports;
            EXPECT_EQ(9u, camera.stats.timeMapping.stepsBack()) << lost << " " << reports;
            EXPECT_EQ(0u, camera.stats.timeMapping.suspectFrames()) << lost << " " << reports;
            EXPECT_EQ(0u, camera.stats.timeMapping.heldReports()) << lost << " " << reports;
        }
    }
}

TEST(RtcpTime, BFramesAfterALongRunInOrderAreFoundOutAtTheNextPicture)
{
    // Thirty pictures in order, then B-frames: the first of them is taken for a step back, the
    // next picture past them shows it was not, and the mapping goes on as before.
    Camera camera;
    std::uint64_t const first = camera.picture();
    for (int i = 1; i < 30; ++i)
        camera.picture();
    std::uint32_t const base = camera.rtp;
    std::vector<std::uint64_t> times;
    for (std::uint32_t pts : {3u, 1u, 2u, 6u, 4u, 5u, 9u, 7u, 8u}) {
        camera.clock.advance(40);
        times.push_back(*camera.stats.handleRtpTime(base + pts * 3600) - first);
    }
    EXPECT_EQ((std::vector<std::uint64_t>{1280, 1320, 1360, 1400, 1320, 1360, 1520, 1440, 1480}), times);
    EXPECT_EQ(0u, camera.stats.timeMapping.stepsBack());
}

// A stray packet of an older picture after the stream has run in RTP-time order: a reordered
// one or a copy the network made, arriving among the packets of a picture, or alone between two
// pictures. It is no step of the camera's clock: the pictures keep their times (not moved on by
// the stray's age and then slowed down), and a step of the clock later on is still taken.
TEST(RtcpTime, AStrayOldPacketIsNoStepOfTheRtpClock)
{
    enum Kind { Reordered, Duplicated, AloneSoonAfterAPicture, AloneLateBeforeTheNext };
    char const* const names[] = {"reordered", "duplicated", "alone soon after a picture", "alone late before the next"};
    int const strayAt = 80;  // the picture the stray arrives with
    int const stepAt = 140;  // the camera's clock loses two picture intervals
    for (bool reports : {false, true}) {
        for (int age : {1, 2, 12, 50}) { // pictures of 40 ms: up to 2 s behind
            for (Kind kind : {Reordered, Duplicated, AloneSoonAfterAPicture, AloneLateBeforeTheNext}) {
                std::string const name = std::string(names[kind]) + ", " + std::to_string(age)
                    + (age == 1 ? " picture old" : " pictures old") + (reports ? ", with sender reports" : "");
                Camera camera(reports);
                std::uint32_t const origin = camera.rtp;
                std::uint64_t const wall = camera.wall;
                std::uint64_t const start = camera.clock.get();
                std::int64_t back = 0;
                auto at = [&](int picture, int ms) {
                    camera.clock.set(start + 40u * unsigned(picture + 1) + unsigned(ms));
                };
                auto rtpOf = [&](int picture) { return origin + 3600u * unsigned(picture + 1); };
                auto report = [&](int picture) {
                    camera.rtp = rtpOf(picture);
                    camera.wall = wall + 40u * unsigned(picture + 1);
                    camera.report(back / 90);
                };
                std::uint32_t const strayRtp = rtpOf(strayAt - age);
                std::uint64_t strayTime = 0;
                auto stray = [&] {
                    strayTime = *camera.stats.handleRtpTime(strayRtp);
                    if (reports)
                        report(strayAt); // a report right after the stray
                };
                // Four packets a picture, a millisecond apart; every packet's time, by picture.
                std::vector<std::vector<std::uint64_t>> times;
                for (int i = 0; i < 200; ++i) {
                    if (i == stepAt)
                        back += 2 * 3600;
                    std::uint32_t const rtp = rtpOf(i) - static_cast<std::uint32_t>(back);
                    times.emplace_back();
                    for (int packet = 0; packet < 4; ++packet) {
                        at(i, packet);
                        if (i == strayAt && packet == 2 && (kind == Reordered || kind == Duplicated))
                            stray();
                        if (kind == Reordered && i == strayAt - age && packet == 3)
                            continue; // this one arrives late, as the stray
                        times.back().push_back(*camera.stats.handleRtpTime(rtp));
                    }
                    if (i == strayAt && kind == AloneSoonAfterAPicture) {
                        at(i, 10);
                        stray();
                    }
                    if (i == strayAt && kind == AloneLateBeforeTheNext) {
                        at(i, 30);
                        stray();
                    }
                    if (reports && i % 25 == 10)
                        report(i);
                }
                // Every packet of a picture has the picture's time, 40 ms after the one before.
                std::uint64_t const first = times[0][0];
                auto wrong = std::find_if(times.begin(), times.end(), [&](std::vector<std::uint64_t> const& picture) {
                    std::uint64_t const expected = first + 40u * unsigned(&picture - times.data());
                    return std::any_of(picture.begin(), picture.end(), [&](std::uint64_t t) { return t != expected; });
                });
                if (wrong != times.end()) {
                    std::string got;
                    for (std::uint64_t t : *wrong)
                        got += " " + std::to_string(std::int64_t(t - first));
                    ADD_FAILURE() << name << ": picture " << wrong - times.begin() << " at" << got << " ms";
                }
                if (kind == AloneLateBeforeTheNext) {
                    // Alone half a picture interval after one: it could have been a picture.
                    EXPECT_GT(strayTime, first + 40u * strayAt) << name;
                    EXPECT_LT(strayTime, first + 40u * (strayAt + 1)) << name;
                } else {
                    EXPECT_EQ(first + 40u * unsigned(strayAt - age), strayTime) << name;
                }
                EXPECT_EQ(1u, camera.stats.timeMapping.stepsBack()) << name;
                EXPECT_EQ(0u, camera.stats.timeMapping.suspectFrames()) << name;
                EXPECT_EQ(0u, camera.stats.timeMapping.heldReports()) << name;
            }
        }
    }
}

TEST(RtcpTime, AStrayLateAmongThePacketsOfAPicturePutsNoTimeBack)
{
    // A camera that spreads each picture's four packets over its interval, 10 ms apart. A stray
    // 25 ms into a picture could be the next picture and gets the time a step would give it: the
    // picture's packets after it keep that time, the next picture meets the mapping at the slowed
    // pace, and from the one after that the times are 40 ms a picture as before.
    Camera camera;
    std::uint32_t const origin = camera.rtp;
    std::vector<std::vector<std::uint64_t>> times;
    std::vector<std::uint64_t> all;
    std::uint64_t stray = 0;
    for (int i = 0; i < 100; ++i) {
        times.emplace_back();
        for (int packet = 0; packet < 4; ++packet) {
            if (i == 50 && packet == 3) {
                camera.clock.advance(5);
                stray = *camera.stats.handleRtpTime(origin + 3600u * 48);
                all.push_back(stray);
                camera.clock.advance(5);
            } else if (i > 0 || packet > 0) {
                camera.clock.advance(10);
            }
            times.back().push_back(*camera.stats.handleRtpTime(origin + 3600u * unsigned(i)));
            all.push_back(times.back().back());
        }
    }
    std::uint64_t const first = times[0][0];
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    EXPECT_EQ((std::vector<std::uint64_t>{first + 2000, first + 2000, first + 2000, first + 2025}), times[50]);
    EXPECT_EQ(first + 2025, stray);
    EXPECT_GT(times[51][0], first + 2040);
    EXPECT_LT(times[51][0], first + 2080);
    for (int i = 0; i < 100; ++i) {
        if (i != 50 && i != 51)
            EXPECT_EQ(std::vector<std::uint64_t>(4, first + 40u * unsigned(i)), times[std::size_t(i)]) << i;
    }
    EXPECT_EQ(0u, camera.stats.timeMapping.stepsBack());
}

TEST(RtcpTime, AStepBackWhosePictureComesRightAfterALatePictureIsStillTaken)
{
    // The picture before the step comes 35 ms late, so the step's first picture arrives among its
    // packets, as a stray would: that one keeps its own earlier time, and the picture after it,
    // on time, shows the clock stepped; from there the times go on 40 ms a picture again.
    Camera camera;
    for (int i = 0; i < 49; ++i)
        camera.picture();
    camera.clock.advance(35);
    std::uint64_t const before = camera.picture();
    camera.clock.advance(5);
    camera.rtp += 3600;
    EXPECT_EQ(before - 40, *camera.stats.handleRtpTime(camera.rtp - 2 * 3600));
    std::uint64_t const after = camera.picture(-2 * 3600);
    EXPECT_GT(after, before);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(after + 40u * unsigned(i + 1), camera.picture(-2 * 3600)) << "picture " << i;
    EXPECT_EQ(1u, camera.stats.timeMapping.stepsBack());
}

TEST(RtcpTime, AStrayPacketEarlyOnIsNoSignOfBFrames)
{
    // A copy of an older picture's packet in the first second lies at or before the picture
    // before the newest, where no B-frame lies: a step of the camera's clock later is still taken.
    for (bool reports : {true, false}) {
        Camera camera(reports);
        std::uint64_t const first = camera.picture();
        std::int64_t back = 0;
        for (int i = 1; i < 100; ++i) {
            if (i == 60)
                back += 2 * 3600;
            EXPECT_EQ(first + 40u * unsigned(i), camera.picture(-back)) << reports << " picture " << i;
            if (i == 10)
                EXPECT_EQ(first + 40u * 7, *camera.stats.handleRtpTime(camera.rtp - 3 * 3600)) << reports;
        }
        EXPECT_EQ(1u, camera.stats.timeMapping.stepsBack()) << reports;
    }
}

// A camera whose RTP clock loses exactly one picture interval sends the next picture with the
// RTP time of the one before: no time mapping can tell its packets from more packets of that
// picture, so it shares that picture's time. That one repeat is all: the times go on from there,
// never back and never twice the same again.
TEST(RtcpTime, AnRtpClockSteppingBackOnePictureIntervalRepeatsOneTimeOnly)
{
    for (bool reports : {false, true}) {
        Camera camera(reports);
        std::int64_t back = 0;
        for (int i = 0; i < 300; ++i) {
            if (i % 100 == 50)
                back += 3600;
            camera.picture(-back);
            if (reports && i % 25 == 10)
                camera.report(back / 90);
        }
        for (std::size_t i = 1; i < camera.times.size(); ++i) {
            if (i % 100 == 50)
                EXPECT_EQ(camera.times[i - 1], camera.times[i]) << reports << " picture " << i;
            else
                EXPECT_LT(camera.times[i - 1], camera.times[i]) << reports << " picture " << i;
        }
        EXPECT_EQ(0u, camera.stats.timeMapping.suspectFrames()) << reports;
        EXPECT_EQ(0u, camera.stats.timeMapping.heldReports()) << reports;
    }
}

TEST(RtcpTime, ARestartedRtpClockIsFollowedWithoutAJump)
{
    Camera camera;
    for (int i = 0; i < 50; ++i)
        camera.picture();
    // The encoder restarts: its RTP clock goes on from another origin, for good.
    camera.rtp += 1234567890u;
    for (int i = 0; i < 50; ++i)
        camera.picture();
    EXPECT_TRUE(camera.increasing());
    for (std::size_t i = 1; i < camera.times.size(); ++i)
        EXPECT_EQ(40u, camera.times[i] - camera.times[i - 1]) << "picture " << i;
    EXPECT_EQ(1u, camera.stats.timeMapping.timelineChanges());
    EXPECT_EQ(Zelm::Limits::RTP_TIME_JUMP_CONFIRM_FRAMES, camera.stats.timeMapping.suspectFrames());
    // The camera's reports of its new timeline agree with where the times went.
    camera.report();
    camera.picture();
    EXPECT_EQ(camera.wall, camera.times.back());
    EXPECT_EQ(0u, camera.stats.timeMapping.heldReports());
}

TEST(RtcpTime, ASenderReportJumpingForSecondsAndBackMovesNoFrameTime)
{
    Camera camera;
    for (int second = 0; second < 20; ++second) {
        for (int i = 0; i < 25; ++i) {
            std::uint64_t const time = camera.picture();
            EXPECT_EQ(camera.wall, time) << "second " << second << " picture " << i;
        }
        // 37 s ahead for four seconds (the offset of TAI from UTC, which cameras do send).
        camera.report(second >= 5 && second < 9 ? 37000 : 0);
    }
    EXPECT_EQ(4u, camera.stats.timeMapping.heldReports());
    EXPECT_EQ(0u, camera.stats.timeMapping.timelineChanges());
    EXPECT_TRUE(camera.increasing());
}

TEST(RtcpTime, AClockThatReallySteppedIsTakenOnceReportsConfirmIt)
{
    for (std::int64_t step : {std::int64_t(37000), std::int64_t(-37000)}) {
        Camera camera;
        int taken = -1;
        for (int second = 0; second < 60; ++second) {
            for (int i = 0; i < 25; ++i) {
                std::uint64_t const time = camera.picture();
                if (taken < 0 && time != camera.wall)
                    taken = second;
            }
            camera.report(second >= 5 ? step : 0);
        }
        // Held back for RTCP_SR_CONFIRM_MS from the first report that disagreed.
        EXPECT_EQ(5 + static_cast<int>(Zelm::Limits::RTCP_SR_CONFIRM_MS / 1000) + 1, taken) << step;
        EXPECT_EQ(1u, camera.stats.timeMapping.timelineChanges()) << step;
        EXPECT_TRUE(camera.increasing()) << step;
        if (step > 0) {
            EXPECT_EQ(camera.wall + 37000, camera.times.back());
            continue;
        }
        // Set back: the times run at half speed until they meet the camera's new clock.
        std::size_t const first = static_cast<std::size_t>(taken) * 25;
        EXPECT_EQ(20u, camera.times[first + 10] - camera.times[first + 9]);
        for (int i = 0; i < 80 * 25; ++i)
            camera.picture();
        EXPECT_EQ(camera.wall - 37000, camera.times.back());
        EXPECT_TRUE(camera.increasing());
    }
}

TEST(RtcpTime, NtpTimeBecomesLibraryTime)
{
    EXPECT_EQ(ntp2PeltoTime(2208988800u, 0), 0u);
    EXPECT_EQ(ntp2PeltoTime(3913056000u, 0x80000000u), 1704067200500u);
    // NTP seconds of the era after 2036 continue after 2036-02-07.
    EXPECT_EQ(ntp2PeltoTime(0, 0), 2085978496000u);
}
