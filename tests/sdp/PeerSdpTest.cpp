// Session descriptions written at test time by real peers (ffmpeg's RTP muxer, GStreamer's RTSP
// server) must give the tracks and formats the depacketisers need. A missing peer fails the test.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "SdpTestHelpers.h"
#include "sdp/RangeAttribute.h"

using namespace SdpTest;

namespace {

// Runs tests/peers/make-sdp.sh for one peer into a fresh directory, removed when the test ends.
struct PeerFiles {
    // mkdtemp overwrites the XXXXXX in place, so it needs a writable buffer and not a literal. If
    // it fails, both members stay empty, and the tests stop at their check of dir.
    explicit PeerFiles(std::string const& peer)
    {
        std::string pattern = std::string(KOVRA_BINARY_DIR) + "/sdp-" + peer + "-XXXXXX";
        if (!mkdtemp(&pattern[0]))
            return;
        // Noted before the script runs, so that the destructor also removes the directory of a
        // script that failed halfway.
        made = pattern;
        // The quotes keep paths with blanks in one piece. The peer name goes in bare and has to be
        // a plain word such as "ffmpeg" or "gst".
        std::string const command =
            "bash '" + std::string(KOVRA_SOURCE_DIR) + "/tests/peers/make-sdp.sh' " + peer + " '" + made + "'";
        if (std::system(command.c_str()) == 0)
            dir = made;
    }
    // Also runs when a fatal assertion leaves the test early, so a failing test leaves no files
    // behind.
    ~PeerFiles()
    {
        if (!made.empty())
            std::filesystem::remove_all(made);
    }
    // The directory this object owns. Keep one object for each directory, as a copy would remove
    // it at its own end.
    std::string made;
    std::string dir; // empty when the peer could not make its files
};

// Binary mode keeps CR LF line ends as the peer wrote them. A file that cannot be opened gives an
// empty string, which load reports.
std::string readFile(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gathers six bits per character and puts out a byte once eight are there. "aM4=" is 26, 12, 56,
// which gives 0x68 0xCE and two bits left over that are dropped. The first character outside the
// alphabet ends the decoding, be it padding, a blank or a comma.
std::string base64Decode(std::string const& text)
{
    static std::string const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        auto pos = alphabet.find(c);
        if (pos == std::string::npos)
            break;
        // bits is not cleared between bytes. Being unsigned, it just loses old bits at the top,
        // and the mask below picks out the current byte.
        bits = bits << 6 | unsigned(pos);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(char((bits >> count) & 0xFF));
        }
    }
    return out;
}

// Empty parts in the middle are kept, but a separator at the very end adds no part, and an empty
// text gives none at all.
std::vector<std::string> split(std::string const& text, char separator)
{
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);)
        parts.push_back(part);
    return parts;
}

std::string hex(std::string const& bytes)
{
    static char const digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, because a negative char would give a negative index into digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// One description as a test reads it: the parse, its tracks, and its text for messages.
struct Described {
    std::string text;
    SessionDescription sd;
    std::vector<MediaTrack> tracks;
};

// Expects the parser to have consumed the whole text, not just a readable beginning. The number of
// tracks is left to the expect functions, which know what each peer file should hold.
Described load(std::string const& dir, std::string const& name)
{
    Described d;
    d.text = readFile(dir + "/" + name + ".sdp");
    EXPECT_FALSE(d.text.empty()) << name;
    std::size_t consumed = 0;
    EXPECT_TRUE(parse(d.text, d.sd, &consumed)) << d.text;
    EXPECT_EQ(d.text.size(), consumed) << d.text;
    getMediaTracksFromSDP(d.sd, d.tracks);
    return d;
}

// The H.264 parameter sets are an SPS and a PPS in Base64, and profile-level-id (kept in the fmtp
// attribute for whoever needs it) repeats the SPS's profile, constraint and level bytes.
void expectH264(Described const& d)
{
    // A fatal assertion here leaves this function but not the test that called it, so the
    // remaining files of the peer are still checked.
    ASSERT_EQ(1u, d.tracks.size()) << d.text;
    auto const& f = d.tracks[0].format;
    EXPECT_EQ(MIME_TYPE_H264, f.encodingName);
    EXPECT_EQ(90000u, f.clockRate);
    EXPECT_EQ(96u, f.payloadType);
    auto sets = split(f.spropParameterSets, ',');
    ASSERT_EQ(2u, sets.size()) << f.spropParameterSets;
    std::string const sps = base64Decode(sets[0]);
    std::string const pps = base64Decode(sets[1]);
    // Four bytes are the header and the three that are compared with profile-level-id at the end.
    ASSERT_GE(sps.size(), 4u);
    // The low five bits of an H.264 NAL header are its type: 0x67 gives 7, an SPS, and 0x68 gives
    // 8, a PPS.
    EXPECT_EQ(7, sps[0] & 0x1F) << "SPS";
    ASSERT_GE(pps.size(), 1u);
    EXPECT_EQ(8, pps[0] & 0x1F) << "PPS";

    std::string fmtp;
    ASSERT_TRUE(getMediaDescAttributeValue(d.sd, VIDEO_MEDIA_DESCRIPTION, FMTP_ATTRIBUTE, fmtp));
    auto at = fmtp.find("profile-level-id=");
    ASSERT_NE(std::string::npos, at) << fmtp;
    // 17 is the length of "profile-level-id=", and six hex digits are three bytes.
    std::string profileLevelId = fmtp.substr(at + 17, 6);
    // hex() writes lower case, while a peer may write 42E01F, so the digits are brought to the
    // same case first.
    for (char& c : profileLevelId)
        c = char(std::tolower(c));
    EXPECT_EQ(hex(sps.substr(1, 3)), profileLevelId);
}

void expectH265(Described const& d)
{
    ASSERT_EQ(1u, d.tracks.size()) << d.text;
    auto const& f = d.tracks[0].format;
    EXPECT_EQ(MIME_TYPE_H265, f.encodingName);
    EXPECT_EQ(90000u, f.clockRate);
    struct Set {
        // A reference into d, which outlives this table.
        std::string const& text;
        int nalType;
    } const sets[] = {{f.spropVps, 32}, {f.spropSps, 33}, {f.spropPps, 34}};
    for (auto const& s : sets) {
        std::string const nal = base64Decode(s.text);
        ASSERT_GE(nal.size(), 2u) << s.text;
        // H.265 keeps the type in the six bits below the top bit of the first byte: 0x40, 0x42 and
        // 0x44 give 32, 33 and 34.
        EXPECT_EQ(s.nalType, (nal[0] >> 1) & 0x3F) << s.text;
    }
}

// The AAC decoder configuration is an AudioSpecificConfig: object type 2 (AAC LC), then the
// sampling-frequency index and the channel configuration the rtpmap announces.
void expectAac(Described const& d, std::uint32_t clockRate, std::uint32_t channels, int frequencyIndex)
{
    ASSERT_EQ(1u, d.tracks.size()) << d.text;
    auto const& f = d.tracks[0].format;
    EXPECT_EQ(AUDIO_MEDIA_DESCRIPTION, d.tracks[0].media);
    EXPECT_EQ(MIME_TYPE_MPEG4_GENERIC, f.encodingName);
    EXPECT_EQ(clockRate, f.clockRate);
    EXPECT_EQ(channels, f.channels);
    EXPECT_EQ(13u, f.sizeLength);
    EXPECT_EQ(3u, f.indexLength);
    EXPECT_EQ(3u, f.indexDeltaLength);
    ASSERT_GE(f.config.size(), 2u);
    // Made unsigned first, so that a byte from 0x80 up does not shift in ones from its sign.
    auto const c0 = std::uint8_t(f.config[0]);
    auto const c1 = std::uint8_t(f.config[1]);
    EXPECT_EQ(2, c0 >> 3) << hex(f.config);
    // The index takes the last three bits of the first byte and the top bit of the second. For the
    // bytes 0x14 0x08 that is 4 << 1 | 0 = 8, the index of 16000 Hz, and the line below reads one
    // channel.
    EXPECT_EQ(frequencyIndex, (c0 & 7) << 1 | c1 >> 7) << hex(f.config);
    EXPECT_EQ(int(channels), (c1 >> 3) & 15) << hex(f.config);
}

// The payload type is a parameter because the peers number the same codec differently: G.726 comes
// as 97 from ffmpeg and as 96 from GStreamer.
void expectAudio(Described const& d, char const* name, std::uint32_t payloadType, std::uint32_t clockRate,
                 std::uint32_t channels)
{
    ASSERT_EQ(1u, d.tracks.size()) << d.text;
    auto const& t = d.tracks[0];
    EXPECT_EQ(AUDIO_MEDIA_DESCRIPTION, t.media) << d.text;
    EXPECT_EQ(TRANSPORT_RTP_AVP, t.protocol);
    EXPECT_EQ(name, t.format.encodingName) << d.text;
    EXPECT_EQ(payloadType, t.format.payloadType) << d.text;
    EXPECT_EQ(clockRate, t.format.clockRate) << d.text;
    EXPECT_EQ(channels, t.format.channels) << d.text;
}

void expectJpeg(Described const& d)
{
    ASSERT_EQ(1u, d.tracks.size()) << d.text;
    EXPECT_EQ(VIDEO_MEDIA_DESCRIPTION, d.tracks[0].media);
    EXPECT_EQ(MIME_TYPE_JPEG, d.tracks[0].format.encodingName);
    EXPECT_EQ(26u, d.tracks[0].format.payloadType);
    EXPECT_EQ(90000u, d.tracks[0].format.clockRate);
}

TEST(SdpPeers, FfmpegRtpMuxer)
{
    PeerFiles const files("ffmpeg");
    // Refers into files, which must live to the end of the test because the directory goes with
    // it.
    std::string const& dir = files.dir;
    ASSERT_FALSE(dir.empty()) << "tests/peers/make-sdp.sh ffmpeg failed: is the ffmpeg package installed?";
    expectH264(load(dir, "h264"));
    expectH265(load(dir, "h265"));
    expectJpeg(load(dir, "mjpeg")); // static payload type 26, no rtpmap line
    expectAac(load(dir, "aac"), 16000, 1, 8);
    expectAudio(load(dir, "pcmu"), MIME_TYPE_PCMU, 0, 8000, 1);
    expectAudio(load(dir, "g726"), MIME_TYPE_G726_32, 97, 8000, 1);
    expectAudio(load(dir, "aal2-g726"), MIME_TYPE_AAL2_G726_32, 97, 8000, 1);
    expectAudio(load(dir, "l16"), MIME_TYPE_L16, 97, 8000, 1);
    // 44100 Hz stereo has the static payload type 10, while the 8000 Hz mono stream above needs a
    // dynamic one.
    expectAudio(load(dir, "l16-stereo"), MIME_TYPE_L16, 10, 44100, 2);

    // ffmpeg gives the destination at session level and the port on the m= line.
    auto h264 = load(dir, "h264");
    // at() throws on an empty list, which matters because a failure in expectH264 has not stopped
    // the test.
    EXPECT_EQ(5100u, h264.tracks.at(0).port);
    ASSERT_TRUE(h264.sd.connection);
    EXPECT_EQ("127.0.0.1", h264.sd.connection->address);
}

TEST(SdpPeers, GstreamerRtspServer)
{
    PeerFiles const files("gst");
    std::string const& dir = files.dir;
    ASSERT_FALSE(dir.empty()) << "tests/peers/make-sdp.sh gst failed: are the GStreamer RTSP server packages "
                                 "installed (gir1.2-gst-rtsp-server-1.0, python3-gi, gstreamer1.0-plugins-*)?";
    expectH264(load(dir, "h264"));
    expectH265(load(dir, "h265"));
    expectJpeg(load(dir, "mjpeg"));
    // 3 is the frequency index of 48000 Hz, as 8 is that of 16000 Hz for ffmpeg.
    expectAac(load(dir, "aac"), 48000, 2, 3);
    expectAudio(load(dir, "pcmu"), MIME_TYPE_PCMU, 0, 8000, 1);
    expectAudio(load(dir, "g726"), MIME_TYPE_G726_32, 96, 8000, 1);
    expectAudio(load(dir, "l16"), MIME_TYPE_L16, 10, 44100, 2);

    auto av = load(dir, "av");
    ASSERT_EQ(2u, av.tracks.size()) << av.text;
    EXPECT_EQ(MIME_TYPE_H264, av.tracks[0].format.encodingName);
    EXPECT_EQ("stream=0", av.tracks[0].control);
    EXPECT_EQ(MIME_TYPE_PCMU, av.tracks[1].format.encodingName);
    EXPECT_EQ("stream=1", av.tracks[1].control);
    EXPECT_EQ(std::vector<std::string>{"0.0.0.0"}, av.tracks[1].connectionAddresses);
    std::vector<std::string> range;
    // Asks the section and then the session, so the test holds wherever the server puts its range
    // line.
    EXPECT_TRUE(getMediaDescAttributeValue(av.sd, VIDEO_MEDIA_DESCRIPTION, "range", range, LOOKUP_MEDIA_THEN_SESSION));
    ASSERT_EQ(std::vector<std::string>{"npt=now-"}, range);
    RangeAttribute live;
    ASSERT_TRUE(parseRangeAttribute(range[0], live));
    // The pointer form of boost::get gives null when the variant holds another type, so a wrong
    // begin fails the check instead of throwing.
    EXPECT_TRUE(boost::get<Now>(&live.begin));
    EXPECT_EQ("npt=now-", toString(live));
}

} // namespace
