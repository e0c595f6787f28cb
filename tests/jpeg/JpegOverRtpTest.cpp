// JPEG over RTP (RFC 2435): the rebuilt headers, the quantisation tables, the restart interval, the
// image size, and how broken and partial streams are dropped rather than handed on.
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "JpegTestSupport.h"
#include "filters/jpeg/JPEGStreamParser.h"
#include "support/FilterChainHarness.h"

using namespace JpegTest;
using Zelm::Utility::MJPEGFilterRTP;

namespace {

// Each instance owns one filter with its capture and logger, so images, remembered tables and log
// lines add up over the sends of a test. The tests read an empty result of send as "no image
// handed on".
struct Depacketiser : KovraTest::DepacketiserHarness<MJPEGFilterRTP> {
    // The marker record comes before its packet's payload, as the RTP filter sends them.
    Bytes send(Bytes const& payload, bool marker)
    {
        chain.processInfo(boost::any(Zelm::Utility::FilterInfo::SetRTPMarker{marker}));
        return feed(payload);
    }
    // The packet is written out anew on each call, so a test can change one field and send the
    // same object again.
    Bytes send(Rfc2435 const& packet, bool marker) { return send(packet.bytes(), marker); }
};

// T.81 K.1 and K.2 in zig-zag order: what a DQT of Q 50 holds.
Bytes const LUMA_ZIGZAG{16,  11, 12, 14, 12,  10,  16,  14,  13,  14,  18,  17,  16,  19,  24,  40,
                        26,  24, 22, 22, 24,  49,  35,  37,  29,  40,  58,  51,  61,  60,  57,  51,
                        56,  55, 64, 72, 92,  78,  64,  68,  87,  69,  55,  56,  80,  109, 81,  87,
                        95,  98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99};
// Only the first 14 entries of K.2 in zig-zag order are spelled out; resize fills the other 50
// with 99.
Bytes chromaZigzag()
{
    Bytes c{17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66};
    c.resize(64, 99);
    return c;
}

// JPEG stores its sizes high byte first: 0x01, 0xE0 gives 256 + 224 = 480. Nothing checks the
// index, so b must hold at least i + 2 bytes.
unsigned int be16(Bytes const& b, std::size_t i)
{
    return (unsigned(b[i]) << 8) | b[i + 1];
}

TEST(JpegOverRtp, OnePacketImageIsRebuiltInFull)
{
    Depacketiser d;
    Rfc2435 packet;
    Bytes const image = d.send(packet, true);
    ASSERT_EQ(std::vector<bool>{true}, d.capture.keyFlags);
    Bytes scan;
    std::vector<Segment> const all = segments(image, &scan);
    std::vector<unsigned int> markers;
    for (Segment const& s : all)
        markers.push_back(s.marker);
    // APP0, two DQT, SOF0, four DHT and SOS. The numbered entries of all used below rely on this
    // order.
    EXPECT_EQ((std::vector<unsigned int>{0xE0, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA}), markers);
    // The JFIF header: the name with its closing zero, version 1.1, no density unit, density 1 by
    // 1, and no thumbnail (0 by 0).
    EXPECT_EQ((Bytes{0x4A, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00}), all[0].body);
    // A DQT body opens with one byte for precision (high half) and table number (low half), so
    // 0x00 is 8-bit table 0 and 0x01 is 8-bit table 1.
    Bytes luma{0x00};
    luma.insert(luma.end(), LUMA_ZIGZAG.begin(), LUMA_ZIGZAG.end());
    Bytes chroma{0x01};
    Bytes const c = chromaZigzag();
    chroma.insert(chroma.end(), c.begin(), c.end());
    EXPECT_EQ(luma, all[1].body);
    EXPECT_EQ(chroma, all[2].body);
    // Precision 8, 480 lines, 640 columns, Y 2x2 (type 1 is 4:2:0) on table 0, Cb and Cr on table 1.
    EXPECT_EQ((Bytes{0x08, 0x01, 0xE0, 0x02, 0x80, 0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01}),
              all[3].body);
    // The first byte of a DHT body holds the class (0 DC, 1 AC) in its high half and the table
    // number in its low half: luma DC, luma AC, chroma DC, chroma AC.
    EXPECT_EQ(0x00, all[4].body[0]);
    EXPECT_EQ(0x10, all[5].body[0]);
    EXPECT_EQ(0x01, all[6].body[0]);
    EXPECT_EQ(0x11, all[7].body[0]);
    // One class byte, 16 code counts and the symbols: 1 + 16 + 12 = 29 for a DC table, 1 + 16 +
    // 162 = 179 for an AC table.
    EXPECT_EQ((std::vector<std::size_t>{29, 179, 29, 179}),
              (std::vector<std::size_t>{all[4].body.size(), all[5].body.size(), all[6].body.size(), all[7].body.size()}));
    // Three components: Y on Huffman tables 0, Cb and Cr on tables 1. The last three bytes select
    // coefficients 0 to 63 in one pass, as baseline JPEG requires.
    EXPECT_EQ((Bytes{0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00}), all[8].body);
    // The packet's scan has no end-of-image marker, so the filter has to add FF D9.
    EXPECT_EQ((Bytes{0x12, 0x34, 0x56, 0x78, 0xFF, 0xD9}), scan);

    // Type 0 is 4:2:2; scan data that already ends with the end-of-image marker gets no second one.
    packet.type = 0;
    packet.scan = {0x01, 0x02, 0xFF, 0xD9};
    Bytes const second = d.send(packet, true);
    std::vector<Segment> const again = segments(second, &scan);
    // Byte 7 of the SOF0 body is the sampling of Y, after precision, height, width, component
    // count and component number. 0x21 means two across and one down.
    EXPECT_EQ(0x21, find(again, 0xC0)->body[7]);
    EXPECT_EQ(packet.scan, scan);
}

TEST(JpegOverRtp, QuantisationTablesFromTheQualityFactor)
{
    unsigned char luma[64];
    unsigned char chroma[64];
    // Q 50 gives scale 5000 / 50 = 100 percent, so the tables of the standard come out unchanged.
    Zelm::Utility::detail::makeJpegQuantisationTables(50, luma, chroma);
    EXPECT_EQ(LUMA_ZIGZAG, Bytes(luma, luma + 64));
    EXPECT_EQ(chromaZigzag(), Bytes(chroma, chroma + 64));
    // Q 99 scales by 2 (entries 1 and 2 only); Q 0 acts as 1 (scale 5000: everything at 255);
    // Q 100-127 act as 99.
    struct Case {
        // The tables for q must equal those for same.
        unsigned int q;
        unsigned int same;
    } const cases[] = {{0, 1}, {110, 99}, {127, 99}};
    for (Case const& c : cases) {
        unsigned char l1[64], c1[64], l2[64], c2[64];
        Zelm::Utility::detail::makeJpegQuantisationTables(c.q, l1, c1);
        Zelm::Utility::detail::makeJpegQuantisationTables(c.same, l2, c2);
        EXPECT_EQ(Bytes(l2, l2 + 64), Bytes(l1, l1 + 64)) << c.q;
        EXPECT_EQ(Bytes(c2, c2 + 64), Bytes(c1, c1 + 64)) << c.q;
    }
    // With scale 200 - 2 * 99 = 2, an entry v becomes (2v + 50) / 100: 121 gives 2, while 16 gives
    // 0 and has to be raised to 1, as a zero divisor is not allowed.
    Zelm::Utility::detail::makeJpegQuantisationTables(99, luma, chroma);
    for (int i = 0; i < 64; ++i)
        EXPECT_TRUE(luma[i] == 1 || luma[i] == 2) << i;
    // Even the smallest luma entry, 10, grows to (10 * 5000 + 50) / 100 = 500 and is cut to 255.
    Zelm::Utility::detail::makeJpegQuantisationTables(1, luma, chroma);
    EXPECT_EQ(Bytes(64, 255), Bytes(luma, luma + 64));
    // Q 25: scale 200; entries above 255 are limited.
    Zelm::Utility::detail::makeJpegQuantisationTables(25, luma, chroma);
    // (16 * 200 + 50) / 100 = 32 for the first luma entry, and (99 * 200 + 50) / 100 = 198 for the
    // last chroma entry.
    EXPECT_EQ(32, luma[0]);
    EXPECT_EQ(198, chroma[63]);
}

TEST(JpegOverRtp, RestartIntervalGoesIntoADriSegment)
{
    Depacketiser d;
    Rfc2435 packet;
    packet.type = 65;
    packet.restartInterval = 10;
    std::vector<Segment> const all = segments(d.send(packet, true));
    // Stops the test here if there is no second segment, since all[1] is read next.
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(0xDDu, all[1].marker);
    EXPECT_EQ((Bytes{0x00, 0x0A}), all[1].body);
    EXPECT_EQ(0x22, find(all, 0xC0)->body[7]) << "type 65 is type 1 with restart markers";

    // A restart-marker packet too short for its restart header drops the image.
    Bytes const whole = packet.bytes();
    // Ten bytes are the 8-byte main header and only half of the 4-byte restart header.
    EXPECT_TRUE(d.send(Bytes(whole.begin(), whole.begin() + 10), true).empty());
    // The one key flag is still that of the first image, so nothing was handed on for the short
    // packet.
    EXPECT_EQ(1u, d.capture.keyFlags.size());
    EXPECT_EQ(1u, d.logger.count());
}

TEST(JpegOverRtp, InBandQuantisationTables)
{
    // The values 1 to 128 are all different, so swapped, shifted or repeated tables would show up
    // in the comparison.
    Bytes two(128);
    for (int i = 0; i < 128; ++i)
        two[i] = static_cast<unsigned char>(i + 1);
    // length is what the header claims and tables what is really sent; they are set apart so that
    // a case can make them disagree.
    struct Case {
        char const* name;
        std::uint8_t q;
        std::uint8_t mbz;
        std::uint16_t length;
        Bytes tables;
        std::size_t dqts; // 0: the image is dropped
    };
    // 100 is no multiple of the 64 bytes of an 8-bit table. In the case after it, 60 table bytes
    // and 4 scan bytes leave 64 where 128 are claimed.
    std::vector<Case> const cases = {
        {"two tables", 255, 0, 128, two, 2},
        {"one table", 255, 0, 64, Bytes(two.begin(), two.begin() + 64), 1},
        {"length of no whole table", 255, 0, 100, Bytes(100, 7), 0},
        {"length past the payload", 255, 0, 128, Bytes(60, 7), 0},
        {"must-be-zero byte set", 255, 1, 128, two, 0},
        {"no tables and Q 255: computed for Q 99", 255, 0, 0, Bytes(), 2},
    };
    for (Case const& c : cases) {
        // A new filter for each case, so that no table or log line of an earlier case can affect
        // the result.
        Depacketiser d;
        Rfc2435 packet;
        packet.q = c.q;
        packet.withTableHeader = true;
        packet.tableMbz = c.mbz;
        packet.tableLength = c.length;
        packet.tables = c.tables;
        Bytes const image = d.send(packet, true);
        if (c.dqts == 0) {
            EXPECT_TRUE(image.empty()) << c.name;
            EXPECT_EQ(1u, d.logger.count()) << c.name;
            continue;
        }
        std::vector<Segment> all = segments(image);
        // These pointers lead into all, which must stay unchanged while they are used.
        std::vector<Segment const*> dqt;
        for (Segment const& s : all)
            if (s.marker == 0xDB)
                dqt.push_back(&s);
        ASSERT_EQ(c.dqts, dqt.size()) << c.name;
        // Each component takes three bytes from byte 6 of the SOF0 body on, the last being its
        // table number: byte 11 for Cb, byte 14 for Cr. With a single table sent, both must point
        // to table 0, as no table 1 exists.
        unsigned char const chromaTable = find(all, 0xC0)->body[11];
        EXPECT_EQ(c.dqts == 2 ? 1 : 0, chromaTable) << c.name;
        EXPECT_EQ(chromaTable, find(all, 0xC0)->body[14]) << c.name;
        if (c.length == 0) {
            unsigned char l[64], ch[64];
            Zelm::Utility::detail::makeJpegQuantisationTables(99, l, ch);
            EXPECT_EQ(Bytes(l, l + 64), Bytes(dqt[0]->body.begin() + 1, dqt[0]->body.end())) << c.name;
        } else {
            // Without their leading number bytes, the DQT bodies put end to end must give back
            // exactly the bytes sent.
            Bytes written;
            for (Segment const* s : dqt)
                written.insert(written.end(), s->body.begin() + 1, s->body.end());
            EXPECT_EQ(c.tables, written) << c.name;
        }
    }
}

TEST(JpegOverRtp, TablesSentOnceAreUsedForLaterImagesOfTheSameQ)
{
    Depacketiser d;
    Bytes tables(128, 9);
    Rfc2435 first;
    first.q = 200;
    first.withTableHeader = true;
    first.tableLength = 128;
    first.tables = tables;
    Rfc2435 later = first;
    // The table header itself stays in the packet; a length of 0 in it says that the tables for
    // this Q are those sent before.
    later.tableLength = 0;
    later.tables.clear();
    // The image is not looked at; this send only lets the filter learn the tables of Q 200.
    d.send(first, true);
    std::vector<Segment> const all = segments(d.send(later, true));
    EXPECT_EQ(Bytes(64, 9), Bytes(find(all, 0xDB)->body.begin() + 1, find(all, 0xDB)->body.end()));
    // Another Q has no tables of its own yet: computed as for Q 99.
    later.q = 201;
    std::vector<Segment> const other = segments(d.send(later, true));
    EXPECT_NE(Bytes(64, 9), Bytes(find(other, 0xDB)->body.begin() + 1, find(other, 0xDB)->body.end()));
}

TEST(JpegOverRtp, ImageSizeFromHeaderSdpAndSharedValue)
{
    // The header fields count units of 8 pixels in one byte, so large sizes wrap: 3840 / 8 = 480
    // leaves 224 and 2160 / 8 = 270 leaves 14, which reads as 1792 by 112. An SDP size of 0 by 0
    // means none was given; shared packs the height into the upper 16 bits and the width into the
    // lower.
    struct Case {
        char const* name;
        std::uint8_t widthField, heightField;
        unsigned int sdpWidth, sdpHeight;
        unsigned int shared;
        unsigned int width, height;
    } const cases[] = {
        {"header", 80, 60, 0, 0, 0, 640, 480},
        {"no header size: the SDP's", 0, 0, 2592, 1944, 0, 2592, 1944},
        {"no header size, no SDP: 2048", 0, 0, 0, 0, 0, 2048, 2048},
        {"no header size, no SDP: the shared value", 0, 0, 0, 0, (1944u << 16) | 2592u, 2592, 1944},
        {"an SDP size of more than 2040 beats the header's", 224, 14, 3840, 2160, 0, 3840, 2160},
        {"a small SDP size does not", 80, 60, 320, 240, 0, 640, 480},
    };
    for (Case const& c : cases) {
        Depacketiser d;
        d.filter.setDefaultResolution(c.sdpWidth, c.sdpHeight);
        d.filter.m_sharedResolution = boost::make_shared<unsigned int>(c.shared);
        Rfc2435 packet;
        packet.widthField = c.widthField;
        packet.heightField = c.heightField;
        // The body is copied within this statement because find returns a pointer into the
        // temporary vector, which is gone at its end.
        Bytes const sof = find(segments(d.send(packet, true)), 0xC0)->body;
        EXPECT_EQ(c.height, be16(sof, 1)) << c.name;
        EXPECT_EQ(c.width, be16(sof, 3)) << c.name;
    }
    // Once the header's size differs from the first packet's, the header is believed.
    Depacketiser d;
    d.filter.setDefaultResolution(3840, 2160);
    Rfc2435 packet;
    packet.widthField = 224;
    packet.heightField = 14;
    // This first packet gives 3840 by 2160, as in the table above; it sets the header size that
    // the next one is compared with.
    d.send(packet, true);
    packet.widthField = 80;
    packet.heightField = 60;
    Bytes const sof = find(segments(d.send(packet, true)), 0xC0)->body;
    EXPECT_EQ(480u, be16(sof, 1));
    EXPECT_EQ(640u, be16(sof, 3));
}

TEST(JpegOverRtp, FragmentsAreJoinedInOrder)
{
    Depacketiser d;
    Rfc2435 packet;
    packet.scan = {1, 2, 3};
    EXPECT_TRUE(d.send(packet, false).empty());
    // The offset counts the scan bytes sent before: 3 after the first packet, 3 + 2 = 5 after the
    // second.
    packet.offset = 3;
    packet.scan = {4, 5};
    EXPECT_TRUE(d.send(packet, false).empty());
    packet.offset = 5;
    packet.scan = {6};
    Bytes scan;
    segments(d.send(packet, true), &scan);
    EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 6, 0xFF, 0xD9}), scan);
    EXPECT_EQ(0u, d.logger.count());
}

// What reaches the depacketiser: (offset, marker) per packet, or a loss of sync.
struct Step {
    int offset; // -1: StreamOutOfSync; -2: a marker record whose packet brings no payload
    bool marker;
};

// Plays the steps into the filter and collects, in order, the images that come out; steps that
// yield nothing leave no entry.
std::vector<Bytes> run(Depacketiser& d, std::vector<Step> const& steps)
{
    std::vector<Bytes> images;
    for (Step const& s : steps) {
        if (s.offset == -1) {
            d.loseSync();
            continue;
        }
        if (s.offset == -2) {
            d.chain.processInfo(boost::any(Zelm::Utility::FilterInfo::SetRTPMarker{true}));
            continue;
        }
        Rfc2435 packet;
        packet.offset = static_cast<std::uint32_t>(s.offset);
        // Four bytes carrying the offset as their value, so the scan shows which fragments went
        // into an image. Offsets in the cases therefore go up in fours.
        packet.scan = Bytes(4, static_cast<unsigned char>(s.offset));
        Bytes const out = d.send(packet, s.marker);
        if (!out.empty())
            images.push_back(out);
    }
    return images;
}

TEST(JpegOverRtp, BrokenImagesAreDroppedAndTheNextOneIsWhole)
{
    struct Case {
        char const* name;
        std::vector<Step> steps;
        std::size_t images;
        std::size_t logLines;
    };
    // A log line is expected only where an offset breaks a started image. Joining in the middle
    // and a loss of sync drop data without one, and two broken images in a row share one line.
    std::vector<Case> const cases = {
        {"joined in the middle of an image", {{4, false}, {8, true}, {0, false}, {4, true}}, 1, 0},
        {"a fragment lost without a sequence gap", {{0, false}, {8, true}, {0, false}, {4, true}}, 1, 1},
        {"the last packet of an image never came", {{0, false}, {4, false}, {0, false}, {4, true}}, 1, 1},
        {"mismatches are collapsed", {{0, false}, {8, true}, {0, false}, {8, true}, {0, true}}, 1, 1},
        {"a loss of sync drops the image; the next first fragment starts anew",
         {{0, false}, {-1, false}, {8, false}, {0, false}, {4, true}}, 1, 0},
        {"a loss of sync in the last packet", {{0, false}, {-1, false}, {4, true}, {0, true}}, 1, 0},
        {"a marker without payload does not end the next image early", {{-2, false}, {0, false}, {4, true}}, 1, 0},
    };
    for (Case const& c : cases) {
        Depacketiser d;
        std::vector<Bytes> const images = run(d, c.steps);
        // Has to stop the test on a wrong count, since images.back() needs at least one image.
        ASSERT_EQ(c.images, images.size()) << c.name;
        // The image handed on is the last one, whole: its first and second fragment.
        Bytes scan;
        segments(images.back(), &scan);
        Bytes const whole = c.steps.back().offset == 0 ? Bytes{0, 0, 0, 0, 0xFF, 0xD9}
                                                       : Bytes{0, 0, 0, 0, 4, 4, 4, 4, 0xFF, 0xD9};
        EXPECT_EQ(whole, scan) << c.name;
        EXPECT_EQ(c.logLines, d.logger.countContaining("JPEG over RTP: frame offset number mismatch.")) << c.name;
        // Equal to the count of mismatch lines, so nothing else was logged either.
        EXPECT_EQ(c.logLines, d.logger.count()) << c.name;
    }
    Depacketiser d;
    run(d, {{0, false}, {8, true}});
    EXPECT_TRUE(d.logger.contains("JPEG over RTP: frame offset number mismatch. Current payload size: 4, received "
                                  "offset: 8"));
}

TEST(JpegOverRtp, PayloadsThatCannotBeUsed)
{
    // Shorter than the main header.
    Depacketiser d;
    Rfc2435 packet;
    d.send(packet, false);
    // Five bytes, where the main header alone takes eight.
    EXPECT_TRUE(d.send(Bytes{0, 0, 0, 4, 1}, true).empty());
    EXPECT_EQ(1u, d.logger.count());
    // A fragment past the 24-bit offset range.
    Rfc2435 big = packet;
    // The next fragment starts exactly where this one ends, so its offset matches and only the
    // range can be the reason for the drop: 0xFFFFF8 + 16 is past 0xFFFFFF.
    big.scan = Bytes(0xFFFFF8, 1);
    d.send(big, false);
    Rfc2435 far = packet;
    far.offset = 0xFFFFF8;
    far.scan = Bytes(16, 2);
    EXPECT_TRUE(d.send(far, true).empty());
    EXPECT_EQ(2u, d.logger.count());
    EXPECT_FALSE(d.send(packet, true).empty()) << "the next image is whole";
}

} // namespace
