// MPEG video over RTP: the RFC 2250 depacketiser on hand-made payloads, then MPEG-1, MPEG-2 and
// MPEG-4 streams of ffmpeg and GStreamer through the chains the factory builds ("MPV",
// "MP4V-ES"): frame counts, key flags and times against ffprobe and the RTP packets, and the
// delivered stream against ffmpeg's decoder.
#include <gtest/gtest.h>

#include "MpegTestSupport.h"
#include "filters/mpeg/MpegVideoOverRtp.h"

using namespace MpegTest;
using Zelm::Utility::MPEGVideoOverRTPFilter;

namespace {

typedef Harness<MPEGVideoOverRTPFilter> Depacketiser;

Bytes mpv(Bytes const& data, bool mpeg2Extension = false)
{
    Bytes header{static_cast<unsigned char>(mpeg2Extension ? 0x04 : 0x00), 0x00, 0x10, 0x03};
    if (mpeg2Extension)
        header.insert(header.end(), {0x01, 0x23, 0x45, 0x67});
    return concat({header, data});
}

// The RTP time (as milliseconds) of every packet that holds a picture header (MPEG-1/2, behind
// the RFC 2250 header) or a VOP header (MPEG-4), once per header, in packet order.
std::vector<std::uint64_t> pictureTimes(std::vector<Bytes> const& packets, bool mpv)
{
    std::vector<std::uint64_t> times;
    for (Bytes const& p : packets) {
        std::uint64_t const time = ((std::uint64_t(p[4]) << 24) | (p[5] << 16) | (p[6] << 8) | p[7]) / 90;
        std::size_t const begin = 12 + (mpv ? ((p[12] & 0x04) ? 8 : 4) : 0);
        for (std::size_t i = begin; i + 3 < p.size(); ++i)
            if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == (mpv ? 0x00 : 0xB6))
                times.push_back(time);
    }
    return times;
}

} // namespace

TEST(MpegVideoOverRtp, GathersAPictureUpToTheMarkerWithoutTheHeaders)
{
    Depacketiser d;
    d.marker(false);
    EXPECT_EQ(Bytes(), d.feed(mpv({1, 2, 3})));
    EXPECT_EQ(Bytes(), d.feed(mpv({4, 5}, true)));
    d.marker(true);
    EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 6}), d.feed(mpv({6})));
    // What the next filter took is gone: the next picture starts empty.
    EXPECT_EQ((Bytes{7}), d.feed(mpv({7})));
    // A payload that holds the header only, or not even that, adds nothing.
    EXPECT_EQ(Bytes(), d.feed(mpv({})));
    EXPECT_EQ(Bytes(), d.feed({0, 0, 0}));
    EXPECT_EQ(0, d.capture.outOfSync);
}

TEST(MpegVideoOverRtp, APayloadWithMustBeZeroBitsIsALossOfSync)
{
    Depacketiser d;
    d.marker(false);
    d.feed(mpv({1, 2, 3}));
    Bytes broken = mpv({4});
    broken[0] = 0x80;
    d.marker(true);
    EXPECT_EQ(Bytes(), d.feed(broken));
    EXPECT_EQ(1, d.capture.outOfSync);
    // The picture gathered before it is gone.
    EXPECT_EQ((Bytes{9}), d.feed(mpv({9})));
}

namespace {

struct Stream {
    char const* what;
    char const* dump;
    char const* name;      // the elementary stream ffprobe read
    char const* encoding;
    char const* format;    // ffmpeg's name of the elementary stream format
};

void PrintTo(Stream const& s, std::ostream* out)
{
    *out << s.what;
}

class MpegVideoRealStream : public ::testing::TestWithParam<Stream> {
};

} // namespace

TEST_P(MpegVideoRealStream, DeliversTheFramesOfTheEncoderWithTheirKeyFlagsAndTimes)
{
    Stream const s = GetParam();
    std::vector<Bytes> const packets = readRtpDump(s.dump);
    std::vector<bool> const keys = readKeyFlags(s.name);
    ASSERT_EQ(keys.size(), readFrameCount(s.name));
    Zelm::Utility::SDP::MediaTrack track = videoTrack(s.encoding, "RTP/AVP", packets[0][1] & 0x7F);
    std::string const sdp = std::string(s.dump).replace(std::string(s.dump).size() - 4, 4, ".sdp");
    if (std::string(s.dump).find("ffmpeg") != std::string::npos)
        track.format.config = sdpConfig(sdp);
    VideoChain chain(track);
    ASSERT_TRUE(chain.built);
    chain.feed(packets);

    std::vector<KovraTest::FrameRecord> const frames = chain.frames();
    // A frame is known to be complete when the next one begins: the last one stays behind.
    ASSERT_EQ(keys.size() - 1, frames.size());
    // Each frame has the time of the packet its picture (or VOP) header came in.
    bool const mpv = std::string(s.encoding) == "MPV";
    std::vector<std::uint64_t> const times = pictureTimes(packets, mpv);
    ASSERT_GE(times.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(keys[i], frames[i].key) << "frame " << i;
        EXPECT_EQ(times[i], frames[i].timestamp) << "frame " << i;
    }
    EXPECT_FALSE(chain.logger.contains("Dropped")) << "bytes were left to the RTP filter";
    std::string const file = temporaryPath(std::string(s.dump) + "." + s.format);
    writeFile(file, chain.stream());
    EXPECT_EQ("", decodeErrors(file, s.format));
    EXPECT_EQ(frames.size(), decodedFrames(file, s.format));
    // Every key frame decodes on its own: a host may begin anywhere.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (!frames[i].key)
            continue;
        std::string const one = temporaryPath(std::string(s.dump) + "-key." + s.format);
        writeFile(one, frames[i].bytes);
        EXPECT_EQ("", decodeErrors(one, s.format)) << "key frame " << i;
        EXPECT_EQ(1u, decodedFrames(one, s.format)) << "key frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Payloaders, MpegVideoRealStream,
    ::testing::Values(Stream{"Mpeg2Gst", "mpeg2-gst.rtp", "mpeg2", "MPV", "mpegvideo"},
        Stream{"Mpeg2Ffmpeg", "mpeg2-ffmpeg.rtp", "mpeg2", "MPV", "mpegvideo"},
        Stream{"Mpeg1Ffmpeg", "mpeg1-ffmpeg.rtp", "mpeg1", "MPV", "mpegvideo"},
        Stream{"Mpeg4Gst", "mpeg4-gst.rtp", "mpeg4", "MP4V-ES", "m4v"},
        Stream{"Mpeg4Ffmpeg", "mpeg4-ffmpeg.rtp", "mpeg4", "MP4V-ES", "m4v"}),
    [](::testing::TestParamInfo<Stream> const& info) { return std::string(info.param.what); });

// A camera that sends the video object layer only in the SDP: after a lost packet the key frames
// still carry it, and decode on their own.
TEST(Mpeg4OverRtp, KeyFramesAfterALossStillCarryTheSdpConfiguration)
{
    std::vector<Bytes> packets = readRtpDump("mpeg4-ffmpeg.rtp");
    Zelm::Utility::SDP::MediaTrack track = videoTrack("MP4V-ES");
    track.format.config = sdpConfig("mpeg4-ffmpeg.sdp");
    ASSERT_FALSE(track.format.config.empty());
    VideoChain chain(track);
    // The second packet is lost.
    packets.erase(packets.begin() + 1);
    chain.feed(packets);
    std::vector<KovraTest::FrameRecord> const frames = chain.frames();
    ASSERT_FALSE(frames.empty());
    std::size_t keys = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (!frames[i].key)
            continue;
        ++keys;
        std::string const one = temporaryPath("mpeg4-after-loss-key.m4v");
        writeFile(one, frames[i].bytes);
        EXPECT_EQ("", decodeErrors(one, "m4v")) << "key frame " << i;
        EXPECT_EQ(1u, decodedFrames(one, "m4v")) << "key frame " << i;
    }
    EXPECT_GE(keys, 7u);
}
