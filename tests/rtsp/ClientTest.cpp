// The RTSP client's entry points: every one answers its caller, one session at a time, ports and
// URLs as they are given, and credentials that never reach a request line or a log.
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>

#include "RtspTestSupport.h"
#include "core/Errors.h"

using namespace RtspTest;
using Zelm::Utility::RTSPClient;
namespace ip = boost::asio::ip;

namespace {

boost::system::error_code invalid()
{
    return Zelm::Utility::makeSystemError(EINVAL);
}

TEST(RtspClient, DefaultsOfTheSettings)
{
    boost::asio::io_context io;
    KovraTest::RecordingLogger logger;
    RTSPClient client(io, &logger);
    EXPECT_EQ("OPTIONS", client.keepAliveCommand);
    EXPECT_EQ("npt=now-", client.playRange);
    EXPECT_EQ("Quillet", client.userAgent);
    EXPECT_EQ(boost::posix_time::seconds(10), client.requestTimeout);
    EXPECT_EQ(boost::posix_time::seconds(10), client.defaultRtpTimeout);
    EXPECT_EQ(256000u, client.udpReceiveBufferSize);
    EXPECT_EQ(0u, client.tcpReceiveBufferSize);
    EXPECT_EQ(RTSPClient::UDP, client.transportProtocol);
    EXPECT_TRUE(client.useTransportSsrc);
    EXPECT_TRUE(client.restoreTcpStream);
    EXPECT_FALSE(client.useRtpReorderer || client.initEmptySsrc || client.singleTrack);
    EXPECT_EQ(0u, client.defaultSteps);
    EXPECT_FALSE(client.rtcpCname.empty());
    EXPECT_TRUE(client.session.expired());
}

TEST(RtspClient, EmptyDescriptionsAndBadUrls)
{
    boost::asio::io_context io;
    KovraTest::RecordingLogger logger;
    RTSPClient client(io, &logger);
    std::vector<boost::system::error_code> started;
    auto handler = [&](boost::system::error_code const& ec) { started.push_back(ec); };
    client.start(boost::shared_ptr<Zelm::asio::ConnectionInfo>(), "/x", handler);
    EXPECT_EQ(invalid(), client.initialize(boost::shared_ptr<Zelm::asio::ConnectionInfo>(), "/x", handler));
    EXPECT_EQ(invalid(), client.initialize("/just/a/path", "", "", handler, false));
    Zelm::Utility::UrlInfo unresolvable;
    unresolvable.host = "no-such-host.invalid";
    client.start(unresolvable, false, handler);
    io.run();
    // Posted for both starts; never for initialize, whose caller got the error returned.
    EXPECT_EQ((std::vector<boost::system::error_code>{invalid(), invalid()}), started);
    EXPECT_TRUE(logger.contains("Invalid address no-such-host.invalid"));
    EXPECT_TRUE(client.session.expired());

    // Without a session every call hears back.
    boost::optional<boost::system::error_code> answered;
    client.sendRequest(RTSPClient::Request("OPTIONS",
        [&](boost::system::error_code const& ec, Zelm::http::HeaderMultimap const& headers,
            boost::iterator_range<char const*> body) {
            answered = ec;
            EXPECT_TRUE(headers.empty());
            EXPECT_TRUE(body.empty());
        },
        client));
    boost::optional<boost::system::error_code> sent;
    client.sendPacket(boost::weak_ptr<RTSPClient::MediaTrack>(), "x", 1, 0,
        [&](boost::system::error_code const& ec) { sent = ec; });
    io.restart();
    io.run();
    EXPECT_EQ(invalid(), *answered);
    EXPECT_EQ(invalid(), *sent);
    EXPECT_TRUE(client.addTrack(Zelm::Utility::SDP::MediaTrack()).expired());
}

TEST(RtspClient, OneSessionAtATime)
{
    ClientFixture f;
    f.respond = [&](WrittenRequest const& r) { f.feed(answer(r.cseq)); };
    f.startWithoutSteps();
    boost::optional<boost::system::error_code> second;
    f.client.start(f.info(), "/other", [&](boost::system::error_code const& ec) { second = ec; });
    EXPECT_EQ(boost::system::error_code(EINPROGRESS, boost::system::generic_category()),
        f.client.initialize(f.info(), "/other", [](boost::system::error_code const&) {}));
    ASSERT_TRUE(f.runUntil([&] { return second.has_value(); }));
    EXPECT_EQ(boost::system::error_code(EINPROGRESS, boost::system::generic_category()), *second);
    EXPECT_TRUE(f.client.teardown(boost::system::error_code()));
    ASSERT_TRUE(f.ended());
    // Once the first session has told its end, a new one can start.
    auto state = std::make_shared<KovraTest::MemorySocketState>();
    boost::optional<boost::system::error_code> third;
    f.client.start(f.info(), "/again", [&](boost::system::error_code const& ec) { third = ec; },
        new KovraTest::MemorySocket(f.io, state));
    ASSERT_TRUE(f.runUntil([&] { return state->connects == 1; }));
    EXPECT_FALSE(third);
    state->onWrite = [&](std::string const& bytes) {
        WrittenRequest r;
        if (parseRequest(bytes, r))
            state->feed(answer(r.cseq));
    };
    f.client.teardown(boost::system::error_code());
    ASSERT_TRUE(f.runUntil([&] { return third.has_value(); }));
}

// A one-shot RTSP server on loopback that answers a request with 404 and keeps the request text.
struct OneRequestServer {
    explicit OneRequestServer(std::string const& address = "127.0.0.1")
        : acceptor(io, ip::tcp::endpoint(ip::make_address(address), 0))
    {
        thread = std::thread([this] {
            boost::system::error_code ec;
            ip::tcp::socket peer(io);
            acceptor.accept(peer, ec);
            if (ec)
                return;
            boost::asio::streambuf in;
            std::size_t const n = boost::asio::read_until(peer, in, "\r\n\r\n", ec);
            request.assign(static_cast<char const*>(in.data().data()), n);
            std::string const reply = "RTSP/1.0 404 Not Found\r\nCSeq: 1\r\n\r\n";
            boost::asio::write(peer, boost::asio::buffer(reply), ec);
            peer.shutdown(ip::tcp::socket::shutdown_both, ec);
        });
    }
    ~OneRequestServer()
    {
        // A connection of our own, closed at once, wakes an accept still waiting: closing the
        // acceptor under the thread inside accept() would race on the socket.
        boost::system::error_code ec;
        {
            ip::tcp::socket wake(io);
            wake.connect(ip::tcp::endpoint(acceptor.local_endpoint(ec).address(), port()), ec);
        }
        thread.join();
    }
    unsigned short port() const { return acceptor.local_endpoint().port(); }
    boost::asio::io_context io;
    ip::tcp::acceptor acceptor;
    std::thread thread;
    std::string request;
};

TEST(RtspClient, CredentialsInTheUrlNeverReachTheRequestLineOrTheLog)
{
    OneRequestServer server;
    boost::asio::io_context io;
    KovraTest::RecordingLogger logger;
    RTSPClient client(io, &logger);
    client.defaultSteps = 1;
    boost::optional<boost::system::error_code> done;
    std::string const url = "rtsp://admin:Hunter2@127.0.0.1:" + std::to_string(server.port()) + "/live";
    ASSERT_FALSE(client.initialize(url, "", "", [&](boost::system::error_code const& ec) { done = ec; }, false));
    auto session = client.session.lock();
    ASSERT_TRUE(session);
    EXPECT_EQ("admin", session->m_login);
    EXPECT_EQ("Hunter2", session->m_password);
    session.reset();
    boost::optional<boost::system::error_code> answered;
    client.sendRequest(RTSPClient::Request(
        "OPTIONS",
        [&](boost::system::error_code const& ec, Zelm::http::HeaderMultimap const&,
            boost::iterator_range<char const*>) { answered = ec; },
        client));
    io.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(Zelm::http::makeHttpError(404), *answered);
    EXPECT_EQ(
        0u, server.request.find("OPTIONS rtsp://127.0.0.1:" + std::to_string(server.port()) + "/live RTSP/1.0\r\n"))
        << server.request;
    EXPECT_EQ(std::string::npos, server.request.find("Hunter2"));
    for (auto const& text : logger.texts())
        EXPECT_EQ(std::string::npos, text.find("Hunter2")) << text;
}

TEST(RtspClient, InitializeConnectsToTheUrlsPortOrTo554)
{
    OneRequestServer server;
    boost::asio::io_context io;
    KovraTest::RecordingLogger logger;
    RTSPClient client(io, &logger);
    boost::optional<boost::system::error_code> answered;
    ASSERT_FALSE(client.initialize("rtsp://127.0.0.1:" + std::to_string(server.port()) + "/p", "", "",
        [](boost::system::error_code const&) {}, false));
    client.sendRequest(RTSPClient::Request(
        "OPTIONS",
        [&](boost::system::error_code const& ec, Zelm::http::HeaderMultimap const&,
            boost::iterator_range<char const*>) { answered = ec; },
        client));
    io.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(Zelm::http::makeHttpError(404), *answered);

    // No port in the URL: the RTSP default. Nothing listens on 127.0.0.1:554 in the test box, so
    // the connect is refused there (and not made to port 0).
    boost::asio::io_context io2;
    RTSPClient second(io2, &logger);
    boost::optional<boost::system::error_code> ended;
    ASSERT_FALSE(second.initialize(
        "rtsp://127.0.0.1/p", "", "", [&](boost::system::error_code const& ec) { ended = ec; }, false));
    io2.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(logger.contains("[addr 127.0.0.1]"));
    EXPECT_EQ(boost::asio::error::connection_refused, *ended);
}

TEST(RtspClient, HttpTunnelRefusedByTheServerEndsTheSessionWithItsStatus)
{
    // A server that answers the tunnel's GET in RTSP words with a refusal ends the session with
    // that status, and a socket the tunnel could not use is refused as well.
    OneRequestServer server;
    boost::asio::io_context io;
    KovraTest::RecordingLogger logger;
    RTSPClient client(io, &logger);
    client.transportProtocol = RTSPClient::RTSP_OVER_HTTP;
    auto info = boost::make_shared<Zelm::asio::ConnectionInfo>();
    info->endpoint = ip::tcp::endpoint(ip::make_address("127.0.0.1"), server.port());
    boost::optional<boost::system::error_code> ended;
    client.start(info, "/x", [&](boost::system::error_code const& ec) { ended = ec; });
    io.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(Zelm::http::makeHttpError(404), *ended);
    EXPECT_TRUE(logger.contains(" GetRequest faled:\n404"));
    EXPECT_EQ(0u, server.request.find("GET /x HTTP/1.1\r\n")) << server.request;

    ClientFixture f;
    f.client.transportProtocol = RTSPClient::RTSP_OVER_HTTP;
    f.start();
    ASSERT_TRUE(f.ended());
    EXPECT_EQ(Zelm::Utility::makeZelmError(Zelm::Utility::INVALID_PARAMETERS), *f.result);
    EXPECT_TRUE(f.logger.contains(" Reason : Unsupported type of socket"));
}

TEST(RtspClient, StartWithAUrlBracketsIpv6AndDefaultsThePort)
{
    OneRequestServer server("::1");
    boost::asio::io_context io;
    KovraTest::RecordingLogger logger;
    RTSPClient client(io, &logger);
    client.defaultSteps = 1;
    Zelm::Utility::UrlInfo url;
    ASSERT_TRUE(Zelm::Utility::parseUrl("rtsp://[::1]:" + std::to_string(server.port()) + "/v6", url));
    boost::optional<boost::system::error_code> ended;
    client.start(url, false, [&](boost::system::error_code const& ec) { ended = ec; });
    io.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(Zelm::http::makeHttpError(404), *ended); // the OPTIONS step failed
    EXPECT_EQ(0u, server.request.find("OPTIONS rtsp://[::1]:" + std::to_string(server.port()) + "/v6 RTSP/1.0"))
        << server.request;
}

} // namespace
