// Live video end to end against GStreamer's RTSP server on 127.0.0.1: a driver-like receiver on a
// shared stream gets H.264 and H.265 frames over UDP and TCP into the host's frame factory and
// handler, with wall-clock timestamps and key-frame flags; receivers share one session, restart
// and tear down as registrations change, and the stream reconnects after the server goes away.
// Then real encoders' streams from a scripted server that behaves as badly behaved cameras do.
// A missing server fails these tests.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "filters/StreamParsersDynamic.h"
#include "rtsp/PeerTestSupport.h"
#include "rtsp/RTSPStream.h"
#include "support/Eventually.h"
#include "support/RtpStreamFixture.h"

using namespace RtspTest;
using KovraTest::waitFor;
using Zelm::Utility::RTSPClient;
using Zelm::Utility::RTSPReceiver;
using Zelm::Utility::RTSPStream;

namespace {

typedef std::chrono::steady_clock Clock;

// Marks a relative timestamp.
std::uint64_t const RELATIVE_BIT = std::uint64_t(1) << 56;

// Where the receivers connect; a test moves it from one server to another.
struct Where {
    // Atomic because the test changes it while a stream that is reconnecting may be reading it
    // through connectionInfo.
    std::atomic<int> port{0};
};

// What a driver does: says where to connect, configures each client and builds the video chain
// by codec name into the host's frame factory and handler.
class LiveReceiver : public RTSPReceiver {
public:
    // Keeps a reference to where, not a copy, so that a later change of the port is seen. The
    // Where has to outlive the receiver.
    LiveReceiver(Where& where, std::string path, RTSPClient::TransportProtocol transport)
        : m_where(where), m_path(std::move(path)), m_transport(transport)
    {
    }

    // Builds a new ConnectionInfo from the current port at each call, so a reconnect goes to
    // whichever server the test has named by then.
    boost::shared_ptr<Zelm::asio::ConnectionInfo> connectionInfo(unsigned, unsigned) override
    {
        auto info = boost::make_shared<Zelm::asio::ConnectionInfo>();
        info->endpoint = boost::asio::ip::tcp::endpoint(
            boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(m_where.port.load()));
        info->authKind = 2;
        return info;
    }
    std::string streamUrl(unsigned, unsigned) override { return m_path; }
    // Each call stands for one client made for this receiver. The recorded times let the tests
    // count sessions and measure the delay before a restart.
    void initializeClient(RTSPClient& client) override
    {
        client.transportProtocol = m_transport;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_clientTimes.push_back(Clock::now());
    }
    // The sinks hold plain pointers to this receiver's factory and handlers. The tests declare
    // receivers after the stream, so they are destroyed before it: a receiver has to be
    // unregistered, and its stop handler run, before it goes out of scope.
    bool initializeTrack(Zelm::Utility::SDP::MediaTrack const& track, Zelm::Utility::DynamicStreamFilter& chain) override
    {
        Zelm::Utility::VideoSinkParams sink;
        sink.factory = &factory;
        sink.handler = &handler;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded for audio and video alike and before the chain is built, so the list holds one
        // entry per track and session even if building fails.
        m_encodings.push_back(track.format.encodingName);
        if (track.media == "audio") {
            Zelm::Utility::AudioSinkParams audioSink;
            audioSink.factory = &factory;
            audioSink.handler = &audio;
            return Zelm::Utility::initializeAudioFilter(track, chain, Zelm::Utility::AudioSink(audioSink));
        }
        return Zelm::Utility::initializeVideoFilter(track, chain, Zelm::Utility::VideoSink(sink), {}, nullptr);
    }
    // The return value is the receiver's wish: true asks the stream to reconnect at once, false
    // leaves it to the stream's reconnect timeout.
    bool onSignalLost(long code) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_losses.push_back({code, Clock::now()});
        return reconnectAtOnce;
    }

    std::size_t clients() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_clientTimes.size();
    }
    Clock::time_point clientTime(std::size_t i) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // With at(), an index not yet recorded throws and fails the test instead of reading past
        // the end.
        return m_clientTimes.at(i);
    }
    std::size_t losses() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_losses.size();
    }
    std::pair<long, Clock::time_point> loss(std::size_t i) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_losses.at(i);
    }
    std::vector<std::string> encodings() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_encodings;
    }

    KovraTest::FrameFactoryDouble factory;
    KovraTest::RecordingVideoHandler handler;
    KovraTest::RecordingAudioHandler audio;
    std::atomic<bool> reconnectAtOnce{false};

private:
    Where& m_where;
    std::string const m_path;
    RTSPClient::TransportProtocol const m_transport;
    mutable std::mutex m_mutex;
    std::vector<Clock::time_point> m_clientTimes;
    std::vector<std::pair<long, Clock::time_point>> m_losses;
    std::vector<std::string> m_encodings;
};

// Callers check ready() on the result before they use its port.
std::unique_ptr<KovraTest::PeerProcess> startServer(std::string const& mount, std::vector<std::string> extra = {})
{
    auto server = std::make_unique<KovraTest::PeerProcess>(gstServer({mount}, extra), "READY");
    return server;
}

// Unregisters every receiver and waits until each stop handler has run, once.
void unregisterAll(RTSPStream& stream, std::vector<LiveReceiver*> const& receivers)
{
    // Shared with the handlers by value, so one that runs late, after this function has returned,
    // still counts into live memory.
    auto calls = std::make_shared<std::atomic<int>>(0);
    for (LiveReceiver* r : receivers)
        stream.unregReceiver(r, [calls] { ++*calls; });
    // ASSERT returns from this helper only, which is why it is void; the calling test goes on
    // after a failure here.
    ASSERT_TRUE(waitFor([&] { return *calls == static_cast<int>(receivers.size()); }));
    // Gives a handler that is wrongly called twice the time to show before the exact count is
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(static_cast<int>(receivers.size()), calls->load());
}

// Declared ahead because the audio test uses it before its definition further down.
std::string readWhole(std::string const& path);

// The library's log, for a failure's message.
std::string logText(KovraTest::RecordingLogger const& logger)
{
    std::string text;
    for (std::string const& line : logger.texts())
        text += line + "\n";
    return text;
}

// Runs the command in a shell and returns its output and error text together, so an empty result
// means it had nothing to say. The status is pclose's wait status, not the exit code: exit code 0
// gives 0, exit code 1 gives 256 on Linux. It is -1 if the command could not be started.
std::string output(std::string const& command, int& status)
{
    std::string text;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        status = -1;
        return text;
    }
    char buffer[4096];
    std::size_t n;
    // Reads to the end of the output before pclose, so a command that writes more than the pipe
    // holds is not stuck waiting for a reader.
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    status = pclose(pipe);
    return text;
}

struct Codec {
    char const* name;
    // Held by address: the parameters are made during static initialization, and the string itself
    // is read only when the test runs.
    std::string const* mount;
    char const* path;
    // The name from the stream's SDP, as LiveReceiver records it for each track.
    char const* encoding;
    // Serves both as ffmpeg's input format name and as the suffix of the dumped file.
    char const* ffmpegFormat;
    RTSPClient::TransportProtocol transport;
    char const* frameName = nullptr; // the name of the host's frames when it is not the encoding name
};

// GoogleTest finds this by argument-dependent lookup and prints the name in failures instead of
// the struct's raw bytes.
void PrintTo(Codec const& codec, std::ostream* out)
{
    *out << codec.name;
}

class LiveVideo : public ::testing::TestWithParam<Codec> {
};

// Collects ten seconds of a live stream, checks rate, key frames and timestamps frame by frame,
// then writes the frames to a file and lets ffmpeg and ffprobe judge whether they are a complete
// stream.
TEST_P(LiveVideo, FramesReachTheHostWithWallClockTimestampsAndDecode)
{
    Codec const c = GetParam();
    auto server = startServer(*c.mount);
    ASSERT_TRUE(server->ready()) << server->output();
    Where where;
    where.port = server->port();
    KovraTest::RecordingLogger logger(1);
    RTSPStream stream(0, 0, &logger);
    LiveReceiver receiver(where, c.path, c.transport);
    stream.regReceiver(&receiver);
    auto const registered = Clock::now();

    ASSERT_TRUE(receiver.handler.waitFor(1, std::chrono::seconds(3)))
        << "no frame within 3 s\n" << server->output();
    auto const firstAt = Clock::now();
    EXPECT_LE(firstAt - registered, std::chrono::seconds(3));
    // Ten seconds of a 25 fps live source.
    std::this_thread::sleep_until(firstAt + std::chrono::seconds(10));
    // A copy taken before unregistering, so frames that arrive during the teardown do not change
    // what is checked.
    std::vector<KovraTest::FrameRecord> frames = receiver.handler.frames();
    unregisterAll(stream, {&receiver});

    ASSERT_FALSE(frames.empty());
    // Exactly one entry means one track set up once. A reconnect during the ten seconds would have
    // added a second.
    EXPECT_EQ(std::vector<std::string>{c.encoding}, receiver.encodings());
    // A decoder can start only at a key frame, so nothing may be delivered ahead of the first one.
    EXPECT_TRUE(frames.front().key);
    EXPECT_EQ(c.frameName ? c.frameName : c.encoding, frames.front().name);
    // Receive times are in milliseconds. The window starts at the first frame's own receive time,
    // so a test thread that wakes late adds no frames to the count.
    std::uint64_t const windowEnd = frames.front().received + 10000;
    std::size_t inWindow = 0;
    std::size_t keys = 0;
    // Until the first RTCP sender report arrives the RTP time maps onto relative timestamps
    // (bit 56 set) that advance with the stream; from then on onto the sender's wall clock.
    std::size_t firstAbsolute = frames.size();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        inWindow += frames[i].received <= windowEnd;
        keys += frames[i].key;
        bool const relative = (frames[i].timestamp & RELATIVE_BIT) != 0;
        // Only the first change is kept. The value frames.size() means that no absolute timestamp
        // has been seen yet.
        if (!relative && firstAbsolute == frames.size())
            firstAbsolute = i;
        if (relative) {
            // Once absolute, always absolute: if frame 40 was the first absolute one, a relative
            // frame 41 finds 40 here instead of frames.size() and fails.
            EXPECT_EQ(frames.size(), firstAbsolute) << "relative again at frame " << i;
            // Relative time runs with the wall clock.
            std::int64_t const drift = static_cast<std::int64_t>(frames[i].timestamp - frames[0].timestamp)
                - static_cast<std::int64_t>(frames[i].received - frames[0].received);
            // A frame stamped 4000 ms after the first one and received 4030 ms after it has a
            // drift of -30, well inside the second allowed.
            EXPECT_LT(std::abs(drift), 1000) << "frame " << i;
        } else {
            // Both values are made signed before the subtraction, so a timestamp slightly ahead of
            // or behind the receive time gives a small number and not a huge unsigned one.
            std::int64_t const skew =
                static_cast<std::int64_t>(frames[i].timestamp) - static_cast<std::int64_t>(frames[i].received);
            EXPECT_LT(std::abs(skew), 1000) << "frame " << i << " timestamp " << frames[i].timestamp;
        }
        // The frame where absolute time begins is left out of the order check. Bit 56 makes a
        // relative timestamp larger than a wall-clock time in milliseconds, so the value has to
        // drop there.
        if (i > 0 && i != firstAbsolute) {
            EXPECT_GT(frames[i].timestamp, frames[i - 1].timestamp) << "frame " << i;
        }
    }
    // The server's first sender report comes within a few seconds.
    ASSERT_LT(firstAbsolute, frames.size());
    EXPECT_LT(frames[firstAbsolute].received - frames.front().received, 7000u);
    // Ten seconds at 25 fps make 250 frames. The bounds allow a fifth fewer or a tenth more, for
    // jitter and for a burst at the start.
    EXPECT_GE(inWindow, 200u);
    EXPECT_LE(inWindow, 275u);
    // One key frame a second (key-int-max=25).
    EXPECT_GE(keys, 8u);

    // The frames as the host got them form an elementary stream that decodes cleanly, frame for frame.
    TempDir dir;
    std::string const file = dir.path + "/dump." + c.ffmpegFormat;
    {
        // The inner block closes the file, so it is completely written before ffmpeg opens it.
        std::ofstream out(file, std::ios::binary);
        for (auto const& f : frames)
            out.write(reinterpret_cast<char const*>(f.bytes.data()), static_cast<std::streamsize>(f.bytes.size()));
    }
    int status = 0;
    // Decodes everything and throws the pictures away. At this log level only errors are printed,
    // and ffmpeg can exit with 0 after decoding errors, so the text is checked as well as the
    // status.
    std::string const errors =
        output(std::string("ffmpeg -nostdin -v error -f ") + c.ffmpegFormat + " -i '" + file + "' -f null -", status);
    EXPECT_EQ(0, status) << errors;
    EXPECT_EQ("", errors);
    // ffprobe decodes and counts the pictures. Equality shows that each delivered frame was one
    // whole picture, neither split nor merged with its neighbour.
    std::string const counted = output(std::string("ffprobe -v error -f ") + c.ffmpegFormat
            + " -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 '" + file + "'",
        status);
    EXPECT_EQ(0, status) << counted;
    // Only the first line is compared, so an answer of "250" with a line end after it equals 250.
    EXPECT_EQ(std::to_string(frames.size()), counted.substr(0, counted.find_first_of("\r\n")));
}

// Key frames in datagrams above 8 KiB: whole pictures at a constant quantizer, in packets of up to
// 60000 bytes.
std::string const H264_LARGE_MOUNT = "/h264=( videotestsrc is-live=true pattern=smpte ! "
                                     "video/x-raw,format=I420,width=320,height=240,framerate=25/1"
                                     " ! x264enc tune=zerolatency sliced-threads=false speed-preset=ultrafast "
                                     "key-int-max=25 pass=quant quantizer=2 ! rtph264pay name=pay0 pt=96 mtu=60000 "
                                     "config-interval=-1 )";

// The last argument turns the name field into the test's suffix, so names have to be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Gst, LiveVideo,
    ::testing::Values(Codec{"H264Udp", &H264_MOUNT, "/h264", "H264", "h264", RTSPClient::UDP},
        Codec{"H264UdpDatagramsAbove8KiB", &H264_LARGE_MOUNT, "/h264", "H264", "h264", RTSPClient::UDP},
        Codec{"H264Tcp", &H264_MOUNT, "/h264", "H264", "h264", RTSPClient::TCP},
        Codec{"H265Udp", &H265_MOUNT, "/h265", "H265", "hevc", RTSPClient::UDP},
        Codec{"H265Tcp", &H265_MOUNT, "/h265", "H265", "hevc", RTSPClient::TCP}),
    [](::testing::TestParamInfo<Codec> const& info) { return std::string(info.param.name); });

// Motion JPEG (quantisation tables in every image) and JPEG 2000 from live encoders.
std::string const MJPEG_MOUNT = "/mjpeg=( " + VIDEO_SOURCE + " ! jpegenc ! rtpjpegpay name=pay0 pt=26 )";
std::string const JPEG2000_MOUNT = "/j2k=( " + VIDEO_SOURCE + " ! openjpegenc ! rtpj2kpay name=pay0 pt=96 )";

// The SDP names JPEG and JPEG2000 differ from the names of the host's frames, so these cases fill
// in frameName.
INSTANTIATE_TEST_SUITE_P(GstJpeg, LiveVideo,
    ::testing::Values(Codec{"MjpegUdp", &MJPEG_MOUNT, "/mjpeg", "JPEG", "mjpeg", RTSPClient::UDP, "MJPEG"},
        Codec{"MjpegTcp", &MJPEG_MOUNT, "/mjpeg", "JPEG", "mjpeg", RTSPClient::TCP, "MJPEG"},
        Codec{"Jpeg2000Tcp", &JPEG2000_MOUNT, "/j2k", "JPEG2000", "j2k_pipe", RTSPClient::TCP, "JP2K"}),
    [](::testing::TestParamInfo<Codec> const& info) { return std::string(info.param.name); });

// What a camera of the field does wrong, played from a stream of real encoders by the scripted
// server, and what the host must still get: every picture, decodable, at its wall-clock time.
struct CameraQuirk {
    char const* name;
    // Passed to the scripted server as its first argument, where it selects the misbehaviour.
    char const* scenario;
    char const* stream; // of tests/peers/make-h26x-rtp.sh
    char const* codec;
    RTSPClient::TransportProtocol transport;
    // How often the server plays the stream; the number of expected pictures grows with it.
    int loops;
    char const* audio = nullptr; // a second track of the scripted server (--audio)
};

// Gives failure messages the quirk's name, as for Codec.
void PrintTo(CameraQuirk const& quirk, std::ostream* out)
{
    *out << quirk.name;
}

class CameraQuirks : public ::testing::TestWithParam<CameraQuirk> {
};

// Plays one quirk to its end and applies the same strict checks to all of them: the exact number
// of pictures, no signal loss, wall-clock times in order, and a dump that ffmpeg decodes without a
// word.
TEST_P(CameraQuirks, EveryPictureReachesTheHostDecodableAtItsWallClockTime)
{
    CameraQuirk const q = GetParam();
    std::string const media = KovraTest::h26xMediaDirectory(KOVRA_BINARY_DIR) + "/" + q.stream;
    std::size_t pictures = 0;
    // If the file cannot be read the count stays 0, and the next line stops the test before the
    // expected number is worked out from it.
    std::ifstream(media + ".frames") >> pictures;
    ASSERT_GT(pictures, 0u);
    std::vector<std::string> command{"/usr/bin/python3",
        KovraTest::peerScript(KOVRA_SOURCE_DIR, "scripted-rtsp-server.py"), q.scenario, "--media", media, "--codec",
        q.codec, "--loops", std::to_string(q.loops)};
    if (q.audio)
        command.insert(command.end(), {"--audio", q.audio});
    KovraTest::PeerProcess server(command, "READY");
    ASSERT_TRUE(server.ready()) << server.output();
    Where where;
    where.port = server.port();
    KovraTest::RecordingLogger logger(1);
    RTSPStream stream(0, 0, &logger);
    LiveReceiver receiver(where, "/live", q.transport);
    stream.regReceiver(&receiver);
    // The last picture stays behind: a picture is whole when the next one begins.
    std::size_t const expected = pictures * static_cast<std::size_t>(q.loops) - 1;
    // Waits for the server to finish sending first, so the five seconds below only have to cover
    // pictures still on their way.
    ASSERT_TRUE(server.waitForLines("MEDIA DONE", 1, std::chrono::seconds(60))) << server.output() << logText(logger);
    // A stream of 50 pictures played 4 times must give 50 * 4 - 1 = 199.
    EXPECT_TRUE(receiver.handler.waitFor(expected, std::chrono::seconds(5)))
        << receiver.handler.count() << " of " << expected << " pictures\n" << server.output() << logText(logger);
    // PCMU audio beside the video: 20 ms a packet, two for every picture.
    std::size_t const audioPackets = q.audio ? expected * 2 * 9 / 10 : 0;
    // Nine tenths of the expected audio are enough: for 49 pictures 49 * 2 * 9 / 10 = 88 packets.
    // Without an audio track the number is 0.
    EXPECT_TRUE(receiver.audio.waitFor(audioPackets, std::chrono::seconds(5)))
        << receiver.audio.count() << " of " << audioPackets << " audio frames\n" << server.output();
    std::vector<KovraTest::FrameRecord> frames = receiver.handler.frames();
    std::vector<KovraTest::FrameRecord> const sounds = receiver.audio.frames();
    unregisterAll(stream, {&receiver});

    // The wait above is satisfied by at least this many; the exact comparison also catches
    // duplicated or invented pictures.
    ASSERT_EQ(expected, frames.size());
    // The quirk has to be absorbed within the running session. Pictures that came only after a
    // reconnect would not count as success.
    EXPECT_EQ(0u, receiver.losses());
    EXPECT_EQ(0u, server.countLines("STALE SESSION")) << server.output();
    EXPECT_FALSE(logger.contains("Failed to parse response"));
    for (std::size_t i = 0; i < sounds.size(); ++i) {
        // PCMU has 8000 samples a second of one byte each, so 20 ms are 160 bytes.
        EXPECT_EQ(160u, sounds[i].bytes.size()) << "audio frame " << i;
        if (i > 0) {
            EXPECT_GT(sounds[i].timestamp, sounds[i - 1].timestamp) << "audio frame " << i;
        }
    }
    // A sender report comes first: every time is the camera's wall clock, in order, and none is
    // far from when the picture came.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Unlike the test against GStreamer, no relative timestamp is accepted here, not even on
        // the first picture.
        EXPECT_EQ(0u, frames[i].timestamp & RELATIVE_BIT) << "picture " << i;
        std::int64_t const skew =
            static_cast<std::int64_t>(frames[i].timestamp) - static_cast<std::int64_t>(frames[i].received);
        EXPECT_LT(std::abs(skew), 1000) << "picture " << i << " timestamp " << frames[i].timestamp;
        if (i > 0) {
            EXPECT_GT(frames[i].timestamp, frames[i - 1].timestamp) << "picture " << i;
        }
    }

    TempDir dir;
    // ffmpeg calls H.265 hevc, while the scripted server takes h265.
    char const* const format = std::string(q.codec) == "h265" ? "hevc" : "h264";
    std::string const file = dir.path + "/dump." + format;
    {
        std::ofstream out(file, std::ios::binary);
        for (auto const& f : frames)
            out.write(reinterpret_cast<char const*>(f.bytes.data()), static_cast<std::streamsize>(f.bytes.size()));
    }
    int status = 0;
    std::string const errors =
        output(std::string("ffmpeg -nostdin -v error -f ") + format + " -i '" + file + "' -f null -", status);
    EXPECT_EQ(0, status) << errors;
    EXPECT_EQ("", errors);
    std::string const counted = output(std::string("ffprobe -v error -f ") + format
            + " -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 '" + file + "'",
        status);
    EXPECT_EQ(std::to_string(frames.size()), counted.substr(0, counted.find_first_of("\r\n")));
}

// The scenarios that disturb RTP times or sender reports play the stream four times, which leaves
// pictures before and after the disturbance; the others play it once.
INSTANTIATE_TEST_SUITE_P(Scripted, CameraQuirks,
    ::testing::Values(CameraQuirk{"Plain", "plain", "h264-fua", "h264", RTSPClient::UDP, 1},
        CameraQuirk{"GarbagePortInTheMediaLine", "sdp-bad-port", "h264-fua", "h264", RTSPClient::UDP, 1},
        CameraQuirk{"UdpAnswerWithoutUnicast", "transport-no-unicast", "h264-fua", "h264", RTSPClient::UDP, 1},
        CameraQuirk{"TcpAnswerWithoutSlashTcp", "transport-tcp-no-slash", "h264-fua", "h264", RTSPClient::TCP, 1},
        CameraQuirk{"TcpAnswerWithoutChannels", "transport-tcp-no-channels", "h264-fua", "h264", RTSPClient::TCP, 1},
        CameraQuirk{"DatagramsAbove8KiB", "plain", "h264-large", "h264", RTSPClient::UDP, 1},
        CameraQuirk{"H264FragmentQuirks", "fragments", "h264-fua", "h264", RTSPClient::UDP, 1},
        CameraQuirk{"H265FragmentQuirks", "fragments", "h265-fu", "h265", RTSPClient::TCP, 1},
        CameraQuirk{"PictureHoursOff", "timestamp-outlier", "h264-fua", "h264", RTSPClient::UDP, 4},
        CameraQuirk{"SenderReportJumping", "sr-jump", "h264-fua", "h264", RTSPClient::TCP, 4},
        CameraQuirk{"LineEndsBetweenFrames", "crlf", "h264-fua", "h264", RTSPClient::TCP, 1},
        // Only the newest session id is valid, and the audio track's SETUP brings a new one.
        CameraQuirk{"NewSessionIdPerSetupUdp", "session-per-setup", "h264-fua", "h264", RTSPClient::UDP, 1, "pcmu"},
        CameraQuirk{"NewSessionIdPerSetupTcp", "session-per-setup", "h264-fua", "h264", RTSPClient::TCP, 1, "pcmu"},
        CameraQuirk{"RtpTimesSteppingBack", "timestamp-step-back", "h264-fua", "h264", RTSPClient::UDP, 4},
        CameraQuirk{"StrayBlanksUdp", "blanks", "h264-fua", "h264", RTSPClient::UDP, 1, "pcmu"},
        CameraQuirk{"StrayBlanksTcp", "blanks", "h264-fua", "h264", RTSPClient::TCP, 1, "pcmu"}),
    [](::testing::TestParamInfo<CameraQuirk> const& info) { return std::string(info.param.name); });

// Encodes a short tone, takes the ADTS file apart here to learn the raw units, has the server send
// the units with their headers, and compares what the host received byte for byte.
TEST(LiveAudio, AacUnitsWithAdtsHeadersReachTheHostAsTheEncoderMadeThem)
{
    // A camera that keeps the encoder's ADTS header inside every AAC access unit: the host gets
    // the raw frames a decoder reads, with the stream's AudioSpecificConfig.
    TempDir dir;
    std::string const file = dir.path + "/audio.aac";
    int status = 0;
    std::string const made = output("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=16000 -t 2 "
                                     "-c:a aac -b:a 32k -f adts '" + file + "'",
        status);
    ASSERT_EQ(0, status) << made;
    std::vector<std::string> raw;
    std::string const adts = readWhole(file);
    // A header takes seven bytes, so the loop stops when fewer are left and never reads past the
    // end.
    for (std::size_t at = 0; at + 7 <= adts.size();) {
        // The step through unsigned char keeps bytes of 0x80 and above from being sign-extended
        // into huge values.
        auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(adts[at + i])); };
        // The frame length has 13 bits: the low two of byte 3, all of byte 4 and the top three of
        // byte 5. With those bits of byte 3 zero, byte 4 0x17 and byte 5 0x5F it is 0 + 184 + 2 =
        // 186, header included, which leaves 179 raw bytes.
        std::size_t const length = ((byte(3) & 3) << 11) | (byte(4) << 3) | (byte(5) >> 5);
        // The bit is set when no CRC follows. With a CRC the header would be nine bytes long and
        // the cut at seven would be wrong.
        ASSERT_EQ(1u, byte(1) & 1) << "no CRC";
        raw.push_back(adts.substr(at + 7, length - 7));
        at += length;
    }
    // Two seconds at 16000 Hz are 32000 samples, and at 1024 per unit about 31 units, so 20 is a
    // low bar that shows the file was really taken apart.
    ASSERT_GT(raw.size(), 20u);
    KovraTest::PeerProcess server({"/usr/bin/python3", KovraTest::peerScript(KOVRA_SOURCE_DIR, "scripted-rtsp-server.py"),
                                      "plain", "--media", KovraTest::h26xMediaDirectory(KOVRA_BINARY_DIR) + "/h264-fua",
                                      "--codec", "h264", "--audio", "aac-adts:" + file},
        "READY");
    ASSERT_TRUE(server.ready()) << server.output();
    Where where;
    where.port = server.port();
    KovraTest::RecordingLogger logger(1);
    RTSPStream stream(0, 0, &logger);
    LiveReceiver receiver(where, "/live", RTSPClient::TCP);
    stream.regReceiver(&receiver);
    // The number the server prints must equal the number found here, so both sides agree on how
    // many units the file holds.
    ASSERT_TRUE(server.waitForLines("AUDIO DONE " + std::to_string(raw.size()), 1, std::chrono::seconds(30)))
        << server.output();
    EXPECT_TRUE(receiver.audio.waitFor(raw.size(), std::chrono::seconds(5))) << receiver.audio.count();
    std::vector<KovraTest::FrameRecord> const sounds = receiver.audio.frames();
    unregisterAll(stream, {&receiver});
    ASSERT_EQ(raw.size(), sounds.size());
    // Compared inside EXPECT_TRUE, so that a failure prints the frame number and not the binary
    // contents.
    for (std::size_t i = 0; i < raw.size(); ++i)
        EXPECT_TRUE(raw[i] == std::string(sounds[i].bytes.begin(), sounds[i].bytes.end())) << "frame " << i;
    EXPECT_TRUE(logger.contains("carry ADTS headers"));
    auto const allocations = receiver.factory.allocations();
    // Each unit must have been allocated through the factory's call that carries extra data, and
    // none of the units by another route.
    EXPECT_EQ(raw.size(), static_cast<std::size_t>(std::count_if(allocations.begin(), allocations.end(),
                              [](KovraTest::AllocationRecord const& a) {
                                  return a.kind == KovraTest::AllocationKind::AudioWithExtraData;
                              })));
}

std::size_t allFrames(std::vector<LiveReceiver*> const& receivers)
{
    std::size_t n = 0;
    for (auto* r : receivers)
        n += r->handler.count();
    return n;
}

// Counts the server's logged requests to prove that sessions are shared: a registration or
// unregistration while others remain costs one restart, not one session per receiver.
TEST(LiveStream, TwoReceiversShareOneSessionAndASecondRegistrationRestartsItOnce)
{
    auto server = startServer(H264_MOUNT, {"--log-requests"});
    ASSERT_TRUE(server->ready()) << server->output();
    Where where;
    where.port = server->port();
    KovraTest::RecordingLogger logger(1);
    RTSPStream stream(0, 0, &logger);
    LiveReceiver first(where, "/h264", RTSPClient::TCP);
    LiveReceiver second(where, "/h264", RTSPClient::TCP);
    std::vector<LiveReceiver*> const both{&first, &second};

    stream.regReceiver(&first);
    ASSERT_TRUE(first.handler.waitFor(10, KovraTest::SOON)) << server->output();
    // Taken before the call, so the delay measured below cannot come out too short.
    auto const registered = Clock::now();
    stream.regReceiver(&second);
    // The second receiver sees its first client only when the session is restarted with both of
    // them.
    ASSERT_TRUE(waitFor([&] { return second.clients() == 1; }));
    // The restart does not follow the registration at once: at least 100 ms lie between them.
    EXPECT_GE(second.clientTime(0) - registered, std::chrono::milliseconds(100));
    std::size_t const before = allFrames(both);
    ASSERT_TRUE(waitFor([&] { return allFrames(both) >= before + 25; })) << server->output();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // One restart: two sessions in all, each with one DESCRIBE, SETUP and PLAY, for both receivers.
    EXPECT_EQ(2u, server->countLines("REQUEST DESCRIBE")) << server->output();
    EXPECT_EQ(2u, server->countLines("REQUEST SETUP"));
    EXPECT_EQ(2u, server->countLines("REQUEST PLAY"));
    // Only the first session has been closed so far; the second is still playing.
    EXPECT_EQ(1u, server->countLines("REQUEST TEARDOWN"));
    // Each session's client is shown to every receiver registered at the time: the first has seen
    // both, the second only the shared one.
    EXPECT_EQ(2u, first.clients());
    EXPECT_EQ(1u, second.clients());

    // The last one's unregistration tears the session down; each stop handler runs once.
    auto firstStopped = std::make_shared<std::atomic<int>>(0);
    stream.unregReceiver(&first, [firstStopped] { ++*firstStopped; });
    // Removing one of two receivers restarts the session for the one that stays, which makes the
    // third PLAY.
    ASSERT_TRUE(waitFor([&] { return *firstStopped == 1 && server->countLines("REQUEST PLAY") == 3; }))
        << server->output();
    auto secondStopped = std::make_shared<std::atomic<int>>(0);
    stream.unregReceiver(&second, [secondStopped] { ++*secondStopped; });
    ASSERT_TRUE(waitFor([&] { return *secondStopped == 1; }));
    EXPECT_TRUE(server->waitForLines("REQUEST TEARDOWN", 3, std::chrono::seconds(5))) << server->output();
    // Time for a stop handler called twice, or an unwanted fourth session, to show before the
    // counts below.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(1, firstStopped->load());
    EXPECT_EQ(1, secondStopped->load());
    EXPECT_EQ(3u, server->countLines("REQUEST DESCRIBE"));
    // Restarts caused by registration changes are not reported to the receivers as a lost signal.
    EXPECT_EQ(0u, first.losses() + second.losses());
}

TEST(LiveStream, ReconnectsAtOnceWhenAReceiverAsks)
{
    auto one = startServer(H264_MOUNT);
    auto two = startServer(H264_MOUNT);
    ASSERT_TRUE(one->ready() && two->ready()) << one->output() << two->output();
    Where where;
    where.port = one->port();
    KovraTest::RecordingLogger logger(1);
    RTSPStream stream(0, 0, &logger);
    // Far longer than the test may wait: only an immediate reconnect passes.
    stream.setReconnectTimeout(boost::posix_time::seconds(120));
    LiveReceiver asking(where, "/h264", RTSPClient::TCP);
    LiveReceiver waiting(where, "/h264", RTSPClient::TCP);
    // Only one of the two asks. That has to be enough for the shared stream, although the other
    // returns false.
    asking.reconnectAtOnce = true;
    std::vector<LiveReceiver*> const both{&asking, &waiting};
    stream.regReceiver(&asking);
    stream.regReceiver(&waiting);
    ASSERT_TRUE(waitFor([&] { return allFrames(both) >= 10; })) << one->output();

    where.port = two->port();
    // The port is moved before the server stops. The reconnect follows the loss immediately and
    // reads the port then, so the other order could send it back to the dead server.
    one->stop();
    ASSERT_TRUE(waitFor([&] { return asking.losses() == 1 && waiting.losses() == 1; }));
    // Both receivers are told of the same loss with the same code.
    EXPECT_EQ(asking.loss(0).first, waiting.loss(0).first);
    std::size_t const before = allFrames(both);
    ASSERT_TRUE(waitFor([&] { return allFrames(both) >= before + 25; })) << two->output();
    // Still one loss, so the first attempt at the new server succeeded.
    EXPECT_EQ(1u, asking.losses());
    unregisterAll(stream, both);
}

TEST(LiveStream, ReconnectsAfterTheTimeoutWhenNoReceiverAsks)
{
    auto server = startServer(H264_MOUNT);
    ASSERT_TRUE(server->ready()) << server->output();
    Where where;
    where.port = server->port();
    KovraTest::RecordingLogger logger(1);
    RTSPStream stream(0, 0, &logger);
    stream.setReconnectTimeout(boost::posix_time::seconds(2));
    LiveReceiver receiver(where, "/h264", RTSPClient::UDP);
    stream.regReceiver(&receiver);
    ASSERT_TRUE(receiver.handler.waitFor(10, KovraTest::SOON)) << server->output();

    server->stop();
    // At least one and not exactly one: further attempts may fail and be reported while the new
    // server is starting.
    ASSERT_TRUE(waitFor([&] { return receiver.losses() >= 1; }));
    auto const lost = receiver.loss(0).second;
    EXPECT_NE(0, receiver.loss(0).first);
    server = startServer(H264_MOUNT);
    ASSERT_TRUE(server->ready()) << server->output();
    where.port = server->port();
    // Counted after the loss, so the 25 frames waited for below must come from the new session.
    std::size_t const before = receiver.handler.count();
    ASSERT_TRUE(receiver.handler.waitFor(before + 25, KovraTest::SOON)) << server->output();
    // Guards the index 1 used in the next line.
    ASSERT_GE(receiver.clients(), 2u);
    // Client 1 is the first one made after the loss. Both times were recorded inside the
    // receiver's callbacks, so the test thread's own delays do not enter.
    EXPECT_GE(receiver.clientTime(1) - lost, std::chrono::seconds(2));
    unregisterAll(stream, {&receiver});
}

TEST(LiveStream, TwentyReconnectsLeaveNothingBehind)
{
    // The stream moves between two servers: each time the one in use stops, the receivers ask for
    // an immediate reconnect to the other, and the stopped one comes back on a new port. The
    // sanitizer build checks that the clients, sessions and chains of every round are released.
    std::unique_ptr<KovraTest::PeerProcess> servers[2] = {startServer(H264_MOUNT), startServer(H264_MOUNT)};
    ASSERT_TRUE(servers[0]->ready() && servers[1]->ready());
    Where where;
    where.port = servers[0]->port();
    KovraTest::RecordingLogger logger(1);
    RTSPStream stream(0, 0, &logger);
    stream.setReconnectTimeout(boost::posix_time::milliseconds(200));
    LiveReceiver receiver(where, "/h264", RTSPClient::TCP);
    receiver.reconnectAtOnce = true;
    stream.regReceiver(&receiver);
    ASSERT_TRUE(receiver.handler.waitFor(5, KovraTest::SOON));
    int const rounds = 20;
    for (int round = 0; round < rounds; ++round) {
        // Even rounds stop server 0 and move to server 1, odd rounds the reverse.
        int const current = round % 2;
        where.port = servers[1 - current]->port();
        servers[current]->stop();
        // Exactly one more loss is due per round, so round 0 waits for 1 and round 19 for 20.
        ASSERT_TRUE(waitFor([&] { return receiver.losses() >= static_cast<std::size_t>(round + 1); }))
            << "round " << round;
        std::size_t const before = receiver.handler.count();
        ASSERT_TRUE(receiver.handler.waitFor(before + 5, KovraTest::SOON)) << "round " << round;
        // The stopped server is replaced before the round ends, because the next round moves the
        // stream to it.
        servers[current] = startServer(H264_MOUNT);
        ASSERT_TRUE(servers[current]->ready()) << "round " << round;
    }
    unregisterAll(stream, {&receiver});
    // Exactly one loss per round: no reconnect attempt failed on the way.
    EXPECT_EQ(static_cast<std::size_t>(rounds), receiver.losses());
    // One client for the first session and at least one for each of the 20 reconnects.
    EXPECT_GE(receiver.clients(), static_cast<std::size_t>(rounds + 1));
}


// The MD5 of every picture ffmpeg decodes from the file.
std::vector<std::string> decodedHashes(std::string const& file, char const* format)
{
    int status = 0;
    std::string const text =
        output(std::string("ffmpeg -hide_banner -nostdin -v error -f ") + format + " -i '" + file + "' -f framemd5 -", status);
    EXPECT_EQ(0, status) << text;
    std::vector<std::string> hashes;
    std::istringstream lines(text);
    std::string line;
    // Lines beginning with # are the format's header. In the others the fields are separated by
    // commas and the hash comes last. A blank kept in front of it does no harm, as hashes are
    // compared only with others cut the same way.
    while (std::getline(lines, line))
        if (!line.empty() && line[0] != '#')
            hashes.push_back(line.substr(line.rfind(',') + 1));
    return hashes;
}

// Binary mode leaves the bytes untouched. A file that cannot be opened gives an empty string,
// which the callers' size or content checks then reject.
std::string readWhole(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(LiveJpeg, ImagesOfFileMountsArriveAllAndDecodeAsSent)
{
    // Restart markers (ffmpeg's slices make DRI and RSTn) and JPEG 2000 codestreams from files of
    // known length: every image arrives, as many as were sent, and decodes to what was sent.
    TempDir dir;
    int status = 0;
    // Numbering starts at 0, so the 40 files end at 39, which is the stop-index in the mount
    // below.
    std::string made = output("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 40 -c:v mjpeg "
                              "-huffman default -pix_fmt yuvj420p -slices 4 -threads 4 -start_number 0 '"
                                  + dir.path + "/r-%05d.jpg'",
        status);
    ASSERT_EQ(0, status) << made;
    made = output("gst-launch-1.0 -q videotestsrc num-buffers=20 ! video/x-raw,format=I420,width=320,height=240,"
                  "framerate=25/1 ! openjpegenc ! image/x-jpc ! multifilesink location='"
            + dir.path + "/k-%05d.j2k'",
        status);
    ASSERT_EQ(0, status) << made;
    std::string const j2kCaps =
        "\"image/x-jpc,colorspace=sYUV,sampling=YCbCr-4:2:0,num-components=3,width=320,height=240,framerate=25/1\"";
    // Both mounts play numbered files once from first to last, so the exact number of images is
    // known, unlike with a live source.
    auto server = startServer("/restart=( multifilesrc location=" + dir.path
            + "/r-%05d.jpg index=0 stop-index=39 caps=image/jpeg,framerate=25/1 ! jpegparse ! rtpjpegpay name=pay0 "
              "pt=26 )",
        {"--mount", "/j2k=( multifilesrc location=" + dir.path + "/k-%05d.j2k index=0 stop-index=19 caps=" + j2kCaps
                + " ! jpeg2000parse ! rtpj2kpay name=pay0 pt=96 )"});
    ASSERT_TRUE(server->ready()) << server->output();

    struct Mount {
        char const* path;
        // A printf pattern for the file names, filled in with the image's index.
        char const* files;
        std::size_t count;
        char const* encoding;
    } const mounts[] = {{"/restart", "/r-%05d.jpg", 40, "MJPEG"}, {"/j2k", "/k-%05d.j2k", 20, "JP2K"}};
    for (Mount const& m : mounts) {
        Where where;
        where.port = server->port();
        KovraTest::RecordingLogger logger(1);
        RTSPStream stream(0, 0, &logger);
        LiveReceiver receiver(where, m.path, RTSPClient::TCP);
        stream.regReceiver(&receiver);
        EXPECT_TRUE(receiver.handler.waitFor(m.count, std::chrono::seconds(20))) << m.path << server->output();
        // Lets a surplus image arrive, so that the exact count below can catch it.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::vector<KovraTest::FrameRecord> const frames = receiver.handler.frames();
        unregisterAll(stream, {&receiver});
        ASSERT_EQ(m.count, frames.size()) << m.path;
        std::string sent;
        std::string received;
        for (std::size_t i = 0; i < m.count; ++i) {
            char name[64];
            // Index 7 of the first mount gives /r-00007.jpg.
            std::snprintf(name, sizeof name, m.files, static_cast<int>(i));
            std::string const original = readWhole(dir.path + name);
            std::string const got(frames[i].bytes.begin(), frames[i].bytes.end());
            EXPECT_EQ(m.encoding, frames[i].name);
            EXPECT_TRUE(frames[i].key);
            // A JPEG 2000 codestream travels whole and must come back byte for byte. RTP carries
            // JPEG without its original headers, which the receiver writes anew, so those images
            // are compared by their decoded pictures instead.
            if (std::string(m.encoding) == "JP2K")
                EXPECT_TRUE(original == got) << m.path << " codestream " << i << ": " << got.size() << " bytes, sent "
                                             << original.size();
            sent += original;
            received += got;
        }
        // The + 1 skips the path's leading slash, so /j2k gives the file name receivedj2k.
        std::string const ours = dir.path + "/received" + (m.path + 1);
        // The temporary stream is destroyed at the end of the statement, which closes the file
        // before a decoder reads it.
        std::ofstream(ours, std::ios::binary) << received;
        if (std::string(m.encoding) == "MJPEG") {
            std::string const theirs = dir.path + "/sent.mjpeg";
            std::ofstream(theirs, std::ios::binary) << sent;
            std::vector<std::string> const decoded = decodedHashes(ours, "mjpeg");
            // Checked separately because two empty lists of hashes would also be equal.
            EXPECT_EQ(m.count, decoded.size());
            EXPECT_EQ(decodedHashes(theirs, "mjpeg"), decoded);
        } else {
            // GStreamer's JPEG 2000 decoder takes each received codestream.
            for (std::size_t i = 0; i < m.count; ++i) {
                char name[64];
                // Pads to five digits like the %05d pattern that the pipeline below reads the
                // files with.
                std::snprintf(name, sizeof name, "/got-%05zu.j2k", i);
                std::ofstream(dir.path + name, std::ios::binary)
                    << std::string(frames[i].bytes.begin(), frames[i].bytes.end());
            }
            // Decodes the received codestreams one after another into a single file of raw I420
            // pictures, whose length then tells how many came out.
            std::string const decoded = output("gst-launch-1.0 -q multifilesrc location='" + dir.path
                    + "/got-%05d.j2k' index=0 stop-index=19 caps=" + j2kCaps
                    + " ! openjpegdec ! videoconvert ! video/x-raw,format=I420 ! filesink location='" + dir.path
                    + "/got.yuv'",
                status);
            EXPECT_EQ(0, status) << decoded;
            // I420 takes one and a half bytes per pixel, so 20 pictures of 320 by 240 make 2304000
            // bytes. A shorter file reveals a dropped picture even when the pipeline exits with 0.
            EXPECT_EQ(m.count * 320 * 240 * 3 / 2, readWhole(dir.path + "/got.yuv").size());
        }
    }
}

} // namespace
