// RTP header parsing and the RTP filter: header samples, sequence continuity, frame collection,
// source checks, timestamps and device-time anchoring, overflow recovery and the unit rule.
#include <gtest/gtest.h>

#include <stdexcept>

#include "rtp/RTCP.h"
#include "rtp/RTP.h"
#include "RtpTestHelpers.h"
#include "support/FakeMediaClock.h"
#include "support/RecordingLogger.h"

using namespace Zelm::Utility;
using namespace RtpTest;

namespace {

// Turns the outcome of a parse into text the sample table can compare: the message of the
// exception, or an empty string when the header was accepted. An exception that does not derive
// from std::runtime_error is not caught here and fails the test by itself.
std::string parseError(std::vector<char> const& datagram)
{
    ByteRange range = rangeOf(datagram);
    try {
        parseRtpDatagram(range);
    } catch (std::runtime_error const& error) {
        return error.what();
    }
    return "";
}

// An RTP filter followed by a recorder, fed datagram by datagram.
struct Chain {
    // The order of the two append calls is the order of the chain, so whatever the RTP filter
    // hands on lands in the recorder.
    explicit Chain(Zelm::ILogger* logger = nullptr) : chain(logger), rtp(chain.append<RTPFilter>()), recorder(chain.append<Recorder>()) {}

    // The built datagram is a temporary that dies when this call returns. Pointers the recorder
    // kept from it must not be followed or compared afterwards; tests that check addresses build a
    // named vector and use the other overload.
    void feed(Packet const& packet) { feed(build(packet)); }
    void feed(std::vector<char> const& datagram)
    {
        ByteRange in = rangeOf(datagram);
        chain.filter(in);
        // The range is taken by reference and moved past what was consumed. This check runs for
        // every datagram of every test, including malformed, foreign and dropped ones, so a filter
        // that left bytes behind on an error path would fail here.
        EXPECT_TRUE(in.empty()) << "the RTP filter takes every datagram whole";
    }

    // Must stay declared before the two references: members are initialised in declaration order,
    // and both references are obtained by appending to this chain.
    DynamicStreamFilter chain;
    RTPFilter& rtp;
    Recorder& recorder;
};

// The default source equals the one in Packet, so packets made without an explicit source belong
// to one stream. The payload type stays 96 and the timestamp 0 unless the test changes them.
Packet packet(std::uint16_t seq, std::string payload, bool marker = false, std::uint32_t ssrc = 0x11223344)
{
    Packet p;
    p.seq = seq;
    p.payload = std::move(payload);
    p.marker = marker;
    p.ssrc = ssrc;
    return p;
}

boost::optional<std::uint64_t> noTime(std::uint32_t)
{
    return boost::optional<std::uint64_t>();
}


} // namespace

TEST(RtpHeader, SamplesParseOrFailWithTheirMessage)
{
    Packet plain;
    std::vector<char> twelve = build(plain);
    // The smallest datagram: two flag bytes, two of sequence number, four of timestamp and four of
    // source. No payload or padding byte follows, because paddingCount is -1 by default. The 11
    // byte sample depends on this size.
    ASSERT_EQ(twelve.size(), 12u);
    std::vector<char> eleven(twelve.begin(), twelve.end() - 1);

    Packet v1;
    v1.version = 1;
    Packet v3;
    v3.version = 3;
    Packet csrcTooMany;
    csrcTooMany.csrc = 15;
    // Fifteen identifiers need 60 bytes, so the whole datagram is 72 long. Cut to 20 it keeps just
    // 8 of those 60, while the count in the first byte still says 15.
    std::vector<char> csrc15 = build(csrcTooMany);
    csrc15.resize(20);
    // X set, but the datagram ends two bytes into the extension's profile and length words.
    Packet extensionCut;
    extensionCut.extension = true;
    std::vector<char> extensionWordsCut = build(extensionCut);
    extensionWordsCut.resize(14);
    Packet extensionLong;
    extensionLong.extension = true;
    extensionLong.extensionData = std::vector<char>(8, 'e');
    // Eight data bytes are announced as a length of 2 words, which makes 12 + 4 + 8 = 24 bytes.
    // Dropping the last one leaves 7 of the 8 announced, the closest possible miss.
    std::vector<char> extensionDataCut = build(extensionLong);
    extensionDataCut.resize(extensionDataCut.size() - 1);

    struct Case {
        char const* name;
        std::vector<char> datagram;
        std::string error;
    } const cases[] = {
        {"11 bytes", eleven, "Invalid buffer"},
        {"12 bytes", twelve, ""},
        {"version 1", build(v1), "Invalid rtp version"},
        {"version 3", build(v3), "Invalid rtp version"},
        {"15 CSRC in 20 bytes", csrc15, "Invalid CSRC identifiers length"},
        {"extension words cut", extensionWordsCut, "Invalid extension length"},
        {"extension data cut", extensionDataCut, "Invalid extension length"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(parseError(c.datagram), c.error) << c.name;
}

TEST(RtpHeader, FieldsCsrcListAndExtensionAreRead)
{
    // Multi-byte values use different bytes in each position, so a swapped byte order or a field
    // read from the wrong offset shows up. With two CSRC entries the extension words start at 12 +
    // 8 = 20, its data at 24 and the payload at 32; skipping the list wrongly would spoil the
    // extension and the payload checks.
    Packet p;
    p.seq = 0xBEEF;
    p.timestamp = 0x01020304;
    p.ssrc = 0xA1B2C3D4;
    p.payloadType = 97;
    p.marker = true;
    p.csrc = 2;
    p.extension = true;
    p.profile = 0xFFD8;
    p.extensionData = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    p.payload = "payload";
    std::vector<char> const datagram = build(p);
    ByteRange range = rangeOf(datagram);
    RtpPacketHeader const header = parseRtpDatagram(range);
    EXPECT_TRUE(header.marker);
    EXPECT_FALSE(header.padding);
    EXPECT_EQ(header.sequenceNumber, 0xBEEF);
    EXPECT_EQ(header.payloadType, 97);
    EXPECT_EQ(header.timestamp, 0x01020304u);
    EXPECT_EQ(header.ssrc, 0xA1B2C3D4u);
    ASSERT_TRUE(header.extension);
    EXPECT_EQ(header.extension->profile, 0xFFD8);
    EXPECT_EQ(std::string(header.extension->data.begin(), header.extension->data.end()), "abcdefgh");
    // Parsing moves the range past everything that belongs to the header, so what remains is the
    // payload.
    EXPECT_EQ(std::string(range.begin(), range.end()), "payload");

    // An extension of length zero is still present: the header must report it with empty data, not
    // as missing, and its four bytes must not leak into the payload.
    Packet empty;
    empty.extension = true;
    empty.payload = "xy";
    std::vector<char> const zeroLength = build(empty);
    ByteRange rest = rangeOf(zeroLength);
    RtpPacketHeader const withEmpty = parseRtpDatagram(rest);
    ASSERT_TRUE(withEmpty.extension);
    EXPECT_TRUE(withEmpty.extension->data.empty());
    EXPECT_EQ(std::string(rest.begin(), rest.end()), "xy");
}

TEST(RtpTime, TicksBecomeMillisecondsTruncatedTowardZero)
{
    // The result is ticks * 1000 / rate: 3003 * 1000 / 90000 is 33.37 and gives 33. The negative
    // case tells truncation from rounding down, which would give -34. A rate of zero yields 0
    // instead of a division by zero.
    EXPECT_EQ(rtpTime2PeltoTime(90000, 90000), 1000);
    EXPECT_EQ(rtpTime2PeltoTime(3003, 90000), 33);
    EXPECT_EQ(rtpTime2PeltoTime(-3003, 90000), -33);
    EXPECT_EQ(rtpTime2PeltoTime(12345, 0), 0);
}

// Walks the padding count through its edge cases: equal to the payload, smaller, zero and larger.
// The last byte of the datagram holds the count and counts itself.
TEST(RtpFilter, PaddingIsRemovedAndABadCountDropsThePacket)
{
    KovraTest::RecordingLogger logger;
    Chain c(&logger);
    c.rtp.collectFrames = false;
    Packet equal = packet(1, "");
    equal.paddingBit = true;
    equal.paddingCount = 4; // three zeros and the count: all of the payload is padding
    c.feed(equal);
    Packet some = packet(2, "hello");
    some.paddingBit = true;
    some.paddingCount = 3;
    c.feed(some);
    // With a count of 0 the helper still appends that one zero byte. Nothing is removed for it, so
    // the expected payload is "xyz" followed by a NUL.
    Packet zero = packet(3, "xyz");
    zero.paddingBit = true;
    zero.paddingCount = 0;
    c.feed(zero);
    Packet tooLarge = packet(4, "ab");
    tooLarge.paddingBit = true;
    tooLarge.paddingCount = 200;
    std::vector<char> bad = build(tooLarge);
    // The helper wrote 199 zeros before the count. Erasing from offset 14 up to the last byte
    // leaves a 3 byte payload that claims 200 bytes of padding.
    bad.erase(bad.begin() + 14, bad.end() - 1); // "ab" and the count 200 only
    c.feed(bad);
    // The first packet is absent from the list: a payload that is empty once its padding is gone
    // is not handed on, not even as an empty range.
    EXPECT_EQ(c.recorder.payloads(), (std::vector<std::string>{"hello", std::string("xyz") + '\0'}));
    EXPECT_TRUE(logger.contains("Failed to parse RTP packet: incorrect memory padding size. Rtp packet is invalid."));
    // The dropped packet was part of the stream: what follows it has lost continuity.
    EXPECT_EQ(c.recorder.count("oos"), 1u);
}

TEST(RtpFilter, SequenceWrapIsNoGapAndAJumpAnnouncesLossBeforeThePayload)
{
    KovraTest::RecordingLogger logger;
    Chain c(&logger);
    c.rtp.collectFrames = false;
    c.feed(packet(65535, "a"));
    // 65535 + 1 wraps to 0 in 16 bits, so this is the number the filter expects next.
    c.feed(packet(0, "b"));
    EXPECT_EQ(c.recorder.count("oos"), 0u);
    c.feed(packet(5, "c"));
    EXPECT_EQ(c.recorder.count("oos"), 1u);
    EXPECT_TRUE(logger.contains("RTP sequence number mismatch expected: 1, got: 5"));
    // Loss, marker, then the payload of the packet that showed the loss.
    std::vector<std::string> const tail(c.recorder.events.end() - 3, c.recorder.events.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"oos", "marker:0", "bytes:c"}));

    // A gap that spans the wrap: after 65535 the next number is 0, and 5 arrives. Five missing
    // packets are still one loss record, since it is announced per gap and not per packet.
    Chain wrap;
    wrap.rtp.collectFrames = false;
    wrap.feed(packet(65535, "x"));
    wrap.feed(packet(5, "y"));
    EXPECT_EQ(wrap.recorder.count("oos"), 1u);
}

// Frame collection is left at its default here. Packets 1, 2, 4 and 5 form one frame ended by the
// marker, with 3 missing; neither the part before the gap nor the part after it may come out.
// Packets 6 and 7 then show that the marker on 5 closed the damaged frame and that collecting
// starts afresh.
TEST(RtpFilter, CollectedFrameBrokenByAGapIsDroppedWhole)
{
    Chain c;
    c.feed(packet(1, "1"));
    c.feed(packet(2, "2"));
    c.feed(packet(4, "4"));
    c.feed(packet(5, "5", true));
    EXPECT_TRUE(c.recorder.payloads().empty());
    c.feed(packet(6, "6"));
    c.feed(packet(7, "7", true));
    EXPECT_EQ(c.recorder.payloads(), std::vector<std::string>{"67"});
}

// The same sequence as in the frame collection test, but a gap costs nothing except the missing
// packet: what arrived is passed on and the loss is announced once.
TEST(RtpFilter, PayloadsPassOneByOneWithoutFrameCollection)
{
    Chain c;
    c.rtp.collectFrames = false;
    c.feed(packet(1, "1"));
    c.feed(packet(2, "2"));
    c.feed(packet(4, "4"));
    c.feed(packet(5, "5", true));
    EXPECT_EQ(c.recorder.payloads(), (std::vector<std::string>{"1", "2", "4", "5"}));
    EXPECT_EQ(c.recorder.count("oos"), 1u);
}

TEST(RtpFilter, PayloadIsHandedOnFromTheDatagramWithoutACopy)
{
    Chain c;
    c.rtp.collectFrames = false;
    std::vector<char> const datagram = build(packet(1, "zero-copy"));
    c.feed(datagram);
    ASSERT_EQ(c.recorder.pointers.size(), 1u);
    // Comparing addresses proves there was no copy, which equal contents could not. The payload
    // starts 12 bytes in because this packet has neither CSRC entries nor an extension.
    EXPECT_EQ(c.recorder.pointers[0], datagram.data() + 12);

    // A frame of one packet is not copied either; a frame of several is collected once.
    Chain frames;
    std::vector<char> const single = build(packet(1, "one", true));
    frames.feed(single);
    EXPECT_EQ(frames.recorder.pointers.at(0), single.data() + 12);
}

TEST(RtpFilter, BytesTheNextLinkLeavesAreDroppedWithTheirDatagram)
{
    KovraTest::RecordingLogger logger;
    Chain c(&logger);
    c.rtp.collectFrames = false;
    // The recorder notes the whole payload before it takes its two bytes, which is why "hello"
    // appears complete in the list although three bytes were left.
    c.recorder.take = 2; // a depacketiser that gives up on a malformed payload
    c.feed(packet(1, "hello"));
    c.recorder.take = static_cast<std::size_t>(-1);
    std::vector<char> const next = build(packet(2, "world"));
    c.feed(next);
    EXPECT_EQ(c.recorder.payloads(), (std::vector<std::string>{"hello", "world"}));
    // Had the leftover "llo" been kept, it would have been put before the next payload, which
    // could then not point straight into the new datagram.
    EXPECT_EQ(c.recorder.pointers.back(), next.data() + 12);
    EXPECT_TRUE(logger.contains("Dropped 3 bytes that the next filter left of RTP packet seqnum: 1"));

    // The same rule for collected frames: of "abcd" one byte is taken, and the other three must
    // not turn up in front of "ef".
    Chain collected;
    collected.recorder.take = 1;
    collected.feed(packet(1, "ab"));
    collected.feed(packet(2, "cd", true));
    collected.recorder.take = static_cast<std::size_t>(-1);
    collected.feed(packet(3, "ef", true));
    EXPECT_EQ(collected.recorder.payloads(), (std::vector<std::string>{"abcd", "ef"}));
}

TEST(RtpFilter, RecordsOfAPacketPrecedeItsPayload)
{
    Chain c;
    c.rtp.collectFrames = false;
    // The converter stands in for the mapping from RTP ticks to time: timestamp 5 becomes 1005, a
    // value that cannot be confused with the raw one.
    c.rtp.timestampConverter = [](std::uint32_t rtp) { return boost::optional<std::uint64_t>(rtp + 1000); };
    std::vector<RTPHeaderExtension> extensions;
    c.rtp.headerExtensionHandler([&](RTPHeaderExtension const& e) { extensions.push_back(e); });
    Packet p = packet(1, "data", true);
    p.timestamp = 5;
    p.extension = true;
    p.profile = 0xFFFF;
    p.extensionData = {'1', '2', '3', '4'};
    c.feed(p);
    // The exact list also fixes the order. A link that receives the payload must already know its
    // time and whether it ends a frame.
    EXPECT_EQ(c.recorder.events, (std::vector<std::string>{"ts:1005", "marker:1", "bytes:data"}));
    ASSERT_EQ(extensions.size(), 1u);
    EXPECT_EQ(extensions[0].profile, 0xFFFF);

    // A converter without a value suppresses the timestamp, not the marker.
    c.rtp.timestampConverter = &noTime;
    c.feed(packet(2, "more"));
    EXPECT_EQ(std::vector<std::string>(c.recorder.events.end() - 2, c.recorder.events.end()),
              (std::vector<std::string>{"marker:0", "bytes:more"}));
}

TEST(RtpFilter, PayloadTypeFilterDropsOtherTypesWithACollapsedMessage)
{
    KovraTest::RecordingLogger logger;
    Chain c(&logger);
    c.rtp.collectFrames = false;
    // From here on the filter expects type 96, and the packets sent carry type 8.
    c.rtp.payloadType = 96;
    Packet other = packet(1, "x");
    other.payloadType = 8;
    for (int i = 0; i < 501; ++i) {
        other.seq = static_cast<std::uint16_t>(i);
        c.feed(other);
    }
    EXPECT_TRUE(c.recorder.events.empty());
    // The first and the 500th drop are written.
    EXPECT_EQ(logger.countContaining("[collapsed 500]Packet with unknown RTP payload type: 8 seqnum: "), 2u);
    EXPECT_EQ(logger.records()[0].level, 3u); // no source fixed yet: ERROR
    c.rtp.ssrc = 0x11223344;
    logger.clear();
    // These are drops 502 to 1001. A single message among them shows that the count runs on across
    // logger.clear(); had it started again, the first and the 500th would both have been written.
    for (int i = 0; i < 500; ++i)
        c.feed(other);
    ASSERT_EQ(logger.count(), 1u);
    EXPECT_EQ(logger.records()[0].level, 2u); // the stream's own source: WARNING
}

TEST(RtpFilter, EmptyExpectedSourceIsTakenFromTheFirstPacketWhenAllowed)
{
    KovraTest::RecordingLogger logger;
    Chain c(&logger);
    c.rtp.collectFrames = false;
    // A source of 0 is a value that was set, unlike an empty optional. With initEmptySsrc it is a
    // placeholder to be filled from the first packet, and from then on it is enforced like an
    // announced one.
    c.rtp.ssrc = 0;
    c.rtp.initEmptySsrc = true;
    c.feed(packet(1, "a", false, 0xABCDEF01));
    EXPECT_EQ(*c.rtp.ssrc, 0xABCDEF01u);
    EXPECT_TRUE(logger.contains(" Initializing ssrc from RTP packet to abcdef01 value"));
    c.feed(packet(2, "b", false, 0x55));
    EXPECT_EQ(c.recorder.payloads(), std::vector<std::string>{"a"});
    EXPECT_TRUE(logger.contains("Dropping RTP packet with invalid source. expected source = abcdef01 received = 55"));

    // Without the flag, 0 is taken literally as the expected source, so a packet from another
    // source is dropped.
    Chain strict;
    strict.rtp.collectFrames = false;
    strict.rtp.ssrc = 0;
    strict.feed(packet(1, "a", false, 0xABCDEF01));
    EXPECT_TRUE(strict.recorder.events.empty());
}

TEST(RtpFilter, FirstValidPacketFixesTheSourceAndOthersAreCountedAndDropped)
{
    Chain c;
    c.rtp.collectFrames = false;
    c.rtp.payloadType = 96;
    Packet wrongType = packet(1, "t", false, 0x99);
    wrongType.payloadType = 0;
    // The source is fixed after the payload type check. In the other order 0x99 would become the
    // stream's source and the packets of 0x1000 would count as foreign.
    c.feed(wrongType); // not valid: fixes nothing
    c.feed(packet(10, "a", false, 0x1000));
    ASSERT_TRUE(c.rtp.ssrc);
    EXPECT_EQ(*c.rtp.ssrc, 0x1000u);
    // Number 500 must not touch the sequence tracking: the next packet of the own source is 11,
    // and no loss may be reported for it.
    c.feed(packet(500, "intruder", false, 0x2000));
    c.feed(packet(11, "b", false, 0x1000));
    EXPECT_EQ(c.recorder.payloads(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(c.recorder.count("oos"), 0u);
    // The packet with the wrong payload type is not part of this count.
    EXPECT_EQ(c.rtp.foreignSourcePackets(), 1u);
}

TEST(RtpFilter, StreamFollowsADeviceThatRestartsUnderANewSource)
{
    KovraTest::RecordingLogger logger;
    Chain c(&logger);
    c.rtp.collectFrames = false;
    c.feed(packet(10, "old", false, 0x1000));
    // One short of the threshold: 63 foreign packets in a row are dropped and the old source
    // stays. The 64th, number 7063, makes the filter switch and announce a loss.
    for (int i = 0; i < 63; ++i)
        c.feed(packet(static_cast<std::uint16_t>(7000 + i), "new", false, 0x2000));
    EXPECT_EQ(c.recorder.payloads().size(), 1u);
    c.feed(packet(7063, "new", false, 0x2000));
    EXPECT_EQ(*c.rtp.ssrc, 0x2000u);
    EXPECT_EQ(c.recorder.count("oos"), 1u);
    c.feed(packet(7064, "next", false, 0x2000));
    EXPECT_EQ(c.recorder.payloads().back(), "next");
    EXPECT_TRUE(logger.contains(" RTP source changed from 1000 to 2000"));

    // An announced source that has been seen is never given up, and interleaved sources never
    // switch.
    Chain announced;
    announced.rtp.collectFrames = false;
    announced.rtp.ssrc = 0x1000;
    announced.feed(packet(1, "announced", false, 0x1000));
    // Well past the 64 packets that move a source learned from the stream, yet the announced one
    // is kept because it has been confirmed by a packet.
    for (int i = 0; i < 200; ++i)
        announced.feed(packet(static_cast<std::uint16_t>(2 + i), "new", false, 0x2000));
    EXPECT_EQ(*announced.rtp.ssrc, 0x1000u);
    // One that no packet carries (a camera's SETUP answer naming another source than it sends
    // under, or 0 without initEmptySsrc) is followed away from like a source of the stream.
    for (std::uint32_t wrong : {0x1000u, 0u}) {
        Chain misannounced;
        misannounced.rtp.collectFrames = false;
        misannounced.rtp.ssrc = wrong;
        for (int i = 0; i < 64; ++i)
            misannounced.feed(packet(static_cast<std::uint16_t>(i), "sent", false, 0x2000));
        EXPECT_EQ(*misannounced.rtp.ssrc, 0x2000u) << wrong;
        misannounced.feed(packet(64, "next", false, 0x2000));
        EXPECT_EQ(misannounced.recorder.payloads().back(), "next") << wrong;
    }
    Chain mixed;
    mixed.rtp.collectFrames = false;
    // The filter sees 200 foreign packets in total, but every own packet ends the run, which never
    // grows beyond one. Counting the total instead of the run would switch sources here.
    for (int i = 0; i < 200; ++i) {
        mixed.feed(packet(static_cast<std::uint16_t>(i), "own", false, 0x1000));
        mixed.feed(packet(static_cast<std::uint16_t>(9000 + i), "other", false, 0x2000));
    }
    EXPECT_EQ(*mixed.rtp.ssrc, 0x1000u);
    EXPECT_EQ(mixed.recorder.payloads().size(), 200u);
}

TEST(RtpFilter, AcceptedHeadersFeedTheReceptionStatisticsAndTheLostCount)
{
    Chain c;
    c.rtp.collectFrames = false;
    RTPReceptionStats stats;
    c.rtp.receptionStats = &stats;
    std::vector<std::string> lost;
    c.rtp.statisticHandler = [&](std::string const& key, std::string const& value) {
        EXPECT_EQ(key, "drv_lost_packets");
        lost.push_back(value);
    };
    c.feed(packet(100, "a"));
    c.feed(packet(101, "b"));
    // Numbers 102 and 103 are missing, which moves the lost count from 0 to 2. Packets 101 and 105
    // leave it unchanged and so cause no call.
    c.feed(packet(104, "c"));
    c.feed(packet(105, "d"));
    EXPECT_EQ(stats.received, 4u);
    // The count goes out at the first packet and when it moves, not with every packet.
    EXPECT_EQ(lost, (std::vector<std::string>{"0", "2"}));
}

TEST(RtpFilter, RelativeTimesAreAnchoredOnTheDeviceClockOnceItAnswered)
{
    KovraTest::FakeMediaClock clock(1000000);
    // Base of the relative times. In milliseconds 2^56 is more than two million years, so no
    // result can be mistaken for a device time such as 1700000000000.
    std::uint64_t const relative = std::uint64_t(1) << 56;
    Chain c;
    c.rtp.collectFrames = false;
    std::vector<std::uint64_t> times = {relative + 100, relative + 140, relative + 180, relative + 220};
    std::size_t next = 0;
    // Captures times and next by reference, and the later chains copy this converter. Each chain
    // must therefore reset next to 0 first and may feed at most four packets before running past
    // the end of times.
    c.rtp.timestampConverter = [&](std::uint32_t) { return boost::optional<std::uint64_t>(times[next++]); };
    RTPFilter::DeviceTimeCallback answer;
    int requests = 0;
    // The first request goes out as soon as the handler is set, before any packet. The handler
    // just stores the callback, so the test decides when the device answers.
    c.rtp.setPullDeviceTimeHandler(
        [&](RTPFilter::DeviceTimeCallback callback) {
            ++requests;
            answer = callback;
        },
        5000);
    EXPECT_EQ(requests, 1);
    c.feed(packet(1, "a")); // r1: nothing to anchor on yet
    c.feed(packet(2, "b")); // r2: the device has not answered: still relative, never a 1970 date
    clock.advance(10);
    answer(1700000000000); // round trip 10 ms: stored as d = 1700000000000 - 5
    c.feed(packet(3, "c"));
    c.feed(packet(4, "d"));
    // Half of the 10 ms round trip is taken off the answer. The anchor is the last time seen
    // before the answer, here r2: r3 gives 180 - 140 = 40 after d, and r4 gives 80.
    std::uint64_t const d = 1700000000000 - 5;
    std::vector<std::string> stamps;
    for (auto const& e : c.recorder.events)
        if (e.rfind("ts:", 0) == 0)
            stamps.push_back(e.substr(3));
    EXPECT_EQ(stamps, (std::vector<std::string>{std::to_string(relative + 100), std::to_string(relative + 140),
                                                std::to_string(d + 40), std::to_string(d + 80)}));
    EXPECT_EQ(requests, 1); // within the pull period

    // An answer stored before r2 gives r1, r2 - r1 + d, r3 - r1 + d.
    Chain early;
    early.rtp.collectFrames = false;
    next = 0;
    early.rtp.timestampConverter = c.rtp.timestampConverter;
    early.rtp.setPullDeviceTimeHandler([&](RTPFilter::DeviceTimeCallback callback) { answer = callback; }, 5000);
    early.feed(packet(1, "a"));
    // The clock has not moved since the request, so the round trip is 0 and the answer is used
    // unchanged. The anchor is r1 this time, hence 140 - 100 = 40 and 180 - 100 = 80.
    answer(1700000000000);
    early.feed(packet(2, "b"));
    early.feed(packet(3, "c"));
    std::vector<std::string> stamps2;
    for (auto const& e : early.recorder.events)
        if (e.rfind("ts:", 0) == 0)
            stamps2.push_back(e.substr(3));
    std::uint64_t const d2 = 1700000000000;
    EXPECT_EQ(stamps2, (std::vector<std::string>{std::to_string(relative + 100), std::to_string(d2 + 40),
                                                 std::to_string(d2 + 80)}));

    // The round trip is measured on the clock that never steps: a wall clock set back between the
    // request and the answer costs nothing.
    Chain stepped;
    stepped.rtp.collectFrames = false;
    next = 0;
    stepped.rtp.timestampConverter = c.rtp.timestampConverter;
    stepped.rtp.setPullDeviceTimeHandler([&](RTPFilter::DeviceTimeCallback callback) { answer = callback; }, 5000);
    stepped.feed(packet(1, "a"));
    clock.advance(10);
    // The wall clock goes back one hour while 10 ms really pass. Measured on it the round trip
    // would be negative; the expected stamp d + 40 still contains the correction of 5 ms.
    clock.setWall(clock.get() - 3600000);
    answer(1700000000000);
    stepped.feed(packet(2, "b"));
    std::vector<std::string> stamps3;
    for (auto const& e : stepped.recorder.events)
        if (e.rfind("ts:", 0) == 0)
            stamps3.push_back(e.substr(3));
    EXPECT_EQ(stamps3, (std::vector<std::string>{std::to_string(relative + 100), std::to_string(d + 40)}));

    // An empty handler switches anchoring off instead of throwing.
    Chain off;
    EXPECT_NO_THROW(off.rtp.setPullDeviceTimeHandler(RTPFilter::DeviceTimeHandler(), 0));
}

TEST(RtpFilter, OverflowDropsTheFrameAndTheStreamResumesAtTheNextFrame)
{
    KovraTest::RecordingLogger logger;
    Chain c(&logger);
    std::string const chunk(1400, 'p');
    std::uint16_t seq = 0;
    // A device that never sets the marker fills the 25 MiB frame buffer.
    for (std::size_t total = 0; total <= 26214400; total += chunk.size())
        c.feed(packet(seq++, chunk));
    EXPECT_EQ(logger.countContaining("RTPFilter internal buffer is overflowed."), 1u);
    EXPECT_EQ(c.recorder.count("oos"), 1u);
    // This packet still belongs to the overflowed frame, so its payload must not appear although
    // it carries the marker.
    c.feed(packet(seq++, chunk, true)); // ends the broken frame
    c.feed(packet(seq++, "next", true));
    EXPECT_EQ(c.recorder.payloads(), std::vector<std::string>{"next"});
}

TEST(RtpFilter, MalformedHeadersAreDroppedAndTheFilterStaysUsable)
{
    KovraTest::RecordingLogger logger;
    Chain c(&logger);
    c.rtp.collectFrames = false;
    // Too short for any field to be read, so it must neither fix a source nor start the sequence;
    // the packet after it is accepted as usual.
    c.feed(std::vector<char>(5, 'x'));
    EXPECT_TRUE(logger.contains("Failed to parse RTP header: Invalid buffer"));
    c.feed(packet(1, "ok"));
    EXPECT_EQ(c.recorder.payloads(), std::vector<std::string>{"ok"});
}
