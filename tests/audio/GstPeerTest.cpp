// Audio from GStreamer's RTSP server on 127.0.0.1 through the library's chains into the host:
// AAC (mpeg4-generic), PCMU, PCMA, G.726-32 and L16 beside H.264, over TCP and UDP, with their
// formats and bytes that ffmpeg decodes to the test tone; files whose access units and samples are
// counted against ffprobe, and whose audio and video times agree; an LATM track declined without
// harm to the video.
// A missing server or ffmpeg fails these tests.
#include <algorithm>
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "AudioPeerSupport.h"
#include "AudioTestSupport.h"
#include "core/Errors.h"
#include "core/Time.h"

using namespace AudioTest;
using KovraTest::AllocationKind;
using KovraTest::FrameRecord;
using Zelm::Utility::RTSPClient;

namespace {

struct Codec {
    char const* name;
    std::string audio;            // the mount's audio branch, payloader named pay1
    RTSPClient::TransportProtocol transport;
    char const* frameName;
    AllocationKind kind;
    std::uint32_t bitrate;        // G.7xx
    std::int32_t encoding;        // G.7xx
    std::uint32_t sampleRate;     // PCM (and the rate the dump is decoded at)
    std::uint32_t channels;       // PCM
    double frameMilliseconds;     // the duration of one audio frame
    std::string decodeInput;      // ffmpeg's input options for the dump ("" for ADTS)
};

std::vector<Codec> codecs()
{
    return {
        {"AacTcp", TONE_48K + " ! avenc_aac ! aacparse ! rtpmp4gpay name=pay1 pt=97", RTSPClient::TCP, "AAC",
            AllocationKind::AudioWithExtraData, 0, -1, 48000, 2, 1024.0 / 48, "-f aac"},
        {"AacUdp", TONE_48K + " ! avenc_aac ! aacparse ! rtpmp4gpay name=pay1 pt=97", RTSPClient::UDP, "AAC",
            AllocationKind::AudioWithExtraData, 0, -1, 48000, 2, 1024.0 / 48, "-f aac"},
        {"PcmuUdp", TONE_8K + " ! mulawenc ! rtppcmupay name=pay1 pt=0 max-ptime=20000000", RTSPClient::UDP, "G.711",
            AllocationKind::G7xxAudio, 64000, 1, 8000, 1, 20, "-f mulaw -ar 8000 -ac 1"},
        {"PcmaTcp", TONE_8K + " ! alawenc ! rtppcmapay name=pay1 pt=8 max-ptime=20000000", RTSPClient::TCP, "G.711",
            AllocationKind::G7xxAudio, 64000, 0, 8000, 1, 20, "-f alaw -ar 8000 -ac 1"},
        // RFC 3551 packing on the wire; the host gets the AAL2 order, which is ffmpeg's "g726".
        {"G726Tcp",
            TONE_8K + " ! avenc_g726 bitrate=32000 ! rtpg726pay name=pay1 pt=97 max-ptime=20000000 force-aal2=false",
            RTSPClient::TCP, "G.726", AllocationKind::G7xxAudio, 32000, 1, 8000, 1, 20,
            "-f g726 -code_size 4 -sample_rate 8000"},
        {"L16Tcp",
            TONE_44K + " ! audioconvert ! audio/x-raw,format=S16BE ! rtpL16pay name=pay1 pt=10 max-ptime=10000000",
            RTSPClient::TCP, "PCM", AllocationKind::PcmAudio, 0, -1, 44100, 2, 10, "-f s16le -ar 44100 -ac 2"},
    };
}

class GstAudio : public ::testing::TestWithParam<Codec> {
};

bool absolute(FrameRecord const& f)
{
    return (f.timestamp & Zelm::Utility::RELATIVE_TIMESTAMP_FLAG) == 0;
}

TEST_P(GstAudio, AudioBesideVideoReachesTheHostWithItsFormat)
{
    Codec const codec = GetParam();
    KovraTest::PeerProcess server(
        RtspTest::gstServer({"/av=( " + LIVE_VIDEO + " " + codec.audio + " )"}, {}), "READY");
    ASSERT_TRUE(server.ready()) << server.output();
    KovraTest::RecordingAudioHandler audio; // outlives the client, whose teardown may still deliver
    RtspTest::PeerClient c;
    c.useLibraryChains();
    Zelm::Utility::AudioSinkParams sink;
    sink.factory = &c.factory;
    sink.handler = &audio;
    c.client.audioSink = sink;
    c.client.transportProtocol = codec.transport;
    c.start(c.info(server.port()), "/av");
    // Three seconds of audio, and both tracks past the server's first sender report.
    auto const enough = [&] {
        auto const a = audio.frames();
        auto const v = c.videoHandler.frames();
        return a.size() * codec.frameMilliseconds >= 3000 && !a.empty() && absolute(a.back()) && !v.empty()
               && absolute(v.back()) && v.size() >= 50;
    };
    ASSERT_TRUE(c.runUntil(enough, std::chrono::seconds(30)))
        << "audio " << audio.count() << " video " << c.videoHandler.count() << "\n"
        << server.output();
    EXPECT_FALSE(c.result);

    auto const frames = audio.frames();
    std::vector<KovraTest::AllocationRecord> allocations;
    for (auto const& a : c.factory.allocations())
        if (a.kind == codec.kind)
            allocations.push_back(a);
    ASSERT_GE(allocations.size(), frames.size());
    for (auto const& a : allocations) {
        EXPECT_EQ(codec.frameName, a.name);
        if (codec.kind == AllocationKind::G7xxAudio) {
            EXPECT_EQ(codec.bitrate, a.bitrate);
            EXPECT_EQ(codec.encoding, a.encoding);
        } else if (codec.kind == AllocationKind::PcmAudio) {
            EXPECT_EQ(codec.sampleRate, a.sampleRate);
            EXPECT_EQ(16u, a.bitsPerSample);
            EXPECT_EQ(codec.channels, a.channels);
        } else {
            EXPECT_EQ(5u, a.extraDataSize);
        }
    }
    std::string config;
    if (codec.kind == AllocationKind::AudioWithExtraData) {
        auto const buffers = c.factory.audioBuffers();
        config.assign(buffers.at(0)->extra.begin(), buffers.at(0)->extra.end());
        EXPECT_EQ(hex("11 90"), config.substr(0, 2)) << "AAC LC, 48000 Hz, two channels";
    }

    // Relative times until the first sender report, absolute after it; each kind rises.
    for (std::size_t i = 1; i < frames.size(); ++i) {
        if (absolute(frames[i]) == absolute(frames[i - 1]))
            EXPECT_GE(frames[i].timestamp, frames[i - 1].timestamp) << "frame " << i;
        else
            EXPECT_TRUE(absolute(frames[i])) << "frame " << i;
    }
    // The bytes the host got are the stream: ffmpeg decodes them to the 440 Hz tone.
    RtspTest::TempDir dir;
    std::string dump;
    for (auto const& f : frames)
        dump += codec.kind == AllocationKind::AudioWithExtraData ? adtsFrame(config, f.bytes)
                                                                : std::string(f.bytes.begin(), f.bytes.end());
    std::string const file = dir.path + "/dump";
    ASSERT_TRUE(writeFile(file, dump));
    std::string errors;
    auto const samples = decode(codec.decodeInput, file, codec.sampleRate, errors);
    EXPECT_TRUE(errors.empty()) << errors;
    EXPECT_GT(samples.size(), codec.sampleRate * 2u) << errors;
    double const purity = tonePurity(samples, 440, codec.sampleRate, codec.sampleRate / 5);
    EXPECT_GT(purity, 0.9) << codec.name;
}

INSTANTIATE_TEST_SUITE_P(Gst, GstAudio, ::testing::ValuesIn(codecs()),
    [](::testing::TestParamInfo<Codec> const& info) { return std::string(info.param.name); });

} // namespace

namespace {

// A client that takes both kinds of track into the host, audio through its own handler.
struct AvClient {
    explicit AvClient(RTSPClient::TransportProtocol transport)
    {
        c.useLibraryChains();
        Zelm::Utility::AudioSinkParams sink;
        sink.factory = &c.factory;
        sink.handler = &audio;
        c.client.audioSink = sink;
        c.client.transportProtocol = transport;
    }
    KovraTest::RecordingAudioHandler audio; // outlives the client, whose teardown may still deliver
    RtspTest::PeerClient c;
};

// Runs until count() stays at its value for a second (the end of a file), or the limit.
template <class Count>
std::size_t settle(RtspTest::PeerClient& c, Count count, std::chrono::seconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    std::size_t last = count();
    auto stable = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        c.runUntil([] { return false; }, std::chrono::milliseconds(100));
        std::size_t const now = count();
        if (now != last) {
            last = now;
            stable = std::chrono::steady_clock::now();
        } else if (last != 0 && std::chrono::steady_clock::now() - stable > std::chrono::seconds(1)) {
            break;
        }
    }
    return last;
}

bool run(std::string const& command)
{
    return std::system(command.c_str()) == 0;
}

std::string const FFMPEG = "ffmpeg -nostdin -hide_banner -v error -y ";

TEST(GstAudioFiles, EveryAccessUnitAndSampleOfAFileArrives)
{
    RtspTest::TempDir dir;
    ASSERT_TRUE(run(FFMPEG + "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi "
                             "-i sine=frequency=440:sample_rate=48000 -t 3 -c:v libx264 -preset ultrafast -g 25 "
                             "-pix_fmt yuv420p -c:a aac -b:a 64k -ac 2 -shortest '" + dir.path + "/aac.mp4'"));
    ASSERT_TRUE(run(FFMPEG + "-f lavfi -i sine=frequency=440:sample_rate=8000 -t 3 -ac 1 -c:a pcm_mulaw '" + dir.path
                    + "/pcmu.wav'"));
    std::size_t const samples = std::strtoul(
        capture("ffprobe -v error -show_entries stream=duration_ts -of csv=p=0 '" + dir.path + "/pcmu.wav'").c_str(),
        nullptr, 10);
    ASSERT_EQ(24000u, samples);
    KovraTest::PeerProcess server(
        RtspTest::gstServer({"/aac=( filesrc location=" + dir.path + "/aac.mp4 ! qtdemux name=d d.audio_0 ! queue ! "
                                 "aacparse ! rtpmp4gpay name=pay0 pt=97 )",
                                "/pcmu=( filesrc location=" + dir.path + "/pcmu.wav ! wavparse ! rtppcmupay name=pay0 "
                                 "pt=0 max-ptime=20000000 )"},
            {}),
        "READY");
    ASSERT_TRUE(server.ready()) << server.output();
    // ffprobe as the client of the same mount: the access units the server sends (the file's own
    // count holds the encoder's priming unit, which the server's demuxer leaves out).
    std::string const probe = "timeout 30 ffprobe -v error -rtsp_transport tcp -select_streams a:0 -count_packets "
                              "-show_entries stream=nb_read_packets -of csv=p=0 rtsp://127.0.0.1:"
                              + std::to_string(server.port()) + "/aac";
    std::size_t const units = std::strtoul(capture(probe).c_str(), nullptr, 10);
    ASSERT_GT(units, 100u);

    {
        AvClient a(RTSPClient::TCP);
        a.c.start(a.c.info(server.port()), "/aac");
        EXPECT_EQ(units, settle(a.c, [&] { return a.audio.count(); }, std::chrono::seconds(30))) << server.output();
        std::string const config(
            a.c.factory.audioBuffers().at(0)->extra.begin(), a.c.factory.audioBuffers().at(0)->extra.end());
        std::string dump;
        for (auto const& f : a.audio.frames())
            dump += adtsFrame(config, f.bytes);
        ASSERT_TRUE(writeFile(dir.path + "/dump.aac", dump));
        std::string errors;
        auto const decoded = decode("-f aac", dir.path + "/dump.aac", 48000, errors);
        EXPECT_TRUE(errors.empty()) << errors;
        EXPECT_GT(tonePurity(decoded, 440, 48000, 9600), 0.9);
    }
    {
        AvClient p(RTSPClient::TCP);
        p.c.start(p.c.info(server.port()), "/pcmu");
        auto const bytes = [&] { return concatenated(p.audio.frames()).size(); };
        EXPECT_EQ(samples, settle(p.c, bytes, std::chrono::seconds(30))) << server.output();
    }
}

// Frame k of the video has the media time 40k ms, an audio frame the time of the samples before
// it: the library time at media time 0, estimated from every frame that carries an absolute time.
double originOf(std::vector<FrameRecord> const& frames, std::function<double(std::size_t)> mediaTime)
{
    std::vector<double> origins;
    for (std::size_t i = 0; i < frames.size(); ++i)
        if (absolute(frames[i]))
            origins.push_back(static_cast<double>(frames[i].timestamp) - mediaTime(i));
    if (origins.empty())
        return 0;
    std::nth_element(origins.begin(), origins.begin() + origins.size() / 2, origins.end());
    return origins[origins.size() / 2];
}

TEST(GstAudioFiles, AudioAndVideoTimesAgreeAfterTheSenderReports)
{
    RtspTest::TempDir dir;
    // No B-frames: the video frames come in the order of their times, 40 ms apart from 0.
    ASSERT_TRUE(run(FFMPEG + "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi "
                             "-i sine=frequency=440:sample_rate=44100 -t 6 -c:v libx264 -preset ultrafast -bf 0 -g 25 "
                             "-pix_fmt yuv420p -c:a pcm_s16be -ac 2 '" + dir.path + "/av.mkv'"));
    KovraTest::PeerProcess server(
        RtspTest::gstServer({"/av=( filesrc location=" + dir.path + "/av.mkv ! matroskademux name=d d.video_0 ! "
                                "queue ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 d.audio_0 ! queue ! "
                                "rtpL16pay name=pay1 pt=97 max-ptime=20000000 )"},
            {}),
        "READY");
    ASSERT_TRUE(server.ready()) << server.output();
    AvClient a(RTSPClient::TCP);
    a.c.start(a.c.info(server.port()), "/av");
    settle(a.c, [&] { return a.c.videoHandler.count(); }, std::chrono::seconds(30));
    auto const video = a.c.videoHandler.frames();
    auto const audio = a.audio.frames();
    // Frame k is the k-th of the file only when none before it was lost.
    ASSERT_GE(video.size(), 140u) << server.output();
    ASSERT_TRUE(video.front().key);
    ASSERT_FALSE(audio.empty());
    ASSERT_TRUE(absolute(video.back()) && absolute(audio.back())) << "no sender report reached both tracks";

    std::vector<double> audioTimes;
    double samples = 0;
    for (auto const& f : audio) {
        audioTimes.push_back(samples * 1000 / 44100);
        samples += f.bytes.size() / 4.0;
    }
    double const videoOrigin = originOf(video, [](std::size_t k) { return 40.0 * k; });
    double const audioOrigin = originOf(audio, [&](std::size_t j) { return audioTimes[j]; });
    double const audioFrame = audioTimes.size() > 1 ? audioTimes[1] - audioTimes[0] : 20;
    EXPECT_LT(std::abs(audioOrigin - videoOrigin), audioFrame)
        << "audio " << std::fixed << audioOrigin << ", video " << videoOrigin;
    std::printf("audio and video origins differ by %.1f ms (one audio frame: %.1f ms)\n", audioOrigin - videoOrigin,
        audioFrame);
}

TEST(GstAudioFiles, AudioEndingBeforeTheVideoLeavesEveryFrameOfBothToArrive)
{
    // The server says goodbye on each track as it runs out: the audio two seconds before the
    // video. The session goes on to the video's last picture, which no next one completes.
    RtspTest::TempDir dir;
    ASSERT_TRUE(run(FFMPEG + "-f lavfi -i testsrc=size=320x240:rate=25:duration=4 -f lavfi "
                             "-i sine=frequency=440:sample_rate=44100:duration=2 -c:v libx264 -preset ultrafast -bf 0 "
                             "-g 25 -pix_fmt yuv420p -c:a pcm_s16be -ac 2 '" + dir.path + "/av.mkv'"));
    std::size_t const pictures = std::strtoul(
        capture("ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '"
            + dir.path + "/av.mkv'").c_str(),
        nullptr, 10);
    ASSERT_EQ(100u, pictures);
    KovraTest::PeerProcess server(
        RtspTest::gstServer({"/av=( filesrc location=" + dir.path + "/av.mkv ! matroskademux name=d d.video_0 ! "
                                "queue ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 d.audio_0 ! queue ! "
                                "rtpL16pay name=pay1 pt=97 max-ptime=20000000 )"},
            {}),
        "READY");
    ASSERT_TRUE(server.ready()) << server.output();
    AvClient a(RTSPClient::TCP);
    a.c.start(a.c.info(server.port()), "/av");
    ASSERT_TRUE(a.c.runUntil([&] { return a.c.result.has_value(); }, std::chrono::seconds(30)))
        << a.c.videoHandler.count() << " pictures\n" << server.output();
    EXPECT_EQ(Zelm::Utility::makeZelmError(264), *a.c.result);
    EXPECT_TRUE(a.c.logger.contains(": the session goes on with the other tracks."));
    EXPECT_EQ(pictures, a.c.videoHandler.count());
    EXPECT_EQ(2u * 44100 * 4, concatenated(a.audio.frames()).size());
}

TEST(GstAudioFiles, LatmTrackIsDeclinedAndTheVideoGoesOn)
{
    KovraTest::PeerProcess server(
        RtspTest::gstServer(
            {"/latm=( " + LIVE_VIDEO + " " + TONE_48K + " ! avenc_aac ! aacparse ! rtpmp4apay name=pay1 pt=97 )"}, {}),
        "READY");
    ASSERT_TRUE(server.ready()) << server.output();
    AvClient a(RTSPClient::TCP);
    a.c.start(a.c.info(server.port()), "/latm");
    ASSERT_TRUE(a.c.runUntil([&] { return a.c.videoHandler.count() >= 50; }, std::chrono::seconds(20)))
        << server.output();
    EXPECT_EQ(0u, a.audio.count());
    EXPECT_TRUE(a.c.logger.contains("Unknown codec MP4A-LATM"));
    EXPECT_FALSE(a.c.result);
}

} // namespace
