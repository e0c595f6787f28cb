// The RTSP client session's connection on an in-memory socket: CSeq matching, bodies, statuses,
// authorisation, time-outs, the byte stream of answers and frames with its resynchronisation,
// the write queue and the one StartHandler.
#include <thread>

#include <gtest/gtest.h>

#include "RtspTestSupport.h"
#include "core/Errors.h"
#include "rtsp/RtspConstants.h"

using namespace RtspTest;
using Zelm::Utility::RTSPClient;

namespace {

struct Outcome {
    boost::optional<boost::system::error_code> error;
    Zelm::http::HeaderMultimap headers;
    std::string body;
    int calls = 0;
};

RTSPClient::Request userRequest(ClientFixture& f, std::string const& method, std::shared_ptr<Outcome> outcome)
{
    return RTSPClient::Request(method,
        [outcome](boost::system::error_code const& ec, Zelm::http::HeaderMultimap const& headers,
            boost::iterator_range<char const*> body) {
            outcome->error = ec;
            outcome->headers = headers;
            outcome->body.assign(body.begin(), body.end());
            ++outcome->calls;
        },
        f.client);
}

boost::system::error_code generic(int value)
{
    return boost::system::error_code(value, boost::system::generic_category());
}

TEST(RtspSession, AnswersAreMatchedByCSeqInAnyOrder)
{
    ClientFixture f;
    f.startWithoutSteps();
    auto first = std::make_shared<Outcome>();
    auto second = std::make_shared<Outcome>();
    f.client.sendRequest(userRequest(f, "GET_PARAMETER", first));
    f.client.sendRequest(userRequest(f, "SET_PARAMETER", second));
    ASSERT_TRUE(f.runUntil([&] { return f.requests.size() == 2; }));
    EXPECT_EQ(1u, f.requests[0].cseq);
    EXPECT_EQ(2u, f.requests[1].cseq);
    EXPECT_EQ("rtsp://127.0.0.1:554/live", f.requests[0].uri);
    EXPECT_EQ("Quillet", f.requests[0].header("User-Agent"));
    f.feed(answer(2, "200 OK", "X-Which: second\r\n") + answer(1, "200 OK", "X-Which: first\r\n"));
    ASSERT_TRUE(f.runUntil([&] { return first->calls && second->calls; }));
    EXPECT_EQ("first", first->headers.find("X-Which")->second);
    EXPECT_EQ("second", second->headers.find("X-Which")->second);
    EXPECT_FALSE(*first->error);
}

TEST(RtspSession, AnswerWithoutCSeqGoesToTheOnlyPendingRequest)
{
    ClientFixture f;
    f.startWithoutSteps();
    auto one = std::make_shared<Outcome>();
    f.client.sendRequest(userRequest(f, "GET_PARAMETER", one));
    ASSERT_TRUE(f.runUntil([&] { return f.requests.size() == 1; }));
    f.feed("RTSP/1.0 200 OK\r\nX-Which: lone\r\n\r\n");
    ASSERT_TRUE(f.runUntil([&] { return one->calls == 1; }));
    EXPECT_FALSE(*one->error);

    // With two pending, a CSeq-less answer cannot be told apart: it is dropped.
    auto a = std::make_shared<Outcome>();
    auto b = std::make_shared<Outcome>();
    f.client.sendRequest(userRequest(f, "GET_PARAMETER", a));
    f.client.sendRequest(userRequest(f, "GET_PARAMETER", b));
    ASSERT_TRUE(f.runUntil([&] { return f.requests.size() == 3; }));
    f.feed("RTSP/1.0 200 OK\r\n\r\n");
    ASSERT_TRUE(f.runUntil([&] { return f.logger.contains("Request with cseq 0 is not found in queue."); }));
    EXPECT_EQ(0, a->calls + b->calls);
    f.feed(answer(3) + answer(2));
    ASSERT_TRUE(f.runUntil([&] { return a->calls && b->calls; }));
}

TEST(RtspSession, BodyArrivingLaterIsReadExactlyAndStatusesReachTheHandler)
{
    ClientFixture f;
    f.startWithoutSteps();
    auto split = std::make_shared<Outcome>();
    f.client.sendRequest(userRequest(f, "GET_PARAMETER", split));
    ASSERT_TRUE(f.runUntil([&] { return f.requests.size() == 1; }));
    f.feed("RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 10\r\n\r\n012");
    f.runUntil([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_EQ(0, split->calls);
    f.feed("3456789");
    ASSERT_TRUE(f.runUntil([&] { return split->calls == 1; }));
    EXPECT_EQ("0123456789", split->body);

    auto moved = std::make_shared<Outcome>();
    auto missing = std::make_shared<Outcome>();
    f.client.sendRequest(userRequest(f, "GET_PARAMETER", moved));
    f.client.sendRequest(userRequest(f, "DESCRIBE", missing));
    ASSERT_TRUE(f.runUntil([&] { return f.requests.size() == 3; }));
    f.feed(answer(2, "302 Moved Temporarily", "Location: rtsp://other/\r\n"));
    f.feed(answer(3, "404 Not Found", "X-Why: gone\r\n", "no such stream"));
    ASSERT_TRUE(f.runUntil([&] { return moved->calls && missing->calls; }));
    EXPECT_FALSE(*moved->error);
    EXPECT_EQ(Zelm::http::makeHttpError(404), *missing->error);
    EXPECT_EQ("gone", missing->headers.find("X-Why")->second);
    EXPECT_EQ("no such stream", missing->body);
}

TEST(RtspSession, BodyThatNeverComesEndsTheSessionAtTheRequestTimeout)
{
    // The head announces ten bytes and three arrive: nothing after them can be read, so the
    // session ends instead of waiting for ever, and the request is answered once.
    ClientFixture f;
    f.client.requestTimeout = boost::posix_time::milliseconds(500);
    f.respond = [&](WrittenRequest const& r) {
        f.feed("RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(r.cseq) + "\r\nContent-Length: 10\r\n\r\n012");
    };
    f.startWithoutSteps();
    auto stalled = std::make_shared<Outcome>();
    f.client.sendRequest(userRequest(f, "GET_PARAMETER", stalled));
    ASSERT_TRUE(f.ended());
    EXPECT_EQ(generic(ETIMEDOUT), *f.result);
    EXPECT_TRUE(f.logger.contains(" Reason : answer body timeout"));
    f.runUntil([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_EQ(1, stalled->calls);
    EXPECT_EQ(Zelm::Utility::makeSystemError(ECANCELED), *stalled->error);
    EXPECT_FALSE(f.logger.contains(" Timeout of request GET_PARAMETER"));
}

TEST(RtspSession, ChallengeMakesTheRequestGoAgainWithANewCSeqAndIsBounded)
{
    ClientFixture f;
    f.startWithoutSteps();
    f.client.session.lock()->m_login = "admin";
    f.client.session.lock()->m_password = "s3cret";
    int challenges = 0;
    f.respond = [&](WrittenRequest const& r) {
        if (r.header("Authorization").empty() || challenges >= 1) {
            ++challenges;
            f.feed(answer(r.cseq, "401 Unauthorized",
                "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n" + std::to_string(challenges)
                    + "\", stale=true\r\n"));
        }
    };
    auto outcome = std::make_shared<Outcome>();
    f.client.sendRequest(userRequest(f, "GET_PARAMETER", outcome));
    ASSERT_TRUE(f.runUntil([&] { return outcome->calls == 1; }));
    // First without credentials, then once per new challenge, at most three times again.
    ASSERT_EQ(4u, f.requests.size());
    for (std::size_t i = 0; i < f.requests.size(); ++i)
        EXPECT_EQ(i + 1, f.requests[i].cseq);
    EXPECT_EQ(0u, f.requests[1].header("Authorization").find("Digest username=\"admin\""));
    EXPECT_TRUE(f.logger.contains("Changing authorization scheme to Digest for request GET_PARAMETER"));
    EXPECT_EQ(Zelm::http::makeHttpError(401), *outcome->error);
    // No credential reaches the log.
    for (auto const& text : f.logger.texts())
        EXPECT_EQ(std::string::npos, text.find("response=\"")) << text;
}

TEST(RtspSession, ChallengeWithoutCredentialsIsAnsweredByNoRequest)
{
    ClientFixture f;
    f.startWithoutSteps();
    f.respond = [&](WrittenRequest const& r) {
        f.feed(answer(r.cseq, "401 Unauthorized", "WWW-Authenticate: Basic realm=\"cam\"\r\n"));
    };
    auto outcome = std::make_shared<Outcome>();
    f.client.sendRequest(userRequest(f, "DESCRIBE", outcome));
    ASSERT_TRUE(f.runUntil([&] { return outcome->calls == 1; }));
    f.runUntil([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_EQ(1u, f.requests.size());
    EXPECT_EQ("", f.requests[0].header("Authorization"));
    EXPECT_EQ(Zelm::http::makeHttpError(401), *outcome->error);
    EXPECT_TRUE(f.logger.contains(" Authorization required for DESCRIBE and the session has no credentials"));
}

TEST(RtspSession, InterimAnswersAreSkippedAndAnEndlessRunOfThemEndsTheSession)
{
    ClientFixture f;
    f.startWithoutSteps();
    auto outcome = std::make_shared<Outcome>();
    f.client.sendRequest(userRequest(f, "DESCRIBE", outcome));
    ASSERT_TRUE(f.runUntil([&] { return f.requests.size() == 1; }));
    // Unasked, with and without the request's CSeq, before the final answer and its body.
    f.feed("RTSP/1.0 100 Continue\r\nCSeq: 1\r\n\r\nRTSP/1.0 102 Processing\r\n\r\n");
    f.feed(answer(1, "200 OK", "Content-Type: application/sdp\r\n", "v=0\r\n"));
    ASSERT_TRUE(f.runUntil([&] { return outcome->calls == 1; }));
    EXPECT_FALSE(*outcome->error);
    EXPECT_EQ("v=0\r\n", outcome->body);
    EXPECT_FALSE(f.result);

    auto flooded = std::make_shared<Outcome>();
    f.client.sendRequest(userRequest(f, "GET_PARAMETER", flooded));
    ASSERT_TRUE(f.runUntil([&] { return f.requests.size() == 2; }));
    std::string flood;
    for (int i = 0; i < 40; ++i)
        flood += "RTSP/1.0 100 Continue\r\nCSeq: 2\r\n\r\n";
    f.feed(flood);
    ASSERT_TRUE(f.ended());
    EXPECT_EQ(Zelm::Utility::makeZelmError(256), *f.result);
    EXPECT_TRUE(f.logger.contains(" 33 interim answers in a row. Closing connection!"));
    ASSERT_TRUE(f.runUntil([&] { return flooded->calls == 1; }));
}

TEST(RtspSession, StatusLineThatDoesNotParseIsSkippedOnce)
{
    // Found by fuzzing: the broken answer itself must not become the point the stream is taken
    // up again, or the session loops on it for ever.
    ClientFixture f;
    f.startWithoutSteps();
    auto outcome = std::make_shared<Outcome>();
    f.client.sendRequest(userRequest(f, "GET_PARAMETER", outcome));
    ASSERT_TRUE(f.runUntil([&] { return f.requests.size() == 1; }));
    f.feed("RTSP/1.0 banana\r\nCSeq: 1\r\n\r\n" + answer(1, "200 OK", "X-Which: good\r\n"));
    ASSERT_TRUE(f.runUntil([&] { return outcome->calls == 1; }));
    EXPECT_EQ("good", outcome->headers.find("X-Which")->second);
    EXPECT_EQ(1u, f.logger.countContaining("Failed to parse response."));
}

TEST(RtspSession, RequestTimesOutAndTheSessionGoesOn)
{
    ClientFixture f;
    f.client.requestTimeout = boost::posix_time::milliseconds(100);
    f.startWithoutSteps();
    auto silent = std::make_shared<Outcome>();
    f.client.sendRequest(userRequest(f, "GET_PARAMETER", silent));
    ASSERT_TRUE(f.runUntil([&] { return silent->calls == 1; }));
    EXPECT_EQ(generic(ETIMEDOUT), *silent->error);
    EXPECT_TRUE(f.logger.contains(" Timeout of request GET_PARAMETER"));
    // The late answer matches nothing any more; the next request is answered as usual (with a
    // time-out that a stalled test machine cannot reach before the answer is read).
    f.feed(answer(1));
    f.client.requestTimeout = boost::posix_time::seconds(60);
    auto next = std::make_shared<Outcome>();
    f.client.sendRequest(userRequest(f, "GET_PARAMETER", next));
    ASSERT_TRUE(f.runUntil([&] { return f.requests.size() == 2; }));
    f.feed(answer(2));
    ASSERT_TRUE(f.runUntil([&] { return next->calls == 1; }));
    EXPECT_FALSE(*next->error);
    EXPECT_EQ(1, silent->calls);
    EXPECT_FALSE(f.result);
}

TEST(RtspSession, TeardownWithoutAnswerEndsAfterTwoSecondsWithTheReason)
{
    ClientFixture f;
    f.startWithoutSteps();
    ASSERT_TRUE(f.runUntil([&] { return f.session() && f.session()->m_connected; }));
    auto const reason = Zelm::Utility::makeZelmError(Zelm::Utility::WRONG_STATE);
    auto const begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(f.client.teardown(reason));
    auto late = std::make_shared<Outcome>();
    f.client.sendRequest(userRequest(f, "GET_PARAMETER", late));
    ASSERT_TRUE(f.runUntil([&] { return f.result.has_value(); }, std::chrono::seconds(10)));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1500));
    EXPECT_EQ(reason, *f.result);
    EXPECT_EQ("TEARDOWN", f.requests.back().method);
    // A request after the TEARDOWN is answered with "cancelled", never sent.
    EXPECT_EQ(1, late->calls);
    EXPECT_EQ(Zelm::Utility::makeSystemError(ECANCELED), *late->error);
    EXPECT_FALSE(f.client.teardown(reason));
}

TEST(RtspSession, StartHandlerRunsOnceWithTheFirstError)
{
    ClientFixture f;
    f.startWithoutSteps();
    auto pending = std::make_shared<Outcome>();
    f.client.sendRequest(userRequest(f, "GET_PARAMETER", pending));
    ASSERT_TRUE(f.runUntil([&] { return f.requests.size() == 1; }));
    int calls = 0;
    auto session = f.session();
    session->m_startHandler = [&](boost::system::error_code const& ec) {
        ++calls;
        f.result = ec;
    };
    session.reset();
    f.state->close(); // the server goes away
    ASSERT_TRUE(f.ended());
    f.runUntil([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_EQ(1, calls);
    EXPECT_EQ(boost::asio::error::eof, *f.result);
    EXPECT_EQ(Zelm::Utility::makeSystemError(ECANCELED), *pending->error);
    EXPECT_TRUE(f.state->destroyed);
}

TEST(RtspSession, FailedConnectReachesTheStartHandler)
{
    ClientFixture f;
    f.state->connectError = boost::asio::error::connection_refused;
    f.start();
    ASSERT_TRUE(f.ended());
    EXPECT_EQ(boost::asio::error::connection_refused, *f.result);
    EXPECT_EQ(260, Zelm::Utility::translateSystemError(*f.result));
}

TEST(RtspSession, MissingClientCertificateFailsTheTlsSessionAtOnce)
{
    // The library's folder in the build holds no "Kovra.crt": the connect fails before any
    // network activity, and the session reports that error (not success) once.
    boost::asio::io_context io;
    KovraTest::RecordingLogger logger;
    RTSPClient client(io, &logger);
    client.transportProtocol = RTSPClient::SSL_TCP;
    auto info = boost::make_shared<Zelm::asio::ConnectionInfo>();
    info->endpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("192.0.2.1"), 322);
    int calls = 0;
    boost::system::error_code result;
    client.start(info, "/live", [&](boost::system::error_code const& ec) {
        ++calls;
        result = ec;
    });
    io.run_for(std::chrono::seconds(3));
    EXPECT_EQ(1, calls);
    EXPECT_TRUE(result.failed());
    EXPECT_TRUE(logger.contains(" Ending RTSP session with error"));
}

TEST(RtspSession, TooLargeContentLengthEndsTheSession)
{
    ClientFixture f;
    f.startWithoutSteps();
    auto outcome = std::make_shared<Outcome>();
    f.client.sendRequest(userRequest(f, "DESCRIBE", outcome));
    ASSERT_TRUE(f.runUntil([&] { return f.requests.size() == 1; }));
    f.feed("RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 4294967295\r\n\r\n");
    ASSERT_TRUE(f.ended());
    EXPECT_EQ(Zelm::Utility::makeSystemError(EMSGSIZE), *f.result);
    EXPECT_EQ(1, outcome->calls);
    EXPECT_EQ(Zelm::Utility::makeSystemError(ECANCELED), *outcome->error);
}

TEST(RtspSession, AnswersWithNothingPendingAreIgnoredUntilTooMany)
{
    ClientFixture f;
    f.startWithoutSteps();
    ASSERT_TRUE(f.runUntil([&] { return f.session() && f.session()->m_connected; }));
    std::string many;
    for (int i = 0; i < 100; ++i)
        many += answer(7);
    f.feed(many);
    f.runUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_FALSE(f.result);
    EXPECT_EQ(100u, f.logger.countContaining("No requests in queue. Generating dummy."));
    f.feed(answer(7));
    ASSERT_TRUE(f.ended());
    EXPECT_EQ(Zelm::Utility::makeZelmError(256), *f.result);
    EXPECT_TRUE(f.logger.contains("No requests in queue. Error occurred to often. Closing connection!"));
}

TEST(RtspSession, ProxyPathIsRewritten)
{
    ClientFixture f;
    f.client.defaultSteps = 1;
    f.client.start(f.info(8554), "/rtspproxy/cam1", [&](boost::system::error_code const& ec) { f.result = ec; },
        new KovraTest::MemorySocket(f.io, f.state));
    ASSERT_TRUE(f.runUntil([&] { return f.requests.size() == 1; }));
    EXPECT_EQ("OPTIONS", f.requests[0].method);
    EXPECT_EQ("rtsp://127.0.0.1/cam1", f.requests[0].uri);
}

TEST(RtspSession, RequestsMadeWhileConnectingGoOutAndTheStepsStillRun)
{
    ClientFixture f;
    f.client.defaultSteps = 1;
    f.start();
    auto early = std::make_shared<Outcome>();
    f.client.sendRequest(userRequest(f, "GET_PARAMETER", early)); // before the io_context ran at all
    f.respond = [&](WrittenRequest const& r) { f.feed(answer(r.cseq, "200 OK", "Public: OPTIONS\r\n")); };
    ASSERT_TRUE(f.runUntil([&] { return f.requests.size() == 2 && early->calls == 1; }));
    EXPECT_EQ("GET_PARAMETER", f.requests[0].method);
    EXPECT_EQ(1u, f.requests[0].cseq);
    EXPECT_EQ("OPTIONS", f.requests[1].method);
}

TEST(RtspSession, WritesNeverOverlapAndGoOutWhole)
{
    ClientFixture f;
    f.startWithoutSteps();
    ASSERT_TRUE(f.runUntil([&] { return f.session() && f.session()->m_connected; }));
    std::vector<std::shared_ptr<Outcome>> outcomes;
    for (int i = 0; i < 20; ++i) {
        outcomes.push_back(std::make_shared<Outcome>());
        f.client.sendRequest(userRequest(f, "GET_PARAMETER", outcomes.back()));
    }
    // From another thread, too: the request is posted to the session's io_context.
    auto fromThread = std::make_shared<Outcome>();
    std::thread([&] { f.client.sendRequest(userRequest(f, "SET_PARAMETER", fromThread)); }).join();
    int inFlight = 0;
    int most = 0;
    auto session = f.session();
    ASSERT_TRUE(f.runUntil([&] {
        inFlight = static_cast<int>(session->m_writeInFlight);
        most = std::max(most, inFlight);
        return f.requests.size() == 21;
    }));
    for (auto const& w : f.state->writes)
        EXPECT_EQ("\r\n\r\n", w.substr(w.size() - 4)) << w;
    EXPECT_LE(most, 1);
}

TEST(RtspSession, UserRequestRefusedWhenItsTextWouldBreakTheRequestLine)
{
    ClientFixture f;
    f.startWithoutSteps();
    auto bad = std::make_shared<Outcome>();
    RTSPClient::Request request = userRequest(f, "GET_PARAMETER\r\nX: y", bad);
    f.client.sendRequest(std::move(request));
    auto badUri = std::make_shared<Outcome>();
    RTSPClient::Request uriRequest = userRequest(f, "GET_PARAMETER", badUri);
    uriRequest.setUri("rtsp://cam/x\r\nInjected: 1");
    f.client.sendRequest(std::move(uriRequest));
    ASSERT_TRUE(f.runUntil([&] { return bad->calls && badUri->calls; }));
    EXPECT_EQ(Zelm::Utility::makeSystemError(EINVAL), *bad->error);
    EXPECT_EQ(Zelm::Utility::makeSystemError(EINVAL), *badUri->error);
    EXPECT_TRUE(f.state->writes.empty());
}

} // namespace
