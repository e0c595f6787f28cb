// The session-description grammar: every line kind, line ends, and descriptions as broken devices
// write them.
#include <gtest/gtest.h>

#include "SdpTestHelpers.h"

using namespace SdpTest;

namespace {

// RFC 4566 section 5 example, with every session-level line kind.
std::string const RFC_SAMPLE = "v=0\n"
                               "o=jdoe 2890844526 2890842807 IN IP4 10.47.16.5\n"
                               "s=SDP Seminar\n"
                               "i=A Seminar on the session description protocol\n"
                               "u=http://www.example.com/seminars/sdp.pdf\n"
                               "e=j.doe@example.com (Jane Doe)\n"
                               "p=+1 617 555-6011\n"
                               "c=IN IP4 224.2.17.12/127\n"
                               "b=AS:5000\n"
                               "t=2873397496 2873404696\n"
                               "r=7d 1h 0 25h\n"
                               "k=clear:secret\n"
                               "a=recvonly\n"
                               "m=audio 49170 RTP/AVP 0\n"
                               "m=video 51372/2 RTP/AVP 99\n"
                               "i=camera\n"
                               "c=IN IP6 FF15::101/3\n"
                               "b=TIAS:64000\n"
                               "k=prompt\n"
                               "a=rtpmap:99 h263-1998/90000\n";

TEST(SdpGrammar, ReadsEveryLineKind)
{
    SessionDescription sd;
    std::size_t consumed = 0;
    // ASSERT is used where later lines index a vector or dereference an optional, because going on
    // after a failure there would read something that does not exist.
    ASSERT_TRUE(parse(RFC_SAMPLE, sd, &consumed));
    // Reaching the end of the text shows that no line stopped the parser early.
    EXPECT_EQ(RFC_SAMPLE.size(), consumed);
    EXPECT_EQ(0u, sd.version);
    EXPECT_EQ("jdoe", sd.origin.userName);
    EXPECT_EQ("2890844526", sd.origin.sessionId);
    EXPECT_EQ("2890842807", sd.origin.sessionVersion);
    EXPECT_EQ(NetworkType::IN, sd.origin.connection.networkType);
    EXPECT_EQ(AddressType::IP4, sd.origin.connection.addressType);
    EXPECT_EQ("10.47.16.5", sd.origin.connection.address);
    EXPECT_EQ("SDP Seminar", sd.sessionName);
    EXPECT_EQ("A Seminar on the session description protocol", sd.information.value_or(""));
    EXPECT_EQ("http://www.example.com/seminars/sdp.pdf", sd.uri.value_or(""));
    ASSERT_EQ(1u, sd.emails.size());
    EXPECT_EQ("j.doe@example.com (Jane Doe)", sd.emails[0]);
    ASSERT_EQ(1u, sd.phones.size());
    EXPECT_EQ("+1 617 555-6011", sd.phones[0]);
    ASSERT_TRUE(sd.connection);
    // The TTL after the slash stays part of the address text and is not split off. The IPv6
    // address further down keeps its "/3" in the same way.
    EXPECT_EQ("224.2.17.12/127", sd.connection->address);
    ASSERT_EQ(1u, sd.bandwidths.size());
    EXPECT_EQ("AS", sd.bandwidths[0].type);
    EXPECT_EQ(5000.0, sd.bandwidths[0].value);
    ASSERT_EQ(1u, sd.times.size());
    EXPECT_EQ(2873397496u, sd.times[0].startTime);
    EXPECT_EQ(2873404696u, sd.times[0].stopTime);
    // The "r=" line has no entry of its own. Its text is kept unparsed on the "t=" line it
    // follows.
    EXPECT_EQ("7d 1h 0 25h", sd.times[0].repeat.value_or(""));
    ASSERT_TRUE(sd.encryption);
    EXPECT_EQ(EncryptionMethod::Clear, sd.encryption->method);
    // "k=clear:secret" divides at the colon into method and key. "k=prompt" in the video section
    // has no colon, and its key is absent and not empty.
    EXPECT_EQ("secret", sd.encryption->key.value_or(""));
    ASSERT_EQ(1u, sd.attributes.size());
    EXPECT_EQ("recvonly", sd.attributes[0].name);
    EXPECT_FALSE(sd.attributes[0].value);

    ASSERT_EQ(2u, sd.mediaDescriptions.size());
    auto const& audio = sd.mediaDescriptions[0];
    EXPECT_EQ("audio", audio.announcement.media);
    EXPECT_EQ(49170u, audio.announcement.port);
    // The count is 0 when the "m=" line has no "/n" part. Zero therefore means "not given", and
    // the video line with "51372/2" gives 2.
    EXPECT_EQ(0u, audio.announcement.numberOfPorts);
    EXPECT_FALSE(audio.fields) << "no line followed the m= line";
    auto const& video = sd.mediaDescriptions[1];
    EXPECT_EQ(51372u, video.announcement.port);
    EXPECT_EQ(2u, video.announcement.numberOfPorts);
    EXPECT_EQ("RTP/AVP", video.announcement.protocol);
    EXPECT_EQ(std::vector<std::string>{"99"}, video.announcement.formats);
    // fields exists only once a line has followed the "m=" line, so code that reads it has to
    // check it first, as this test does.
    ASSERT_TRUE(video.fields);
    EXPECT_EQ("camera", video.fields->information.value_or(""));
    ASSERT_EQ(1u, video.fields->connections.size());
    EXPECT_EQ(AddressType::IP6, video.fields->connections[0].addressType);
    EXPECT_EQ("FF15::101/3", video.fields->connections[0].address);
    ASSERT_EQ(1u, video.fields->bandwidths.size());
    EXPECT_EQ("TIAS", video.fields->bandwidths[0].type);
    ASSERT_TRUE(video.fields->encryption);
    EXPECT_EQ(EncryptionMethod::Prompt, video.fields->encryption->method);
    EXPECT_FALSE(video.fields->encryption->key);
    ASSERT_EQ(1u, video.fields->attributes.size());
    EXPECT_EQ("rtpmap", video.fields->attributes[0].name);
    // The name ends at the first colon and the rest of the line is the value, inner blank and
    // slash included.
    EXPECT_EQ("99 h263-1998/90000", video.fields->attributes[0].value.value_or(""));
}

TEST(SdpGrammar, LineEndsOfEveryKindParseTheSame)
{
    SessionDescription reference;
    ASSERT_TRUE(parse(RFC_SAMPLE, reference));
    // A lone "\r" has to count as a full line end, not just as the first half of "\r\n".
    for (std::string eol : {"\r\n", "\r", "\n"}) {
        std::string text = withLineEnds(RFC_SAMPLE, eol);
        // The second variant lacks the final line end, so the last attribute must also be complete
        // when the text simply stops. With three line ends this makes six parses, each held
        // against the same dump.
        for (std::string variant : {text, text.substr(0, text.size() - eol.size())}) {
            SessionDescription sd;
            std::size_t consumed = 0;
            ASSERT_TRUE(parse(variant, sd, &consumed));
            EXPECT_EQ(variant.size(), consumed);
            EXPECT_EQ(dump(reference), dump(sd)) << "line end of " << eol.size() << " bytes";
        }
    }
    // Mixed line ends in one text, as a device that builds its SDP from pieces writes them.
    SessionDescription mixed;
    // The "\r" after "t=0 0" stands alone in front of "m=". If it were not taken as a line end,
    // the media line would disappear into the time line.
    ASSERT_TRUE(parse("v=0\r\ns=x\nt=0 0\rm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\n\r\n", mixed));
    ASSERT_EQ(1u, mixed.mediaDescriptions.size());
    EXPECT_EQ("x", mixed.sessionName);
    EXPECT_EQ(1u, mixed.mediaDescriptions[0].fields->attributes.size());
}

TEST(SdpGrammar, TextWithoutVersionLineIsRefused)
{
    // The version line must come first, in lower case, with a number that fits 32 bits. 4294967296
    // is 2^32, one more than the largest such number.
    for (std::string text : {"", "o=- 0 0 IN IP4 1.2.3.4\nv=0\n", "x=0\n", "v=\n", "v=x\n", "V=0\n",
                             "v=4294967296\n", "RTSP/1.0 200 OK\r\n"}) {
        SessionDescription sd;
        sd.sessionName = "before";
        // Starting at 99 shows that the 0 below was really stored. The session name set above
        // likewise shows that a refused text leaves the caller's description alone.
        std::size_t consumed = 99;
        EXPECT_FALSE(parse(text, sd, &consumed)) << text;
        EXPECT_EQ(0u, consumed) << text;
        EXPECT_EQ("before", sd.sessionName);
    }
}

TEST(SdpGrammar, BlankLinesAndIndentationAreTolerated)
{
    // Devices put an empty line before the description or between its lines, and indent lines.
    SessionDescription sd;
    // Covers blank lines that hold spaces or a tab, indented lines, and runs of several blanks
    // between the parts of the media line.
    ASSERT_TRUE(parse("\r\n  \r\nv=0\r\n\r\n  s= name \r\n\t\r\n   m=video   0  RTP/AVP   96 \r\n\r\n"
                      "  a=rtpmap:96 H264/90000\r\n\r\n",
                      sd));
    EXPECT_EQ("name ", sd.sessionName) << "blanks in front of a text are passed over, those at its end kept";
    ASSERT_EQ(1u, sd.mediaDescriptions.size());
    // The blank after "96" must not produce a second, empty format.
    EXPECT_EQ((std::vector<std::string>{"96"}), sd.mediaDescriptions[0].announcement.formats);
    // at() throws if the attribute is missing, which fails the test cleanly where operator[] would
    // read past the end.
    EXPECT_EQ("96 H264/90000", sd.mediaDescriptions[0].fields->attributes.at(0).value.value_or(""));
}

TEST(SdpGrammar, VersionLineAloneKeepsPreviousSessionFields)
{
    SessionDescription sd;
    sd.sessionName = "old";
    // Filled by hand, as if an earlier description had been read into the same object.
    sd.attributes.push_back({"control", std::string("*")});
    // Nothing but the version line stands before "m=", so no session-level line triggers the
    // replacement and the old name and attribute remain.
    ASSERT_TRUE(parse("v=0\r\nm=video 0 RTP/AVP 96\r\n", sd));
    EXPECT_EQ("old", sd.sessionName);
    EXPECT_EQ(1u, sd.attributes.size());
    ASSERT_EQ(1u, sd.mediaDescriptions.size());

    // Once a session-level line is read, the session-level fields are replaced as a whole.
    ASSERT_TRUE(parse("v=0\r\nt=0 0\r\n", sd));
    EXPECT_EQ("", sd.sessionName);
    EXPECT_TRUE(sd.attributes.empty());
    // The video section from the parse before must go as well: the media list reflects the latest
    // text even when that text has no "m=" line.
    EXPECT_TRUE(sd.mediaDescriptions.empty());
}

TEST(SdpGrammar, MediaLineForms)
{
    SessionDescription sd;
    // The three media lines follow one another directly, so each new "m=" line has to close the
    // section before it.
    ASSERT_TRUE(parse("v=0\nm=audio 5004/2 RTP/AVP 0 8\nm=audio 5006 RTP/AVP 0\nm=video 0 RTP/AVP/TCP 96 97 98\n", sd));
    ASSERT_EQ(3u, sd.mediaDescriptions.size());
    EXPECT_EQ(5004u, sd.mediaDescriptions[0].announcement.port);
    EXPECT_EQ(2u, sd.mediaDescriptions[0].announcement.numberOfPorts);
    EXPECT_EQ((std::vector<std::string>{"0", "8"}), sd.mediaDescriptions[0].announcement.formats);
    EXPECT_EQ(0u, sd.mediaDescriptions[1].announcement.numberOfPorts);
    EXPECT_EQ("RTP/AVP/TCP", sd.mediaDescriptions[2].announcement.protocol);
    EXPECT_EQ(3u, sd.mediaDescriptions[2].announcement.formats.size());
}

TEST(SdpGrammar, AttributeForms)
{
    SessionDescription sd;
    // Either ":" or "=" can end the name, whichever comes first. "control:trackID=1" therefore
    // divides at the colon and keeps the "=" in its value, while "x-dimensions=704,576" divides at
    // the "=".
    ASSERT_TRUE(parse("v=0\nm=video 0 RTP/AVP 96\na=control:trackID=1\na=recvonly\na=fmtp: 96 x\n"
                      "a=x-dimensions=704,576\na=empty:\na=tail:abc  \na=Media_header:MEDIAINFO=49;\n",
                      sd));
    auto const& a = sd.mediaDescriptions.at(0).fields->attributes;
    ASSERT_EQ(7u, a.size());
    EXPECT_EQ("control", a[0].name);
    EXPECT_EQ("trackID=1", a[0].value.value_or(""));
    EXPECT_EQ("recvonly", a[1].name);
    // Three outcomes must stay distinct: no separator gives no value, "empty:" gives an empty
    // value, and "tail:abc  " keeps its trailing blanks.
    EXPECT_FALSE(a[1].value);
    EXPECT_EQ("96 x", a[2].value.value_or("")) << "blanks after the separator are passed over";
    EXPECT_EQ("x-dimensions", a[3].name);
    EXPECT_EQ("704,576", a[3].value.value_or(""));
    ASSERT_TRUE(a[4].value);
    EXPECT_EQ("", *a[4].value);
    EXPECT_EQ("abc  ", a[5].value.value_or(""));
    EXPECT_EQ("Media_header", a[6].name);
}

TEST(SdpGrammar, SessionAttributesInEveryRunAreKeptInOrder)
{
    // The session grammar's blocks allow two runs of a= lines; devices write more, and the lines
    // after a third run (here the media section) must not be lost.
    SessionDescription sd;
    // The "s=", "t=" and "b=" lines split the attributes into four runs. The count proves that
    // none is lost, and the first and last names check the order.
    ASSERT_TRUE(parse("v=0\na=one\ns=x\na=two\nt=0 0\na=three\nb=AS:1\na=four\nm=video 0 RTP/AVP 26\n", sd));
    ASSERT_EQ(4u, sd.attributes.size());
    EXPECT_EQ("one", sd.attributes[0].name);
    EXPECT_EQ("four", sd.attributes[3].name);
    EXPECT_EQ(1u, sd.mediaDescriptions.size());
}

TEST(SdpGrammar, MediaInformationLines)
{
    std::string const text = "m=video 0 RTP/AVP 96\ni=ab\ni=cd\na=control:1\n";
    SessionDescription sd;
    ASSERT_TRUE(parse("v=0\n" + text, sd));
    // The session grammar joins repeated "i=" lines of a section without a separator, so "ab" and
    // "cd" become "abcd".
    EXPECT_EQ("abcd", sd.mediaDescriptions.at(0).fields->information.value_or(""));

    // The media grammar holds one "i=" line; a second one is passed over, not the end of the section.
    std::vector<MediaDescription> list;
    char const* first = text.data();
    ASSERT_TRUE(parseMediaDescription(first, text.data() + text.size(), list));
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ("ab", list[0].fields->information.value_or(""));
    // The attribute stands after the second "i=" line, so finding it proves that the section went
    // on past that line.
    ASSERT_EQ(1u, list[0].fields->attributes.size());
    EXPECT_EQ("control", list[0].fields->attributes[0].name);
}

TEST(SdpGrammar, MediaGrammar)
{
    // Besides the "c=" line without an address, the section holds "t=" and "r=" lines, which do
    // not belong there. They must be passed over without ending it, or the attribute and the audio
    // section would be lost.
    std::string const text = "m=video 0 RTP/AVP 96\r\nc=IN IP4\r\nc=IN IP4 239.0.0.1/16\r\nt=0 0\r\nr=1d 0\r\n"
                             "a=rtpmap:96 H264/90000\r\nm=audio 0 RTP/AVP 0\r\n";
    // Three entries are there beforehand, so the expected size of 2 shows that the list is
    // replaced and not appended to.
    std::vector<MediaDescription> list(3);
    char const* first = text.data();
    ASSERT_TRUE(parseMediaDescription(first, text.data() + text.size(), list));
    EXPECT_EQ(text.data() + text.size(), first);
    ASSERT_EQ(2u, list.size());
    ASSERT_EQ(1u, list[0].fields->connections.size()) << "the media grammar requires the address";
    EXPECT_EQ("239.0.0.1/16", list[0].fields->connections[0].address);
    EXPECT_EQ(1u, list[0].fields->attributes.size());
    EXPECT_FALSE(list[1].fields);

    // The session grammar takes a media-level c= line without address.
    SessionDescription sd;
    ASSERT_TRUE(parse("v=0\r\n" + text, sd));
    // The same section gives two connections here and one above. Code that uses the session
    // grammar must therefore be ready for a connection with an empty address.
    EXPECT_EQ(2u, sd.mediaDescriptions.at(0).fields->connections.size());

    // A text that does not start with "m=" is not an error for the media grammar: it returns true,
    // empties the list and leaves first where it was. A caller learns that nothing was read from
    // the list or from first, not from the result.
    for (std::string const other : {"", "v=0\r\nm=video 0 RTP/AVP 96\r\n", "a=x\r\nm=video 0 RTP/AVP 96\r\n"}) {
        // Puts old entries back before each text, otherwise the check for an empty list would
        // prove nothing after the first round.
        list.resize(2);
        first = other.data();
        ASSERT_TRUE(parseMediaDescription(first, other.data() + other.size(), list));
        EXPECT_TRUE(list.empty());
        EXPECT_EQ(other.data(), first);
    }
}

TEST(SdpGrammar, NumbersAndTimes)
{
    SessionDescription sd;
    // 3034423619 lies above 2^31 but fits an unsigned 32-bit number, so it is kept. 4294967296 is
    // 2^32 and its line is dropped. The "r=" line belongs to "t=1 2", and the second one,
    // "r=second", must not replace the stored text.
    ASSERT_TRUE(parse("v=0\nt=3034423619 0\nt=4294967296 0\nt=1 2\nr=604800 3600 0 90000\nr=second\nm=video 0 RTP/AVP 96\n",
                      sd));
    ASSERT_EQ(2u, sd.times.size()) << "a time above 32 bits is passed over";
    EXPECT_EQ(3034423619u, sd.times[0].startTime);
    EXPECT_FALSE(sd.times[0].repeat);
    EXPECT_EQ("604800 3600 0 90000", sd.times[1].repeat.value_or(""));
    EXPECT_EQ(1u, sd.mediaDescriptions.size());
}

TEST(SdpGrammar, BandwidthTypes)
{
    SessionDescription sd;
    // "b=CT:" has no number and is dropped, which leaves three session entries and puts TIAS at
    // index 2. Its 1.5e3 reads as 1500. The last line follows "m=" and so belongs to the media
    // section.
    ASSERT_TRUE(parse("v=0\nb=AS:5000\nb=X-YZ:1\nb=CT:\nb=TIAS:1.5e3\nm=video 0 RTP/AVP 96\nb=X-YZ:2\n", sd));
    ASSERT_EQ(3u, sd.bandwidths.size());
    EXPECT_EQ("X-YZ", sd.bandwidths[1].type);
    EXPECT_EQ(1.0, sd.bandwidths[1].value);
    EXPECT_EQ(1500.0, sd.bandwidths[2].value);
    ASSERT_EQ(1u, sd.mediaDescriptions.size());
    EXPECT_EQ("X-YZ", sd.mediaDescriptions[0].fields->bandwidths.at(0).type);
}

TEST(SdpGrammar, Utf8TextsAreKept)
{
    SessionDescription sd;
    // The session "i=" line holds the bytes ff fe, which are not valid UTF-8. It must not stop the
    // parser, and the checks on the media section below show that reading went on.
    ASSERT_TRUE(parse("v=0\no=\xe7\x94\xa8\xe6\x88\xb7 1 1 IN IP4 10.0.0.1\ns=Cam\xc3\xa9ra \xe5\x89\x8d\xe9\x97\xa8\n"
                      "i=\xff\xfe\nm=video 0 RTP/AVP 96\ni=\xc3\xa9\na=rtpmap:96 H264/90000\n",
                      sd));
    EXPECT_EQ("\xe7\x94\xa8\xe6\x88\xb7", sd.origin.userName);
    EXPECT_EQ("Cam\xc3\xa9ra \xe5\x89\x8d\xe9\x97\xa8", sd.sessionName);
    ASSERT_EQ(1u, sd.mediaDescriptions.size());
    EXPECT_EQ("\xc3\xa9", sd.mediaDescriptions[0].fields->information.value_or(""));
    EXPECT_EQ(1u, sd.mediaDescriptions[0].fields->attributes.size());
}

TEST(SdpGrammar, UnknownLinesDoNotEndTheDescription)
{
    SessionDescription sd;
    // Unknown lines stand at both levels. Something known follows each group, the "t=" line in the
    // session part and the audio section after the video one, so stopping early would change a
    // count.
    ASSERT_TRUE(parse("v=0\ns=x\nz=2882844526 -1h 2898848070 0\nt=0 0\nm=video 0 RTP/AVP 96\n"
                      "a=rtpmap:96 H264/90000\nz=0 0\nx=unknown\nm=audio 0 RTP/AVP 0\n",
                      sd));
    ASSERT_EQ(2u, sd.mediaDescriptions.size());
    EXPECT_EQ("audio", sd.mediaDescriptions[1].announcement.media);
    EXPECT_EQ(1u, sd.times.size());
}

TEST(SdpGrammar, BrokenMediaLineDropsOnlyItsOwnSection)
{
    SessionDescription sd;
    // The first audio line lacks protocol and formats, the second lacks only the formats. Each is
    // dropped together with the attribute under it.
    ASSERT_TRUE(parse("v=0\nm=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\n"
                      "m=audio 0\na=rtpmap:97 MPEG4-GENERIC/16000\n"
                      "m=audio 0 RTP/AVP\na=control:lost\n"
                      "m=application 0 RTP/AVP 107\na=rtpmap:107 vnd.onvif.metadata/90000\n",
                      sd));
    ASSERT_EQ(2u, sd.mediaDescriptions.size());
    EXPECT_EQ("video", sd.mediaDescriptions[0].announcement.media);
    // Were only the bad "m=" lines skipped, their attributes would fall to the video section
    // before them and this count would be 3.
    EXPECT_EQ(1u, sd.mediaDescriptions[0].fields->attributes.size()) << "the broken section's lines stay out";
    EXPECT_EQ("application", sd.mediaDescriptions[1].announcement.media);
}

TEST(SdpGrammar, AnUnusablePortNeverCostsTheSection)
{
    // Cheap cameras write a negative port, one above 32 bits, or none: an RTSP client never uses it.
    struct Case {
        // Just the port count differs between rows. The port is expected as 0 throughout, and
        // "-2/2" shows that the count after the slash survives a port that cannot be used.
        char const* line;
        std::uint32_t numberOfPorts;
    } const cases[] = {
        {"m=video -1353744643 RTP/AVP 96", 0},
        {"m=video +5 RTP/AVP 96", 0},
        {"m=video 99999999999 RTP/AVP 96", 0},
        {"m=video RTP/AVP 96", 0},
        {"m=video -2/2 RTP/AVP 96", 2},
    };
    for (Case const& c : cases) {
        std::string const text =
            std::string("v=0\r\n") + c.line + "\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n";
        SessionDescription sd;
        ASSERT_TRUE(parse(text, sd)) << c.line;
        ASSERT_EQ(1u, sd.mediaDescriptions.size()) << c.line;
        MediaAnnouncement const& m = sd.mediaDescriptions[0].announcement;
        EXPECT_EQ("video", m.media) << c.line;
        EXPECT_EQ(0u, m.port) << c.line;
        EXPECT_EQ(c.numberOfPorts, m.numberOfPorts) << c.line;
        // With no port at all, "RTP/AVP" stands where the port would be. It must still be read as
        // the protocol and not be swallowed as a bad number.
        EXPECT_EQ("RTP/AVP", m.protocol) << c.line;
        EXPECT_EQ(std::vector<std::string>{"96"}, m.formats) << c.line;
        EXPECT_EQ(2u, sd.mediaDescriptions[0].fields->attributes.size()) << c.line;
        // The media-only grammar reads it the same.
        std::vector<MediaDescription> list;
        // Skips the five bytes of "v=0\r\n". The media grammar has to start right at "m=", since
        // in front of a version line it would return true with an empty list.
        char const* first = text.data() + 5;
        ASSERT_TRUE(parseMediaDescription(first, text.data() + text.size(), list));
        ASSERT_EQ(1u, list.size()) << c.line;
        EXPECT_EQ("RTP/AVP", list[0].announcement.protocol) << c.line;
    }
}

} // namespace
