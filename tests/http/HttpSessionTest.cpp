// The blocking HTTP client: timed connect and transfers, the session's exchanges and the
// one-shot calls, against scripted peers and lighttpd.
#include <chrono>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "http/HttpSession.h"
#include "support/HttpPeer.h"
#include "support/RecordingLogger.h"
#include "support/ScriptedHttpServer.h"

using namespace Zelm;
using namespace Zelm::http;
using KovraTest::ScriptedConnection;
using KovraTest::ScriptedHttpServer;
using KovraTest::httpReply;

namespace {

boost::shared_ptr<asio::ConnectionInfo> local(unsigned short port, std::uint32_t authKind = 2)
{
    return KovraTest::loopbackConnection(port, authKind, "admin", "secret");
}

std::string text(std::vector<char> const& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

int errorOf(std::function<void()> call)
{
    try {
        call();
    } catch (boost::system::system_error const& e) {
        return e.code().value();
    }
    return 0;
}

} // namespace

TEST(HttpSession, BodiesByLengthChunkedAndToTheEnd)
{
    ScriptedHttpServer server;
    server.addReply("HTTP/1.1 200 OK\nContent-Length: 4\n\n0123456789");
    server.addReply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n");
    server.addScript([](ScriptedConnection& connection) {
        connection.readRequest();
        connection.send("HTTP/1.1 200 OK\r\n\r\n");
        connection.trickle("trickled", 2, 30);
    });
    server.addReply("HTTP/1.1 204 No Content\r\n\r\n");
    HttpSession session(local(server.port()));
    std::vector<char> body;
    EXPECT_EQ(200, session.get("/a", &body)->status);
    EXPECT_EQ("0123", text(body)) << "never beyond Content-Length";
    EXPECT_EQ(200, session.get("/b", &body)->status);
    EXPECT_EQ("abcde", text(body)) << "a chunked reply is decoded";
    session.get("/c", &body);
    EXPECT_EQ("trickled", text(body));
    body.assign(3, 'x');
    EXPECT_EQ(204, session.get("/d", &body)->status);
    EXPECT_EQ("xxx", text(body)) << "no body is read for 204";
}

TEST(HttpSession, InterimAnswersAreSkippedAndABodyCutShortHoldsWhatArrived)
{
    ScriptedHttpServer server;
    server.addReply("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + httpReply(200, "OK", "final"));
    server.addScript([](ScriptedConnection& connection) {
        connection.readRequest();
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
        connection.pause(30);
    });
    HttpSession session(local(server.port()));
    std::vector<char> body;
    boost::shared_ptr<HttpResponse> const response = session.post("/p", "a=1", &body);
    EXPECT_EQ(200, response->status);
    EXPECT_EQ("final", text(body));
    EXPECT_EQ(static_cast<int>(boost::asio::error::eof), errorOf([&]() { session.get("/cut", &body); }));
    EXPECT_EQ("0123456789", text(body));
}

TEST(HttpSession, KeptConnectionCarriesTheNextExchangeOnlyAfterAnAnswerReadToItsEnd)
{
    ScriptedHttpServer server;
    server.addScript([](ScriptedConnection& connection) {
        connection.readRequest();
        // An extra CR LF behind the body, as some firmware writes it: no part of the next head.
        connection.send(httpReply(200, "OK", "one") + "\r\n");
        connection.readRequest();
        connection.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\n");
        connection.readRequest();
        connection.send(httpReply(200, "OK", "three", "Connection: close\r\n"));
        connection.waitForClose();
    });
    server.addScript([](ScriptedConnection& connection) {
        connection.readRequest();
        connection.send(httpReply(404, "Not Found", "not read"));
        connection.waitForClose();
    });
    server.addReply(httpReply(200, "OK", "five"));
    HttpSession session(local(server.port()));
    session.keepConnection = true;
    std::vector<char> body;
    for (char const* expected : {"one", "two", "three"}) {
        session.get("/", &body);
        EXPECT_EQ(expected, text(body));
    }
    EXPECT_FALSE(session.socket.is_open()) << "the server said Connection: close";
    EXPECT_EQ(404, session.get("/", nullptr)->status);
    EXPECT_FALSE(session.socket.is_open()) << "the body was not read";
    session.get("/", &body);
    EXPECT_EQ("five", text(body));
    EXPECT_EQ(3, server.connections());
}

TEST(HttpSession, PostLengthDoesNotStayOnALaterGet)
{
    ScriptedHttpServer server;
    server.addReply(httpReply(200, "OK", "p"));
    server.addReply(httpReply(200, "OK", "g"));
    HttpSession session(local(server.port()));
    std::vector<char> body;
    session.post("/p", "abc", &body);
    session.get("/g", &body);
    std::vector<std::string> const requests = server.requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_NE(std::string::npos, requests[0].find("Content-Length: 3\r\n"));
    EXPECT_EQ("abc", requests[0].substr(requests[0].size() - 3));
    EXPECT_EQ(std::string::npos, requests[1].find("Content-Length"));
}

TEST(HttpSession, SilenceTimesOutAndChallengesAreAnsweredOnce)
{
    ScriptedHttpServer silent;
    silent.addScript([](ScriptedConnection& connection) {
        connection.readRequest();
        connection.waitForClose();
    });
    HttpSession session(local(silent.port()));
    session.timeout = boost::posix_time::milliseconds(300);
    std::vector<char> body;
    EXPECT_EQ(110, errorOf([&]() { session.get("/", &body); }));
    EXPECT_FALSE(session.socket.is_open());

    ScriptedHttpServer digest;
    for (int i = 0; i < 3; ++i)
        digest.addReply(httpReply(401, "Unauthorized", "",
            "WWW-Authenticate: Digest realm=\"r\", nonce=\"n" + std::to_string(i) + "\", qop=\"auth\", stale=true\r\n"));
    HttpSession challenged(local(digest.port(), 1));
    EXPECT_EQ(401, challenged.get("/", &body)->status);
    EXPECT_EQ(2, digest.connections()) << "one answer, then the 401 is the result";

    EXPECT_EQ(22, errorOf([]() { HttpSession none(nullptr); }));
}

TEST(HttpSession, TimedConnectAndConnectHttp)
{
    unsigned short port;
    {
        ScriptedHttpServer closed;
        port = closed.port();
    }
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    EXPECT_EQ(111, errorOf([&]() {
        asio::timedConnect(socket, local(port)->endpoint, boost::posix_time::seconds(2), nullptr);
    }));

    ScriptedHttpServer server;
    server.addReply(httpReply(401, "Unauthorized", "", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n"));
    server.addReply(httpReply(200, "OK", "after"));
    boost::asio::streambuf buffer;
    auto response = asio::connectHTTP(socket, buffer, "/x", local(server.port(), 1), boost::posix_time::seconds(5));
    EXPECT_EQ(200, response->status);
    EXPECT_EQ(2, server.connections());
    EXPECT_EQ("after", std::string(boost::asio::buffer_cast<char const*>(buffer.data()), buffer.size()));
    EXPECT_EQ(103, errorOf([&]() { asio::connectHTTP(socket, buffer, "/x", nullptr, boost::posix_time::seconds(1)); }));
}

TEST(HttpSession, OneShotCallsReturnHostCodesAndMaskPasswords)
{
    unsigned short port;
    {
        ScriptedHttpServer closed;
        port = closed.port();
    }
    KovraTest::RecordingLogger logger;
    EXPECT_EQ(260, httpGet(local(port), "/a?password=hidden", &logger, boost::posix_time::seconds(2)));
    ASSERT_EQ(1u, logger.count());
    EXPECT_EQ(0u, logger.texts()[0].find("System error with ip [127.0.0.1] with url \"/a?password=***\", code:system:111"))
        << logger.texts()[0];
    EXPECT_EQ(256, httpGet(nullptr, "/", &logger, boost::posix_time::seconds(1)));

    ScriptedHttpServer server;
    server.addReply(httpReply(302, "Found", ""));
    server.addReply(httpReply(404, "Not Found", ""));
    server.addReply(httpReply(200, "OK", ""));
    EXPECT_EQ(0, httpGet(local(server.port()), "/", nullptr, boost::posix_time::seconds(2)));
    EXPECT_EQ(256, httpGet(local(server.port()), "/", nullptr, boost::posix_time::seconds(2)));
    HttpHeaders extra;
    extra.add("X-One", "1");
    extra.add("X-One", "2");
    EXPECT_EQ(0, httpPost(local(server.port()), "/p", "body", nullptr, &extra));
    std::string const post = server.requests().back();
    EXPECT_NE(std::string::npos, post.find("X-One: 1\r\nX-One: 2\r\n"));
}

TEST(HttpSessionRealPeer, DigestChunkedAndPostAgainstLighttpd)
{
    KovraTest::HttpPeer peer("lighttpd", false);
    ASSERT_TRUE(peer.started()) << peer.failure();
    auto info = asio::parseConnectionInfo(("127.0.0.1:" + std::to_string(peer.port()) + ":admin:secret:").c_str());
    ASSERT_TRUE(info);
    HttpSession session(info);
    session.keepConnection = true;
    std::vector<char> body;
    EXPECT_EQ(200, session.get("/digest/index.txt", &body)->status);
    EXPECT_EQ("digest ok\n", text(body));
    EXPECT_EQ(200, session.get("/cgi/chunked.py", &body)->status);
    EXPECT_EQ("line 0\nline 1\nline 2\nline 3\nline 4\n", text(body));
    EXPECT_EQ(200, session.post("/digest/cgi/upload.py", "12345", &body)->status);
    EXPECT_EQ(0u, text(body).find("method=POST type=None bytes=5 ")) << text(body);
    EXPECT_EQ(0, httpGet(info, "/digest/index.txt", nullptr, boost::posix_time::seconds(5)));
}
