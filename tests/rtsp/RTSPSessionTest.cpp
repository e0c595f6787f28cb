// The blocking RTSP session: its requests and steps against scripted devices (refusals, a missing
// Content-Length, silence) and an interleaved stream from GStreamer's RTSP server.
#include <gtest/gtest.h>

#include <chrono>

#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/lexical_cast.hpp>

#include "LightRtspTestSupport.h"
#include "PeerTestSupport.h"
#include "rtsp/RTSPSession.h"
#include "rtsp/RtspInterleaved.h"
#include "support/NetNamespace.h"

using namespace LightRtsp;
using KovraTest::ScriptedConnection;
using KovraTest::ScriptedHttpServer;
using Zelm::http::RTSPSession;

namespace {

// Two media with relative controls. The session is expected to set up the first, stream=0,
// appended to the path of its URL.
std::string const SDP_WITH_CONTROL = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=s\r\nt=0 0\r\n"
                                     "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:stream=0\r\n"
                                     "m=audio 0 RTP/AVP 0\r\na=control:stream=1\r\n";

// A whole URL names the scripted server's port: a path alone would go to 554.
std::string urlOn(ScriptedHttpServer const& server, std::string const& path)
{
    return "rtsp://127.0.0.1:" + std::to_string(server.port()) + path;
}

// Walks through all five requests on one connection. The constructor sends OPTIONS, DESCRIBE,
// SETUP and PLAY, and the destructor at the end of the inner block sends TEARDOWN.
TEST(RTSPSession, RunsTheStepsOnTheUrlsPortWithTheTrackOfTheSdp)
{
    ScriptedHttpServer server;
    server.addScript([](ScriptedConnection& c) {
        std::string r = c.readRequest();
        c.send(reply(r, 200, "", "an OPTIONS body that is no media")); // read and dropped
        r = c.readRequest();
        std::string const describe = reply(r, 200, "Content-Type: application/sdp\r\n", SDP_WITH_CONTROL);
        // The last 20 bytes are held back, which cuts inside the SDP: the session must go on
        // reading until the announced Content-Length is complete and not parse what the first read
        // brought.
        c.send(describe.substr(0, describe.size() - 20));
        c.pause(100);
        c.send(describe.substr(describe.size() - 20));
        r = c.readRequest();
        // Grants channels 2-3 although the request asks for 0-1, so the test can tell that the
        // server's choice is the one taken.
        c.send(reply(r, 200, "Session: 77AB;timeout=30\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n"));
        r = c.readRequest();
        // The frame leaves in the same send as the PLAY answer, so the read that takes the answer
        // may bring media with it. Those bytes belong to the caller and must not be lost.
        c.send(reply(r, 200, "Session: 77AB\r\n") + frame(2, "first media"));
        r = c.readRequest();
        c.send(reply(r));
        c.waitForClose();
    });
    boost::asio::io_context io;
    {
        // The description names port 1 while the scripted server listens elsewhere, so the
        // connection succeeds only through the URL's port.
        RTSPSession session(io, KovraTest::loopbackConnection(1), urlOn(server, "/live/main"));
        EXPECT_EQ(2u, session.rtpChannel());
        ASSERT_EQ(1u, session.sessionDescriptions().size());
        EXPECT_EQ(2u, session.sessionDescriptions()[0].mediaDescriptions.size());
        // The path of the URL, a slash and the control of the first medium.
        EXPECT_EQ("/live/main/stream=0", session.setupPath());
        // The media after the PLAY answer waits in the read buffer.
        EXPECT_EQ(frame(2, "first media"),
            std::string(static_cast<char const*>(session.readBuffer().data().data()), session.readBuffer().size()));

        // The cases share one session and build on each other: the first sets 4, the next two must
        // leave it, and the last changes it to 7 with no dash after the number.
        struct Case {
            char const* transport;
            unsigned channel;
        } const cases[] = {
            {"RTP/AVP/TCP;unicast;interleaved=4-5", 4},
            {"RTP/AVP/TCP;unicast", 4}, // without "interleaved=" the channel stays
            {"", 4},
            {"RTP/AVP/TCP;interleaved=7", 7},
        };
        for (auto const& k : cases) {
            session.parseTransportHeader(k.transport);
            EXPECT_EQ(k.channel, session.rtpChannel()) << k.transport;
        }
        // The number is too large for the channel's type, and the failed conversion reaches the
        // caller as an exception instead of a truncated channel.
        EXPECT_THROW(session.parseTransportHeader("interleaved=99999999999-1"), boost::bad_lexical_cast);
    }
    // The TEARDOWN was sent by the destructor just above, so the server may still be reading it
    // when the test arrives here.
    ASSERT_TRUE(server.waitForRequests(5));
    auto const requests = server.requests();
    char const* const methods[] = {"OPTIONS", "DESCRIBE", "SETUP", "PLAY", "TEARDOWN"};
    // CSeq starts at 1 and rises by one with each request: OPTIONS has 1, TEARDOWN 5.
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(methods[i], method(requests[i]));
        EXPECT_EQ(static_cast<int>(i + 1), cseq(requests[i]));
    }
    // The request line leaves out the port, although the URL given to the session had one.
    EXPECT_EQ("OPTIONS rtsp://127.0.0.1/live/main RTSP/1.0", requestLine(requests[0]));
    EXPECT_EQ("application/sdp", header(requests[1], "Accept"));
    EXPECT_EQ("SETUP rtsp://127.0.0.1/live/main/stream=0 RTSP/1.0", requestLine(requests[2]));
    EXPECT_EQ("RTP/AVP/TCP;unicast;interleaved=0-1", header(requests[2], "Transport"));
    // header() gives an empty string for a header that is absent. Accept belongs to DESCRIBE and
    // Transport to SETUP, and neither may carry over to a later request.
    EXPECT_EQ("", header(requests[2], "Accept"));
    // Without the ";timeout=30" that followed the id in the SETUP answer.
    EXPECT_EQ("77AB", header(requests[3], "Session"));
    EXPECT_EQ("", header(requests[3], "Transport"));
    EXPECT_EQ("77AB", header(requests[4], "Session"));
}

// An answer's head with its line ends (CR LF) replaced by others; the body stays as it is.
std::string withLineEnds(std::string const& answer, std::string const& lineEnd)
{
    // The answer must contain the blank line, CR LF CR LF. Adding 4 counts it to the head, so its
    // line ends are replaced as well.
    std::size_t const headEnd = answer.find("\r\n\r\n") + 4;
    std::string head = answer.substr(0, headEnd);
    // The search goes on behind the inserted text. CR CR LF itself contains CR LF, so searching
    // again from the same place would find it without end: "a" CR LF becomes "a" CR CR LF with the
    // match at 1, and the next search starts at 4.
    for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + lineEnd.size()))
        head.replace(at, 2, lineEnd);
    return head + answer.substr(headEnd);
}

// Mends a blocking session that took only CR LF CR LF for the end of an answer's head: firmware
// that ends its lines otherwise made the constructor wait its 10 s and fail.
TEST(RTSPSession, AnswersWhoseLinesEndInCrCrLfOrABareLfCarryTheSteps)
{
    struct Case {
        char const* name;
        char const* lineEnd;
    } const cases[] = {
        {"CR CR LF", "\r\r\n"},
        {"LF", "\n"},
    };
    for (Case const& k : cases) {
        std::string const lineEnd = k.lineEnd;
        ScriptedHttpServer server;
        server.addScript([lineEnd](ScriptedConnection& c) {
            std::string r = c.readRequest();
            // This answer has a body, so a head whose end is found a byte too early or too late
            // would shift the body and spoil the start of the DESCRIBE answer.
            c.send(withLineEnds(reply(r, 200, "Public: OPTIONS, DESCRIBE, SETUP, PLAY\r\n", "a body"), lineEnd));
            r = c.readRequest();
            c.send(withLineEnds(reply(r, 200, "Content-Type: application/sdp\r\n", SDP_WITH_CONTROL), lineEnd));
            r = c.readRequest();
            c.send(withLineEnds(
                reply(r, 200, "Session: 77AB;timeout=30\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n"),
                lineEnd));
            r = c.readRequest();
            // The frame stays outside withLineEnds, as media must arrive unchanged. It starts
            // right behind the altered blank line, which shows that the head's end is found to the
            // byte.
            c.send(withLineEnds(reply(r, 200, "Session: 77AB\r\n"), lineEnd) + frame(2, "first media"));
            r = c.readRequest();
            c.send(withLineEnds(reply(r), lineEnd));
            c.waitForClose();
        });
        boost::asio::io_context io;
        auto const started = std::chrono::steady_clock::now();
        // A constructor that throws is reported with the name of its case, and the loop goes on to
        // the next one.
        try {
            RTSPSession session(io, KovraTest::loopbackConnection(1), urlOn(server, "/live"));
            EXPECT_EQ(2u, session.rtpChannel()) << k.name;
            ASSERT_EQ(1u, session.sessionDescriptions().size()) << k.name;
            EXPECT_EQ(2u, session.sessionDescriptions()[0].mediaDescriptions.size()) << k.name;
            EXPECT_EQ("/live/stream=0", session.setupPath()) << k.name;
            EXPECT_EQ(frame(2, "first media"),
                std::string(static_cast<char const*>(session.readBuffer().data().data()), session.readBuffer().size()))
                << k.name;
        } catch (std::exception const& e) {
            ADD_FAILURE() << k.name << ": " << e.what();
        }
        // Below the ten-second time-out, so a session that got through only after waiting would
        // fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(9)) << k.name;
        ASSERT_TRUE(server.waitForRequests(5)) << k.name;
        auto const requests = server.requests();
        EXPECT_EQ("PLAY", method(requests[3])) << k.name;
        EXPECT_EQ("77AB", header(requests[3], "Session")) << k.name;
        EXPECT_EQ("TEARDOWN", method(requests[4])) << k.name;
    }
}

TEST(RTSPSession, RefusedStepsAndBrokenAnswersThrow)
{
    ScriptedHttpServer server;
    // The first session gets through OPTIONS and DESCRIBE and is refused at SETUP.
    server.addScript([](ScriptedConnection& c) {
        answerConnect(c);
        std::string const setup = c.readRequest();
        c.send(reply(setup, 454, "", "", "Session Not Found"));
        c.waitForClose();
    });
    server.addScript([](ScriptedConnection& c) {
        std::string r = c.readRequest();
        c.send(reply(r));
        r = c.readRequest();
        // The DESCRIBE answer has neither a body nor a Content-Length. The OPTIONS answer before
        // it has no body either and passes, so the length is demanded where a description is
        // expected.
        c.send(reply(r, 200, "Content-Type: application/sdp\r\n"));
        c.waitForClose();
    });
    boost::asio::io_context io;
    auto const info = KovraTest::loopbackConnection(1);
    try {
        RTSPSession session(io, info, urlOn(server, "/x"));
        FAIL() << "no exception";
    } catch (Zelm::http::HttpError const& e) {
        // The refusal keeps both the status number and the server's reason phrase, so a caller can
        // tell 454 from other failures.
        EXPECT_EQ(454, e.status());
        EXPECT_NE(std::string::npos, std::string(e.what()).find("Session Not Found"));
    }
    try {
        RTSPSession session(io, info, urlOn(server, "/x"));
        FAIL() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ("No content length", e.what());
    }
    // Three requests from the first session, OPTIONS, DESCRIBE and SETUP, and two from the second,
    // OPTIONS and DESCRIBE.
    ASSERT_TRUE(server.waitForRequests(5));
    EXPECT_EQ(5u, server.requests().size()); // no TEARDOWN for a session that never existed
    EXPECT_THROW(RTSPSession(io, boost::shared_ptr<Zelm::asio::ConnectionInfo>(), "/x"), std::invalid_argument);
}

// OPTIONS, DESCRIBE, SETUP and PLAY answered for a session "g1" over interleaved channels 0-1.
void answerSteps(ScriptedConnection& c)
{
    answerConnect(c);
    std::string r = c.readRequest();
    c.send(reply(r, 200, "Session: g1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    r = c.readRequest();
    c.send(reply(r, 200, "Session: g1\r\n"));
}

TEST(RTSPSession, TheDestructorSwallowsAServerThatHasGone)
{
    ScriptedHttpServer server;
    server.addScript([](ScriptedConnection& c) {
        answerSteps(c);
        c.close();
    });
    boost::asio::io_context io;
    auto const started = std::chrono::steady_clock::now();
    {
        RTSPSession session(io, KovraTest::loopbackConnection(1), urlOn(server, "/x"));
        // This control comes from the description that answerConnect sends.
        EXPECT_EQ("/x/trackID=1", session.setupPath());
        char byte;
        boost::system::error_code ec;
        // Waits for the server's close to arrive. After the end of file has been seen, the
        // destructor surely meets a connection that has gone; without this read it might still
        // send its TEARDOWN in time.
        boost::asio::read(session.socket(), boost::asio::buffer(&byte, 1), ec);
        EXPECT_EQ(boost::asio::error::eof, ec);
    }
    // Leaving the block without an exception is the main check; the limit adds that the destructor
    // did not sit out a ten-second time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
}

// Mends a TEARDOWN in the destructor after a request of the caller's had already met the end
// of the stream: its read waited the whole transfer time-out for a server that had gone.
TEST(RTSPSession, AfterTheServerClosedNoRequestWaitsForIt)
{
    ScriptedHttpServer server;
    server.addScript([](ScriptedConnection& c) {
        answerSteps(c);
        // Takes the first GET_PARAMETER and leaves it unanswered, so the client's read meets the
        // end of the stream.
        c.readRequest();
        c.shutdownWrite(); // a lingering close: the server's half ends, it goes on reading
        c.waitForClose();
    });
    boost::asio::io_context io;
    auto const started = std::chrono::steady_clock::now();
    {
        RTSPSession session(io, KovraTest::loopbackConnection(1), urlOn(server, "/x"));
        EXPECT_THROW(session.sendRTPRequest("GET_PARAMETER", session.requestHeaders(), session.url()),
            boost::system::system_error);
        // The server still reads, so sending could succeed and a read for the answer could not.
        // The session must remember the end it has met and fail at once.
        EXPECT_THROW(session.sendRTPRequest("GET_PARAMETER", session.requestHeaders(), session.url()),
            boost::system::system_error);
    }
    // One limit for both requests and the destructor's TEARDOWN: a single wait for the ten-second
    // time-out would exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
}

TEST(RTSPSession, ASilentServerEndsTheConstructorWithATimeout)
{
    ScriptedHttpServer server;
    server.addScript([](ScriptedConnection& c) {
        // Reads the OPTIONS and keeps the connection open without a word, so neither an answer nor
        // an end of stream can release the constructor.
        c.readRequest();
        c.waitForClose();
    });
    boost::asio::io_context io;
    auto const started = std::chrono::steady_clock::now();
    try {
        RTSPSession session(io, KovraTest::loopbackConnection(1), urlOn(server, "/x"));
        FAIL() << "no exception";
    } catch (boost::system::system_error const& e) {
        // The system's time-out error, in the system category; both number and category have to
        // match.
        EXPECT_EQ(boost::system::error_code(110, boost::system::system_category()), e.code());
    }
    // The lower limit shows that the session did wait for its ten seconds, with one second of
    // slack; the upper one that it did not wait once for each step.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// Drivers pass the device's description, whose port is as a rule its web server's: a path goes
// to 554 of the description's address, a whole URL to its own port (554 when it names none). The
// standard port is taken in a network namespace of the test's own, where nothing else that runs
// on the machine (another test, another CI phase) can hold it.
TEST(RTSPSession, APathGoesToPort554AndAUrlToItsOwnPortNeverToTheDescriptionsPort)
{
    KovraTest::LoopbackNamespace ns;
    // Without root a namespace cannot be expected, and the test is skipped. With root the same
    // failure is a real one and must not pass unnoticed as a skip.
    if (!ns.ok()) {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs a network namespace of its own (ip netns), which only root can make";
        FAIL() << "cannot make a network namespace (ip netns)";
    }
    // The servers' sockets and the session's are made in the namespace; the servers go before the
    // thread leaves it, as their destructors connect to their own listeners.
    KovraTest::InNamespace inside(ns.name());
    ASSERT_TRUE(inside.entered());
    auto const address = boost::asio::ip::make_address("127.0.0.1");
    ScriptedHttpServer standard(boost::asio::ip::tcp::endpoint(address, 554));
    // Port 0 gives this server any free port. The description is then built with that port, so a
    // session that wrongly used it would reach a live server and be counted there, not just fail
    // to connect.
    ScriptedHttpServer described(boost::asio::ip::tcp::endpoint(address, 0));
    auto const info = KovraTest::loopbackConnection(described.port());
    std::string const host = "rtsp://" + address.to_string();
    // Pairs a URL with the server that has to answer it: a bare path and a URL without a port go
    // to 554, a URL with a port to that port.
    struct Case {
        std::string url;
        ScriptedHttpServer* answering;
    } const cases[] = {
        {"/x", &standard},
        {host + "/x", &standard},
        {host + ":" + std::to_string(described.port()) + "/x", &described},
    };
    boost::asio::io_context io;
    for (Case const& c : cases) {
        // Each case adds one script for its one connection, on the server expected to answer. The
        // script covers the whole life of a session, TEARDOWN included.
        c.answering->addScript([](ScriptedConnection& connection) {
            answerConnect(connection);
            std::string r = connection.readRequest();
            connection.send(reply(r, 200, "Session: p1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
            r = connection.readRequest();
            connection.send(reply(r, 200, "Session: p1\r\n"));
            r = connection.readRequest();
            connection.send(reply(r));
            connection.waitForClose();
        });
        int const before = c.answering->connections();
        {
            // The temporary life is enough: the constructor runs the steps up to PLAY and the
            // destructor sends the TEARDOWN before the count is compared.
            RTSPSession session(io, info, c.url);
        }
        EXPECT_EQ(before + 1, c.answering->connections()) << c.url;
    }
    // The totals catch a session that also made a connection to the other server, which the
    // comparison for one server in the loop would miss.
    EXPECT_EQ(2, standard.connections());
    EXPECT_EQ(1, described.connections());
}

TEST(RTSPSessionPeer, ReadsAnInterleavedStreamFromGStreamer)
{
    KovraTest::PeerProcess peer(RtspTest::gstServer({RtspTest::H264_MOUNT}, {"--log-requests"}), "READY");
    ASSERT_TRUE(peer.ready()) << peer.output();
    boost::asio::io_context io;
    // The port comes with the URL; the description's own is not used then.
    auto const info = KovraTest::loopbackConnection(1);
    {
        RTSPSession session(io, info, "rtsp://127.0.0.1:" + std::to_string(peer.port()) + "/h264");
        ASSERT_EQ(1u, session.sessionDescriptions().size());
        Zelm::http::RTSPInterleavedFilter filter(session.rtpChannel());
        // The stream begins with what the session read along with the PLAY answer. Starting from
        // the socket alone could begin in the middle of a frame.
        std::string pending(static_cast<char const*>(session.readBuffer().data().data()), session.readBuffer().size());
        std::size_t packets = 0;
        auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (packets < 50 && std::chrono::steady_clock::now() < end) {
            char chunk[8192];
            // Stays 0 after an error and also when nothing arrives in time, so the one check below
            // covers both.
            std::size_t got = 0;
            session.socket().async_read_some(boost::asio::buffer(chunk),
                [&](boost::system::error_code const& ec, std::size_t n) { got = ec ? 0 : n; });
            // The io_context stopped when the previous round ran out of work, and it must be
            // restarted before it will run the new read.
            io.restart();
            io.run_for(std::chrono::seconds(5));
            ASSERT_GT(got, 0u);
            pending.append(chunk, got);
            // Built anew in each round, since append() may move the string's memory. process()
            // advances the range past what it has consumed.
            boost::iterator_range<char const*> in(pending.data(), pending.data() + pending.size());
            // An empty result ends the round: what is left is an incomplete frame that needs more
            // bytes.
            for (auto p = filter.process(in); !p.empty(); p = filter.process(in)) {
                // 12 bytes is the fixed RTP header, and the check comes before the first byte is
                // read for the version.
                ASSERT_GE(p.size(), 12u);
                EXPECT_EQ(0x80, static_cast<unsigned char>(p.begin()[0]) & 0xc0);
                ++packets;
            }
            // Drops the consumed bytes and keeps the tail for the next read. It has to come after
            // the loop, because the packets and the range point into this string.
            pending.erase(0, static_cast<std::size_t>(in.begin() - pending.data()));
        }
        EXPECT_GE(packets, 50u);
        // Runs handlers that are already due, without waiting for new ones, before the session
        // goes.
        io.restart();
        io.poll();
    }
    // The server's own log confirms that the TEARDOWN sent by the destructor arrived; the wait
    // allows for the log line coming later than the request.
    EXPECT_TRUE(peer.waitForLines("REQUEST TEARDOWN", 1, std::chrono::seconds(10))) << peer.output();
}

} // namespace
