// The audio parameters of a session description for a driver's own G.7xx and AAC links.
#include <gtest/gtest.h>

#include "AudioTestSupport.h"
#include "filters/audio/Aac.h"
#include "filters/audio/AudioSenders.h"
#include "filters/audio/SdpAudioParams.h"
#include "sdp/SessionDescription.h"

using namespace Zelm::Utility;
using namespace AudioTest;
using SDP::SDPAudioParamsParser;

namespace {

// Feeds short session descriptions through SDP::parseSDP and checks what SDPAudioParamsParser then
// writes into the sending filters. A test builds a Description from its body lines, gives the
// resulting sd to a parser, and hands filters from a Links to the G.7xx or the AAC setter. Both
// setters take a flag and a payload type: with false the number selects the type, with true the
// tests get the first type on the audio m= line, whatever the number. A setter that finds nothing
// usable returns false.
std::string const HEAD = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=camera\r\nt=0 0\r\n";

// A description of the head and the given lines ("\n"-separated, written out with CR LF).
struct Description {
    explicit Description(std::string const& body)
    {
        std::string text = HEAD;
        // A bare LF grows into CR LF, so the body lines end just as those of HEAD do and the whole
        // text is uniform.
        for (char c : body)
            text += c == '\n' ? std::string("\r\n") : std::string(1, c);
        char const* first = text.data();
        parsed = SDP::parseSDP(first, static_cast<char const*>(text.data() + text.size()), sd);
    }
    SDP::SessionDescription sd;
    bool parsed = false;
};

struct Links {
    Links() : chain(nullptr), g7xx(chain.append<AudioBufferG7xxSendingFilter>()), aac(chain.append<AACFilter>()),
              aacSender(chain.append<AudioBufferAACSendingFilter>())
    {
    }
    // Has to stay the first member: members are built in declaration order, and the three
    // references below are bound to what its append calls return.
    DynamicStreamFilter chain;
    AudioBufferG7xxSendingFilter& g7xx;
    AACFilter& aac;
    AudioBufferAACSendingFilter& aacSender;
};

TEST(SdpAudioParams, G7xxSenderFromTheRtpmapOfAPayloadType)
{
    // The video section comes first and lists 96, yet the types expected below are the audio ones
    // alone, in the order of their m= line.
    Description d("m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\nm=audio 0 RTP/AVP 0 8 97\na=rtpmap:97 G726-24/8000\n");
    ASSERT_TRUE(d.parsed);
    SDPAudioParamsParser parser(d.sd);
    EXPECT_EQ((std::vector<unsigned int>{0, 8, 97}), parser.getPayloadTypes());
    Links l;
    ASSERT_TRUE(parser.setCodecParamsInG7xxFilter(l.g7xx, false, 97));
    EXPECT_STREQ("G.726", l.g7xx.codecName);
    // The rate comes from the encoding name: the 24 of G726-24 gives 24000, where the static G.711
    // types give 64000.
    EXPECT_EQ(24000u, l.g7xx.bitrate);
    EXPECT_EQ(3, l.g7xx.multiplicity);
    // G.726 leaves AE_ULAW here, the value that PCMU would also have, so encoding alone does not
    // tell the codec; codecName has to be read with it.
    EXPECT_EQ(Zelm::MFF::AE_ULAW, l.g7xx.encoding);
    EXPECT_FALSE(l.g7xx.convertLEToBE) << "left to the driver";
    EXPECT_EQ("G.726", parser.getG7xxInfo().codecName);
    EXPECT_EQ(24000u, parser.getG7xxInfo().bitrate);
    // A payload type the m= line does not list.
    EXPECT_FALSE(parser.setCodecParamsInG7xxFilter(l.g7xx, false, 98));
    // The info describes the latest call, not the latest success: the G.726 values found for 97
    // are gone once 98 has been refused.
    EXPECT_EQ("", parser.getG7xxInfo().codecName);
    EXPECT_EQ(0u, parser.getG7xxInfo().bitrate);
}

TEST(SdpAudioParams, StaticPayloadTypesNeedNoRtpmap)
{
    Description first("m=audio 0 RTP/AVP 8 0\n");
    SDPAudioParamsParser parser(first.sd);
    Links l;
    // 97 is not on the m= line and plays no part, because the flag is true. Type 8 stands first
    // and is A-law; had 0 been taken, encoding would be AE_ULAW.
    ASSERT_TRUE(parser.setCodecParamsInG7xxFilter(l.g7xx, true, 97));
    EXPECT_STREQ("G.711", l.g7xx.codecName);
    EXPECT_EQ(64000u, l.g7xx.bitrate);
    EXPECT_EQ(1, l.g7xx.multiplicity);
    EXPECT_EQ(Zelm::MFF::AE_ALAW, l.g7xx.encoding);
    // 0 is PCMU whatever its rtpmap line says.
    Description odd("m=audio 0 RTP/AVP 0\na=rtpmap:0 G726-32/8000\n");
    SDPAudioParamsParser oddParser(odd.sd);
    ASSERT_TRUE(oddParser.setCodecParamsInG7xxFilter(l.g7xx, true, 0));
    // G726-32 would have given 32000, so 64000 shows that the rtpmap line was passed over.
    EXPECT_EQ(64000u, l.g7xx.bitrate);
}

TEST(SdpAudioParams, EncodingNamesMatchThePayloadTypeExactly)
{
    // Type 6 is listed but has no rtpmap line, and its digit ends "96", so a plain text search for
    // "6 " would wrongly find L16.
    Description d("m=audio 0 RTP/AVP 96 6 97 98 99\na=rtpmap:96 L16/8000\na=rtpmap:97 pcmu/8000\n"
                  "a=rtpmap:98 AAL2-G726-32/8000\na=rtpmap:99  G726-32/8000\n");
    SDPAudioParamsParser parser(d.sd);
    std::string name;
    // "96 L16/8000" names 96, not 6 (nor 9).
    EXPECT_FALSE(parser.getEncodingName(6, name));
    EXPECT_FALSE(parser.getEncodingName(9, name));
    EXPECT_TRUE(parser.getEncodingName(96, name));
    // The name stops at the slash; the clock rate is not part of it.
    EXPECT_EQ("L16", name);
    Links l;
    EXPECT_FALSE(parser.setCodecParamsInG7xxFilter(l.g7xx, false, 6));
    EXPECT_FALSE(parser.setCodecParamsInG7xxFilter(l.g7xx, false, 97)) << "case-sensitive";
    EXPECT_FALSE(parser.setCodecParamsInG7xxFilter(l.g7xx, false, 98)) << "no AAL2 names here";
    EXPECT_FALSE(parser.setCodecParamsInG7xxFilter(l.g7xx, false, 99)) << "a name that begins with a blank";
    // Four refusals in a row have not touched the filter, whose codecName is still the null it
    // started with.
    EXPECT_EQ(nullptr, l.g7xx.codecName);
}

TEST(SdpAudioParams, BadFormatTokenEmptiesThePayloadTypes)
{
    // One malformed token costs the whole list, not just its own entry: 97a is not read as 97.
    Description d("m=audio 0 RTP/AVP 97a\na=rtpmap:97 G726-32/8000\n");
    SDPAudioParamsParser parser(d.sd);
    EXPECT_TRUE(parser.getPayloadTypes().empty());
    std::string name;
    // The rtpmap lookup does not depend on the m= list, so the name is still found although the
    // list is empty.
    EXPECT_TRUE(parser.getEncodingName(97, name));
    EXPECT_EQ("G726-32", name);
    Links l;
    // With an empty list there is no first type to take, and the valid rtpmap line for 97 does not
    // make up for it.
    EXPECT_FALSE(parser.setCodecParamsInG7xxFilter(l.g7xx, true, 97));

    Description video("m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\n");
    SDPAudioParamsParser none(video.sd);
    EXPECT_TRUE(none.getPayloadTypes().empty());
    unsigned int pt = 5;
    EXPECT_FALSE(none.findPayloadTypes(true, pt));
    // 96 exists in this description, but in the video section, which does not count for audio.
    EXPECT_FALSE(none.SetCodecParamsInAACFilter(l.aacSender, l.aac, true, 96));
}

TEST(SdpAudioParams, AacFromTheFmtpOfThePayloadType)
{
    // The first fmtp line belongs to another payload type: its config and layout would be wrong.
    Description d("m=audio 0 RTP/AVP 96 97\na=rtpmap:96 mpeg4-generic/16000/1\na=rtpmap:97 mpeg4-generic/48000/2\n"
                  "a=fmtp:96 streamtype=5;mode=AAC-lbr;config=1408;sizeLength=6;indexLength=2;indexDeltaLength=2\n"
                  "a=fmtp:97 streamtype=5;mode=AAC-hbr;config=1190;sizeLength=13;indexLength=3;indexDeltaLength=3\n");
    SDPAudioParamsParser parser(d.sd);
    Links l;
    ASSERT_TRUE(parser.SetCodecParamsInAACFilter(l.aacSender, l.aac, false, 97));
    // The four hex digits of config=1190 are stored as two raw bytes, not as text.
    EXPECT_EQ(hex("11 90"), l.aacSender.config);
    EXPECT_STREQ("AAC", l.aacSender.codecName);
    EXPECT_EQ(13u, l.aac.sizeLength());
    EXPECT_EQ(3u, l.aac.indexLength());
    // The same filters are filled again, this time from the first type, 96: the earlier config and
    // the size length of 13 must both be replaced, not kept.
    ASSERT_TRUE(parser.SetCodecParamsInAACFilter(l.aacSender, l.aac, true, 0));
    EXPECT_EQ(hex("14 08"), l.aacSender.config);
    EXPECT_EQ(6u, l.aac.sizeLength());
}

TEST(SdpAudioParams, AacRefusals)
{
    struct Case {
        char const* name;
        char const* body;
    } const cases[] = {
        {"upper-case name",
            "m=audio 0 RTP/AVP 97\na=rtpmap:97 MPEG4-GENERIC/16000/1\na=fmtp:97 config=1408;sizeLength=13\n"},
        {"no fmtp", "m=audio 0 RTP/AVP 97\na=rtpmap:97 mpeg4-generic/16000/1\n"},
        {"fmtp of another type", "m=audio 0 RTP/AVP 97\na=rtpmap:97 mpeg4-generic/16000/1\na=fmtp:96 config=1408\n"},
        {"index without size", "m=audio 0 RTP/AVP 97\na=rtpmap:97 mpeg4-generic/16000/1\n"
                               "a=fmtp:97 config=1408;indexLength=3;indexDeltaLength=3\n"},
        {"not AAC", "m=audio 0 RTP/AVP 97\na=rtpmap:97 G726-32/8000\na=fmtp:97 config=1408\n"},
    };
    for (auto const& c : cases) {
        Description d(c.body);
        SDPAudioParamsParser parser(d.sd);
        Links l;
        // Marker values that occur in none of the cases. Finding them unchanged afterwards shows
        // that a refusal happens before either filter is written, so a half-applied setup cannot
        // result.
        l.aac.sizeLength(10);
        l.aacSender.config = "kept";
        EXPECT_FALSE(parser.SetCodecParamsInAACFilter(l.aacSender, l.aac, true, 0)) << c.name;
        EXPECT_EQ("kept", l.aacSender.config) << c.name;
        EXPECT_EQ(10u, l.aac.sizeLength()) << c.name;
    }
}

} // namespace
