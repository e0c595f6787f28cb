// MPEG video and audio end to end against GStreamer's RTSP server on 127.0.0.1: a driver-like
// receiver on a shared stream pulls files made by ffmpeg (MPEG-2 video beside MPEG audio, MPEG-4
// Part 2, H.264 with AAC in a transport stream) through the chains the factory builds for their
// tracks, into the host's frame factory and handlers. Frame counts and key flags against ffprobe,
// the delivered streams against ffmpeg's decoder. A missing server fails these tests.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "MpegTestSupport.h"
#include "audio/AudioPeerSupport.h"
#include "filters/StreamParsersDynamic.h"
#include "rtsp/PeerTestSupport.h"
#include "rtsp/RTSPStream.h"
#include "support/Eventually.h"

using namespace MpegTest;
using Zelm::Utility::RTSPClient;
using Zelm::Utility::RTSPStream;

namespace {

std::uint64_t const RELATIVE_BIT = std::uint64_t(1) << 56;

class Receiver : public Zelm::Utility::RTSPReceiver {
public:
    Receiver(int port, std::string path, RTSPClient::TransportProtocol transport)
        : m_port(port), m_path(std::move(path)), m_transport(transport)
    {
    }

    boost::shared_ptr<Zelm::asio::ConnectionInfo> connectionInfo(unsigned, unsigned) override
    {
        auto info = boost::make_shared<Zelm::asio::ConnectionInfo>();
        info->endpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                        static_cast<unsigned short>(m_port));
        info->authKind = 2;
        return info;
    }
    std::string streamUrl(unsigned, unsigned) override { return m_path; }
    void initializeClient(RTSPClient& client) override
    {
        client.transportProtocol = m_transport;
        ++clients;
    }
    bool initializeTrack(Zelm::Utility::SDP::MediaTrack const& track, Zelm::Utility::DynamicStreamFilter& chain) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_tracks.push_back(track.media + "/" + track.format.encodingName);
        }
        if (track.media == "audio") {
            Zelm::Utility::AudioSinkParams sink;
            sink.factory = &factory;
            sink.handler = &audio;
            return Zelm::Utility::initializeAudioFilter(track, chain, Zelm::Utility::AudioSink(sink));
        }
        Zelm::Utility::VideoSinkParams sink;
        sink.factory = &factory;
        sink.handler = &handler;
        return Zelm::Utility::initializeVideoFilter(track, chain, Zelm::Utility::VideoSink(sink), {}, nullptr);
    }
    bool onSignalLost(long) override
    {
        ++losses;
        return false;
    }
    std::vector<std::string> tracks() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_tracks;
    }

    KovraTest::FrameFactoryDouble factory;
    KovraTest::RecordingVideoHandler handler;
    KovraTest::RecordingAudioHandler audio;
    std::atomic<int> clients{0};
    std::atomic<int> losses{0};

private:
    int const m_port;
    std::string const m_path;
    RTSPClient::TransportProtocol const m_transport;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_tracks;
};

struct Mount {
    char const* what;
    char const* path;
    std::string launch;   // with MEDIA for the media directory
    char const* name;     // what ffprobe read
    std::vector<std::string> tracks;
    char const* frameName;
    char const* format;
    std::size_t behind;   // frames that stay behind at the end of the file (the transport stream
                          // holds its last packetised frame until the next one begins)
    RTSPClient::TransportProtocol transport;
    char const* audioName = nullptr; // the MPEG audio track's frame count as ffprobe read it
    std::uint32_t sampleRate = 0;
};

void PrintTo(Mount const& m, std::ostream* out)
{
    *out << m.what;
}

std::string withMedia(std::string text)
{
    std::string const media = mediaDirectory();
    for (std::size_t at = text.find("MEDIA"); at != std::string::npos; at = text.find("MEDIA", at + media.size()))
        text.replace(at, 5, media);
    return text;
}

class LiveMpeg : public ::testing::TestWithParam<Mount> {
};

} // namespace

TEST_P(LiveMpeg, DeliversEveryFrameOfTheFileWithTheKeyFlagsOfTheEncoder)
{
    Mount const m = GetParam();
    std::vector<bool> const keys = readKeyFlags(m.name);
    std::size_t const expected = keys.size() - m.behind;
    KovraTest::PeerProcess server(RtspTest::gstServer({std::string(m.path) + "=( " + withMedia(m.launch) + " )"}, {}),
                                  "READY");
    ASSERT_TRUE(server.ready()) << server.output();
    KovraTest::RecordingLogger logger(1);
    RTSPStream stream(0, 0, &logger);
    // The file is sent once; a reconnect would send it again.
    stream.setReconnectTimeout(boost::posix_time::seconds(600));
    Receiver receiver(server.port(), m.path, m.transport);
    stream.regReceiver(&receiver);
    EXPECT_TRUE(receiver.handler.waitFor(expected, std::chrono::seconds(30)))
        << receiver.handler.count() << " of " << expected << " frames\n" << server.output();
    // The session lasts until every track has said goodbye: the audio frames after the video's
    // last packet arrive too.
    std::size_t const audioFrames = m.audioName ? readFrameCount(m.audioName) : 0;
    EXPECT_TRUE(receiver.audio.waitFor(audioFrames, std::chrono::seconds(10)))
        << receiver.audio.count() << " of " << audioFrames << " audio frames";
    // Nothing more comes than the file holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<KovraTest::FrameRecord> const frames = receiver.handler.frames();
    auto stopped = std::make_shared<std::atomic<int>>(0);
    stream.unregReceiver(&receiver, [stopped] { ++*stopped; });
    ASSERT_TRUE(KovraTest::waitFor([&] { return *stopped == 1; }));

    EXPECT_EQ(m.tracks, receiver.tracks());
    EXPECT_EQ(1, receiver.clients.load());
    ASSERT_EQ(expected, frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(keys[i], frames[i].key) << "frame " << i;
        EXPECT_EQ(m.frameName, frames[i].name) << "frame " << i;
        // Wall-clock times once the server's sender report has come, relative ones before.
        if (!(frames[i].timestamp & RELATIVE_BIT)) {
            EXPECT_LT(std::abs(static_cast<std::int64_t>(frames[i].timestamp - frames[i].received)), 5000)
                << "frame " << i;
        }
    }
    std::string const file = temporaryPath(std::string(m.what) + "." + m.format);
    Bytes all;
    for (KovraTest::FrameRecord const& f : frames)
        all.insert(all.end(), f.bytes.begin(), f.bytes.end());
    writeFile(file, all);
    EXPECT_EQ("", decodeErrors(file, m.format));
    EXPECT_EQ(frames.size(), decodedFrames(file, m.format));

    // The MPEG audio frames of the file from its first on, and they decode to the test tone.
    std::vector<KovraTest::FrameRecord> const sound = receiver.audio.frames();
    if (!m.audioName) {
        EXPECT_TRUE(sound.empty());
        return;
    }
    EXPECT_EQ(audioFrames, sound.size());
    std::string audioDump;
    for (KovraTest::FrameRecord const& f : sound) {
        EXPECT_EQ("MP2", f.name);
        audioDump.append(f.bytes.begin(), f.bytes.end());
    }
    std::string const audioFile = temporaryPath(std::string(m.what) + ".mp2");
    ASSERT_TRUE(AudioTest::writeFile(audioFile, audioDump));
    Bytes const original = readFile(mediaPath(std::string(m.audioName) + ".mp2"));
    Bytes const delivered(audioDump.begin(), audioDump.end());
    EXPECT_TRUE(delivered.size() <= original.size() && std::equal(delivered.begin(), delivered.end(), original.begin()))
        << "the frames are not the file's";
    std::string errors;
    std::vector<std::int16_t> const samples = AudioTest::decode("-f mp3", audioFile, m.sampleRate, errors);
    EXPECT_TRUE(errors.empty()) << errors;
    EXPECT_GT(AudioTest::tonePurity(samples, 440, m.sampleRate, m.sampleRate / 5), 0.9);
}

INSTANTIATE_TEST_SUITE_P(Gst, LiveMpeg,
    ::testing::Values(
        Mount{"Mpeg2VideoTcp", "/mpeg2",
              "filesrc location=MEDIA/mpeg2.ts ! tsdemux name=d d. ! queue ! mpegvideoparse ! rtpmpvpay name=pay0 pt=32 "
              "d. ! queue ! mpegaudioparse ! rtpmpapay name=pay1 pt=14",
              "mpeg2", {"video/MPV", "audio/MPA"}, "MPEG2", "mpegvideo", 1, RTSPClient::TCP, "mpeg2-audio", 44100},
        Mount{"Mpeg4VideoTcp", "/mpeg4",
              "filesrc location=MEDIA/mpeg4.mp4 ! qtdemux ! mpeg4videoparse ! rtpmp4vpay name=pay0 pt=96 config-interval=1",
              "mpeg4", {"video/MP4V-ES"}, "MPEG4", "m4v", 1, RTSPClient::TCP},
        Mount{"TransportStreamTcp", "/mp2t",
              "filesrc location=MEDIA/h264_aac.ts ! tsparse set-timestamps=true ! rtpmp2tpay name=pay0 pt=33",
              "h264_aac", {"video/MP2T"}, "H264", "h264", 1, RTSPClient::TCP},
        Mount{"TransportStreamUdp", "/mp2t",
              "filesrc location=MEDIA/h264_aac.ts ! tsparse set-timestamps=true ! rtpmp2tpay name=pay0 pt=33",
              "h264_aac", {"video/MP2T"}, "H264", "h264", 1, RTSPClient::UDP}),
    [](::testing::TestParamInfo<Mount> const& info) { return std::string(info.param.what); });
