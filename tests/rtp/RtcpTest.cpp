// RTCP reception statistics, sender report and BYE reading, receiver reports, media times.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "RtpTestHelpers.h"
#include "rtp/RTCP.h"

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

TEST(RtcpTime, NtpTimeBecomesLibraryTime)
{
    EXPECT_EQ(ntp2PeltoTime(2208988800u, 0), 0u);
    EXPECT_EQ(ntp2PeltoTime(3913056000u, 0x80000000u), 1704067200500u);
    // NTP seconds of the era after 2036 continue after 2036-02-07.
    EXPECT_EQ(ntp2PeltoTime(0, 0), 2085978496000u);
}
