// The light asynchronous RTSP session against scripted devices: the requests it writes, the
// answers it reads (split, mixed with frames, answering earlier requests), authorisation, SETUP
// paths, and handlers that run exactly once.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/read_until.hpp>
#include <boost/optional.hpp>

#include "LightRtspTestSupport.h"
#include "core/Errors.h"
#include "rtsp/AsyncRTSPSession.h"

using namespace LightRtsp;
using KovraTest::ScriptedConnection;
using KovraTest::ScriptedHttpServer;
using Zelm::http::AsyncRTSPSession;

namespace {

struct Result {
    int calls = 0;
    boost::system::error_code ec;
    int status = -1;
    int clientPort = -2;
    int channel = -2;
    AsyncRTSPSession::Handler handler()
    {
        return [this](boost::system::error_code const& e, int s) {
            ++calls;
            ec = e;
            status = s;
        };
    }
    AsyncRTSPSession::SetupHandler setup()
    {
        return [this](boost::system::error_code const& e, int s, int port, int ch) {
            ++calls;
            ec = e;
            status = s;
            clientPort = port;
            channel = ch;
        };
    }
};

bool runUntil(boost::asio::io_context& io, std::function<bool()> done, std::chrono::seconds limit = std::chrono::seconds(20))
{
    auto const end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        io.restart();
        io.run_for(std::chrono::milliseconds(50));
    }
    return done();
}

TEST(AsyncRTSPSession, ConnectsSetsUpAndPlaysWithTheRequestsOfADevice)
{
    ScriptedHttpServer server;
    server.addScript([](ScriptedConnection& c) {
        std::string const options = c.readRequest();
        c.send(reply(options));
        std::string const describe = c.readRequest();
        // The body comes in two pieces after the head, with a '$' in it.
        std::string const whole = reply(describe, 200,
            "Content-Base: rtsp://127.0.0.1:554/live/main/\r\nContent-Type: application/sdp\r\n", SDP + "a=x:$\r\n");
        c.send(whole.substr(0, whole.size() - 30));
        c.pause(100);
        c.send(whole.substr(whole.size() - 30));
        std::string const setup = c.readRequest();
        // An answer body nobody reads, with a '$' and a blank line in it: dropped, not taken for
        // the next answer.
        c.send(reply(setup, 200, "Session: abc123;timeout=30\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n",
            "note: $\r\n\r\nRTSP/1.0 500 Bad\r\n\r\n"));
        std::string const play = c.readRequest();
        c.send(reply(play, 200, "Session: abc123\r\n"));
        c.waitForClose();
    });
    boost::asio::io_context io;
    AsyncRTSPSession session(io, KovraTest::loopbackConnection(0), "/live/main", server.port());
    Result connect;
    session.connect(connect.handler());
    EXPECT_EQ(0, connect.calls); // never inside the call that starts it
    ASSERT_TRUE(runUntil(io, [&] { return connect.calls > 0; }));
    EXPECT_FALSE(connect.ec) << connect.ec.message();
    EXPECT_EQ(200, connect.status);
    ASSERT_EQ(1u, session.sessionDescriptions().size());
    EXPECT_EQ(1u, session.sessionDescriptions()[0].mediaDescriptions.size());
    EXPECT_EQ("/live/main/", session.url());
    EXPECT_TRUE(session.sessionHeaders().get("Accept").empty());

    Result setup;
    session.setupTCP("trackID=1", 0, setup.setup());
    ASSERT_TRUE(runUntil(io, [&] { return setup.calls > 0; }));
    EXPECT_EQ(200, setup.status);
    EXPECT_EQ(-1, setup.clientPort);
    EXPECT_EQ(0, setup.channel);
    EXPECT_EQ("abc123", session.sessionId());
    EXPECT_EQ(30, session.sessionTimeout());

    Result play;
    session.play(play.handler());
    ASSERT_TRUE(runUntil(io, [&] { return play.calls > 0; }));
    EXPECT_EQ(200, play.status);
    EXPECT_EQ(1, connect.calls + setup.calls + play.calls - 2);

    auto const requests = server.requests();
    ASSERT_EQ(4u, requests.size());
    EXPECT_EQ("OPTIONS rtsp://127.0.0.1/live/main RTSP/1.0", requestLine(requests[0]));
    EXPECT_EQ("DESCRIBE rtsp://127.0.0.1/live/main RTSP/1.0", requestLine(requests[1]));
    EXPECT_EQ("application/sdp", header(requests[1], "Accept"));
    EXPECT_EQ("SETUP rtsp://127.0.0.1/live/main/trackID=1 RTSP/1.0", requestLine(requests[2]));
    EXPECT_EQ("RTP/AVP/TCP;unicast;interleaved=0-1", header(requests[2], "Transport"));
    EXPECT_EQ("", header(requests[2], "Accept"));
    EXPECT_EQ("PLAY rtsp://127.0.0.1/live/main/ RTSP/1.0", requestLine(requests[3]));
    EXPECT_EQ("abc123", header(requests[3], "Session"));
    EXPECT_EQ("", header(requests[3], "Transport"));
    for (std::size_t i = 0; i < requests.size(); ++i)
        EXPECT_EQ(static_cast<int>(i + 1), cseq(requests[i]));
}

TEST(AsyncRTSPSession, AnIPv6AddressGoesIntoTheRequestUrlInBrackets)
{
    using boost::asio::ip::tcp;
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("::1"), 0));
    tcp::socket device(io);
    boost::asio::streambuf request;
    bool read = false;
    acceptor.async_accept(device, [&](boost::system::error_code const& ec) {
        ASSERT_FALSE(ec);
        boost::asio::async_read_until(device, request, "\r\n\r\n",
            [&](boost::system::error_code const&, std::size_t) { read = true; });
    });
    auto info = KovraTest::loopbackConnection(0);
    info->endpoint = tcp::endpoint(boost::asio::ip::make_address("::1"), 0);
    AsyncRTSPSession session(io, info, "/x", acceptor.local_endpoint().port());
    Result connect;
    session.connect(connect.handler());
    ASSERT_TRUE(runUntil(io, [&] { return read; }));
    std::string const text(static_cast<char const*>(request.data().data()), request.size());
    EXPECT_EQ("OPTIONS rtsp://[::1]/x RTSP/1.0", requestLine(text));
    session.close();
    ASSERT_TRUE(runUntil(io, [&] { return connect.calls > 0; }));
    EXPECT_EQ(boost::asio::error::operation_aborted, connect.ec);
}

TEST(AsyncRTSPSession, SetupPathsFromTheUrlAndTheTrackControl)
{
    struct Case {
        char const* url;
        char const* control;
        char const* line;
    } const cases[] = {
        {"/live/main", "trackID=1", "SETUP rtsp://127.0.0.1/live/main/trackID=1 RTSP/1.0"},
        {"/live/main/", "/trackID=1", "SETUP rtsp://127.0.0.1/live/main/trackID=1 RTSP/1.0"},
        {"/live/main", "rtsp://10.0.0.5:554/live/main/trackID=1", "SETUP rtsp://127.0.0.1/live/main/trackID=1 RTSP/1.0"},
        // an absolute control in capitals is still an absolute URL
        {"/live", "RTSP://10.0.0.5/live/trackID=1", "SETUP rtsp://127.0.0.1/live/trackID=1 RTSP/1.0"},
        {"", "trackID=2", "SETUP rtsp://127.0.0.1/trackID=2 RTSP/1.0"},
    };
    for (auto const& k : cases) {
        ScriptedHttpServer server;
        server.addScript([](ScriptedConnection& c) {
            answerConnect(c);
            std::string const setup = c.readRequest();
            c.send(reply(setup, 200, "Session: s1\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n"));
            c.waitForClose();
        });
        boost::asio::io_context io;
        AsyncRTSPSession session(io, KovraTest::loopbackConnection(0), k.url, server.port());
        Result connect;
        session.connect(connect.handler());
        ASSERT_TRUE(runUntil(io, [&] { return connect.calls > 0; }));
        Result setup;
        session.setupUDP(k.control, 5000, setup.setup());
        ASSERT_TRUE(runUntil(io, [&] { return setup.calls > 0; }));
        EXPECT_EQ(5000, setup.clientPort);
        EXPECT_EQ(-1, setup.channel);
        EXPECT_EQ(60, session.sessionTimeout());
        ASSERT_EQ(3u, server.requests().size());
        EXPECT_EQ(k.line, requestLine(server.requests()[2])) << k.url << " + " << k.control;
        EXPECT_EQ("RTP/AVP;unicast;client_port=5000-5001", header(server.requests()[2], "Transport"));
    }
}

TEST(AsyncRTSPSession, ASetupAfterARefusedOneCarriesOneTransportAndTheHandlerSeesTheContentBase)
{
    ScriptedHttpServer server;
    server.addScript([](ScriptedConnection& c) {
        answerConnect(c, "Content-Base: rtsp://127.0.0.1/base/\r\n");
        std::string r = c.readRequest();
        c.send(reply(r, 461, "", "", "Unsupported Transport"));
        r = c.readRequest();
        c.send(reply(r, 200, "Session: t1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n"));
        r = c.readRequest();
        c.send(reply(r, 200, "Session: t1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=4-5\r\n"));
        c.waitForClose();
    });
    boost::asio::io_context io;
    AsyncRTSPSession session(io, KovraTest::loopbackConnection(0), "/x", server.port());
    std::string urlInHandler;
    bool connected = false;
    session.connect([&](boost::system::error_code const&, int) {
        urlInHandler = session.url();
        connected = true;
    });
    ASSERT_TRUE(runUntil(io, [&] { return connected; }));
    EXPECT_EQ("/base/", urlInHandler);
    for (int channel : {0, 2, 4}) {
        Result setup;
        session.setupTCP("trackID=" + std::to_string(channel), channel, setup.setup());
        ASSERT_TRUE(runUntil(io, [&] { return setup.calls > 0; }));
        EXPECT_EQ(channel == 0 ? 461 : 200, setup.status);
        EXPECT_EQ(channel == 0 ? -1 : channel, setup.channel);
    }
    auto const requests = server.requests();
    ASSERT_EQ(5u, requests.size());
    for (std::size_t i = 2; i < 5; ++i) {
        std::size_t transports = 0;
        for (std::size_t at = requests[i].find("\r\nTransport:"); at != std::string::npos;
             at = requests[i].find("\r\nTransport:", at + 1))
            ++transports;
        EXPECT_EQ(1u, transports) << requests[i];
    }
    EXPECT_EQ("SETUP rtsp://127.0.0.1/base/trackID=2 RTSP/1.0", requestLine(requests[3]));
    EXPECT_EQ("", header(requests[3], "Session"));
    // Exactly one Session header, however many tracks were set up.
    EXPECT_EQ(std::string::npos, requests[4].find("Session:", requests[4].find("Session:") + 1));
    EXPECT_EQ("t1", header(requests[4], "Session"));
}

TEST(AsyncRTSPSession, FailedStepsReachTheHandlerWithTheirStatus)
{
    struct Case {
        char const* name;
        std::function<void(ScriptedConnection&)> script;
        int status;
        bool error;
        bool descriptions;
    } const cases[] = {
        {"options refused",
            [](ScriptedConnection& c) {
                std::string const r = c.readRequest();
                c.send(reply(r, 404, "", "", "Not Found"));
            },
            404, false, false},
        {"describe without content length",
            [](ScriptedConnection& c) {
                std::string r = c.readRequest();
                c.send(reply(r));
                r = c.readRequest();
                c.send(reply(r) );
            },
            200, true, false},
        {"a body that is no sdp",
            [](ScriptedConnection& c) {
                std::string r = c.readRequest();
                c.send(reply(r));
                r = c.readRequest();
                c.send(reply(r, 200, "", "<html>no session description</html>"));
            },
            200, false, false},
        {"server closes before answering",
            [](ScriptedConnection& c) {
                c.readRequest();
                c.close();
            },
            0, true, false},
    };
    for (auto const& k : cases) {
        ScriptedHttpServer server;
        server.addScript(k.script);
        boost::asio::io_context io;
        AsyncRTSPSession session(io, KovraTest::loopbackConnection(0), "/x", server.port());
        Result connect;
        session.connect(connect.handler());
        ASSERT_TRUE(runUntil(io, [&] { return connect.calls > 0; })) << k.name;
        EXPECT_EQ(k.status, connect.status) << k.name;
        EXPECT_EQ(k.error, !!connect.ec) << k.name << ": " << connect.ec.message();
        EXPECT_EQ(k.descriptions, !session.sessionDescriptions().empty()) << k.name;
        io.restart();
        io.poll();
        EXPECT_EQ(1, connect.calls) << k.name;
    }
}

TEST(AsyncRTSPSession, AnswersAChallengeAndStopsAtAServerThatKeepsChallenging)
{
    for (bool endless : {false, true}) {
        ScriptedHttpServer server;
        server.addScript([&](ScriptedConnection& c) {
            std::string r = c.readRequest();
            c.send(reply(r));
            for (int i = 0; i < 10; ++i) {
                r = c.readRequest();
                if (r.empty())
                    return;
                // a fresh, stale-marked nonce every time: each challenge is worth answering
                std::string const challenge =
                    "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n" + std::to_string(i) + "\""
                    + (i > 0 ? ", stale=true" : "") + "\r\n";
                if (endless || header(r, "Authorization").empty())
                    c.send(reply(r, 401, challenge, "", "Unauthorized"));
                else
                    return c.send(describeReply(r));
            }
        });
        boost::asio::io_context io;
        AsyncRTSPSession session(io, KovraTest::loopbackConnection(0, 1, "admin", "secret"), "/x", server.port());
        Result connect;
        session.connect(connect.handler());
        ASSERT_TRUE(runUntil(io, [&] { return connect.calls > 0; }));
        EXPECT_EQ(endless ? 401 : 200, connect.status);
        auto const requests = server.requests();
        ASSERT_GE(requests.size(), 3u);
        EXPECT_EQ(endless ? 5u : 3u, requests.size()); // OPTIONS, DESCRIBE and its resends
        for (std::size_t i = 0; i < requests.size(); ++i)
            EXPECT_EQ(static_cast<int>(i + 1), cseq(requests[i]));
        EXPECT_NE(std::string::npos, header(requests[2], "Authorization").find("Digest username=\"admin\""));
    }
}

TEST(AsyncRTSPSession, TakesItsOwnAnswerPastKeepAliveAnswersAndFrames)
{
    ScriptedHttpServer server;
    server.addScript([](ScriptedConnection& c) {
        answerConnect(c);
        std::string const keepAlive = c.readRequest();
        std::string const play = c.readRequest();
        // The keep-alive's answer (with a body holding "RTSP/1.0 200"), then media, then PLAY's.
        c.send(reply(keepAlive, 200, "", "RTSP/1.0 200 OK\r\n\r\n") + frame(0, "rtp") + "\r\n"
            + reply(play, 200, "Range: npt=0-\r\n"));
        c.waitForClose();
    });
    boost::asio::io_context io;
    AsyncRTSPSession session(io, KovraTest::loopbackConnection(0), "/x", server.port());
    Result connect;
    session.connect(connect.handler());
    ASSERT_TRUE(runUntil(io, [&] { return connect.calls > 0; }));
    session.sendRequest("GET_PARAMETER");
    Result play;
    session.play(play.handler());
    ASSERT_TRUE(runUntil(io, [&] { return play.calls > 0; }));
    EXPECT_FALSE(play.ec) << play.ec.message();
    EXPECT_EQ(200, play.status);
    ASSERT_EQ(4u, server.requests().size());
    EXPECT_EQ("GET_PARAMETER", method(server.requests()[2]));
    EXPECT_EQ(4, cseq(server.requests()[3]));
}

TEST(AsyncRTSPSession, HandlersRunOnceWithAbortWhenTheSessionOrItsContextGoes)
{
    ScriptedHttpServer server;
    for (int i = 0; i < 2; ++i)
        server.addScript([](ScriptedConnection& c) {
            c.readRequest(); // never answered
            c.waitForClose();
        });
    Result gone;
    {
        boost::asio::io_context io;
        auto session = std::make_unique<AsyncRTSPSession>(io, KovraTest::loopbackConnection(0), "/x", server.port());
        session->connect(gone.handler());
        ASSERT_TRUE(runUntil(io, [&] { return server.requests().size() >= 1; }));
        session.reset();
        ASSERT_TRUE(runUntil(io, [&] { return gone.calls > 0; }));
        io.restart();
        io.poll();
    }
    EXPECT_EQ(1, gone.calls);
    EXPECT_EQ(boost::asio::error::operation_aborted, gone.ec);

    Result never;
    {
        boost::asio::io_context io;
        AsyncRTSPSession session(io, KovraTest::loopbackConnection(0), "/x", server.port());
        session.connect(never.handler());
        ASSERT_TRUE(runUntil(io, [&] { return server.requests().size() >= 2; }));
    } // the session, then its io_context go with the OPTIONS pending
    EXPECT_EQ(1, never.calls);
    EXPECT_EQ(boost::asio::error::operation_aborted, never.ec);
}

TEST(AsyncRTSPSession, ConnectFailuresAndRequestsWithoutAConnection)
{
    boost::asio::io_context io;
    {
        AsyncRTSPSession session(io, boost::shared_ptr<Zelm::asio::ConnectionInfo>(), "/x", 554);
        Result r;
        session.connect(r.handler());
        EXPECT_EQ(0, r.calls);
        ASSERT_TRUE(runUntil(io, [&] { return r.calls > 0; }));
        EXPECT_EQ(Zelm::Utility::makeZelmError(256), r.ec);
        EXPECT_EQ(0, r.status);
    }
    {
        unsigned short port;
        {
            ScriptedHttpServer closed;
            port = closed.port();
        }
        AsyncRTSPSession session(io, KovraTest::loopbackConnection(0), "/x", port);
        Result r;
        session.connect(r.handler());
        ASSERT_TRUE(runUntil(io, [&] { return r.calls > 0; }));
        EXPECT_TRUE(r.ec);
        Result play;
        session.play(play.handler()); // not connected: no request can be written
        ASSERT_TRUE(runUntil(io, [&] { return play.calls > 0; }));
        EXPECT_EQ(Zelm::Utility::makeZelmError(256), play.ec);
        EXPECT_EQ(0, session.cseq());
    }
}

// Mends a request made after the server had closed: its read waited for a readiness event that
// never comes again (the end of the stream is reported once), so its handler never ran.
TEST(AsyncRTSPSession, ARequestAfterTheServerClosedEndsAtOnce)
{
    ScriptedHttpServer server;
    server.addScript([](ScriptedConnection& c) {
        answerConnect(c);
        std::string const setup = c.readRequest();
        c.send(reply(setup, 200, "Session: s1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
        c.readRequest(); // PLAY: no answer; the server ends its half and goes on reading, as a
        c.shutdownWrite(); // lingering close does
        c.waitForClose();
    });
    boost::asio::io_context io;
    AsyncRTSPSession session(io, KovraTest::loopbackConnection(0), "/x", server.port());
    Result connect, setup, play, teardown;
    session.connect(connect.handler());
    ASSERT_TRUE(runUntil(io, [&] { return connect.calls > 0; }));
    session.setupTCP("trackID=1", 0, setup.setup());
    ASSERT_TRUE(runUntil(io, [&] { return setup.calls > 0; }));
    session.play(play.handler());
    ASSERT_TRUE(runUntil(io, [&] { return play.calls > 0; }));
    EXPECT_TRUE(play.ec);
    session.teardown(teardown.handler());
    ASSERT_TRUE(runUntil(io, [&] { return teardown.calls > 0; }, std::chrono::seconds(5)));
    EXPECT_TRUE(teardown.ec);
    EXPECT_EQ(1, teardown.calls);
}

} // namespace
