// Media tracks and lookups from parsed descriptions, including the descriptions broken devices send.
#include <gtest/gtest.h>

#include "Limits.h"
#include "SdpTestHelpers.h"

using namespace SdpTest;

namespace {

// Runs whole description texts through the parser and checks what comes out. The SdpTracks tests
// mostly turn a text into its MediaTrack list and compare single fields or the summary that
// describe writes, one line per track. The SdpQueries tests keep the SessionDescription and ask it
// for sections, formats and attribute values, while SdpDegraded holds a table of damaged texts
// against one expected summary. This helper serves the queries: it reports a failed parse without
// ending the test, as fatal assertions need a function that returns void. Each test builds its own
// texts, so the tests share no parsed state.
SessionDescription parsed(std::string const& text)
{
    SessionDescription sd;
    EXPECT_TRUE(parse(text, sd)) << text;
    return sd;
}

TEST(SdpTracks, H264Track)
{
    auto tracks = tracksOf("v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=cam\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
                           "a=control:*\r\nm=video 0 RTP/AVP 96\r\nc=IN IP4 239.1.1.1/32\r\nc=IN IP4\r\n"
                           "a=rtpmap:96 H264/90000\r\n"
                           "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAHw==,aM4=\r\n"
                           "a=control:trackID=1\r\na=x-encoder:h264enc\r\n");
    // Fatal, so that tracks[0] below is not read from an empty list.
    ASSERT_EQ(1u, tracks.size());
    auto const& t = tracks[0];
    EXPECT_EQ("video", t.media);
    EXPECT_EQ("RTP/AVP", t.protocol);
    EXPECT_EQ(96u, t.format.payloadType);
    EXPECT_EQ(MIME_TYPE_H264, t.format.encodingName);
    EXPECT_EQ(90000u, t.format.clockRate);
    EXPECT_EQ(1u, t.format.channels);
    EXPECT_EQ("Z0IAHw==,aM4=", t.format.spropParameterSets);
    // The session's own control, "*", does not replace or join the one of the section.
    EXPECT_EQ("trackID=1", t.control);
    EXPECT_EQ("h264enc", t.encoder);
    // 0 is also what a section without any direction line gets.
    EXPECT_EQ(0u, t.direction);
    EXPECT_EQ(std::vector<std::string>{"239.1.1.1/32"}, t.connectionAddresses);
}

TEST(SdpTracks, StaticPayloadTypesGiveOneTrackPerFormat)
{
    // A summary line is media, payload type, name/clock rate/channels, a blank and the control.
    // Without a control the line ends in that blank, so the blank before \n has to stay in the
    // expected text. Tracks come in the order of the m= line.
    EXPECT_EQ("audio 0 PCMU/8000/1 \naudio 8 PCMA/8000/1 \n", describe(tracksOf("v=0\nm=audio 0 RTP/AVP 0 8\n")));
    EXPECT_EQ("audio 10 L16/44100/2 \naudio 11 L16/44100/1 \n",
              describe(tracksOf("v=0\nm=audio 0 RTP/AVP 10 11\na=sendonly\n")));
    // A dynamic payload type without rtpmap gives nothing to decode with.
    EXPECT_EQ("", describe(tracksOf("v=0\nm=video 0 RTP/AVP 96\n")));
    // A control does not make up for the missing encoding name.
    EXPECT_EQ("", describe(tracksOf("v=0\nm=video 0 RTP/AVP 96\na=control:1\n")));
    // Formats that are no payload type numbers.
    EXPECT_EQ("", describe(tracksOf("v=0\nm=video 0 udp MP2T x96 96x 4294967296 4294967295\n")));
}

TEST(SdpTracks, RtpmapAndFmtpMatchTheirPayloadTypeExactly)
{
    // A device listing "960" before "96" must not cost track 96 (nor hand it 960's parameters).
    auto tracks = tracksOf("v=0\nm=video 0 RTP/AVP 96 960\na=rtpmap:960 X/1\na=fmtp:960 sprop-parameter-sets=bad\n"
                           "a=rtpmap:96 H264/90000\na=fmtp:96 sprop-parameter-sets=good\n");
    // The order follows the m= line, 96 before 960, although the attributes name 960 first.
    EXPECT_EQ("video 96 H264/90000/1 \nvideo 960 X/1/1 \n", describe(tracks));
    ASSERT_EQ(2u, tracks.size());
    EXPECT_EQ("good", tracks[0].format.spropParameterSets);
    EXPECT_EQ("bad", tracks[1].format.spropParameterSets);

    // An rtpmap of another payload type leaves the format as the static table has it.
    EXPECT_EQ("audio 0 PCMU/8000/1 \n", describe(tracksOf("v=0\nm=audio 0 RTP/AVP 0\na=rtpmap:97 PCMA/16000\n")));
    // The one rtpmap belongs to 960, which the m= line does not offer, so 96 stays nameless and
    // gives no track.
    EXPECT_EQ("", describe(tracksOf("v=0\nm=video 0 RTP/AVP 96\na=rtpmap:960 X/1\n")));

    // The first rtpmap of a payload type holds; a repeated one is not read.
    EXPECT_EQ("video 96 H264/90000/1 \n",
              describe(tracksOf("v=0\nm=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\na=rtpmap:96 H265/90000\n")));
}

TEST(SdpTracks, UnreadableRtpmapOrFmtpCostsItsOwnFormatOnly)
{
    // The stray x makes the rtpmap of 96 unreadable. That format is dropped, and 97 in the same
    // section still becomes a track.
    EXPECT_EQ("video 97 H265/90000/1 \n", describe(tracksOf("v=0\nm=video 0 RTP/AVP 96 97\na=rtpmap:96 H264/90000 x\n"
                                                            "a=rtpmap:97 H265/90000\n")));
    // Payload type 0 has its name from the static table, yet its bad fmtp still costs it the
    // track; 8 has no fmtp and stays.
    EXPECT_EQ("audio 8 PCMA/8000/1 \n",
              describe(tracksOf("v=0\nm=audio 0 RTP/AVP 0 8\na=fmtp:0 sizeLength=13x\n")));
}

TEST(SdpTracks, FrameSize)
{
    // framesize wants '-' between its numbers and x-dimensions wants ','. With another separator
    // the width is kept and the height stays 0, while a width too large for 32 bits leaves both at
    // 0. framesize wins when both are there, but one without a value gives way to x-dimensions.
    struct Case {
        char const* attributes;
        std::uint32_t width;
        std::uint32_t height;
    } const cases[] = {
        {"a=framesize:96 1920-1080\n", 1920, 1080},
        {"a=framesize:96 1920\n", 1920, 0},
        {"a=framesize:96 1920-\n", 1920, 0},
        {"a=framesize:96 1920x1080\n", 1920, 0},
        // A camera's second blank costs no value.
        {"a=framesize:96  1920-1080\n", 1920, 1080},
        {"a=framesize:96 99999999999-1080\n", 0, 0},
        {"a=x-dimensions:704,576\n", 704, 576},
        {"a=x-dimensions: 704,576\n", 704, 576},
        {"a=x-dimensions:704;576\n", 704, 0},
        {"a=framesize:96 1280-720\na=x-dimensions:704,576\n", 1280, 720},
        {"a=framesize\na=x-dimensions:704,576\n", 704, 576},
    };
    for (auto const& c : cases) {
        auto tracks = tracksOf(std::string("v=0\nm=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\n") + c.attributes);
        // Holds for the bad rows as well: an unreadable size costs the track its size, not its
        // place in the list.
        ASSERT_EQ(1u, tracks.size()) << c.attributes;
        EXPECT_EQ(c.width, tracks[0].width) << c.attributes;
        EXPECT_EQ(c.height, tracks[0].height) << c.attributes;
    }
}

TEST(SdpTracks, StrayBlanksAndTabsAroundValuesCostNoValue)
{
    // What cameras write: a blank or a tab before the line end, around '=' and ';' of an fmtp
    // value, between a payload type and its value. Every value reads as without them. (Base64
    // parameter sets keep them in the format; the depacketisers' readers pass them over.)
    struct Case {
        char const* name;
        char const* attributes;
        // Picks the field a row is about and gives it as text, so that numbers and strings fit one
        // table. It is a plain function pointer, so the lambdas in the rows must not capture
        // anything.
        std::string (*read)(MediaTrack const&);
        char const* expected;
    } const cases[] = {
        {"control at a line end", "a=control:trackID=1 \t\n", [](MediaTrack const& t) { return t.control; },
            "trackID=1"},
        {"encoder at a line end", "a=x-encoder:h264enc\t\n", [](MediaTrack const& t) { return t.encoder; },
            "h264enc"},
        {"rtpmap clock rate", "a=rtpmap:96 \tH264 / 90000 \t\n",
            [](MediaTrack const& t) { return t.format.encodingName + "/" + std::to_string(t.format.clockRate); },
            "H264/90000"},
        {"fmtp sizes", "a=fmtp:96 sizelength= 13 ;\tindexlength =3; indexdeltalength=3 \t\n",
            [](MediaTrack const& t) {
                // All three sizes go into one string, so a single one lost to a blank shows up as
                // a 0 in its place.
                return std::to_string(t.format.sizeLength) + " " + std::to_string(t.format.indexLength) + " "
                    + std::to_string(t.format.indexDeltaLength);
            },
            "13 3 3"},
        {"fmtp hex config", "a=fmtp:96 config= 1210 \t; sizelength=13\n",
            [](MediaTrack const& t) { return t.format.config; }, "\x12\x10"},
        {"framesize", "a=framesize:96  1920 - 1080\t\n",
            [](MediaTrack const& t) { return std::to_string(t.width) + "x" + std::to_string(t.height); },
            "1920x1080"},
        {"x-dimensions", "a=x-dimensions: 704 ,\t576 \n",
            [](MediaTrack const& t) { return std::to_string(t.width) + "x" + std::to_string(t.height); },
            "704x576"},
        {"direction at a line end", "a=recvonly \t\n",
            [](MediaTrack const& t) { return std::to_string(t.direction); }, "0"},
    };
    for (auto const& c : cases) {
        // The m= line ends in a blank and a tab as well, so each row also checks that they add no
        // format and do not spoil 96.
        auto tracks = tracksOf(std::string("v=0\nm=video 0 RTP/AVP 96 \t\na=rtpmap:96 H264/90000\n") + c.attributes);
        ASSERT_EQ(1u, tracks.size()) << c.name;
        // The expected text is a C string and ends at its first zero byte, so a row cannot expect
        // a value with a zero byte inside. The config bytes 0x12 0x10 have none.
        EXPECT_EQ(c.expected, c.read(tracks[0])) << c.name;
    }
}

TEST(SdpTracks, Direction)
{
    // 0 stands for recvonly or no line at all, 1 for sendonly and 2 for sendrecv. When a section
    // has several such lines the last one counts: sendonly followed by recvonly gives 0.
    struct Case {
        char const* attributes;
        std::uint32_t direction;
    } const cases[] = {
        {"", 0}, {"a=sendonly\n", 1}, {"a=sendrecv\n", 2}, {"a=sendonly\na=recvonly\n", 0},
        {"a=sendrecv\na=sendonly\n", 1}, {"a=recvonly\n", 0},
    };
    for (auto const& c : cases) {
        auto tracks = tracksOf(std::string("v=0\nm=audio 0 RTP/AVP 0\n") + c.attributes);
        ASSERT_EQ(1u, tracks.size());
        EXPECT_EQ(c.direction, tracks[0].direction) << c.attributes;
    }
    // Session-level lines do not reach the tracks.
    auto tracks = tracksOf("v=0\na=sendonly\na=control:rtsp://x/\nm=audio 0 RTP/AVP 0\n");
    ASSERT_EQ(1u, tracks.size());
    EXPECT_EQ(0u, tracks[0].direction);
    // A control at session level has to be read from the session, as the track's own stays empty.
    EXPECT_EQ("", tracks[0].control);
}

TEST(SdpTracks, FromMediaDescriptions)
{
    // Starts at an m= line, without v= or any other session line: parseMediaDescription reads bare
    // media sections. The third section offers 97 without an rtpmap, which makes it the one that
    // fails below.
    std::string const text = "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\nm=audio 0 RTP/AVP 8 0\n"
                             "m=video 0 RTP/AVP 97\nm=audio 0 RTP/AVP 0\n";
    std::vector<MediaDescription> list;
    char const* first = text.data();
    ASSERT_TRUE(parseMediaDescription(first, text.data() + text.size(), list));
    ASSERT_EQ(4u, list.size());
    // Longer than the list on purpose: the call has to cut the vector to one track per section, so
    // 7 becomes 4.
    std::vector<MediaTrack> tracks(7);
    EXPECT_FALSE(getMediaTracksFromMediaDescription(list, tracks)) << "payload type 97 has no name";
    ASSERT_EQ(4u, tracks.size());
    EXPECT_EQ("H264", tracks[0].format.encodingName);
    EXPECT_EQ("PCMA", tracks[1].format.encodingName) << "one track per section, for its first format";
    // The section that failed still carries its payload type, which tells a caller where the
    // conversion stopped.
    EXPECT_EQ(97u, tracks[2].format.payloadType);
    // Payload type 0 would have been readable, but the conversion ends at the first failure and
    // does not get to it.
    EXPECT_EQ(NO_PAYLOAD_TYPE, tracks[3].format.payloadType) << "later tracks stay default";

    list.pop_back();
    // With the last section gone, index 2 is the video section with 97. What remains are the two
    // sections that convert.
    list.erase(list.begin() + 2);
    EXPECT_TRUE(getMediaTracksFromMediaDescription(list, tracks));
    EXPECT_EQ(2u, tracks.size());
    // An empty list is a success, and it clears the two tracks left from the call before.
    EXPECT_TRUE(getMediaTracksFromMediaDescription({}, tracks));
    EXPECT_TRUE(tracks.empty());

    MediaTrack track;
    // A default description has no format to take a track from.
    EXPECT_FALSE(parseMediaTrackInfo(MediaDescription(), track));
}

TEST(SdpTracks, TooManyFormatsAreCapped)
{
    std::string text = "v=0\nm=audio 0 RTP/AVP";
    // Repeats payload type 0 ten times more than the limit allows. Repeats are not merged, so each
    // " 0" counts as a format of its own and the limit is really reached.
    for (std::size_t i = 0; i < Zelm::Limits::SDP_MAX_MEDIA_TRACKS + 10; ++i)
        text += " 0";
    // A further section after the cap is hit; it must not add a track beyond the limit.
    text += "\nm=video 0 RTP/AVP 26\n";
    auto tracks = tracksOf(text);
    EXPECT_EQ(Zelm::Limits::SDP_MAX_MEDIA_TRACKS, tracks.size());
}

TEST(SdpQueries, FindAndFormats)
{
    auto sd = parsed("v=0\nm=audio 0 RTP/AVP 0 8\nm=video 0 RTP/AVP 96 97\nm=video 0 RTP/AVP 98\n");
    // Two sections are video, and the first of them is found.
    EXPECT_EQ(sd.mediaDescriptions.begin() + 1, findMediaDescription(sd, "video"));
    // Media names are compared with their case and over their full length, so neither "Video" nor
    // "vide" matches; the end iterator means not found.
    EXPECT_EQ(sd.mediaDescriptions.end(), findMediaDescription(sd, "Video"));
    EXPECT_EQ(sd.mediaDescriptions.end(), findMediaDescription(sd, "vide"));
    // Starts with an entry so that the test can tell replacing from appending: "x" is gone
    // afterwards.
    std::vector<std::string> formats{"x"};
    EXPECT_TRUE(getMediaDescList(sd, "video", formats));
    // 98 is missing because it belongs to the second video section, and the query reads the first.
    EXPECT_EQ((std::vector<std::string>{"96", "97"}), formats);
    EXPECT_FALSE(getMediaDescList(sd, "application", formats));
    // A failed query leaves the list as the last successful one filled it.
    EXPECT_EQ(2u, formats.size());
}

TEST(SdpQueries, AttributeValues)
{
    // The session carries a tool and an rtpmap of its own, so a value found there can be told from
    // one found in a section. The audio section has two rtpmap lines and a flag without a value;
    // the video section has no attributes.
    auto sd = parsed("v=0\na=tool:x\na=rtpmap:session\nm=audio 0 RTP/AVP 0 8\na=rtpmap:0 PCMU/8000\na=flag\n"
                     "a=rtpmap:8 PCMA/8000\nm=video 0 RTP/AVP 96\n");
    std::string value = "untouched";
    // The overload for a single string gives the first match.
    EXPECT_TRUE(getMediaDescAttributeValue(sd, "audio", "rtpmap", value));
    EXPECT_EQ("0 PCMU/8000", value);
    EXPECT_FALSE(getMediaDescAttributeValue(sd, "audio", "flag", value)) << "no value";
    EXPECT_FALSE(getMediaDescAttributeValue(sd, "audio", "tool", value)) << "session level not consulted";
    EXPECT_FALSE(getMediaDescAttributeValue(sd, "video", "rtpmap", value)) << "section without fields";
    EXPECT_FALSE(getMediaDescAttributeValue(sd, "text", "rtpmap", value));
    // Four failed lookups lie between this and the success above, and none of them wrote to the
    // string.
    EXPECT_EQ("0 PCMU/8000", value);

    std::vector<std::string> values;
    // The overload for a vector collects every match of the section, in the order of the lines.
    EXPECT_TRUE(getMediaDescAttributeValue(sd, "audio", "rtpmap", values, LOOKUP_MEDIA_ONLY));
    EXPECT_EQ((std::vector<std::string>{"0 PCMU/8000", "8 PCMA/8000"}), values);
    // Emptied before the next lookup, so that what is checked then can come from that call alone.
    values.clear();
    // Here an attribute without a value counts and gives an empty string, whereas the
    // single-string overload reports it as not found.
    EXPECT_TRUE(getMediaDescAttributeValue(sd, "audio", "flag", values, LOOKUP_MEDIA_THEN_SESSION));
    EXPECT_EQ(std::vector<std::string>{""}, values);
    values.clear();
    // True means that the media section exists, not that a value was found. A caller has to look
    // at the vector to know; false is what a missing section gives, as for "text" below.
    EXPECT_TRUE(getMediaDescAttributeValue(sd, "audio", "tool", values, LOOKUP_MEDIA_ONLY));
    EXPECT_TRUE(values.empty());
    EXPECT_TRUE(getMediaDescAttributeValue(sd, "audio", "tool", values, LOOKUP_MEDIA_THEN_SESSION));
    EXPECT_EQ(std::vector<std::string>{"x"}, values);
    values.clear();
    // Casts a number that is neither of the two scopes used above, to pin down what happens with
    // it.
    EXPECT_TRUE(getMediaDescAttributeValue(sd, "video", "rtpmap", values, LookupScope(7)));
    EXPECT_TRUE(values.empty()) << "any other scope is the media section only";
    // The video section has no rtpmap, so the lookup goes on to the session and finds its value
    // there.
    EXPECT_TRUE(getMediaDescAttributeValue(sd, "video", "rtpmap", values, LOOKUP_MEDIA_THEN_SESSION));
    EXPECT_EQ(std::vector<std::string>{"session"}, values);
    EXPECT_FALSE(getMediaDescAttributeValue(sd, "text", "rtpmap", values, LOOKUP_MEDIA_THEN_SESSION));
    EXPECT_EQ(1u, values.size());
}

// Descriptions as broken devices send them: each must still give every track.
TEST(SdpDegraded, EveryTrackSurvives)
{
    // The sound pieces that the rows wrap their damage around. Both end in \n: the rows join them
    // without adding one, the line end rows replace it, and the row without a final line end cuts
    // it off.
    std::string const video = "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\na=control:trackID=1\n";
    std::string const audio = "m=audio 0 RTP/AVP 97\na=rtpmap:97 MPEG4-GENERIC/16000/1\n"
                              "a=fmtp:97 streamtype=5;mode=AAC-hbr;config=1408;sizeLength=13\na=control:trackID=2\n";
    // Shared by all rows, so damage may neither drop nor add a track, nor change a name, clock
    // rate, channel count or control. In the row with duplicates this means that the first control
    // and the first rtpmap of a section hold, unlike the direction, where the last line does.
    std::string const expected = "video 96 H264/90000/1 trackID=1\naudio 97 MPEG4-GENERIC/16000/1 trackID=2\n";
    struct Case {
        char const* what;
        // A std::string rather than a C string, because two rows carry a NUL. They append it as
        // std::string(1, '\0'), as a NUL inside a literal would end the text there.
        std::string text;
    } const cases[] = {
        {"complete", "v=0\no=- 1 1 IN IP4 1.2.3.4\ns=x\nt=0 0\n" + video + audio},
        {"no o=, s=, t=", "v=0\n" + video + audio},
        {"empty o=, s=, t=", "v=0\no=\ns=\nt=\n" + video + audio},
        {"short o=", "v=0\no=- 1 1 IN\ns=x\n" + video + audio},
        {"o= with IPV4", "v=0\no=- 1 1 IN IPV4 1.2.3.4\n" + video + audio},
        {"repeated o= and s=", "v=0\no=- 1 1 IN IP4 1.2.3.4\ns=x\no=- 2 2 IN IP4 1.2.3.4\ns=y\n" + video + audio},
        {"blank lines", "\n\nv=0\n\ns=x\n\n" + video + "\n\n" + audio + "\n\n"},
        {"lines of blanks", "v=0\n \n\t\ns=x\n" + video + "  \n" + audio},
        {"garbage lines", "v=0\ngarbage\n" + video + "==\n=x\nhello world\n" + audio + "\x01\x02\n"},
        {"unknown line kinds", "v=0\nz=0 0\ny=?\n" + video + "z=1 2\nq=\n" + audio},
        {"upper-case line kinds", "v=0\nS=x\n" + video + "A=rtpmap:97 PCMA/8000\n" + audio},
        {"CR line ends", withLineEnds("v=0\ns=x\n" + video + audio, "\r")},
        {"CR LF line ends", withLineEnds("v=0\ns=x\n" + video + audio, "\r\n")},
        {"CR CR LF line ends", withLineEnds("v=0\ns=x\n" + video + audio, "\r\r\n")},
        {"LF CR line ends", withLineEnds("v=0\ns=x\n" + video + audio, "\n\r")},
        {"no final line end", "v=0\n" + video + audio.substr(0, audio.size() - 1)},
        {"trailing NUL", "v=0\n" + video + audio + std::string(1, '\0')},
        {"NUL inside a line", "v=0\ns=a" + std::string(1, '\0') + "b\n" + video + audio},
        {"duplicate attributes",
         "v=0\na=control:*\na=control:*\n" + video + "a=control:trackID=9\na=rtpmap:96 H265/90000\n" + audio +
             "a=fmtp:97 config=FFFF\n"},
        {"many attribute runs", "v=0\na=1\ns=x\na=2\nt=0 0\na=3\nb=AS:1\na=4\nk=clear\na=5\n" + video + audio},
        {"odd attribute forms", "v=0\na=\na=:x\na=x.y:z\na=a b\n" + video + "a=\na==\na=%%\n" + audio},
        {"UTF-8 name and information", "v=0\ns=\xe6\x91\x84\xe5\x83\x8f\xe6\x9c\xba\ni=\xc3\xa9\n" + video + audio},
        {"non-UTF-8 bytes", "v=0\ns=\xff\xfe\xfd\n" + video + "i=\x80\x81\n" + audio},
        {"bandwidth X- type", "v=0\nb=X-YZ:1\nb=AS:x\n" + video + "b=X-YZ:1\n" + audio},
        {"time out of range", "v=0\nt=4294967296 0\nr=1\n" + video + audio},
        {"stray r=", "v=0\nr=7d 1h\n" + video + "r=1\n" + audio},
        {"stray v=", "v=0\nv=0\n" + video + "v=1\n" + audio},
        {"broken c= lines", "v=0\nc=IN\nc=XX IP4 1.2.3.4\n" + video + "c=\n" + audio},
        {"broken k= lines", "v=0\nk=magic\n" + video + "k=\n" + audio},
        {"indented lines", "  v=0\n\ts=x\n  " + video + " \t" + audio},
        {"broken section between", "v=0\n" + video + "m=data\na=rtpmap:97 PCMA/8000\n" + audio},
        {"section without formats between", "v=0\n" + video + "m=application 0 RTP/AVP\n" + audio},
        {"a=range and a=framerate", "v=0\na=range:npt=now-\n" + video + "a=framerate:25.000000\n" + audio},
    };
    for (auto const& c : cases)
        EXPECT_EQ(expected, describe(tracksOf(c.text))) << c.what;
}

} // namespace
