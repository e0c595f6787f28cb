// The asynchronous HTTP client against scripted peers: the step machine (jumps, time-outs,
// cancellation, exactly-once completion), the head and body readers, challenges, reconnects,
// server-sent events and the OAuth2 exchange.
#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <type_traits>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "AsyncHttp.h"
#include "support/RecordingLogger.h"
#include "support/ScriptedHttpServer.h"

using namespace Zelm;
using namespace Zelm::http;
using KovraTest::ScriptedConnection;
using KovraTest::ScriptedHttpServer;
using KovraTest::httpReply;
using KovraTest::loopbackConnection;

namespace {

struct Outcome {
    int calls = 0;
    boost::system::error_code ec;
    std::string body;
    HttpResponse response;

    AsyncHandler handler()
    {
        return [this](boost::system::error_code const& e, std::vector<char> const& b, HttpResponse const& r) {
            ++calls;
            ec = e;
            body.assign(b.begin(), b.end());
            response = r;
        };
    }
};

Outcome get(boost::shared_ptr<asio::ConnectionInfo> const& connection, std::string const& url = "/x", int timeout = 0)
{
    boost::asio::io_context io;
    Outcome outcome;
    asyncGetEx(connection, url, io, timeout, outcome.handler());
    io.run();
    return outcome;
}

boost::system::error_code systemError(int value)
{
    return boost::system::error_code(value, boost::system::system_category());
}

} // namespace

// Each step answers to both names it is known by.
static_assert(std::is_same<FinishSteps, FinishOperation>::value, "FinishSteps");
static_assert(std::is_same<ReadContentBody, ReadContentLengthBody>::value, "ReadContentBody");
static_assert(std::is_same<SetStreamTimeout, SetEventTimeout>::value, "SetStreamTimeout");
static_assert(std::is_same<ReadEvents, ReadEvent>::value, "ReadEvents");
static_assert(std::is_same<CheckAccessToken, CheckToken>::value, "CheckAccessToken");
static_assert(std::is_same<SendTokenRequest, RequestAuthorization>::value, "SendTokenRequest");
static_assert(std::is_same<HandleTokenResponse, ProcessAuthorizationResponse>::value, "HandleTokenResponse");
static_assert(std::is_same<ReturnToTokenResponse, ReturnToProcessing>::value, "ReturnToTokenResponse");

TEST(AsyncHttp, GetReadsContentLengthBodyAndPostsTheHandlerOnce)
{
    ScriptedHttpServer server;
    server.addReply(httpReply(200, "OK", "hello", "X-A: 1\r\n"));
    boost::asio::io_context io;
    Outcome outcome;
    asyncGetEx(loopbackConnection(server.port()), "/snap?x=1", io, outcome.handler());
    EXPECT_EQ(0, outcome.calls) << "the handler is never called inside the entry point";
    io.run();
    EXPECT_EQ(1, outcome.calls);
    EXPECT_FALSE(outcome.ec) << outcome.ec.message();
    EXPECT_EQ("hello", outcome.body);
    EXPECT_EQ(200, outcome.response.status);
    EXPECT_EQ("1", outcome.response.headers.get("x-a"));
    ASSERT_EQ(1u, server.requests().size());
    EXPECT_EQ(0u, server.requests()[0].find("GET /snap?x=1 HTTP/1.1\r\n"));
    EXPECT_NE(std::string::npos, server.requests()[0].find("\r\nHost: 127.0.0.1:" + std::to_string(server.port())));
}

TEST(AsyncHttp, BodyReaders)
{
    struct Case {
        char const* name;
        std::string reply;
        std::string body;
    };
    Case const cases[] = {
        {"head ended by LF LF", "HTTP/1.1 200 OK\nContent-Length: 3\n\nabc", "abc"},
        {"never beyond Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcdEXTRA", "abcd"},
        {"chunked 0x1A and 0x5", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n"
                                 "5\r\n01234\r\n0\r\n\r\n",
            "abcdefghijklmnopqrstuvwxyz01234"},
        {"chunked in any case, with extensions and trailers",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n3;name=v\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", "abc"},
        {"204 without length", "HTTP/1.1 204 No Content\r\n\r\n", ""},
        {"no length: up to the end of the stream", "HTTP/1.1 200 OK\r\n\r\nall of it", "all of it"},
        {"302 is not followed", "HTTP/1.1 302 Found\r\nLocation: /y\r\nContent-Length: 2\r\n\r\nmv", "mv"},
        {"line ends in front of the head", "\r\n\r\n\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", "x"},
    };
    for (Case const& c : cases) {
        ScriptedHttpServer server;
        server.addReply(c.reply);
        Outcome outcome = get(loopbackConnection(server.port()));
        EXPECT_EQ(1, outcome.calls) << c.name;
        EXPECT_FALSE(outcome.ec) << c.name << ": " << outcome.ec.message();
        EXPECT_EQ(c.body, outcome.body) << c.name;
    }
}

TEST(AsyncHttp, BodyArrivingInPiecesIsReadExactly)
{
    ScriptedHttpServer server;
    server.addScript([](ScriptedConnection& connection) {
        connection.readRequest();
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123");
        connection.pause(50);
        connection.trickle("456789", 2, 20);
        connection.waitForClose();
    });
    Outcome outcome = get(loopbackConnection(server.port()));
    EXPECT_FALSE(outcome.ec) << outcome.ec.message();
    EXPECT_EQ("0123456789", outcome.body);
}

TEST(AsyncHttp, BodyWithoutLengthArrivingInPiecesIsReadToTheClose)
{
    // Small reads and one body past a read step's room: every byte once, nothing of the room.
    std::string large(200000, 'x');
    for (std::size_t i = 0; i < large.size(); i += 997)
        large[i] = static_cast<char>('a' + i % 26);
    ScriptedHttpServer server;
    server.addScript([](ScriptedConnection& connection) {
        connection.readRequest();
        connection.send("HTTP/1.1 200 OK\r\n\r\n01");
        connection.pause(50);
        connection.trickle("23456789", 3, 20);
        connection.close();
    });
    server.addScript([&](ScriptedConnection& connection) {
        connection.readRequest();
        connection.send("HTTP/1.1 200 OK\r\n\r\n");
        connection.pause(50);
        connection.trickle(large, 50000, 20);
        connection.close();
    });
    for (std::string const& expected : {std::string("0123456789"), large}) {
        Outcome outcome = get(loopbackConnection(server.port()));
        EXPECT_EQ(1, outcome.calls);
        EXPECT_FALSE(outcome.ec) << outcome.ec.message();
        EXPECT_EQ(expected.size(), outcome.body.size());
        EXPECT_TRUE(expected == outcome.body);
    }
}

TEST(AsyncHttp, LargeBodiesOnRecycledStorageShowNothingOfEarlierBodies)
{
    // Large bodies reuse the storage of finished ones: a body cut short, or a shorter one,
    // must still show only its own bytes (zeros past what arrived), never an earlier answer's.
    std::string const first(300000, 'a');
    std::string const cut(1000, 'b');
    std::string const shorter(150000, 'c');
    ScriptedHttpServer server;
    server.addReply(httpReply(200, "OK", first));
    server.addScript([&](ScriptedConnection& connection) {
        connection.readRequest();
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + cut);
        connection.pause(50);
        connection.close();
    });
    server.addReply(httpReply(200, "OK", shorter));
    auto const connection = loopbackConnection(server.port());

    Outcome whole = get(connection);
    EXPECT_FALSE(whole.ec) << whole.ec.message();
    EXPECT_TRUE(whole.body == first);

    Outcome truncated = get(connection);
    EXPECT_EQ(1, truncated.calls);
    EXPECT_EQ(boost::asio::error::eof, truncated.ec);
    EXPECT_EQ(cut, truncated.body);

    Outcome later = get(connection);
    EXPECT_FALSE(later.ec) << later.ec.message();
    EXPECT_TRUE(later.body == shorter);
}

TEST(AsyncHttp, InterimAnswersAreSkipped)
{
    // 1xx answers come before the final one, also unasked (RFC 7231 section 6.2).
    struct Case {
        char const* name;
        std::string interim;
    };
    Case const cases[] = {
        {"100 Continue", "HTTP/1.1 100 Continue\r\n\r\n"},
        {"LF only", "HTTP/1.1 100 Continue\n\n"},
        {"several, with headers", "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
                                  "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"},
    };
    for (Case const& c : cases) {
        ScriptedHttpServer server;
        server.addScript([&c](ScriptedConnection& connection) {
            connection.readRequest();
            connection.send(c.interim);
            connection.pause(30);
            connection.send(httpReply(200, "OK", "final", "X-Final: 1\r\n"));
            connection.waitForClose();
        });
        Outcome outcome = get(loopbackConnection(server.port()));
        EXPECT_FALSE(outcome.ec) << c.name << ": " << outcome.ec.message();
        EXPECT_EQ(200, outcome.response.status) << c.name;
        EXPECT_EQ("final", outcome.body) << c.name;
        EXPECT_EQ("1", outcome.response.headers.get("X-Final")) << c.name;
        EXPECT_TRUE(outcome.response.headers.get("X-Interim").empty()) << c.name;
        EXPECT_TRUE(outcome.response.headers.get("Link").empty()) << c.name;
    }

    // A POST answered with 100 Continue, then a challenge, then the answer.
    ScriptedHttpServer server;
    server.addScript([](ScriptedConnection& connection) {
        connection.readRequest();
        connection.send("HTTP/1.1 100 Continue\r\n\r\n"
            + httpReply(401, "Unauthorized", "", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n"));
        connection.waitForClose();
    });
    server.addScript([](ScriptedConnection& connection) {
        connection.readRequest();
        connection.send("HTTP/1.1 100 Continue\r\n\r\n" + httpReply(201, "Created", "made"));
        connection.waitForClose();
    });
    boost::asio::io_context io;
    Outcome post;
    asyncPostEx(loopbackConnection(server.port(), 1, "admin", "secret"), "/p", "a=1", io, post.handler(), HttpHeaders());
    io.run();
    EXPECT_FALSE(post.ec) << post.ec.message();
    EXPECT_EQ(201, post.response.status);
    EXPECT_EQ("made", post.body);

    // 101 is no interim answer: no HTTP follows it. An endless run of interim answers ends.
    ScriptedHttpServer upgrade;
    upgrade.addReply("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n");
    EXPECT_EQ(makeHttpError(101), get(loopbackConnection(upgrade.port())).ec);
    ScriptedHttpServer endless;
    endless.addScript([](ScriptedConnection& connection) {
        connection.readRequest();
        for (unsigned i = 0; i <= Limits::HTTP_INTERIM_RESPONSES; ++i)
            connection.send("HTTP/1.1 102 Processing\r\n\r\n");
        connection.waitForClose();
    });
    EXPECT_EQ(Utility::makeZelmError(256), get(loopbackConnection(endless.port())).ec);
}

TEST(AsyncHttp, BodyCutShortIsHandedOverAsTheBytesThatArrived)
{
    struct Case {
        char const* name;
        std::string reply;
        std::string body;
    };
    Case const cases[] = {
        {"by length", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789", "0123456789"},
        {"by length, nothing of it", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", ""},
        {"chunked, inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n10\r\nhalf", "abc"},
    };
    for (Case const& c : cases) {
        ScriptedHttpServer server;
        server.addScript([&c](ScriptedConnection& connection) {
            connection.readRequest();
            connection.send(c.reply);
            connection.pause(30);
        });
        Outcome outcome = get(loopbackConnection(server.port()));
        EXPECT_EQ(1, outcome.calls) << c.name;
        EXPECT_EQ(boost::asio::error::eof, outcome.ec) << c.name << ": " << outcome.ec.message();
        EXPECT_EQ(c.body, outcome.body) << c.name;
        EXPECT_EQ(200, outcome.response.status) << c.name;
    }
}

TEST(AsyncHttp, LongBodiesThatKeepComingOutliveTheStepTimeout)
{
    // The step timeout bounds a silence of the peer, not a whole body: every kind of body trickled
    // over longer than the timeout arrives whole; a body that stalls longer ends with 110.
    std::string const body(24000, 'b');
    auto chunked = [&body]() {
        std::string text;
        for (std::size_t i = 0; i < body.size(); i += 2000)
            text += "7d0\r\n" + body.substr(i, 2000) + "\r\n";
        return text + "0\r\n\r\n";
    };
    struct Case {
        char const* name;
        std::string head;
        std::string bodyBytes;
    };
    Case const cases[] = {
        {"by length", "HTTP/1.1 200 OK\r\nContent-Length: 24000\r\n\r\n", body},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunked()},
        {"HTTP/1.0 to the close", "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=b\r\n\r\n", body},
    };
    std::vector<std::unique_ptr<ScriptedHttpServer>> servers;
    std::vector<Outcome> outcomes(std::size(cases) + 1);
    boost::asio::io_context io;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Case const& c = cases[i];
        servers.emplace_back(new ScriptedHttpServer);
        servers.back()->addScript([&c](ScriptedConnection& connection) {
            connection.readRequest();
            connection.send(c.head);
            // About 1.8 s in all, never silent for more than 150 ms.
            connection.trickle(c.bodyBytes, c.bodyBytes.size() / 12 + 1, 150);
        });
        asyncGetEx(loopbackConnection(servers.back()->port()), HttpRequest(HTTP_METHOD_GET, "/"), io, 1,
            outcomes[i].handler(), nullptr, nullptr);
    }
    servers.emplace_back(new ScriptedHttpServer);
    servers.back()->addScript([](ScriptedConnection& connection) {
        connection.readRequest();
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst");
        connection.pause(300);
        connection.send("second");
        connection.waitForClose();
    });
    asyncGetEx(loopbackConnection(servers.back()->port()), HttpRequest(HTTP_METHOD_GET, "/"), io, 1,
        outcomes.back().handler(), nullptr, nullptr);
    io.run();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_FALSE(outcomes[i].ec) << cases[i].name << ": " << outcomes[i].ec.message();
        EXPECT_EQ(body.size(), outcomes[i].body.size()) << cases[i].name;
        EXPECT_TRUE(body == outcomes[i].body) << cases[i].name;
    }
    EXPECT_EQ(systemError(110), outcomes.back().ec);
    EXPECT_EQ("firstsecond", outcomes.back().body) << "what arrived before the silence";
}

TEST(AsyncHttp, FailuresReachTheHandlerWithTheirCodes)
{
    struct Case {
        char const* name;
        std::string reply;
        boost::system::error_code expected;
    };
    Case const cases[] = {
        {"404", httpReply(404, "Not Found", "gone"), makeHttpError(404)},
        {"301", httpReply(301, "Moved", ""), makeHttpError(301)},
        {"gzip coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxx", boost::asio::error::no_data},
        {"gzip before chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
            boost::asio::error::no_data},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", systemError(22)},
        {"length with a letter", "HTTP/1.1 200 OK\r\nContent-Length: 12a\r\n\r\n", systemError(22)},
        {"unparsable head", "garbage\r\n\r\n", Utility::makeZelmError(256)},
        {"malformed chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", systemError(22)},
        {"length past the body limit",
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(Limits::HTTP_RESPONSE_BODY_SIZE + 1) + "\r\n\r\n",
            systemError(90)},
    };
    for (Case const& c : cases) {
        ScriptedHttpServer server;
        server.addReply(c.reply);
        Outcome outcome = get(loopbackConnection(server.port()));
        EXPECT_EQ(1, outcome.calls) << c.name;
        EXPECT_EQ(c.expected, outcome.ec) << c.name << ": " << outcome.ec.message();
    }
}

TEST(AsyncHttp, ResponseHeadPastItsLimitEndsWithMessageTooLong)
{
    ScriptedHttpServer server;
    server.addScript([](ScriptedConnection& connection) {
        connection.readRequest();
        connection.send("HTTP/1.1 200 OK\r\n");
        std::string const line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
        for (std::size_t sent = 0; sent < Limits::HTTP_RESPONSE_HEAD_SIZE + 4096; sent += line.size())
            connection.send(line);
        connection.waitForClose();
    });
    Outcome outcome = get(loopbackConnection(server.port()));
    EXPECT_EQ(systemError(90), outcome.ec);
}

TEST(AsyncHttp, SilentServerTimesOutWith110AndLogsTheTimeout)
{
    ScriptedHttpServer server;
    server.addScript([](ScriptedConnection& connection) {
        connection.readRequest();
        connection.waitForClose();
    });
    KovraTest::RecordingLogger logger;
    boost::asio::io_context io;
    Outcome outcome;
    auto const started = std::chrono::steady_clock::now();
    asyncGetEx(loopbackConnection(server.port()), HttpRequest(HTTP_METHOD_GET, "/"), io, 1, outcome.handler(), nullptr,
        &logger);
    io.run();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    EXPECT_EQ(1, outcome.calls);
    EXPECT_EQ(systemError(110), outcome.ec);
    EXPECT_TRUE(logger.contains("] timeout"));
    EXPECT_TRUE(logger.contains(" [aco 0x"));
}

TEST(AsyncHttp, CancelFromAnotherThreadEndsTheRequestOnce)
{
    ScriptedHttpServer server;
    server.addScript([](ScriptedConnection& connection) {
        connection.readRequest();
        connection.waitForClose();
    });
    boost::asio::io_context io;
    Outcome outcome;
    CancellationPtr cancellation = asyncGetEx(loopbackConnection(server.port()), "/", io, outcome.handler());
    std::thread runner([&io]() { io.run(); });
    ASSERT_TRUE(server.waitForRequests(1));
    std::thread other([cancellation]() {
        cancellation->cancel();
        cancellation->cancel();
    });
    other.join();
    runner.join();
    EXPECT_EQ(1, outcome.calls);
    EXPECT_EQ(boost::asio::error::operation_aborted, outcome.ec);
    cancellation->cancel(); // the operation is gone: nothing happens
}

TEST(AsyncHttp, MissingDescriptionAndEmptyHandler)
{
    boost::asio::io_context io;
    Outcome outcome;
    CancellationPtr cancellation = asyncGetEx(nullptr, "/", io, outcome.handler());
    ASSERT_TRUE(cancellation);
    cancellation->cancel();
    io.run();
    EXPECT_EQ(1, outcome.calls);
    EXPECT_EQ(Utility::makeZelmError(256), outcome.ec);
    EXPECT_TRUE(outcome.body.empty());
    EXPECT_EQ(0, outcome.response.status);

    EXPECT_THROW(asyncGetEx(loopbackConnection(1), "/", io, AsyncHandler()), std::invalid_argument);
}

TEST(AsyncHttp, UrlWithLineBreakIsRefused)
{
    ScriptedHttpServer server;
    Outcome outcome = get(loopbackConnection(server.port()), "/x HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET /y");
    EXPECT_EQ(systemError(22), outcome.ec);
    EXPECT_TRUE(server.requests().empty());
}

TEST(AsyncHttp, ConnectionRefusedIsReported)
{
    unsigned short port;
    {
        ScriptedHttpServer server;
        port = server.port();
    }
    Outcome outcome = get(loopbackConnection(port));
    EXPECT_EQ(1, outcome.calls);
    EXPECT_EQ(boost::asio::error::connection_refused, outcome.ec);
}

TEST(AsyncHttp, DigestChallengeIsAnsweredOnANewConnectionAfterDrainingItsBody)
{
    ScriptedHttpServer server;
    server.addScript([](ScriptedConnection& connection) {
        connection.readRequest();
        // 20 bytes of body, 5 of them with the head.
        connection.send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\n"
                        "WWW-Authenticate: Digest realm=\"r\", nonce=\"abc\", qop=\"auth\"\r\nContent-Length: 20\r\n\r\n"
                        "01234");
        connection.pause(50);
        connection.send("567890123456789");
        connection.waitForClose();
    });
    server.addReply(httpReply(200, "OK", "in"));
    Outcome outcome = get(loopbackConnection(server.port(), 1, "admin", "secret"));
    EXPECT_FALSE(outcome.ec) << outcome.ec.message();
    EXPECT_EQ("in", outcome.body);
    std::vector<std::string> const requests = server.requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(std::string::npos, requests[0].find("Authorization"));
    EXPECT_NE(std::string::npos, requests[1].find("Authorization: Digest username=\"admin\""));
    EXPECT_EQ(2, server.connections());
}

TEST(AsyncHttp, ChallengesThatCannotBeAnsweredReachTheUser)
{
    // Digest only (authKind 1) never answers a Basic challenge.
    ScriptedHttpServer server;
    server.addReply(httpReply(401, "Unauthorized", "", "WWW-Authenticate: Basic realm=\"r\"\r\n"));
    Outcome outcome = get(loopbackConnection(server.port(), 1, "admin", "secret"));
    EXPECT_EQ(makeHttpError(401), outcome.ec);
    EXPECT_EQ(401, outcome.response.status);

    // A server that keeps asking with stale nonces is answered a bounded number of times.
    ScriptedHttpServer stale;
    for (unsigned i = 0; i <= Limits::HTTP_CHALLENGE_RETRIES + 1; ++i)
        stale.addReply(httpReply(401, "Unauthorized", "",
            "WWW-Authenticate: Digest realm=\"r\", nonce=\"n" + std::to_string(i) + "\", qop=\"auth\", stale=true\r\n"));
    outcome = get(loopbackConnection(stale.port(), 1, "admin", "secret"));
    EXPECT_EQ(makeHttpError(401), outcome.ec);
    EXPECT_EQ(static_cast<int>(Limits::HTTP_CHALLENGE_RETRIES + 1), stale.connections());

    // A challenge whose Content-Length is not a number.
    ScriptedHttpServer bad;
    bad.addReply("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n"
                 "Content-Length: 12x\r\n\r\n");
    outcome = get(loopbackConnection(bad.port(), 1, "admin", "secret"));
    EXPECT_EQ(systemError(22), outcome.ec);
}

namespace {

std::string authorizationOf(std::string const& request)
{
    std::size_t const at = request.find("\r\nAuthorization: ");
    if (at == std::string::npos)
        return std::string();
    std::size_t const begin = at + 17;
    return request.substr(begin, request.find("\r\n", begin) - begin);
}

} // namespace

TEST(AsyncHttp, ChallengesAsCamerasWriteThemAreAnswered)
{
    // Schemes and parameter names in any case (RFC 7235), and a challenge folded onto a
    // continuation line as old firmware sends it.
    char const* const challenges[] = {
        "WWW-Authenticate: DIGEST realm=\"cam\", nonce=\"abc\", qop=\"auth\"\r\n",
        "WWW-Authenticate: Digest REALM=\"cam\", Nonce=\"abc\", QOP=auth\r\n",
        "WWW-Authenticate: Digest realm=\"cam\",\r\n\tnonce=\"abc\",\r\n qop=\"auth\"\r\n",
        "www-authenticate: Basic realm=\"x\", digest realm=\"cam\", nonce=\"abc\"\r\n",
    };
    for (char const* challenge : challenges) {
        ScriptedHttpServer server;
        server.addReply(httpReply(401, "Unauthorized", "", challenge));
        server.addReply(httpReply(200, "OK", "in"));
        Outcome outcome = get(loopbackConnection(server.port(), 1, "admin", "secret"));
        EXPECT_FALSE(outcome.ec) << challenge << outcome.ec.message();
        EXPECT_EQ("in", outcome.body) << challenge;
        ASSERT_EQ(2u, server.requests().size()) << challenge;
        std::string const credential = authorizationOf(server.requests()[1]);
        EXPECT_EQ(0u, credential.find("Digest username=\"admin\", realm=\"cam\", nonce=\"abc\"")) << challenge
                                                                                                  << credential;
    }
}

TEST(AsyncHttp, WithoutCredentialsNoAuthorizationIsSent)
{
    // A camera with authorisation off may refuse even an empty Basic credential ("Og==").
    for (std::uint32_t kind : {0u, 1u}) {
        ScriptedHttpServer server;
        server.addReply(httpReply(200, "OK", "open"));
        server.addReply(httpReply(401, "Unauthorized", "", "WWW-Authenticate: Basic realm=\"cam\"\r\n"));
        auto const connection = loopbackConnection(server.port(), kind);
        Outcome open = get(connection);
        EXPECT_EQ("open", open.body);
        // Nothing to answer a challenge with: the 401 reaches the user at once.
        KovraTest::RecordingLogger logger;
        boost::asio::io_context io;
        Outcome refused;
        asyncGetEx(connection, HttpRequest(HTTP_METHOD_GET, "/"), io, 0, refused.handler(), nullptr, &logger);
        io.run();
        EXPECT_EQ(makeHttpError(401), refused.ec);
        ASSERT_EQ(2u, server.requests().size());
        EXPECT_EQ(2, server.connections());
        for (std::string const& request : server.requests())
            EXPECT_EQ(std::string::npos, request.find("Authorization")) << kind << request;
        EXPECT_TRUE(logger.contains("Authorization required and the connection has no credentials"));
    }
    // The default kind with credentials keeps sending Basic with the first request.
    ScriptedHttpServer server;
    server.addReply(httpReply(200, "OK", "in"));
    get(loopbackConnection(server.port(), 0, "admin", "secret"));
    ASSERT_EQ(1u, server.requests().size());
    EXPECT_EQ("Basic YWRtaW46c2VjcmV0", authorizationOf(server.requests()[0]));
}

TEST(AsyncHttp, AuthorizationRefusalsGoThroughTheRequestsLogger)
{
    struct Case {
        char const* name;
        std::uint32_t kind;
        std::vector<std::string> challenges;  // one 401 per connection
        char const* text;
    };
    Case const cases[] = {
        {"basic only, digest only", 1, {"WWW-Authenticate: Basic realm=\"cam\"\r\n"},
            "offers no Digest challenge (schemes: Basic) and this connection answers Digest only"},
        {"wrong digest password", 1,
            {"WWW-Authenticate: Digest realm=\"cam\", nonce=\"a\"\r\n", "WWW-Authenticate: Digest realm=\"cam\", nonce=\"b\"\r\n"},
            "the server does not accept the Digest credentials"},
        {"wrong basic password", 0, {"WWW-Authenticate: Basic realm=\"cam\"\r\n"},
            "the server does not accept the Basic credentials"},
        {"no challenge", 0, {""}, "the 401 carries no WWW-Authenticate challenge"},
        {"unanswerable digest", 1,
            {"WWW-Authenticate: Digest realm=\"cam\", nonce=\"a\", qop=\"auth-int\"\r\n",
                "WWW-Authenticate: Digest realm=\"cam\", nonce=\"a\", qop=\"auth-int\"\r\n"},
            "Digest authorization not sent: unsuported"},
    };
    for (Case const& c : cases) {
        ScriptedHttpServer server;
        for (std::string const& challenge : c.challenges)
            server.addReply(httpReply(401, "Unauthorized", "", challenge));
        KovraTest::RecordingLogger logger;
        boost::asio::io_context io;
        Outcome outcome;
        asyncGetEx(loopbackConnection(server.port(), c.kind, "admin", "wrong"), HttpRequest(HTTP_METHOD_GET, "/"), io, 0,
            outcome.handler(), nullptr, &logger);
        io.run();
        EXPECT_EQ(makeHttpError(401), outcome.ec) << c.name;
        EXPECT_EQ(c.challenges.size(), server.requests().size()) << c.name;
        EXPECT_TRUE(logger.contains(c.text)) << c.name;
    }
}

TEST(AsyncHttp, ServerClosingBeforeTheHeadIsRetriedOncePerRequest)
{
    ScriptedHttpServer server;
    server.addScript([](ScriptedConnection& connection) { connection.readRequest(); });
    server.addReply(httpReply(200, "OK", "second"));
    Outcome outcome = get(loopbackConnection(server.port()));
    EXPECT_FALSE(outcome.ec) << outcome.ec.message();
    EXPECT_EQ("second", outcome.body);

    ScriptedHttpServer closing;
    closing.addScript([](ScriptedConnection& connection) { connection.readRequest(); });
    closing.addScript([](ScriptedConnection& connection) { connection.readRequest(); });
    outcome = get(loopbackConnection(closing.port()));
    EXPECT_EQ(boost::asio::error::eof, outcome.ec);
    EXPECT_EQ(2, closing.connections());
}

TEST(AsyncHttp, PostPutAndDeleteSendTheirMethodAndBody)
{
    ScriptedHttpServer server;
    server.addReply(httpReply(200, "OK", "p"));
    server.addReply(httpReply(201, "Created", "u"));
    server.addReply(httpReply(200, "OK", "d"));
    boost::asio::io_context io;
    Outcome post, put, del;
    HttpHeaders headers;
    headers.set("Content-Type", "text/plain");
    asyncPostEx(loopbackConnection(server.port()), "/p", "a=1", io, post.handler(), headers);
    io.run();
    io.restart();
    asyncPutEx(loopbackConnection(server.port()), "/u", std::string(70000, 'z'), io, put.handler());
    io.run();
    io.restart();
    asyncDeleteEx(loopbackConnection(server.port()), "/d", io, del.handler());
    io.run();
    EXPECT_EQ("p", post.body);
    EXPECT_EQ("u", put.body);
    EXPECT_EQ("d", del.body);
    std::vector<std::string> const requests = server.requests();
    ASSERT_EQ(3u, requests.size());
    EXPECT_EQ(0u, requests[0].find("POST /p HTTP/1.1\r\n"));
    EXPECT_NE(std::string::npos, requests[0].find("Content-Length: 3\r\n"));
    EXPECT_EQ("\r\n\r\na=1", requests[0].substr(requests[0].size() - 7));
    EXPECT_EQ(0u, requests[1].find("PUT /u HTTP/1.1\r\n"));
    EXPECT_NE(std::string::npos, requests[1].find("Content-Length: 70000\r\n"));
    EXPECT_EQ(0u, requests[2].find("DELETE /d HTTP/1.1\r\n"));
}

TEST(AsyncHttp, ReusedOperationStartsWithFreshState)
{
    ScriptedHttpServer server;
    server.addReply(httpReply(200, "OK", "first", "X-Only-First: 1\r\n"));
    server.addReply("HTTP/1.1 200 OK\r\n\r\nsecond");
    boost::asio::io_context io;
    boost::shared_ptr<AsyncGetExOperation> operation;
    Outcome first, second;
    asyncGetEx(loopbackConnection(server.port()), "/a", io, first.handler(), &operation);
    ASSERT_TRUE(operation);
    io.run();
    io.restart();
    asyncGetEx(loopbackConnection(server.port()), "/b", io, second.handler(), &operation);
    io.run();
    EXPECT_EQ("first", first.body);
    EXPECT_EQ(1, second.calls);
    EXPECT_EQ("second", second.body) << "the old Content-Length must not cut the new body";
    EXPECT_TRUE(second.response.headers.get("X-Only-First").empty());
}

TEST(AsyncHttp, TimeoutArgumentAboveZeroReplacesTheDefault)
{
    ScriptedHttpServer server;
    server.addScript([](ScriptedConnection& connection) {
        connection.readRequest();
        connection.waitForClose();
    });
    boost::asio::io_context io;
    boost::shared_ptr<AsyncGetExOperation> operation;
    Outcome outcome;
    asyncGetEx(loopbackConnection(server.port()), "/", io, 0, outcome.handler(), &operation);
    EXPECT_EQ(boost::posix_time::seconds(10), operation->timeout);
    operation->timeout = boost::posix_time::milliseconds(200);
    io.run();
    EXPECT_EQ(systemError(110), outcome.ec);
}

namespace {

// A step list that completes with a code its map does not know.
struct CompleteWith {
    int code;
    template <class Op, class Handler>
    void operator()(Op&, Handler handler)
    {
        handler(detail::makeChangeStep(code));
    }
};
struct CompleteWith5 : CompleteWith {
    CompleteWith5() : CompleteWith{5} {}
};
struct Loop {
    template <class Op, class Handler>
    void operator()(Op& op, Handler handler)
    {
        handler(op.visits < 3 ? detail::makeChangeStep(1) : boost::system::error_code());
    }
};
struct Count {
    template <class Op, class Handler>
    void operator()(Op& op, Handler handler)
    {
        ++op.visits;
        handler(boost::system::error_code());
    }
};
struct CountingContext : SocketHolderContext {
    explicit CountingContext(boost::asio::io_context& io) : SocketHolderContext(io) {}
    int visits = 0;
};

} // namespace

TEST(AsyncComplexOperation, UnmappedStepCodeEndsTheOperationWithIt)
{
    typedef AsyncComplexOperation<std::tuple<Count, CompleteWith5>, CountingContext, std::tuple<Translate<1, 1, 0>>> Op;
    boost::asio::io_context io;
    auto op = boost::make_shared<Op>(io);
    boost::system::error_code result;
    int calls = 0;
    op->start(
        [&](boost::system::error_code const& ec) {
            ++calls;
            result = ec;
        },
        0);
    EXPECT_EQ(0, calls);
    io.run();
    EXPECT_EQ(1, calls);
    EXPECT_EQ(5, result.value());
    EXPECT_EQ(std::string("Kovra.http.changestep"), result.category().name());
    EXPECT_EQ("Internal error: invalid step specified", result.message());
}

TEST(AsyncComplexOperation, MappedCodesJumpAndTheEndIndexFinishes)
{
    // Step 1 sends the machine back to 0 through the map until step 0 ran three times.
    typedef AsyncComplexOperation<std::tuple<Count, Loop>, CountingContext, std::tuple<Translate<1, 1, 0>>> Op;
    boost::asio::io_context io;
    auto op = boost::make_shared<Op>(io);
    int calls = 0;
    boost::system::error_code result = detail::makeChangeStep(99);
    op->start(
        [&](boost::system::error_code const& ec) {
            ++calls;
            result = ec;
        },
        0);
    io.run();
    EXPECT_EQ(1, calls);
    EXPECT_FALSE(result);
    EXPECT_EQ(3, op->visits);
}

TEST(AsyncSse, EventsAreDeliveredRawThenTheEndOfTheStreamFinishes)
{
    ScriptedHttpServer server;
    server.addScript([](ScriptedConnection& connection) {
        connection.readRequest();
        connection.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: 1\n\n");
        connection.pause(30);
        connection.trickle("data: 2\r\n\r\n", 3, 10);
        connection.send("data: 3\r\rdata: 4\n\r\n");
        connection.send("data: cut");
    });
    std::vector<std::string> events;
    std::vector<int> statuses;
    int finals = 0;
    boost::system::error_code finalCode;
    int finalStatus = 0;
    boost::asio::io_context io;
    auto connection = loopbackConnection(server.port(), 0);
    asyncSseEx(connection, "/events", io, 5,
        [&](boost::system::error_code const& ec, std::vector<char> const& body, HttpResponse const& response) {
            if (response.status == 0 && !ec) {
                events.emplace_back(body.begin(), body.end());
                return;
            }
            ++finals;
            finalCode = ec;
            finalStatus = response.status;
        },
        nullptr, nullptr);
    io.run();
    std::vector<std::string> const expected = {"data: 1\n\n", "data: 2\r\n\r\n", "data: 3\r\r", "data: 4\n\r\n"};
    EXPECT_EQ(expected, events);
    EXPECT_EQ(1, finals);
    EXPECT_FALSE(finalCode) << finalCode.message();
    EXPECT_EQ(200, finalStatus);
    ASSERT_EQ(1u, server.requests().size());
    std::string const request = server.requests()[0];
    EXPECT_NE(std::string::npos, request.find("Accept: text/event-stream\r\n"));
    EXPECT_NE(std::string::npos, request.find("Cache-Control: no-cache\r\n"));
    EXPECT_EQ(std::string::npos, request.find("Authorization"));
    EXPECT_EQ(0u, connection->authKind) << "the caller's description is not changed";
}

namespace {

struct EventLog {
    std::vector<std::string> events;
    std::vector<std::chrono::steady_clock::time_point> times;
    int finals = 0;
    boost::system::error_code finalCode;

    AsyncHandler handler()
    {
        return [this](boost::system::error_code const& ec, std::vector<char> const& body, HttpResponse const& response) {
            if (!ec && response.status == 0) {
                events.emplace_back(body.begin(), body.end());
                times.push_back(std::chrono::steady_clock::now());
                return;
            }
            ++finals;
            finalCode = ec;
        };
    }
};

} // namespace

TEST(AsyncSse, EventBoundariesFollowTheThreeLineEndsAndBlocksWithoutFieldsAreNoEvents)
{
    struct Case {
        char const* name;
        std::string stream;
        std::vector<std::string> events;
    };
    Case const cases[] = {
        {"lone CR after LF and after CR LF", "data: 1\n\rdata: 2\r\n\rdata: 3\r\r",
            {"data: 1\n\r", "data: 2\r\n\r", "data: 3\r\r"}},
        {"keep-alive comments", ": keep-alive\n\n:\r\n\r\ndata: x\n: inside\n\n:ping\r\r", {"data: x\n: inside\n\n"}},
        {"empty lines between events", "\n\r\ndata: a\n\n\n\nid: 7\n\n", {"data: a\n\n", "id: 7\n\n"}},
    };
    for (Case const& c : cases) {
        for (bool chunked : {false, true}) {
            ScriptedHttpServer server;
            server.addScript([&c, chunked](ScriptedConnection& connection) {
                connection.readRequest();
                if (!chunked) {
                    connection.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
                    connection.trickle(c.stream, 5, 5);
                    return;
                }
                connection.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
                for (std::size_t i = 0; i < c.stream.size(); i += 7) {
                    std::string const piece = c.stream.substr(i, 7);
                    connection.send(std::to_string(piece.size()) + "\r\n" + piece + "\r\n");
                    connection.pause(5);
                }
                connection.send("0\r\n\r\n");
            });
            EventLog log;
            boost::asio::io_context io;
            asyncSseEx(loopbackConnection(server.port()), "/events", io, 5, log.handler(), nullptr, nullptr);
            io.run();
            EXPECT_EQ(c.events, log.events) << c.name << (chunked ? ", chunked" : "");
            EXPECT_EQ(1, log.finals);
            EXPECT_FALSE(log.finalCode) << c.name << ": " << log.finalCode.message();
        }
    }
}

TEST(AsyncSse, AnEventEndedByALoneCrIsDeliveredWithoutWaitingForMore)
{
    ScriptedHttpServer server;
    server.addScript([](ScriptedConnection& connection) {
        connection.readRequest();
        connection.send("HTTP/1.1 200 OK\r\n\r\ndata: 1\n\r");
        connection.pause(1000);
        // The LF completes the CR of the empty line: an empty block, no event of its own.
        connection.send("\ndata: 2\n\n");
    });
    EventLog log;
    boost::asio::io_context io;
    asyncSseEx(loopbackConnection(server.port()), "/events", io, 5, log.handler(), nullptr, nullptr);
    io.run();
    ASSERT_EQ((std::vector<std::string>{"data: 1\n\r", "data: 2\n\n"}), log.events);
    EXPECT_GE(log.times[1] - log.times[0], std::chrono::milliseconds(500));
}

TEST(AsyncSse, KeepAliveCommentsKeepTheStreamAlive)
{
    // Comments are no events, but they show the server is there: no stream timeout between them.
    ScriptedHttpServer server;
    server.addScript([](ScriptedConnection& connection) {
        connection.readRequest();
        connection.send("HTTP/1.1 200 OK\r\n\r\n");
        for (int i = 0; i < 4; ++i) {
            connection.pause(400);
            connection.send(":\n\n");
        }
        connection.send("data: late\n\n");
    });
    EventLog log;
    boost::asio::io_context io;
    asyncSseEx(loopbackConnection(server.port()), "/events", io, 1, log.handler(), nullptr, nullptr);
    io.run();
    EXPECT_EQ((std::vector<std::string>{"data: late\n\n"}), log.events);
    EXPECT_FALSE(log.finalCode) << log.finalCode.message();
}

TEST(AsyncSse, NoEventWithinTheStreamTimeoutEndsWith110)
{
    ScriptedHttpServer server;
    server.addScript([](ScriptedConnection& connection) {
        connection.readRequest();
        connection.send("HTTP/1.1 200 OK\r\n\r\ndata: 1\n\n");
        connection.waitForClose();
    });
    int events = 0;
    boost::system::error_code finalCode;
    boost::asio::io_context io;
    boost::shared_ptr<AsyncSseExOperation> operation;
    asyncSseEx(loopbackConnection(server.port()), "/events", io, 1,
        [&](boost::system::error_code const& ec, std::vector<char> const&, HttpResponse const& response) {
            if (!ec && response.status == 0)
                ++events;
            else
                finalCode = ec;
        },
        &operation, nullptr);
    EXPECT_EQ(boost::posix_time::seconds(10), operation->timeout) << "connect, request and head have 10 s";
    io.run();
    EXPECT_EQ(1, events);
    EXPECT_EQ(systemError(110), finalCode);
    EXPECT_EQ(boost::posix_time::seconds(1), operation->timeout);
}

TEST(OAuth2, ExtractJsonString)
{
    auto bytes = [](std::string const& text) { return std::vector<char>(text.begin(), text.end()); };
    EXPECT_EQ("tok", extractJsonString("access_token", bytes("{\"access_token\":\"tok\",\"x\":1}")));
    EXPECT_EQ("", extractJsonString("access_token", bytes("{\"access_token\": \"tok\"}")));
    EXPECT_EQ("a\\", extractJsonString("code", bytes("{\"code\":\"a\\\"b\"}")));
    EXPECT_EQ("open", extractJsonString("code", bytes("{\"code\":\"open")));
    EXPECT_EQ("", extractJsonString("code", bytes("{}")));
}

namespace {

boost::shared_ptr<asio::OAuth2ConnectionInfo> oauthConnection(unsigned short port)
{
    auto info = boost::make_shared<asio::OAuth2ConnectionInfo>(loopbackConnection(port, 2, "client id", "s&cret"));
    info->authorizationUri = "/authorize";
    info->tokenUri = "/token";
    return info;
}

std::string requestLine(std::string const& request)
{
    return request.substr(0, request.find("\r\n"));
}

// The code and token exchange, then the user's request, on one kept connection.
void scriptExchange(ScriptedHttpServer& server, std::string const& code, std::string const& token)
{
    server.addScript([code, token](ScriptedConnection& connection) {
        connection.readRequest();
        connection.send(httpReply(200, "OK", "{\"code\":\"" + code + "\"}"));
        connection.readRequest();
        connection.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
            + [&]() {
                  std::string const body = "{\"access_token\":\"" + token + "\"}";
                  char size[16];
                  std::snprintf(size, sizeof size, "%zx", body.size());
                  return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
              }());
        connection.readRequest();
        connection.send(httpReply(200, "OK", "data"));
        connection.waitForClose();
    });
}

} // namespace

TEST(OAuth2, WithoutATokenTheCodeAndTokenAreObtainedFirst)
{
    ScriptedHttpServer server;
    scriptExchange(server, "c/1", "t+2");
    auto description = oauthConnection(server.port());
    boost::asio::io_context io;
    Outcome outcome;
    oAuth2AsyncGetEx(description, "/api?x=1", io, outcome.handler());
    io.run();
    EXPECT_FALSE(outcome.ec) << outcome.ec.message();
    EXPECT_EQ("data", outcome.body);
    EXPECT_EQ("t+2", description->accessToken);
    EXPECT_TRUE(description->authorizationCode.empty());
    std::vector<std::string> const requests = server.requests();
    ASSERT_EQ(3u, requests.size());
    EXPECT_EQ("GET /authorize?response_type=code&client_id=client%20id HTTP/1.1", requestLine(requests[0]));
    EXPECT_EQ("GET /token?grant_type=authorization_code&code=c%2F1&client_id=client%20id&client_secret=s%26cret "
              "HTTP/1.1",
        requestLine(requests[1]));
    EXPECT_EQ("GET /api?x=1&access_token=t%2B2 HTTP/1.1", requestLine(requests[2]));
    EXPECT_EQ(1, server.connections());

    // The stored token is used at once.
    server.addReply(httpReply(200, "OK", "again"));
    io.restart();
    Outcome next;
    oAuth2AsyncGetEx(description, "/api", io, next.handler());
    io.run();
    EXPECT_EQ("again", next.body);
    EXPECT_EQ("GET /api?access_token=t%2B2 HTTP/1.1", requestLine(server.requests().back()));
}

TEST(OAuth2, WaitersQueueWithoutBlockingAndOneExchangeServesAll)
{
    ScriptedHttpServer server;
    scriptExchange(server, "c", "tok");
    server.addReply(httpReply(200, "OK", "second"));
    auto description = oauthConnection(server.port());
    boost::asio::io_context io;
    Outcome first, second;
    oAuth2AsyncGetEx(description, "/a", io, first.handler());
    oAuth2AsyncGetEx(description, "/b", io, second.handler());
    io.run(); // one thread: a blocking lock would never let the holder finish
    EXPECT_EQ("data", first.body);
    EXPECT_EQ("second", second.body);
    std::vector<std::string> const requests = server.requests();
    ASSERT_EQ(4u, requests.size());
    // The holder and the released waiter send on their own connections, in either order.
    std::set<std::string> const authorised{requestLine(requests[2]), requestLine(requests[3])};
    EXPECT_EQ((std::set<std::string>{"GET /a?access_token=tok HTTP/1.1", "GET /b?access_token=tok HTTP/1.1"}),
        authorised);
}

TEST(OAuth2, AHolderThatFailsReleasesTheGate)
{
    ScriptedHttpServer server;
    // The first exchange is refused; the waiting operation then obtains the token itself.
    server.addScript([](ScriptedConnection& connection) {
        connection.readRequest();
        connection.send(httpReply(403, "Forbidden", ""));
        connection.waitForClose();
    });
    scriptExchange(server, "c", "tok");
    auto description = oauthConnection(server.port());
    boost::asio::io_context io;
    Outcome first, second;
    oAuth2AsyncGetEx(description, "/a", io, first.handler());
    oAuth2AsyncGetEx(description, "/b", io, second.handler());
    io.run();
    EXPECT_EQ(makeHttpError(403), first.ec);
    EXPECT_FALSE(second.ec) << second.ec.message();
    EXPECT_EQ("data", second.body);
}

TEST(OAuth2, ValuesWithLineBreaksAreRefused)
{
    ScriptedHttpServer server;
    server.addScript([](ScriptedConnection& connection) {
        connection.readRequest();
        connection.send(httpReply(200, "OK", "{\"code\":\"x\r\nInjected: 1\"}"));
        connection.waitForClose();
    });
    auto description = oauthConnection(server.port());
    boost::asio::io_context io;
    Outcome outcome;
    oAuth2AsyncGetEx(description, "/a", io, outcome.handler());
    io.run();
    EXPECT_EQ(systemError(22), outcome.ec);
    EXPECT_EQ(1u, server.requests().size());
}

TEST(SyncHttpGet, ResultsBodiesAndLogLevels)
{
    ScriptedHttpServer server;
    server.addReply(httpReply(200, "OK", "body"));
    server.addReply(httpReply(200, "OK", ""));
    server.addReply(httpReply(404, "Not Found", ""));
    server.addReply(httpReply(404, "Not Found", ""));
    KovraTest::RecordingLogger logger(2);
    std::string body = "old";
    auto connection = loopbackConnection(server.port());
    EXPECT_FALSE(syncHttpGet(connection, "/a", &logger, body, HttpHeaders(), false));
    EXPECT_EQ("body", body);
    EXPECT_EQ(Utility::makeZelmError(1), syncHttpGet(connection, "/b", &logger, body, HttpHeaders(), false));
    EXPECT_EQ("body", body);
    EXPECT_TRUE(logger.contains(" HTTP responce is empty, request: /b"));
    logger.clear();
    EXPECT_EQ(makeHttpError(404), syncHttpGet(connection, "/c", &logger, body, 0, HttpHeaders(), true));
    EXPECT_EQ(0u, logger.count()) << "INFO does not pass a threshold of 2";
    EXPECT_EQ(makeHttpError(404),
        syncHttpGet(connection, "http://admin:secret@cam/d?pwd=x", &logger, body, HttpHeaders(), false));
    ASSERT_EQ(1u, logger.count());
    EXPECT_NE(std::string::npos, logger.texts()[0].find(" HTTP request is finished with error: "));
    EXPECT_NE(std::string::npos, logger.texts()[0].find("admin:***@cam/d?pwd=***"));
    EXPECT_EQ(std::string::npos, logger.texts()[0].find("secret"));

    // Why a device refuses the credentials comes with the failure, unless failures are quiet.
    ScriptedHttpServer refusing;
    refusing.addReply(httpReply(401, "Unauthorized", "", "WWW-Authenticate: Basic realm=\"cam\"\r\n"));
    refusing.addReply(httpReply(401, "Unauthorized", "", "WWW-Authenticate: Basic realm=\"cam\"\r\n"));
    auto const digestOnly = loopbackConnection(refusing.port(), 1, "admin", "secret");
    KovraTest::RecordingLogger all(0);
    EXPECT_EQ(makeHttpError(401), syncHttpGet(digestOnly, "/e", &all, body, HttpHeaders(), true));
    EXPECT_FALSE(all.contains("answers Digest only"));
    EXPECT_EQ(makeHttpError(401), syncHttpGet(digestOnly, "/e", &all, body, HttpHeaders(), false));
    EXPECT_TRUE(all.contains("answers Digest only"));
}
