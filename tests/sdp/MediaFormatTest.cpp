// The rtpmap and fmtp value grammars.
#include <gtest/gtest.h>

#include "sdp/MediaFormat.h"

using namespace Zelm::Utility::SDP;

namespace {

// Checks parseRTPMap, parseFMTP and the static payload type table against hand-written values. The
// parse tests start from a MediaFormat with just its payload type set, since a number that opens
// the value must equal it before anything is stored. They look at the result and at the fields
// separately, because a parse that returns false can still have stored what came before the fault.
MediaFormat withPayloadType(std::uint32_t pt)
{
    MediaFormat f;
    f.payloadType = pt;
    return f;
}

TEST(SdpRtpMap, Forms)
{
    struct Case {
        char const* value;
        bool ok;
        char const* name;
        std::uint32_t clockRate;
        std::uint32_t channels;
    } const cases[] = {
        {"96 h264/90000", true, "H264", 90000, 1},
        {"96 L16/44100/2", true, "L16", 44100, 2},
        {"96 L16/44100/", true, "L16", 44100, 1},
        {"MPA/90000", true, "MPA", 90000, 1},
        {"96 MPEG4 GENERIC/8000", true, "MPEG4GENERIC", 8000, 1},
        {"96 mpeg4-generic/16000/1 ", true, "MPEG4-GENERIC", 16000, 1},
        {"96\tH265/90000\r\n", true, "H265", 90000, 1},
        {"96 JPEG2000", true, "JPEG2000", 0, 1},
        // What was read is stored even when something follows that the grammar does not know.
        {"96 H264/90000 x", false, "H264", 90000, 1},
        {"96 H264/90000;", false, "H264", 90000, 1},
        {"96", false, "", 0, 1},
        {"", false, "", 0, 1},
        {"96 /90000", false, "", 0, 1},
        {"96 H264/4294967296", false, "H264", 0, 1},
    };
    // The channel count stays 1 unless the value gives one. 4294967296 is 2^32, one more than a
    // uint32_t holds, so that row fails with the name stored and the clock rate still 0.
    for (auto const& c : cases) {
        MediaFormat f = withPayloadType(96);
        EXPECT_EQ(c.ok, parseRTPMap(c.value, f)) << c.value;
        EXPECT_EQ(c.name, f.encodingName) << c.value;
        EXPECT_EQ(c.clockRate, f.clockRate) << c.value;
        EXPECT_EQ(c.channels, f.channels) << c.value;
        EXPECT_EQ(96u, f.payloadType);
    }
}

TEST(SdpRtpMap, OtherPayloadTypeChangesNothing)
{
    MediaFormat f = withPayloadType(96);
    f.encodingName = "H264";
    f.clockRate = 90000;
    // The value is well formed, so the false result comes from 97 differing from 96 alone.
    EXPECT_FALSE(parseRTPMap("97 PCMA/8000", f));
    EXPECT_EQ("H264", f.encodingName);
    EXPECT_EQ(90000u, f.clockRate);
    // 960 begins with the digits 96: the whole number has to match, not a prefix of it.
    EXPECT_FALSE(parseRTPMap("960 X/1", f));
    EXPECT_EQ("H264", f.encodingName);
}

TEST(SdpRtpMap, NameBytesAboveAsciiAreKept)
{
    MediaFormat f = withPayloadType(96);
    EXPECT_TRUE(parseRTPMap("96 h\xc3\xa9/8000", f));
    EXPECT_EQ("H\xc3\xa9", f.encodingName) << "only ASCII letters change case";
}

TEST(SdpFmtp, AacParameters)
{
    MediaFormat f = withPayloadType(96);
    // Parameter names match in any case, so SizeLength fills sizeLength.
    EXPECT_TRUE(parseFMTP("96 streamtype=5; profile-level-id=15; mode=AAC-hbr; config=1210; SizeLength=13; "
                          "IndexLength=3; IndexDeltaLength=3",
                          f));
    EXPECT_EQ(std::string("\x12\x10", 2), f.config);
    EXPECT_EQ(13u, f.sizeLength);
    EXPECT_EQ(3u, f.indexLength);
    EXPECT_EQ(3u, f.indexDeltaLength);
}

TEST(SdpFmtp, VideoParameterSets)
{
    MediaFormat f = withPayloadType(96);
    EXPECT_TRUE(parseFMTP("96 packetization-mode=1;profile-level-id=42E01F;"
                          "sprop-parameter-sets=Z0IAH5WoFAFuQA==,aM48gA==",
                          f));
    // The value starts after the first '='; the Base64 padding and the comma behind it belong to
    // the value.
    EXPECT_EQ("Z0IAH5WoFAFuQA==,aM48gA==", f.spropParameterSets);

    MediaFormat h265 = withPayloadType(98);
    EXPECT_TRUE(parseFMTP("98 SPROP-VPS=QAEMAf//;sprop-sps=QgEB;sprop-pps=RAHA", h265));
    EXPECT_EQ("QAEMAf//", h265.spropVps);
    EXPECT_EQ("QgEB", h265.spropSps);
    EXPECT_EQ("RAHA", h265.spropPps);
    EXPECT_TRUE(parseFMTP("98 sprop-max-don-diff=2;sprop-vps=QAEMAf//", h265));
    EXPECT_EQ("2", h265.spropMaxDonDiff);

    // A value runs to the next ';' and keeps the blanks at its end.
    MediaFormat trailing = withPayloadType(96);
    EXPECT_TRUE(parseFMTP("96 sprop-parameter-sets=Z0IAH5Wo,aM48gA== ;x=1", trailing));
    EXPECT_EQ("Z0IAH5Wo,aM48gA== ", trailing.spropParameterSets);
}

TEST(SdpFmtp, EmptyAndDegenerateValues)
{
    // A number without digits and a config with a single hex digit store nothing and still count
    // as success. A value without a payload type is accepted too.
    for (char const* value : {"96", "96;", "", ";;", "96 ;; ;", "packetization-mode=1", "96 sizeLength=abc",
                              "96 config=", "96 config=4", "96 sizelength =", "96 x=\xc3\xa9"}) {
        MediaFormat f = withPayloadType(96);
        EXPECT_TRUE(parseFMTP(value, f)) << value;
        EXPECT_EQ(0u, f.sizeLength) << value;
        EXPECT_TRUE(f.config.empty()) << value;
    }
}

TEST(SdpFmtp, StopsAfterAMalformedKnownValue)
{
    MediaFormat f = withPayloadType(96);
    // 13 is read, then the x ends the parse, so the well-formed indexLength behind it is not
    // reached.
    EXPECT_FALSE(parseFMTP("96 sizeLength=13x;indexLength=3", f));
    EXPECT_EQ(13u, f.sizeLength) << "what was read before the stop stays";
    EXPECT_EQ(0u, f.indexLength);

    MediaFormat odd = withPayloadType(96);
    EXPECT_FALSE(parseFMTP("96 config=414", odd));
    // "414" gives the byte 0x41 from its first pair; the odd digit left over makes the parse fail.
    EXPECT_EQ("\x41", odd.config);
}

TEST(SdpFmtp, OtherPayloadTypeChangesNothing)
{
    MediaFormat f = withPayloadType(96);
    EXPECT_FALSE(parseFMTP("97 sizeLength=13;config=1210", f));
    EXPECT_EQ(0u, f.sizeLength);
    EXPECT_TRUE(f.config.empty());
}

TEST(SdpFmtp, ConfigIsAppended)
{
    MediaFormat f = withPayloadType(96);
    EXPECT_TRUE(parseFMTP("96 config=AbCd", f));
    // A second config adds its bytes behind the first, so a caller that wants one config has to
    // begin with a fresh format.
    EXPECT_TRUE(parseFMTP("96 config=ef", f));
    EXPECT_EQ("\xab\xcd\xef", f.config);
}

TEST(SdpStaticPayloadTypes, Table)
{
    struct Row {
        std::uint32_t pt;
        char const* name;
        std::uint32_t clockRate;
        std::uint32_t channels;
    } const rows[] = {{0, "PCMU", 8000, 1},   {4, "G723", 8000, 1},   {8, "PCMA", 8000, 1},
                      {10, "L16", 44100, 2},  {11, "L16", 44100, 1},  {26, "JPEG", 90000, 1},
                      {32, "MPV", 90000, 1},  {33, "MP2T", 90000, 1}};
    for (auto const& r : rows) {
        auto const* f = detail::findStaticPayloadType(r.pt);
        // Fatal, because the lines below dereference the pointer.
        ASSERT_NE(nullptr, f) << r.pt;
        EXPECT_STREQ(r.name, f->encodingName);
        EXPECT_EQ(r.clockRate, f->clockRate);
        EXPECT_EQ(r.channels, f->channels);
    }
    // Null is the answer for numbers the table lacks, for the dynamic type 96 and for the marker
    // that stands for no type.
    for (std::uint32_t pt : {1u, 14u, 96u, NO_PAYLOAD_TYPE})
        EXPECT_EQ(nullptr, detail::findStaticPayloadType(pt)) << pt;
}

} // namespace
