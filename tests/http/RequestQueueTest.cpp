// The two sequential request queues: order, result codes, pauses, stop and refusals, against
// scripted peers, a cloud-session double and lighttpd.
#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "AsyncHttp.h"
#include "http/AsyncGetMultiRequest.h"
#include "http/AsyncMultiRequest.h"
#include "support/HttpPeer.h"
#include "support/RecordingLogger.h"
#include "support/ScriptedHttpServer.h"

using namespace Zelm;
using namespace Zelm::Utility;
using KovraTest::ScriptedConnection;
using KovraTest::ScriptedHttpServer;
using KovraTest::httpReply;
using KovraTest::loopbackConnection;
using boost::posix_time::milliseconds;

namespace {

std::string line(std::string const& request)
{
    return request.substr(0, request.find("\r\n"));
}

unsigned short closedPort()
{
    ScriptedHttpServer server;
    return server.port();
}

} // namespace

TEST(AsyncGetMultiRequest, RunsInOrderAndReportsTheLastFailure)
{
    ScriptedHttpServer server;
    server.addReply(httpReply(404, "Not Found", ""));
    server.addReply(httpReply(200, "OK", "b"));
    server.addReply(httpReply(200, "OK", ""));
    KovraTest::RecordingLogger logger;
    boost::asio::io_context io;
    auto queue = boost::make_shared<AsyncGetMultiRequest>(io, loopbackConnection(server.port()), &logger);
    for (char const* url : {"/1", "/2", "/3"})
        queue->addRequest(url);
    int calls = 0;
    boost::system::error_code result;
    queue->start(
        [&](boost::system::error_code const& ec) {
            ++calls;
            result = ec;
        },
        0);
    io.run();
    EXPECT_EQ(1, calls);
    EXPECT_EQ(boost::system::error_code(1, get_zelm_category()), result) << "the empty body of the third request";
    std::vector<std::string> const requests = server.requests();
    ASSERT_EQ(3u, requests.size());
    EXPECT_EQ("GET /1 HTTP/1.1", line(requests[0]));
    EXPECT_EQ("GET /3 HTTP/1.1", line(requests[2]));
    // The client reports the 404 as an error of the HTTP category.
    EXPECT_TRUE(logger.contains(" HTTP request is finished with error: Not found, request: /1"));
    EXPECT_TRUE(logger.contains(" HTTP responce is empty, request: /3"));
    EXPECT_TRUE(logger.contains(" Push request too queue : /1"));
}

TEST(AsyncGetMultiRequest, CodesOfFailuresAndTheStartCode)
{
    struct Case {
        std::string reply;
        long code;
    };
    Case const cases[] = {{httpReply(401, "Unauthorized", ""), 265}, {httpReply(404, "Not Found", ""), 256},
        {httpReply(200, "OK", "fine"), 7}};
    for (Case const& c : cases) {
        ScriptedHttpServer server;
        server.addReply(c.reply);
        boost::asio::io_context io;
        auto queue = boost::make_shared<AsyncGetMultiRequest>(io, loopbackConnection(server.port()), nullptr);
        queue->addRequest("/");
        long result = -1;
        queue->start([&](boost::system::error_code const& ec) { result = ec.value(); }, 7);
        io.run();
        EXPECT_EQ(c.code, result);
    }
    boost::asio::io_context io;
    auto refused = boost::make_shared<AsyncGetMultiRequest>(io, loopbackConnection(closedPort()), nullptr);
    refused->addRequest("/");
    long result = -1;
    refused->start([&](boost::system::error_code const& ec) { result = ec.value(); }, 0);
    io.run();
    EXPECT_EQ(260, result);
}

TEST(AsyncGetMultiRequest, EmptyQueueAndSecondStartAnswerTheirHandlers)
{
    ScriptedHttpServer server;
    server.addScript([](ScriptedConnection& connection) {
        connection.readRequest();
        connection.pause(100);
        connection.send(httpReply(200, "OK", "x"));
    });
    boost::asio::io_context io;
    auto queue = boost::make_shared<AsyncGetMultiRequest>(io, loopbackConnection(server.port()), nullptr);
    std::vector<long> results;
    queue->start([&](boost::system::error_code const& ec) { results.push_back(ec.value()); }, 5);
    io.run();
    ASSERT_EQ(1u, results.size()) << "an empty queue still reports";
    EXPECT_EQ(5, results[0]);

    io.restart();
    queue->addRequest("/a");
    queue->start([&](boost::system::error_code const& ec) { results.push_back(ec.value()); }, 0);
    queue->start([&](boost::system::error_code const& ec) { results.push_back(100 + ec.value()); }, 0);
    // A URL added while the request is in flight joins the run.
    std::thread adder([&]() { queue->addRequest("/b"); });
    adder.join();
    server.addReply(httpReply(200, "OK", "y"));
    io.run();
    EXPECT_EQ((std::vector<long>{5, 103, 0}), results);
    EXPECT_EQ(2u, server.requests().size());
}

namespace {

// A session that answers every request itself, on the io_context.
class SessionDouble : public CloudServices::ISession {
public:
    boost::shared_ptr<asio::ConnectionInfo> GetConnection(unsigned short) override { return nullptr; }
    std::string WrapUrl(std::string const& url, boost::function<std::string(std::string const&)>) override
    {
        return url;
    }
    boost::shared_ptr<http::ICancellation> AsyncRequest(boost::asio::io_context& io, CloudServices::RequestType type,
        std::string const& url, std::string const& body,
        boost::function<void(boost::system::error_code const&, std::vector<char> const&, http::HttpResponse const&)>
            callback,
        http::HttpHeaders const&, int timeout, void* operation) override
    {
        seen.push_back(std::to_string(type) + " " + url + " " + body + " " + std::to_string(timeout)
            + (operation ? " op" : ""));
        if (refuse)
            return nullptr;
        boost::asio::post(io, [callback]() {
            http::HttpResponse response;
            response.status = 200;
            callback(boost::system::error_code(), std::vector<char>{'o', 'k'}, response);
        });
        return boost::make_shared<http::BaseCancellation<http::AsyncGetExOperation>>(
            boost::weak_ptr<http::AsyncGetExOperation>());
    }
    std::string GetText() override { return std::string(); }

    std::vector<std::string> seen;
    bool refuse = false;
};

} // namespace

TEST(AsyncMultiRequest, SessionKindsAndVerboseTrace)
{
    auto session = boost::make_shared<SessionDouble>();
    KovraTest::RecordingLogger logger;
    boost::asio::io_context io;
    auto queue = boost::make_shared<AsyncMultiRequest>(io, session, &logger, false, true);
    queue->addGetRequest("/g", milliseconds(0), RequestHandler());
    queue->addPostRequest("/p", "x=1", milliseconds(0), RequestHandler());
    queue->addPutRequest("/u", "y", milliseconds(0), RequestHandler());
    queue->addRequest(requestInfo("/d", requestInfo::DEL, "", http::HttpHeaders(), RequestHandler()), milliseconds(0));
    queue->addRequest(requestInfo("/bad", 7, "", http::HttpHeaders(), RequestHandler()), milliseconds(0));
    EXPECT_EQ("GET: /g\r\nPOST: /p x=1\r\nPUT: /u y\r\nDEL: /d", queue->toString());
    long result = -1;
    queue->start([&](long r) { result = r; });
    io.run();
    EXPECT_EQ(0, result);
    EXPECT_EQ((std::vector<std::string>{"1 /g  0", "2 /p x=1 0", "3 /u y 0", "4 /d  0"}), session->seen);
    std::vector<std::string> debug;
    for (auto const& record : logger.records()) {
        std::string const text = record.text.substr(record.text.find(']') + 1); // after the owner's prefix
        if (record.level == 0 && text.find(" Push") != 0)
            debug.push_back(text);
    }
    ASSERT_EQ(10u, debug.size());
    EXPECT_EQ(" Begin of multi-request, size:4", debug[0]);
    EXPECT_EQ(" Send 1./g", debug[1]);
    EXPECT_EQ(" Sent 1./g", debug[2]);
    EXPECT_EQ(" Send 4./d", debug[7]);
    EXPECT_EQ(" End of multi-request, result=0", debug[9]);

    // A session that starts nothing fails the request instead of holding the run.
    session->refuse = true;
    io.restart();
    queue->addGetRequest("/g", milliseconds(0), RequestHandler());
    queue->start([&](long r) { result = r; });
    io.run();
    EXPECT_EQ(256, result);
}

TEST(AsyncMultiRequest, StopOnErrorPausesAndLastResultPerRun)
{
    ScriptedHttpServer server;
    server.addReply(httpReply(200, "OK", "1"));
    server.addReply(httpReply(404, "Not Found", ""));
    boost::asio::io_context io;
    auto queue = boost::make_shared<AsyncMultiRequest>(io, loopbackConnection(server.port()), nullptr, true, false);
    std::vector<std::string> handled;
    auto record = [&](boost::system::error_code const& ec, std::vector<char> const& body, http::HttpResponse const&) {
        handled.push_back(ec ? ec.message() : std::string(body.begin(), body.end()));
    };
    queue->addGetRequest("/1", milliseconds(300), record);
    queue->addGetRequest("/2", milliseconds(0), record);
    queue->addGetRequest("/3", milliseconds(0), record);
    long result = -1;
    auto const started = std::chrono::steady_clock::now();
    queue->start([&](long r) { result = r; });
    io.run();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(280)) << "the pause after /1";
    EXPECT_EQ(256, result);
    EXPECT_EQ(std::vector<std::string>{"1"}, handled) << "a failure that stops the run calls no request handler";
    EXPECT_EQ("GET: /3", queue->toString()) << "the rest stays queued";

    // The next run reports its own result, not the 404 of the last one.
    server.addReply(httpReply(200, "OK", "3"));
    io.restart();
    queue->start([&](long r) { result = r; });
    io.run();
    EXPECT_EQ(0, result);
}

TEST(AsyncMultiRequest, RefusalsStopAndAddingFromAHandler)
{
    ScriptedHttpServer server;
    server.addScript([](ScriptedConnection& connection) {
        connection.readRequest();
        connection.pause(300);
    });
    boost::asio::io_context io;
    auto queue = boost::make_shared<AsyncMultiRequest>(io, loopbackConnection(server.port()), nullptr, false, false);
    queue->addGetRequest("/slow", milliseconds(0), RequestHandler());
    std::vector<long> results;
    queue->start([&](long r) { results.push_back(r); });
    queue->start([&](long r) { results.push_back(100 + r); });
    std::thread runner([&]() { io.run(); });
    ASSERT_TRUE(server.waitForRequests(1));
    std::thread stopper([&]() { queue->stop(); });
    stopper.join();
    runner.join();
    EXPECT_EQ((std::vector<long>{103, 12}), results);

    // Not owned by a shared pointer.
    AsyncMultiRequest loose(io, loopbackConnection(server.port()), nullptr, false, false);
    long looseResult = -1;
    loose.start([&](long r) { looseResult = r; });
    EXPECT_EQ(4, looseResult);

    // A request handler extends the current run.
    ScriptedHttpServer second;
    second.addReply(httpReply(200, "OK", "a"));
    second.addReply(httpReply(200, "OK", "b"));
    io.restart();
    auto growing = boost::make_shared<AsyncMultiRequest>(io, loopbackConnection(second.port()), nullptr, false, false);
    std::vector<std::string> bodies;
    growing->addGetRequest("/a", milliseconds(0),
        [&](boost::system::error_code const&, std::vector<char> const& body, http::HttpResponse const&) {
            bodies.emplace_back(body.begin(), body.end());
            growing->addGetRequest("/b", milliseconds(0),
                [&](boost::system::error_code const&, std::vector<char> const& more, http::HttpResponse const&) {
                    bodies.emplace_back(more.begin(), more.end());
                });
        });
    long result = -1;
    growing->start([&](long r) { result = r; });
    io.run();
    EXPECT_EQ(0, result);
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), bodies);
}

TEST(RequestQueues, WhyADeviceRefusesTheCredentialsReachesTheQueuesLogger)
{
    // Every kind of request of both queues: a Basic challenge to a connection that answers Digest
    // only is refused, and the queue's logger says why.
    ScriptedHttpServer server;
    for (int i = 0; i < 5; ++i)
        server.addReply(httpReply(401, "Unauthorized", "", "WWW-Authenticate: Basic realm=\"cam\"\r\n"));
    auto const connection = loopbackConnection(server.port(), 1, "admin", "secret");
    KovraTest::RecordingLogger getsLog;
    KovraTest::RecordingLogger allLog;
    boost::asio::io_context io;
    auto gets = boost::make_shared<AsyncGetMultiRequest>(io, connection, &getsLog);
    gets->addRequest("/g");
    gets->start([](boost::system::error_code const&) {}, 0);
    io.run();
    io.restart();
    auto all = boost::make_shared<AsyncMultiRequest>(io, connection, &allLog, false, false);
    all->addGetRequest("/g", milliseconds(0), RequestHandler());
    all->addPostRequest("/p", "a", milliseconds(0), RequestHandler());
    all->addPutRequest("/u", "b", milliseconds(0), RequestHandler());
    all->addRequest(requestInfo("/d", requestInfo::DEL, "", http::HttpHeaders(), RequestHandler()), milliseconds(0));
    all->start([](long) {});
    io.run();
    std::string const reason = "this connection answers Digest only";
    EXPECT_EQ(1u, getsLog.countContaining(reason));
    EXPECT_EQ(4u, allLog.countContaining(reason));
    std::vector<std::string> const requests = server.requests();
    ASSERT_EQ(5u, requests.size());
    EXPECT_EQ("DELETE /d HTTP/1.1", line(requests[4]));
}

TEST(RequestQueuesRealPeer, LighttpdServesBothQueues)
{
    KovraTest::HttpPeer peer("lighttpd", false);
    ASSERT_TRUE(peer.started()) << peer.failure();
    auto connection = asio::parseConnectionInfo(("127.0.0.1:" + std::to_string(peer.port()) + ":admin:secret:").c_str());
    ASSERT_TRUE(connection);
    boost::asio::io_context io;
    auto gets = boost::make_shared<AsyncGetMultiRequest>(io, connection, nullptr);
    gets->addRequest("/data/1k.bin");
    gets->addRequest("/digest/index.txt");
    boost::system::error_code getResult(99, get_zelm_category());
    gets->start([&](boost::system::error_code const& ec) { getResult = ec; }, 0);

    auto all = boost::make_shared<AsyncMultiRequest>(io, connection, nullptr, true, false);
    std::vector<std::string> bodies;
    auto record = [&](boost::system::error_code const&, std::vector<char> const& body, http::HttpResponse const&) {
        bodies.emplace_back(body.begin(), body.end());
    };
    all->addGetRequest("/digest/index.txt", milliseconds(0), record);
    all->addPostRequest("/digest/cgi/upload.py", "abc", milliseconds(0), record);
    all->addPutRequest("/cgi/upload.py", "de", milliseconds(0), record);
    long result = -1;
    all->start([&](long r) { result = r; });
    io.run();
    EXPECT_EQ(0, getResult.value());
    EXPECT_EQ(0, result);
    ASSERT_EQ(3u, bodies.size());
    EXPECT_EQ("digest ok\n", bodies[0]);
    EXPECT_EQ(0u, bodies[1].find("method=POST type=None bytes=3 ")) << bodies[1];
    EXPECT_EQ(0u, bodies[2].find("method=PUT type=None bytes=2 ")) << bodies[2];
}
