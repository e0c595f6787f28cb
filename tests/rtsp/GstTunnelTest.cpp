// RTSP tunnelled over HTTP and HTTPS against GStreamer's RTSP server, whose port answers the
// tunnel's GET and POST beside plain RTSP (and, with a certificate, over TLS): H.264 frames reach
// the host through the client and through a shared stream, with and without authorisation, and a
// stream whose server went away comes back through the tunnel. A missing server fails these tests.
#include <gtest/gtest.h>

#include <atomic>

#include "PeerTestSupport.h"
#include "core/Errors.h"
#include "rtsp/RTSPStream.h"

using namespace RtspTest;
using Zelm::Utility::RTSPClient;

namespace {

struct Variant {
    char const* name;
    RTSPClient::TransportProtocol transport;
    char const* auth; // "none", "basic", "digest"
};

class GstTunnel : public ::testing::TestWithParam<Variant> {
};

TEST_P(GstTunnel, FramesReachTheHostThroughTheTunnel)
{
    Variant const v = GetParam();
    TempDir dir;
    std::vector<std::string> extra{"--log-requests", "--auth", v.auth, "--user", "admin", "--password", "s3cret"};
    bool const tls = v.transport == RTSPClient::RTSP_OVER_HTTPS;
    if (tls) {
        ASSERT_TRUE(makeCertificate(dir.path));
        extra.insert(extra.end(), {"--tls-cert", dir.path + "/server.pem", "--tls-key", dir.path + "/server.key"});
    }
    KovraTest::PeerProcess server(gstServer({H264_MOUNT}, extra), "READY");
    ASSERT_TRUE(server.ready()) << server.output();
    PeerClient c;
    c.useLibraryChains();
    c.client.transportProtocol = v.transport;
    c.start(c.info(server.port(), "admin", "s3cret"), "/h264");
    ASSERT_TRUE(c.runUntil([&] { return c.videoHandler.count() >= 25; }, std::chrono::seconds(20)))
        << "frames: " << c.videoHandler.count() << "\n" << server.output();
    EXPECT_FALSE(c.result);
    auto const frames = c.videoHandler.frames();
    EXPECT_TRUE(frames.front().key);
    EXPECT_EQ("H264", frames.front().name);
    // Every request went through the POST; the GET took the first CSeq.
    EXPECT_TRUE(c.logger.contains(" GetRequest finised"));
    EXPECT_TRUE(c.logger.contains("CSeq: 2"));
    EXPECT_TRUE(server.waitForLines("REQUEST PLAY", 1, std::chrono::seconds(1))) << server.output();
    if (std::string(v.auth) != "none") {
        for (auto const& text : c.logger.texts())
            EXPECT_EQ(std::string::npos, text.find("s3cret")) << text;
    }
    auto const reason = Zelm::Utility::makeZelmError(Zelm::Utility::WRONG_STATE);
    EXPECT_TRUE(c.client.teardown(reason));
    ASSERT_TRUE(c.runUntil([&] { return c.result.has_value(); }, std::chrono::seconds(5)));
    EXPECT_EQ(reason, *c.result);
    EXPECT_TRUE(server.waitForLines("REQUEST TEARDOWN", 1, std::chrono::seconds(5))) << server.output();
}

INSTANTIATE_TEST_SUITE_P(Gst, GstTunnel,
    ::testing::Values(Variant{"HttpNoAuth", RTSPClient::RTSP_OVER_HTTP, "none"},
        Variant{"HttpDigest", RTSPClient::RTSP_OVER_HTTP, "digest"},
        Variant{"HttpsNoAuth", RTSPClient::RTSP_OVER_HTTPS, "none"},
        Variant{"HttpsBasic", RTSPClient::RTSP_OVER_HTTPS, "basic"}),
    [](::testing::TestParamInfo<Variant> const& info) { return std::string(info.param.name); });

TEST(GstTunnelBackChannel, PacketsGoThroughThePost)
{
    KovraTest::PeerProcess server(gstServer({AV_MOUNT}, ONVIF_BACKCHANNEL), "READY");
    ASSERT_TRUE(server.ready()) << server.output();
    PeerClient c;
    c.useLibraryChains();
    // The back channel is an audio track: it is set up when the client has a sink for audio.
    KovraTest::RecordingAudioHandler audio;
    Zelm::Utility::AudioSinkParams sink;
    sink.factory = &c.factory;
    sink.handler = &audio;
    c.client.audioSink = sink;
    c.client.transportProtocol = RTSPClient::RTSP_OVER_HTTP;
    c.client.extraHeaders.emplace("Require", "www.onvif.org/ver20/backchannel");
    c.start(c.info(server.port()), "/av");
    ASSERT_TRUE(c.runUntil([&] { return c.videoHandler.count() >= 10; }, std::chrono::seconds(20))) << server.output();
    boost::weak_ptr<RTSPClient::MediaTrack> back;
    for (auto const& track : c.client.session.lock()->m_tracks)
        if (track->direction == 1)
            back = track;
    ASSERT_FALSE(back.expired()) << "the server's SDP offers no back channel";
    // 50 packets of 20 ms of PCMU silence, each an interleaved frame Base64-encoded on the POST.
    std::vector<char> const silence(160, static_cast<char>(0xFF));
    std::vector<boost::system::error_code> results;
    for (unsigned i = 0; i < 50; ++i) {
        c.client.sendPacket(back, silence.data(), silence.size(), 90000 + 160 * i,
            [&](boost::system::error_code const& ec) { results.push_back(ec); });
    }
    ASSERT_TRUE(c.runUntil([&] { return results.size() == 50; }, std::chrono::seconds(10)));
    for (auto const& ec : results)
        EXPECT_FALSE(ec) << ec.message();
    ASSERT_TRUE(c.runUntil([&] { return server.countLines("BACKCHANNEL") >= 45; }, std::chrono::seconds(10)))
        << server.output();
    EXPECT_FALSE(c.result);
}

// Counts units from the stream's own thread; the test reads the count from its thread.
struct CountingFilter {
    Zelm::Utility::ByteRange process(Zelm::Utility::ByteRange& in)
    {
        ++*units;
        in = Zelm::Utility::ByteRange(in.end(), in.end());
        return Zelm::Utility::ByteRange();
    }
    std::shared_ptr<std::atomic<std::size_t>> units = std::make_shared<std::atomic<std::size_t>>(0);
};

// Counts what its tracks receive, and asks for a reconnection at once when the signal is lost.
struct TunnelReceiver : Zelm::Utility::RTSPReceiver {
    boost::shared_ptr<Zelm::asio::ConnectionInfo> connectionInfo(unsigned, unsigned) override
    {
        auto info = boost::make_shared<Zelm::asio::ConnectionInfo>();
        info->endpoint = boost::asio::ip::tcp::endpoint(
            boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port.load()));
        info->authKind = 2;
        return info;
    }
    std::string streamUrl(unsigned, unsigned) override { return "/h264"; }
    void initializeClient(RTSPClient& client) override
    {
        ++clients;
        client.transportProtocol = RTSPClient::RTSP_OVER_HTTP;
    }
    bool initializeTrack(Zelm::Utility::SDP::MediaTrack const&, Zelm::Utility::DynamicStreamFilter& chain) override
    {
        chain.append<Zelm::Utility::RTPFilter>();
        auto& recorder = chain.append<CountingFilter>();
        std::lock_guard<std::mutex> lock(mutex);
        units.push_back(recorder.units);
        return true;
    }
    bool onSignalLost(long) override
    {
        ++losses;
        return true;
    }
    std::size_t frames()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t n = 0;
        for (auto const& u : units)
            n += u->load();
        return n;
    }

    std::atomic<int> port{0};
    std::atomic<int> clients{0};
    std::atomic<int> losses{0};
    std::mutex mutex;
    std::vector<std::shared_ptr<std::atomic<std::size_t>>> units;
};

bool waitFor(std::function<bool()> condition, std::chrono::seconds limit = std::chrono::seconds(30))
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(GstTunnelStream, SharedStreamReceivesThroughTheTunnelAndReconnectsAfterTheServerWentAway)
{
    KovraTest::RecordingLogger logger;
    TunnelReceiver receiver;
    auto server = std::make_unique<KovraTest::PeerProcess>(gstServer({H264_MOUNT}, {}), "READY");
    ASSERT_TRUE(server->ready()) << server->output();
    int const port = server->port();
    receiver.port = port;
    Zelm::Utility::RTSPStream stream(0, 0, &logger);
    stream.setReconnectTimeout(boost::posix_time::seconds(1));
    stream.regReceiver(&receiver);
    ASSERT_TRUE(waitFor([&] { return receiver.frames() >= 25; })) << server->output();
    EXPECT_EQ(1, receiver.clients);
    // The server goes away and comes back on the same port: the stream is told, and a new
    // session through a new tunnel brings frames again.
    server.reset();
    ASSERT_TRUE(waitFor([&] { return receiver.losses >= 1; }));
    server = std::make_unique<KovraTest::PeerProcess>(
        gstServer({H264_MOUNT}, {"--port", std::to_string(port)}), "READY");
    ASSERT_TRUE(server->ready()) << server->output();
    std::size_t const before = receiver.frames();
    ASSERT_TRUE(waitFor([&] { return receiver.frames() >= before + 25; }))
        << "clients " << receiver.clients << "\n" << server->output();
    EXPECT_GE(receiver.clients, 2);
    std::atomic<bool> stopped{false};
    stream.unregReceiver(&receiver, [&] { stopped = true; });
    ASSERT_TRUE(waitFor([&] { return stopped.load(); }));
}

} // namespace
