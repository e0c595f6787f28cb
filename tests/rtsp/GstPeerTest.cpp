// The RTSP client against GStreamer's RTSP server on 127.0.0.1: the default steps over UDP and
// TCP with Basic and Digest, receiver reports reaching the server, keep-alive by OPTIONS and
// GET_PARAMETER, PAUSE and PLAY again, TEARDOWN, RTSP over TLS, a pre-encoded file, and a session
// with the ONVIF back channel beside its video. A missing server fails these tests.
#include <gtest/gtest.h>

#include <algorithm>

#include "PeerTestSupport.h"
#include "core/Errors.h"
#include "core/Time.h"
#include "rtsp/Socket.h"

using namespace RtspTest;
using Zelm::Utility::RTSPClient;

namespace {

struct Variant {
    char const* name;
    char const* codec; // "H264", "H265"
    RTSPClient::TransportProtocol transport;
    char const* auth; // "basic", "digest"
};

class GstTransportsAndAuthorisations : public ::testing::TestWithParam<Variant> {
};

// Frames from the library's own chains, as the host receives them: Annex B access units named
// after the codec, the first one a key frame, with rising library timestamps.
TEST_P(GstTransportsAndAuthorisations, FramesReachTheHostThroughTheCodecChains)
{
    Variant const v = GetParam();
    bool const h264 = std::string(v.codec) == "H264";
    KovraTest::PeerProcess server(gstServer({h264 ? H264_MOUNT : H265_MOUNT},
                                      {"--auth", v.auth, "--user", "admin", "--password", "s3cret", "--report-rtcp",
                                          "--log-requests"}),
        "READY");
    ASSERT_TRUE(server.ready()) << server.output();
    PeerClient c;
    c.useLibraryChains();
    c.client.transportProtocol = v.transport;
    c.start(c.info(server.port(), "admin", "s3cret"), h264 ? "/h264" : "/h265");
    ASSERT_TRUE(c.runUntil([&] { return c.videoHandler.count() >= 25; }, std::chrono::seconds(20)))
        << "frames: " << c.videoHandler.count() << "\n" << server.output();
    EXPECT_TRUE(c.logger.contains(std::string(" Starting receive ") + v.codec));
    EXPECT_TRUE(c.logger.contains(std::string("Changing authorization scheme to ")
        + (std::string(v.auth) == "basic" ? "Basic" : "Digest")));
    auto const frames = c.videoHandler.frames();
    EXPECT_TRUE(frames.front().key);
    std::size_t keys = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(v.codec, frames[i].name);
        ASSERT_GE(frames[i].bytes.size(), 5u);
        EXPECT_EQ((std::vector<std::uint8_t>{0, 0, 0, 1}),
            std::vector<std::uint8_t>(frames[i].bytes.begin(), frames[i].bytes.begin() + 4));
        // Times are relative until the server's first sender report, absolute after it; each kind
        // only moves forward.
        bool const relative = (frames[i].timestamp & Zelm::Utility::RELATIVE_TIMESTAMP_FLAG) != 0;
        bool const previousRelative =
            i > 0 && (frames[i - 1].timestamp & Zelm::Utility::RELATIVE_TIMESTAMP_FLAG) != 0;
        if (i > 0) {
            EXPECT_TRUE(relative == previousRelative ? frames[i].timestamp >= frames[i - 1].timestamp
                                                      : previousRelative)
                << "frame " << i;
        }
        keys += frames[i].key;
    }
    EXPECT_GE(keys, 1u);
    // Receiver reports go out every 5 s and after every sender report of the server.
    EXPECT_TRUE(c.runUntil([&] { return server.countLines("RTCP") >= 2; }, std::chrono::seconds(12)))
        << server.output();
    EXPECT_FALSE(c.result);
    auto const reason = Zelm::Utility::makeZelmError(Zelm::Utility::WRONG_STATE);
    EXPECT_TRUE(c.client.teardown(reason));
    ASSERT_TRUE(c.runUntil([&] { return c.result.has_value(); }, std::chrono::seconds(5)));
    EXPECT_EQ(reason, *c.result);
    EXPECT_TRUE(c.runUntil([&] { return server.countLines("REQUEST TEARDOWN") >= 1; }, std::chrono::seconds(5)))
        << server.output();
}

INSTANTIATE_TEST_SUITE_P(Gst, GstTransportsAndAuthorisations,
    ::testing::Values(Variant{"H264UdpBasic", "H264", RTSPClient::UDP, "basic"},
        Variant{"H264UdpDigest", "H264", RTSPClient::UDP, "digest"},
        Variant{"H264TcpBasic", "H264", RTSPClient::TCP, "basic"},
        Variant{"H264TcpDigest", "H264", RTSPClient::TCP, "digest"},
        Variant{"H265UdpBasic", "H265", RTSPClient::UDP, "basic"},
        Variant{"H265UdpDigest", "H265", RTSPClient::UDP, "digest"},
        Variant{"H265TcpBasic", "H265", RTSPClient::TCP, "basic"},
        Variant{"H265TcpDigest", "H265", RTSPClient::TCP, "digest"}),
    [](::testing::TestParamInfo<Variant> const& info) { return std::string(info.param.name); });

TEST(GstPeer, WrongPasswordEndsTheSessionWith401)
{
    KovraTest::PeerProcess server(
        gstServer({H264_MOUNT}, {"--auth", "digest", "--user", "admin", "--password", "s3cret"}), "READY");
    ASSERT_TRUE(server.ready()) << server.output();
    PeerClient c;
    c.start(c.info(server.port(), "admin", "wrong"), "/h264");
    ASSERT_TRUE(c.runUntil([&] { return c.result.has_value(); }, std::chrono::seconds(15)));
    EXPECT_EQ(Zelm::http::makeHttpError(401), *c.result);
    EXPECT_EQ(265, Zelm::Utility::translateSystemError(*c.result));
    for (auto const& text : c.logger.texts())
        EXPECT_EQ(std::string::npos, text.find("wrong")) << text;
}

class GstKeepAlive : public ::testing::TestWithParam<char const*> {
};

TEST_P(GstKeepAlive, ShortSessionTimeoutIsKeptAlive)
{
    std::string const method = GetParam();
    KovraTest::PeerProcess server(gstServer({H264_MOUNT}, {"--session-timeout", "2", "--log-requests"}), "READY");
    ASSERT_TRUE(server.ready()) << server.output();
    PeerClient c;
    c.client.transportProtocol = RTSPClient::TCP;
    c.client.keepAliveCommand = method;
    c.start(c.info(server.port()), "/h264");
    ASSERT_TRUE(c.runUntil([&] { return c.frames() >= 5; }, std::chrono::seconds(20))) << server.output();
    // The server's time-out of 2 s gets a keep-alive every second; after 5 s of it the stream runs.
    std::size_t const before = server.countLines("REQUEST " + method);
    c.runUntil([] { return false; }, std::chrono::seconds(5));
    EXPECT_GE(server.countLines("REQUEST " + method), before + 3) << server.output();
    std::size_t const frames = c.frames();
    ASSERT_TRUE(c.runUntil([&] { return c.frames() >= frames + 10; }, std::chrono::seconds(5)));
    EXPECT_FALSE(c.result);
}

INSTANTIATE_TEST_SUITE_P(Gst, GstKeepAlive, ::testing::Values("OPTIONS", "GET_PARAMETER"),
    [](::testing::TestParamInfo<char const*> const& info) { return std::string(info.param); });

class GstBackChannel : public ::testing::TestWithParam<RTSPClient::TransportProtocol> {
};

// Mends a session that set up the camera's back channel beside its video: the back channel's
// first RTP time-out, where the server sends nothing, ended it with 110 while the video flowed.
TEST_P(GstBackChannel, AVideoSessionOutlivesTheBackChannelsRtpTimeout)
{
    KovraTest::PeerProcess server(gstServer({AV_MOUNT}, ONVIF_BACKCHANNEL), "READY");
    ASSERT_TRUE(server.ready()) << server.output();
    PeerClient c;
    c.client.transportProtocol = GetParam();
    c.client.extraHeaders.emplace("Require", "www.onvif.org/ver20/backchannel");
    // The back channel's time-out, short so that the test need not wait the default 10 s.
    auto const take = c.client.trackInitializer;
    c.client.trackInitializer = [&c, take](Zelm::Utility::SDP::MediaTrack const& track,
                                    Zelm::Utility::DynamicStreamFilter& chain) {
        if (track.direction == 1)
            c.client.setTrackRtpTimeout(track.control, boost::posix_time::seconds(1));
        return take(track, chain);
    };
    c.start(c.info(server.port()), "/av");
    ASSERT_TRUE(c.runUntil([&] { return c.frames() >= 10; }, std::chrono::seconds(20))) << server.output();
    {
        auto const session = c.client.session.lock();
        ASSERT_TRUE(session);
        auto const& tracks = session->m_tracks;
        ASSERT_TRUE(std::any_of(tracks.begin(), tracks.end(), [](auto const& t) { return t->direction == 1; }))
            << "the server's SDP offers no back channel";
    }
    std::size_t const before = c.frames();
    c.runUntil([&] { return c.result.has_value(); }, std::chrono::seconds(4));
    EXPECT_FALSE(c.result) << c.result->message();
    EXPECT_GT(c.frames(), before + 25);
}

INSTANTIATE_TEST_SUITE_P(Gst, GstBackChannel,
    ::testing::Values(RTSPClient::TCP, RTSPClient::UDP, RTSPClient::RTSP_OVER_HTTP),
    [](::testing::TestParamInfo<RTSPClient::TransportProtocol> const& info) {
        return std::string(info.param == RTSPClient::TCP ? "Tcp" : info.param == RTSPClient::UDP ? "Udp" : "HttpTunnel");
    });

TEST(GstPeer, StepsDrivenByTheOwnerWithPauseAndPlayAgain)
{
    KovraTest::PeerProcess server(gstServer({H264_MOUNT}, {"--log-requests"}), "READY");
    ASSERT_TRUE(server.ready()) << server.output();
    PeerClient c;
    c.client.transportProtocol = RTSPClient::TCP;
    c.client.defaultRtpTimeout = boost::posix_time::seconds(30);
    ASSERT_FALSE(c.client.initialize(c.info(server.port()), "/h264", [&](boost::system::error_code const& ec) {
        c.result = ec;
    }));
    boost::optional<boost::system::error_code> described;
    std::size_t mediaDescriptions = 0;
    c.client.performDefaultSteps(3, [&](boost::system::error_code const& ec, RTSPClient::StepsResult const& r) {
        described = ec;
        if (auto sd = boost::get<Zelm::Utility::SDP::SessionDescription&>(&r))
            mediaDescriptions = sd->mediaDescriptions.size();
    });
    ASSERT_TRUE(c.runUntil([&] { return described.has_value(); }, std::chrono::seconds(10)));
    ASSERT_FALSE(*described);
    EXPECT_EQ(1u, mediaDescriptions);
    // DESCRIBE alone makes no track: the owner adds the one it wants.
    boost::asio::post(c.io, [&] {
        auto session = c.client.session.lock();
        std::vector<Zelm::Utility::SDP::MediaTrack> tracks;
        Zelm::Utility::SDP::getMediaTracksFromSDP(session->m_description, tracks);
        ASSERT_EQ(1u, tracks.size());
        c.client.addTrack(tracks[0]);
    });
    boost::optional<boost::system::error_code> played;
    c.client.performDefaultSteps(12, [&](boost::system::error_code const& ec, RTSPClient::StepsResult const&) {
        played = ec;
    });
    ASSERT_TRUE(c.runUntil([&] { return played.has_value() && c.frames() >= 10; }, std::chrono::seconds(15)));
    ASSERT_FALSE(*played);

    boost::optional<boost::system::error_code> paused;
    c.client.pause([&](boost::system::error_code const& ec, Zelm::http::HeaderMultimap const&,
                       boost::iterator_range<char const*>) { paused = ec; });
    ASSERT_TRUE(c.runUntil([&] { return paused.has_value(); }, std::chrono::seconds(5)));
    EXPECT_FALSE(*paused);
    c.runUntil([] { return false; }, std::chrono::milliseconds(300));
    std::size_t const whilePaused = c.frames();
    c.runUntil([] { return false; }, std::chrono::seconds(1));
    EXPECT_LE(c.frames(), whilePaused + 1);

    boost::optional<boost::system::error_code> resumed;
    RTSPClient::Request play(
        "PLAY",
        [&](boost::system::error_code const& ec, Zelm::http::HeaderMultimap const&,
            boost::iterator_range<char const*>) { resumed = ec; },
        c.client);
    play.headers().set("Range", "npt=now-");
    boost::asio::post(c.io, [&] { c.client.sendRequest(std::move(play)); });
    ASSERT_TRUE(
        c.runUntil([&] { return resumed.has_value() && c.frames() >= whilePaused + 10; }, std::chrono::seconds(10)));
    EXPECT_FALSE(*resumed);
    EXPECT_TRUE(server.waitForLines("REQUEST PAUSE", 1, std::chrono::seconds(1)));
    EXPECT_FALSE(c.result);
}

TEST(GstPeer, RtspOverTlsWithTheServersOwnTls)
{
    TempDir dir;
    ASSERT_TRUE(makeCertificate(dir.path));
    KovraTest::PeerProcess server(gstServer({H264_MOUNT}, {"--tls-cert", dir.path + "/server.pem", "--tls-key",
                                                              dir.path + "/server.key"}),
        "READY");
    ASSERT_TRUE(server.ready()) << server.output();
    PeerClient c;
    c.client.transportProtocol = RTSPClient::SSL_TCP;
    // The client certificate is the caller's file here; by default it is "Kovra.crt" beside the library.
    auto* tls
        = new Zelm::Utility::SslSocketWrapper(c.io, boost::asio::ssl::context::tls_client, dir.path + "/server.pem");
    tls->setServerName("localhost");
    c.start(c.info(server.port()), "/h264", tls);
    ASSERT_TRUE(c.runUntil([&] { return c.frames() >= 25; }, std::chrono::seconds(20))) << server.output();
    EXPECT_EQ(RTSPClient::TCP, c.client.session.lock()->m_transport);
    EXPECT_FALSE(c.result);
}

TEST(GstPeer, PreEncodedFilesOfBothCodecs)
{
    TempDir dir;
    ASSERT_TRUE(run("ffmpeg -hide_banner -loglevel error -y -nostdin -f lavfi -i testsrc=size=320x240:rate=25 -t 4 "
                    "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p '"
        + dir.path + "/h264.mp4'"));
    ASSERT_TRUE(run("ffmpeg -hide_banner -loglevel error -y -nostdin -f lavfi -i testsrc=size=320x240:rate=25 -t 4 "
                    "-c:v libx265 -preset ultrafast -x265-params log-level=error:keyint=25 -pix_fmt yuv420p '"
        + dir.path + "/h265.mkv'"));
    KovraTest::PeerProcess server(
        gstServer({"/file-h264=( filesrc location=" + dir.path
                          + "/h264.mp4 ! qtdemux ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 )",
                      "/file-h265=( filesrc location=" + dir.path
                          + "/h265.mkv ! matroskademux ! h265parse ! rtph265pay name=pay0 pt=96 config-interval=-1 )"},
            {}),
        "READY");
    ASSERT_TRUE(server.ready()) << server.output();
    for (char const* path : {"/file-h264", "/file-h265"}) {
        PeerClient c;
        c.useLibraryChains();
        c.client.transportProtocol = RTSPClient::TCP;
        c.start(c.info(server.port()), path);
        ASSERT_TRUE(c.runUntil([&] { return c.videoHandler.count() >= 50; }, std::chrono::seconds(20)))
            << path << "\n" << server.output();
        auto const frames = c.videoHandler.frames();
        EXPECT_EQ(std::string(path) == "/file-h264" ? "H264" : "H265", frames.at(0).name);
        EXPECT_TRUE(frames.at(0).key);
        // The file's end: the server's BYE hands on the last picture too, of either codec.
        ASSERT_TRUE(c.runUntil([&] { return c.result.has_value(); }, std::chrono::seconds(20))) << path;
        EXPECT_EQ(100u, c.videoHandler.count()) << path;
    }
}

} // namespace
