// HEVC over RTP (RFC 7798): payload structures, resynchronisation, decoding order numbers and the
// SDP parameter sets.
#include <gtest/gtest.h>

#include "ChainHarness.h"
#include "H26xTestSupport.h"
#include "Limits.h"
#include "core/Base64.h"
#include "filters/DynamicStreamFilter.h"
#include "filters/h26x/H265OverRtp.h"
#include "support/RecordingLogger.h"

using namespace H26xTest;
using Zelm::Utility::ByteRange;
using Zelm::Utility::DynamicStreamFilter;
using Zelm::Utility::H265OverRTPFilter;

namespace {

// The filter is expected to write this four-byte form in front of each unit it hands on. A
// three-byte code would fail the exact comparisons below.
Bytes const START{0, 0, 0, 1};

typedef DepacketiserHarness<H265OverRTPFilter> Depacketiser;

// Payload header of type 49 (layer 0, temporal id 1), FU header, payload.
Bytes fu(bool start, bool end, unsigned int type, Bytes const& payload)
{
    // The top bit marks the first fragment, the next one the last, and the low six bits carry the
    // type of the fragmented unit. A start fragment of type 19 gives 0x80 | 19 = 0x93, an end
    // fragment 0x40 | 19 = 0x53.
    unsigned char const header = static_cast<unsigned char>((start ? 0x80 : 0) | (end ? 0x40 : 0) | type);
    return concat({{49 << 1, 1, header}, payload});
}

// Builds an aggregation packet: payload header of type 48, then each unit behind its size in two
// bytes, high byte first. With withDon the decoding order numbers go in as well: two bytes ahead
// of the first size, one byte ahead of every later one.
Bytes ap(std::vector<Bytes> const& units, bool withDon = false)
{
    Bytes out{48 << 1, 1};
    if (withDon)
        out.insert(out.end(), {0x12, 0x34});
    bool first = true;
    for (Bytes const& unit : units) {
        if (withDon && !first)
            out.push_back(1);
        out.push_back(static_cast<unsigned char>(unit.size() >> 8));
        out.push_back(static_cast<unsigned char>(unit.size()));
        out.insert(out.end(), unit.begin(), unit.end());
        first = false;
    }
    return out;
}

// Writes a whole unit with its two-byte header. The type sits above the lowest bit of the first
// byte, which belongs to the layer id, so type 19 starts with 0x26. The second byte, 1, means
// layer 0 and the lowest temporal id.
Bytes unit(unsigned int type, Bytes const& payload)
{
    return concat({{static_cast<unsigned char>(type << 1), 1}, payload});
}

std::string b64(Bytes const& bytes)
{
    return Zelm::Base64::base64Encode(toString(bytes));
}

} // namespace

TEST(H265OverRtp, PutsSingleUnitsAndAggregatedUnitsBehindStartCodes)
{
    Depacketiser d;
    Bytes const trail = unit(1, {0xAF, 0x01});
    EXPECT_EQ(d.feed(trail), concat({START, trail}));
    Bytes const vps = unit(32, {0x0C, 0x01});
    Bytes const sps = unit(33, {0x01, 0x01, 0x60});
    Bytes const pps = unit(34, {0xC1, 0x72});
    EXPECT_EQ(d.feed(ap({vps, sps, pps})), concat({START, vps, START, sps, START, pps}));
    EXPECT_EQ(d.capture.outOfSync, 0);
}

TEST(H265OverRtp, HoldsAFragmentedUnitBackUntilItsLastFragment)
{
    Depacketiser d;
    EXPECT_EQ(d.feed(fu(true, false, 19, {1, 2})), Bytes());
    EXPECT_EQ(d.feed(fu(false, false, 19, {3})), Bytes());
    EXPECT_EQ(d.feed(fu(false, true, 19, {4, 5})), concat({START, {19 << 1, 1}, {1, 2, 3, 4, 5}}));
    // The rebuilt header keeps the layer and temporal id of the payload header.
    Depacketiser layered;
    // 0x63 0x0B is type 49 with layer id 33 and a temporal id field of 3. Only the type may change
    // in the rebuilt header, so type 1 has to give 0x03 0x0B. The layer id spans both bytes, which
    // is why its high bit in the first byte is set here.
    layered.feed({49 << 1 | 1, 0x0B, 0x81, 7});
    EXPECT_EQ(layered.feed({49 << 1 | 1, 0x0B, 0x41, 8}), concat({START, {1 << 1 | 1, 0x0B}, {7, 8}}));
}

TEST(H265OverRtp, AWholeUnitInOneFragmentAndFragmentsOfAnotherTypeAreTakenAsTheStartSays)
{
    // RFC 7798 forbids both bits in one fragment; cameras send it for units that fit a packet.
    Depacketiser d;
    EXPECT_EQ(d.feed(fu(true, true, 1, {1, 2})), concat({START, {1 << 1, 1}, {1, 2}}));
    // The unit's type is its start fragment's, whatever the later fragments' headers say.
    EXPECT_EQ(d.feed(fu(true, false, 19, {3})), Bytes());
    EXPECT_EQ(d.feed(fu(false, false, 1, {4})), Bytes());
    EXPECT_EQ(d.feed(fu(false, true, 40, {5})), concat({START, {19 << 1, 1}, {3, 4, 5}}));
    EXPECT_EQ(d.capture.outOfSync, 0);
    // After a loss a whole key unit in one fragment is where the stream is taken up again.
    d.loseSync();
    // Type 1 is no random access point, so even a complete unit has to be dropped while the sync
    // is lost. Type 20, an IDR picture, ends the wait.
    EXPECT_EQ(d.feed(fu(true, true, 1, {6})), Bytes());
    EXPECT_EQ(d.feed(fu(true, true, 20, {7})), concat({START, {20 << 1, 1}, {7}}));
    EXPECT_FALSE(d.filter.outOfSync());
}

TEST(H265OverRtp, MalformedPacketsAreReportedDroppedWholeAndCostTheSync)
{
    // Each packet breaks one rule, and text is the part of the log message that tells which check
    // caught it. In the second temporal id case the outer header is valid and the fault lies in
    // the aggregated unit. In the case past the end, the size field says 9 while only 3 bytes
    // follow.
    struct Case {
        char const* what;
        Bytes packet;
        char const* text;
    } const cases[] = {
        {"forbidden bit", {0x80 | 49 << 1, 1, 0x81, 5}, "Forbidden zero bit isn't equal 0."},
        {"temporal id 0", {49 << 1, 0, 0x81, 5}, "TemporalID violation."},
        {"aggregated unit with temporal id 0", ap({{2, 0, 5}}), "TemporalID violation."},
        {"one byte", {2}, "Insufficient input size.1"},
        {"short fragmentation unit", {49 << 1, 1, 0x81}, "Insufficient input size: 3"},
        {"short aggregation packet", {48 << 1, 1, 0}, "Insufficient input size.3"},
        {"aggregation unit past the end", {48 << 1, 1, 0, 9, 2, 1, 0xAA}, "Aggregation unit of 9 bytes"},
        {"fragment without start", fu(false, false, 1, {1}), "without its start fragment"},
    };
    // A new filter per case makes the loss count of exactly 1 meaningful. The unit fed afterwards
    // is of type 19, because a filter that is out of sync would drop an ordinary picture and the
    // check for leftover bytes would have nothing to compare.
    for (Case const& c : cases) {
        Depacketiser d;
        EXPECT_EQ(d.feed(c.packet), Bytes()) << c.what;
        EXPECT_TRUE(d.filter.outOfSync()) << c.what;
        EXPECT_EQ(d.capture.outOfSync, 1) << c.what;
        EXPECT_TRUE(d.logger.contains(c.text)) << c.what;
        // Nothing of it is glued to what follows.
        EXPECT_EQ(d.feed(unit(19, {0x01})), concat({START, unit(19, {0x01})})) << c.what;
    }
}

TEST(H265OverRtp, AnUnfinishedFragmentedUnitIsNeverHandedOnCutShort)
{
    // Every follow-up begins with a type that is accepted after a loss (32 or 19), so its output
    // shows even though the cut unit cost the sync. The new start fragment gives no output yet, as
    // its own unit is still open.
    struct Case {
        char const* what;
        Bytes next;
        Bytes output;
        char const* text;
    } const cases[] = {
        {"aggregation packet", ap({unit(32, {1}), unit(33, {2})}), concat({START, unit(32, {1}), START, unit(33, {2})}),
         "The aggregation packet was received before the fragmentation units did not end."},
        {"single unit", unit(19, {7}), concat({START, unit(19, {7})}), "The unfinished unit is dropped."},
        {"new start fragment", fu(true, false, 19, {7}), Bytes(), "The unfinished unit is dropped."},
    };
    for (Case const& c : cases) {
        Depacketiser d;
        // 0xAA occurs in none of the follow-up packets, so finding it in the output can only mean
        // that the cut unit leaked.
        d.feed(fu(true, false, 1, {0xAA}));
        EXPECT_EQ(d.feed(c.next), c.output) << c.what;
        EXPECT_TRUE(d.logger.contains(c.text)) << c.what;
        EXPECT_EQ(d.capture.outOfSync, 1) << c.what;
        // The cut unit's bytes never show up.
        for (Bytes const& piece : d.capture.pieces)
            EXPECT_EQ(std::find(piece.begin(), piece.end(), 0xAA), piece.end()) << c.what;
    }
}

TEST(H265OverRtp, AfterALossDropsEverythingUpToARandomAccessPacket)
{
    // The expected type is the one named in the log. For an aggregation packet that is the
    // packet's own type, 48, while a fragment is named after the unit it carries, 21 or 19 rather
    // than 49.
    struct Case {
        Bytes packet;
        unsigned int type;
    } const cases[] = {
        {unit(19, {1}), 19}, {unit(20, {1}), 20}, {unit(21, {1}), 21}, {unit(16, {1}), 16}, {unit(32, {1}), 32},
        {unit(35, {0x50}), 35}, {ap({unit(32, {1})}), 48}, {fu(true, false, 21, {1}), 21}, {fu(true, false, 19, {1}), 19},
    };
    for (Case const& c : cases) {
        Depacketiser d;
        d.loseSync();
        EXPECT_EQ(d.feed(unit(1, {1, 2})), Bytes());
        EXPECT_EQ(d.feed(fu(true, false, 1, {1})), Bytes());
        // An end fragment that claims type 19 must not restore the stream: without its start the
        // unit is incomplete.
        EXPECT_EQ(d.feed(fu(false, true, 19, {1})), Bytes());
        d.feed(c.packet);
        EXPECT_FALSE(d.filter.outOfSync()) << c.type;
        EXPECT_TRUE(d.logger.contains("Got keyframe (nalu type: " + std::to_string(c.type)
                                      + "). Stream will be restored.")) << c.type;
    }
    // A packet that carries its own start code in front of an IDR header restores it too, and is
    // written whole behind a start code, its own included.
    Depacketiser d;
    d.loseSync();
    Bytes const framed = concat({START, unit(19, {9})});
    EXPECT_EQ(d.feed(framed), concat({START, framed}));
}

TEST(H265OverRtp, SkipsDecodingOrderNumbersWhenTheSdpSaysTheyAreSent)
{
    Depacketiser plain;
    // Without the SDP value, 0x12 0x34 counts as payload and stays in the unit.
    plain.feed(fu(true, false, 1, {0x12, 0x34, 0x56}));
    EXPECT_EQ(plain.feed(fu(false, true, 1, {0x78})), concat({START, {2, 1}, {0x12, 0x34, 0x56, 0x78}}));

    Depacketiser don;
    don.filter.addSpropParameterSets("sprop-max-don-diff=1;");
    EXPECT_EQ(don.filter.donDiff(), 1);
    // Now the same two bytes are an order number and are removed. Only the start fragment carries
    // one, so 0x78 in the end fragment has to survive.
    don.feed(fu(true, false, 1, {0x12, 0x34, 0x56}));
    EXPECT_EQ(don.feed(fu(false, true, 1, {0x78})), concat({START, {2, 1}, {0x56, 0x78}}));
    // Single units and aggregation packets carry them too.
    EXPECT_EQ(don.feed(concat({{2, 1}, {0x00, 0x07}, {0xAB}})), concat({START, {2, 1, 0xAB}}));
    Bytes const vps = unit(32, {0x0C});
    Bytes const sps = unit(33, {0x01});
    EXPECT_EQ(don.feed(ap({vps, sps}, true)), concat({START, vps, START, sps}));
}

TEST(H265OverRtp, SendsTheSdpParameterSetsToTheChainOnce)
{
    Bytes const vps = unit(32, {0x0C, 0x01, 0xFF});
    Bytes const sps = unit(33, {0x01, 0x01, 0x60});
    Bytes const pps = unit(34, {0xC1, 0x72});
    // All three sets are expected in one record, each behind a start code, and an incomplete or
    // undecodable list gives no record at all. A null logged means that the case checks no
    // message. Colons and commas both separate the sets.
    struct Case {
        std::string text;
        std::vector<std::string> records;
        char const* logged;
        std::int32_t donDiff;
    } const cases[] = {
        {"sprop-max-don-diff=2;", {}, nullptr, 2},
        {"sprop-max-don-diff=2", {}, nullptr, 2},
        {b64(vps) + ":" + b64(sps) + ":" + b64(pps), {toString(concat({START, vps, START, sps, START, pps}))},
         "RTP SDP not contains sprop-max-don-diff.", 0},
        {b64(vps) + "," + b64(sps) + "," + b64(pps), {toString(concat({START, vps, START, sps, START, pps}))}, nullptr, 0},
        // Blanks and tabs around the sets, as cameras write them, are no Base64.
        {" " + b64(vps) + " :\t" + b64(sps) + ": " + b64(pps) + " \t",
         {toString(concat({START, vps, START, sps, START, pps}))}, nullptr, 0},
        {b64(vps), {}, "SpropParameterSets doesn't include VPS, SPS and PPS.", 0},
        {b64(vps) + "::" + b64(pps), {}, "Cannot parse sprop-max-don-diff from SDP: Could not write full decoded string", 0},
        {b64(vps) + ":A$A=:" + b64(pps), {}, "Cannot parse sprop-max-don-diff from SDP: Base64: symbol is not correct", 0},
        // A value beyond the format's range is refused, not thrown at the caller.
        {"sprop-max-don-diff=99999999999999999999;", {}, "Cannot parse sprop-max-don-diff from SDP: ", 0},
    };
    for (Case const& c : cases) {
        Depacketiser d;
        d.filter.addSpropParameterSets(c.text);
        EXPECT_EQ(d.capture.sprops, c.records) << c.text;
        EXPECT_EQ(d.filter.donDiff(), c.donDiff) << c.text;
        if (c.logged) {
            EXPECT_TRUE(d.logger.contains(c.logged)) << c.text;
        }
    }
}

TEST(H265OverRtp, AFragmentedUnitThatOutgrowsTheLimitIsDroppedWithoutThrowing)
{
    Depacketiser d;
    Bytes const chunk(60000, 0x5A);
    d.feed(fu(true, false, 1, chunk));
    // Rounds up so that the limit is surely passed. With a limit of 1000000 this would be 16 + 1 =
    // 17 fragments; the start fragment and 16 of them already make 1020000 bytes.
    std::size_t const fragments = Zelm::Limits::H265_RTP_OUTPUT_SIZE / chunk.size() + 1;
    for (std::size_t i = 0; i < fragments; ++i)
        EXPECT_NO_THROW(d.feed(fu(false, false, 1, chunk)));
    EXPECT_TRUE(d.logger.contains("outgrew"));
    // The loop may go on feeding fragments after the unit was dropped, so only a lower bound for
    // the reports is checked.
    EXPECT_GE(d.capture.outOfSync, 1);
    EXPECT_TRUE(d.capture.pieces.empty());
}
