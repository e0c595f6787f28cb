// The RTSP-over-HTTP tunnel against a scripted HTTP server on 127.0.0.1, for what real servers do
// not do on demand: the GET and POST as sent, challenges on either connection, refusals, closed
// connections, a silent server, the redirection by X-Location and the Base64 units of the writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/optional.hpp>

#include "Limits.h"
#include "PeerTestSupport.h"
#include "core/Errors.h"
#include "http/HttpAuthorizer.h"
#include "rtsp/RTSPoverHTTP.h"
#include "support/RecordingLogger.h"
#include "support/ScriptedHttpServer.h"

using Zelm::http::RTSPoverHTTP;
namespace ip = boost::asio::ip;

namespace {

struct TunnelRun {
    explicit TunnelRun(unsigned short port, std::string const& path = "/live") : socket(io), port(port)
    {
        url = "rtsp://127.0.0.1:" + std::to_string(port) + path;
    }

    void make(std::string const& login = "", std::string const& password = "")
    {
        boost::system::error_code ec;
        socket.connect(ip::tcp::endpoint(ip::make_address("127.0.0.1"), port), ec);
        tunnel = boost::make_shared<RTSPoverHTTP>(socket, url, login, password, 1,
            [this](boost::system::error_code const& error) {
                ++calls;
                result = error;
            },
            headers, &logger);
    }
    bool runUntil(std::function<bool()> condition, std::chrono::milliseconds limit = std::chrono::seconds(15))
    {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            io.restart();
            io.run_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    bool setUp()
    {
        make();
        tunnel->start();
        return runUntil([this] { return result.has_value(); });
    }

    boost::asio::io_context io;
    KovraTest::RecordingLogger logger;
    ip::tcp::socket socket;
    unsigned short port;
    std::string url;
    Zelm::http::HeaderMultimap headers;
    boost::shared_ptr<RTSPoverHTTP> tunnel;
    boost::optional<boost::system::error_code> result;
    int calls = 0;
};

std::string const GET_OK = "HTTP/1.0 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n";

// A GET answered 200 whose connection stays open; what follows the head is sent with it.
KovraTest::Script getAnswered(std::string const& behind = std::string())
{
    return [behind](KovraTest::ScriptedConnection& c) {
        c.readHead();
        c.send(GET_OK + behind);
        c.waitForClose();
    };
}

// A POST that is read and never answered, as servers that accept it do.
KovraTest::Script postAccepted()
{
    return [](KovraTest::ScriptedConnection& c) {
        c.readHead();
        c.waitForClose();
    };
}

std::string header(std::string const& request, std::string const& name)
{
    std::smatch m;
    if (std::regex_search(request, m, std::regex("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase)))
        return m[1];
    return std::string();
}

std::size_t count(std::string const& text, std::string const& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(RtspTunnel, GetAndPostCarryOneRandomCookieAndTheTunnelHeaders)
{
    KovraTest::ScriptedHttpServer server;
    server.addScript(getAnswered());
    server.addScript(postAccepted());
    TunnelRun t(server.port());
    // A caller's Pragma gives way to the tunnel's; its Accept stays beside the tunnel's.
    t.headers.emplace("Pragma", "private");
    t.headers.emplace("Accept", "text/plain");
    ASSERT_TRUE(t.setUp());
    EXPECT_FALSE(*t.result);
    EXPECT_EQ(1, t.calls);
    EXPECT_TRUE(t.tunnel->initialized());
    ASSERT_TRUE(server.waitForRequests(2));
    auto const requests = server.requests();
    std::string const& get = requests[0];
    std::string const& post = requests[1];
    EXPECT_EQ(0u, get.find("GET /live HTTP/1.1\r\n")) << get;
    EXPECT_EQ(0u, post.find("POST /live HTTP/1.1\r\n")) << post;
    std::string const cookie = header(get, "x-sessioncookie");
    EXPECT_TRUE(std::regex_match(cookie, std::regex("[0-9a-f]{32}"))) << cookie;
    EXPECT_EQ(cookie, header(post, "x-sessioncookie"));
    EXPECT_EQ(cookie, t.tunnel->sessionCookie());
    EXPECT_EQ("1", header(get, "CSeq"));
    EXPECT_EQ("127.0.0.1:" + std::to_string(server.port()), header(get, "Host"));
    EXPECT_EQ(2u, count(get, "Accept: "));
    EXPECT_EQ(1u, count(get, "Accept: application/x-rtsp-tunnelled\r\n"));
    EXPECT_EQ(1u, count(get, "Accept: text/plain\r\n"));
    for (std::string const* request : {&get, &post}) {
        EXPECT_EQ(1u, count(*request, "Pragma: ")) << *request;
        EXPECT_EQ("no-cache", header(*request, "Pragma"));
        EXPECT_EQ("no-cache", header(*request, "Cache-Control"));
        EXPECT_EQ(std::string::npos, request->find("Authorization")) << *request;
    }
    EXPECT_EQ("application/x-rtsp-tunnelled", header(post, "Content-Type"));
    EXPECT_EQ("32767", header(post, "Content-Length"));
    EXPECT_EQ("", header(get, "Content-Length"));
    // Two tunnels never share a cookie.
    TunnelRun other(server.port());
    other.make();
    EXPECT_NE(cookie, other.tunnel->sessionCookie());
    // No sleep on the io_context thread: the set-up's silent wait for a POST answer is a timer.
    EXPECT_TRUE(t.logger.contains(" GetRequest finised"));
}

TEST(RtspTunnel, BytesBehindTheGetAnswerAreTheStartOfTheRtspStream)
{
    KovraTest::ScriptedHttpServer server;
    std::string const rtsp = "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n$\x00\x00\x02ab";
    server.addScript(getAnswered(rtsp));
    server.addScript(postAccepted());
    TunnelRun t(server.port());
    ASSERT_TRUE(t.setUp());
    EXPECT_FALSE(*t.result);
    // The caller has its connection back, open, and the bytes it would otherwise have lost.
    EXPECT_TRUE(t.socket.is_open());
    boost::asio::streambuf stream;
    t.tunnel->takeStreamBytes(stream);
    std::string const got(boost::asio::buffers_begin(stream.data()), boost::asio::buffers_end(stream.data()));
    EXPECT_EQ(rtsp, got);
}

TEST(RtspTunnel, EveryWriteIsItsOwnBase64UnitInTheOrderGiven)
{
    KovraTest::ScriptedHttpServer server;
    server.addScript(getAnswered());
    std::string const expected = "YWJj" "YWJjZA==" "YWJjZGU=" "JAAAAXg=";
    std::mutex mutex;
    std::string body;
    server.addScript([&](KovraTest::ScriptedConnection& c) {
        c.readHead();
        std::string const got = c.readBytes(expected.size());
        {
            std::lock_guard<std::mutex> lock(mutex);
            body = got;
        }
        c.waitForClose();
    });
    TunnelRun t(server.port());
    ASSERT_TRUE(t.setUp());
    ASSERT_FALSE(*t.result);
    std::vector<std::pair<boost::system::error_code, unsigned long>> written;
    auto record = [&](boost::system::error_code const& ec, unsigned long n) { written.emplace_back(ec, n); };
    // Lengths of 0, 1 and 2 modulo 3, and a frame: no padding inside a unit, padding at each end.
    t.tunnel->postRequest("abc", record);
    t.tunnel->postRequest("abcd", record);
    t.tunnel->postRequest("abcde", record);
    t.tunnel->writeData(std::vector<char>{'$', 0, 0, 1, 'x'}, record);
    ASSERT_TRUE(t.runUntil([&] { return written.size() == 4; }));
    std::vector<unsigned long> const counts{4, 8, 8, 8};
    for (std::size_t i = 0; i < written.size(); ++i) {
        EXPECT_FALSE(written[i].first) << i;
        EXPECT_EQ(counts[i], written[i].second) << i;
    }
    ASSERT_TRUE(t.runUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !body.empty();
    }));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(expected, body);
}

// Mends a write queue bounded only in count: behind a server that stops reading the POST, a full
// queue of 64 KiB frames held some 350 MB of Base64 text.
TEST(RtspTunnel, WritesBehindAPostTheServerStopsReadingAreBoundedInBytesAndAnsweredOnceOnRelease)
{
    KovraTest::ScriptedHttpServer server;
    server.addScript(getAnswered());
    std::atomic<bool> release{false};
    server.addScript([&release](KovraTest::ScriptedConnection& c) {
        c.readHead();
        while (!release)
            c.pause(20);
    });
    // Lets the script end before the server waits for it, also when an assertion ends the test.
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag = true; }
    } const guard{release};
    TunnelRun t(server.port());
    ASSERT_TRUE(t.setUp());
    ASSERT_FALSE(*t.result);
    std::vector<boost::system::error_code> results;
    std::vector<char> const frame(65536, 'f');
    std::size_t const encoded = (frame.size() + 2) / 3 * 4;
    std::size_t const writes = 600;
    for (std::size_t i = 0; i < writes; ++i)
        t.tunnel->writeData(frame, [&results](boost::system::error_code const& ec, unsigned long) { results.push_back(ec); });
    // Nothing ran between the writes: the one in flight and what fits behind it are taken.
    std::size_t const refused = writes - 1 - Zelm::Limits::RTSP_TUNNEL_WRITE_QUEUE_BYTES / encoded;
    ASSERT_TRUE(t.runUntil([&] { return results.size() >= refused; }));
    t.runUntil([] { return false; }, std::chrono::milliseconds(200));
    std::size_t const early = results.size();
    ASSERT_LT(early, writes) << "the server read the POST";
    EXPECT_EQ(refused, static_cast<std::size_t>(std::count(results.begin(), results.end(), Zelm::Utility::makeSystemError(ENOBUFS))));

    // The released tunnel answers every write still queued, once, and leaves nothing running.
    t.tunnel.reset();
    ASSERT_TRUE(t.runUntil([&] { return results.size() == writes; }));
    t.io.restart();
    t.io.run_for(std::chrono::seconds(1));
    EXPECT_TRUE(t.io.stopped());
    EXPECT_EQ(writes, results.size());
}

TEST(RtspTunnel, ChallengesOnTheGetAndOnThePostAreAnswered)
{
    KovraTest::ScriptedHttpServer server;
    // The GET is refused with a Basic challenge (the server closes after it), asked again with
    // Basic credentials; the POST is refused at once with a Digest challenge and sent again.
    server.addScript([](KovraTest::ScriptedConnection& c) {
        c.readHead();
        c.send(KovraTest::httpReply(401, "Unauthorized", "", "WWW-Authenticate: Basic realm=\"cam\"\r\n"));
        c.close();
    });
    server.addScript(getAnswered());
    server.addScript([](KovraTest::ScriptedConnection& c) {
        c.readHead();
        c.send(KovraTest::httpReply(
            401, "Unauthorized", "no", "WWW-Authenticate: Digest realm=\"cam\", nonce=\"abc123\", qop=\"auth\"\r\n"));
        c.close();
    });
    server.addScript(postAccepted());
    TunnelRun t(server.port());
    t.make("admin", "s3cret");
    t.tunnel->start();
    ASSERT_TRUE(t.runUntil([&] { return t.result.has_value(); }));
    EXPECT_FALSE(*t.result) << t.result->message();
    ASSERT_TRUE(server.waitForRequests(4));
    auto const requests = server.requests();
    EXPECT_EQ("", header(requests[0], "Authorization"));
    EXPECT_EQ("Basic YWRtaW46czNjcmV0", header(requests[1], "Authorization"));
    EXPECT_EQ(0u, requests[2].find("POST /live ")) << requests[2];
    EXPECT_EQ("", header(requests[2], "Authorization"));
    std::string const digest = header(requests[3], "Authorization");
    EXPECT_EQ(0u, digest.find("Digest ")) << digest;
    EXPECT_NE(std::string::npos, digest.find("nonce=\"abc123\"")) << digest;
    EXPECT_EQ(header(requests[1], "x-sessioncookie"), header(requests[3], "x-sessioncookie"));
    for (auto const& text : t.logger.texts())
        EXPECT_EQ(std::string::npos, text.find("YWRtaW46czNjcmV0")) << text;
}

struct Failure {
    char const* name;
    std::vector<KovraTest::Script> scripts;
    boost::system::error_code expected;
    char const* log;
};

std::vector<Failure> failures()
{
    using KovraTest::ScriptedConnection;
    auto answer = [](std::string const& reply) {
        return KovraTest::Script([reply](ScriptedConnection& c) {
            c.readHead();
            c.send(reply);
            c.close();
        });
    };
    auto closeAtOnce = KovraTest::Script([](ScriptedConnection& c) {
        c.readHead();
        c.close();
    });
    auto challenge = answer(KovraTest::httpReply(401, "Unauthorized", "", "WWW-Authenticate: Basic realm=\"x\"\r\n"));
    return {
        {"GetNotFound", {answer(KovraTest::httpReply(404, "Not Found", ""))}, Zelm::http::makeHttpError(404),
            " GetRequest faled:\n404"},
        // A server that closes the GET is tried once more, on a new connection, and no more.
        {"GetClosedTwice", {closeAtOnce, closeAtOnce}, boost::asio::error::eof, " GetRequest faled:\n2"},
        {"GetChallengedTwice", {challenge, challenge}, Zelm::http::makeHttpError(401), " GetRequest faled:\n401"},
        {"PostRefused",
            {getAnswered(), answer("HTTP/1.0 403 Forbidden\r\n\r\n")}, Zelm::http::makeHttpError(403),
            " Initialization is finished, m_initializeHandler=1 ec=403"},
        {"PostClosedAtOnce", {getAnswered(), closeAtOnce}, boost::asio::error::eof,
            " Initialization is finished, m_initializeHandler=1 ec=2"},
    };
}

class TunnelFailures : public ::testing::TestWithParam<Failure> {
};

TEST_P(TunnelFailures, EndTheSetUpOnceWithTheCause)
{
    Failure const f = GetParam();
    KovraTest::ScriptedHttpServer server;
    for (auto const& script : f.scripts)
        server.addScript(script);
    TunnelRun t(server.port());
    t.make("admin", "s3cret");
    t.tunnel->start();
    ASSERT_TRUE(t.runUntil([&] { return t.result.has_value(); }));
    EXPECT_EQ(f.expected, *t.result) << t.result->message();
    EXPECT_TRUE(t.logger.contains(f.log)) << f.log;
    t.runUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(1, t.calls);
}

INSTANTIATE_TEST_SUITE_P(Scripted, TunnelFailures, ::testing::ValuesIn(failures()),
    [](::testing::TestParamInfo<Failure> const& info) { return std::string(info.param.name); });

TEST(RtspTunnel, PostAnsweredAtOnceWithSuccessEndsTheSetUpAfterThatHead)
{
    KovraTest::ScriptedHttpServer server;
    server.addScript(getAnswered());
    server.addScript([](KovraTest::ScriptedConnection& c) {
        c.readHead();
        c.send("HTTP/1.0 200 OK\r\n\r\n");
        c.waitForClose();
    });
    TunnelRun t(server.port());
    ASSERT_TRUE(t.setUp());
    EXPECT_FALSE(*t.result);
}

TEST(RtspTunnel, SilentGetEndsAtItsStepTimeoutAndClosesTheConnection)
{
    KovraTest::ScriptedHttpServer server;
    server.addScript([](KovraTest::ScriptedConnection& c) {
        c.readHead();
        c.waitForClose();
    });
    TunnelRun t(server.port());
    t.make();
    t.tunnel->getOperation()->timeout = boost::posix_time::milliseconds(300);
    t.tunnel->start();
    ASSERT_TRUE(t.runUntil([&] { return t.result.has_value(); }));
    EXPECT_EQ(boost::system::error_code(110, boost::system::system_category()), *t.result);
    EXPECT_FALSE(t.socket.is_open());
}

TEST(RtspTunnel, RefusedAtConstructionAnswersOnceAndWritesFailAtOnce)
{
    boost::asio::io_context io;
    KovraTest::RecordingLogger logger;
    Zelm::http::HeaderMultimap headers;
    // The TLS constructor is given a stream that is not open, or no stream at all (which it used
    // to reach through before the check).
    enum Holder { SOCKET, TLS_STREAM, EMPTY_TLS_HOLDER };
    struct Case {
        std::string url;
        bool open;
        int code;
        char const* log;
        Holder holder;
    };
    for (Case const& c : {Case{"rtsp://127.0.0.1:554/live", false, 261, " Rtsp socket not opened", SOCKET},
             Case{"rtsp://user:pw@c\xc3\xa4m/live", true, 10, " Invalid Rtsp url: \"rtsp://user:***@c", SOCKET},
             Case{"rtsp://no.such.host.invalid/live", true, 10,
                 " Cannot generate ConnectionInfo, invalid Rtsp url: ", SOCKET},
             Case{"rtsps://127.0.0.1:443/live", false, 261, " Rtsp socket not opened", TLS_STREAM},
             Case{"rtsps://127.0.0.1:443/live", false, 261, " Rtsp socket not opened", EMPTY_TLS_HOLDER}}) {
        SCOPED_TRACE(c.holder);
        ip::tcp::socket socket(io);
        if (c.open)
            socket.open(ip::tcp::v4());
        boost::asio::ssl::context context(boost::asio::ssl::context::sslv23);
        std::unique_ptr<Zelm::http::SslStream> stream;
        if (c.holder == TLS_STREAM)
            stream = std::make_unique<Zelm::http::SslStream>(io, context);
        std::string url = c.url;
        int calls = 0;
        boost::system::error_code result;
        auto const answer = [&](boost::system::error_code const& ec) {
            ++calls;
            result = ec;
        };
        auto tunnel = c.holder == SOCKET
            ? boost::make_shared<RTSPoverHTTP>(socket, url, "", "", 1, answer, headers, &logger)
            : boost::make_shared<RTSPoverHTTP>(stream, url, "", "", 1, answer, headers, &logger);
        tunnel->start();
        io.restart();
        io.poll();
        EXPECT_EQ(1, calls) << c.url;
        EXPECT_EQ(Zelm::Utility::makeZelmError(c.code), result) << c.url;
        EXPECT_TRUE(logger.contains(c.log)) << c.log;
        if (c.code == 261)
            continue;
        boost::optional<std::pair<boost::system::error_code, unsigned long>> written;
        tunnel->postRequest("OPTIONS * RTSP/1.0\r\nAuthorization: Basic c2VjcmV0\r\n\r\n",
            [&](boost::system::error_code const& ec, unsigned long n) { written.emplace(ec, n); });
        ASSERT_TRUE(written.has_value());
        EXPECT_EQ(Zelm::Utility::makeZelmError(4), written->first);
        EXPECT_EQ(0u, written->second);
    }
    EXPECT_TRUE(logger.contains(" PostConnector is closed. Rtsp request: "));
    for (auto const& text : logger.texts()) {
        EXPECT_EQ(std::string::npos, text.find("c2VjcmV0")) << text;
        EXPECT_EQ(std::string::npos, text.find(":pw@")) << text;
    }
}

TEST(RtspTunnel, XLocationRewritesTheCallersUrlButNotTheTunnelPath)
{
    struct Case {
        std::string location;
        std::string url; // after the set-up; {port} stands for the server's port
        bool authorizationKept;
    };
    for (Case const& c : {Case{"/other/path", "rtsp://127.0.0.1:{port}/other/path", false},
             Case{"/live", "rtsp://127.0.0.1:{port}/live", true},
             Case{"rtsp://10.1.2.3:8554/elsewhere", "rtsp://10.1.2.3:8554/elsewhere", false}}) {
        KovraTest::ScriptedHttpServer server;
        server.addScript(getAnswered());
        server.addScript(postAccepted());
        TunnelRun t(server.port());
        t.headers.emplace("X-Location", c.location);
        t.headers.emplace("Authorization", "Basic Y2FsbGVyOnNlY3JldA==");
        ASSERT_TRUE(t.setUp());
        EXPECT_FALSE(*t.result);
        std::string expected = c.url;
        std::size_t const at = expected.find("{port}");
        if (at != std::string::npos)
            expected.replace(at, 6, std::to_string(server.port()));
        EXPECT_EQ(expected, t.url) << c.location;
        EXPECT_EQ(0u, t.headers.count("X-Location")) << c.location;
        EXPECT_EQ(c.authorizationKept ? 1u : 0u, t.headers.count("Authorization")) << c.location;
        ASSERT_TRUE(server.waitForRequests(2));
        for (auto const& request : server.requests()) {
            EXPECT_NE(std::string::npos, request.find(" /live HTTP/1.1\r\n")) << request;
            EXPECT_EQ("Basic Y2FsbGVyOnNlY3JldA==", header(request, "Authorization"));
            EXPECT_EQ("", header(request, "X-Location"));
        }
        for (auto const& text : t.logger.texts())
            EXPECT_EQ(std::string::npos, text.find("Y2FsbGVyOnNlY3JldA==")) << text;
    }
}

TEST(RtspTunnel, ReleasedDuringTheGetClosesItsConnectionsAndCallsNothing)
{
    KovraTest::ScriptedHttpServer server;
    std::atomic<bool> closed{false};
    server.addScript([&](KovraTest::ScriptedConnection& c) {
        c.readHead();
        c.waitForClose();
        closed = true;
    });
    TunnelRun t(server.port());
    t.make();
    t.tunnel->start();
    ASSERT_TRUE(server.waitForRequests(1));
    t.runUntil([] { return false; }, std::chrono::milliseconds(50));
    t.tunnel.reset();
    ASSERT_TRUE(t.runUntil([&] { return closed.load(); }));
    t.runUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(0, t.calls);
    EXPECT_FALSE(t.socket.is_open());
}

} // namespace

namespace {

TEST(RtspTunnel, PortIsTheUrlsOrTheSchemesDefaultWhenTheConnectionHasNoPeer)
{
    // An open connection that reached no peer yet: the URL decides where the POST goes.
    struct Case {
        std::string url;
        bool tls;
        unsigned short port;
    };
    boost::asio::io_context io;
    KovraTest::RecordingLogger logger;
    for (Case const& c : {Case{"rtsp://127.0.0.1/live", false, 554}, Case{"http://127.0.0.1/live", false, 80},
             Case{"rtsp://127.0.0.1/live", true, 443}, Case{"rtsp://127.0.0.1:8554/live", true, 8554},
             Case{"rtsp://127.0.0.1:8080/live", false, 8080}}) {
        Zelm::http::HeaderMultimap headers;
        std::string url = c.url;
        boost::asio::ssl::context context(boost::asio::ssl::context::sslv23);
        ip::tcp::socket socket(io);
        auto stream = std::make_unique<Zelm::http::SslStream>(io, context);
        // Released before the connection it borrowed.
        boost::shared_ptr<RTSPoverHTTP> tunnel;
        if (c.tls) {
            stream->lowest_layer().open(ip::tcp::v4());
            tunnel = boost::make_shared<RTSPoverHTTP>(
                stream, url, "", "", 1, [](boost::system::error_code const&) {}, headers, &logger);
        } else {
            socket.open(ip::tcp::v4());
            tunnel = boost::make_shared<RTSPoverHTTP>(
                socket, url, "", "", 1, [](boost::system::error_code const&) {}, headers, &logger);
        }
        ASSERT_TRUE(tunnel->postOperation() && tunnel->postOperation()->connection) << c.url;
        auto const& connection = *tunnel->postOperation()->connection;
        EXPECT_EQ(c.port, connection.endpoint.port()) << c.url;
        EXPECT_EQ(c.tls ? 1u : 0u, connection.isHttps) << c.url;
        // No credential goes out before the server asks for one.
        EXPECT_EQ(2u, connection.authKind) << c.url;
    }
}

} // namespace

namespace {

// A TLS server on 127.0.0.1 that answers the connections it accepts one after the other with the
// given replies to their request heads (an empty reply: read and keep the connection open).
class TlsReplies {
public:
    TlsReplies(std::string const& dir, std::vector<std::string> replies)
        : m_context(boost::asio::ssl::context::tls_server),
          m_acceptor(m_io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0))
    {
        m_context.use_certificate_chain_file(dir + "/server.pem");
        m_context.use_private_key_file(dir + "/server.key", boost::asio::ssl::context::pem);
        m_thread = std::thread([this, replies] {
            for (std::string const& reply : replies) {
                auto stream = std::make_shared<Zelm::http::SslStream>(m_io, m_context);
                boost::system::error_code ec;
                m_acceptor.accept(stream->lowest_layer(), ec);
                if (ec || stream->handshake(boost::asio::ssl::stream_base::server, ec))
                    return;
                boost::asio::streambuf in;
                std::size_t const n = boost::asio::read_until(*stream, in, "\r\n\r\n", ec);
                if (ec)
                    return;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    auto const begin = boost::asio::buffers_begin(in.data());
                    m_heads.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(n));
                }
                if (reply.empty()) {
                    m_open.push_back(stream);
                    continue;
                }
                boost::asio::write(*stream, boost::asio::buffer(reply), ec);
                stream->lowest_layer().shutdown(ip::tcp::socket::shutdown_both, ec);
                stream->lowest_layer().close(ec);
            }
        });
    }
    ~TlsReplies()
    {
        boost::system::error_code ec;
        m_acceptor.close(ec);
        m_thread.join();
    }
    unsigned short port() const { return m_acceptor.local_endpoint().port(); }
    std::vector<std::string> heads() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_heads;
    }

private:
    boost::asio::io_context m_io;
    boost::asio::ssl::context m_context;
    ip::tcp::acceptor m_acceptor;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_heads;
    std::vector<std::shared_ptr<Zelm::http::SslStream>> m_open;
};

TEST(RtspTunnel, TlsGetChallengedOnAClosedConnectionIsSentAgainOnANewOneAndThatOneHandedBack)
{
    RtspTest::TempDir dir;
    ASSERT_TRUE(RtspTest::makeCertificate(dir.path));
    // A challenge without a length and a close: the GET is made again on a new TLS connection,
    // and that connection, not the first, becomes the caller's RTSP connection.
    TlsReplies server(dir.path, {"HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\n",
                                    GET_OK + "RTSP/1.0 200 OK\r\n", ""});
    boost::asio::io_context io;
    KovraTest::RecordingLogger logger;
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
    auto stream = std::make_unique<Zelm::http::SslStream>(io, context);
    stream->lowest_layer().connect(ip::tcp::endpoint(ip::make_address("127.0.0.1"), server.port()));
    stream->handshake(boost::asio::ssl::stream_base::client);
    Zelm::http::SslStream* const first = stream.get();
    std::string url = "rtsp://localhost:" + std::to_string(server.port()) + "/live";
    Zelm::http::HeaderMultimap headers;
    boost::optional<boost::system::error_code> result;
    auto tunnel = boost::make_shared<RTSPoverHTTP>(stream, url, "admin", "s3cret", 1,
        [&](boost::system::error_code const& ec) { result = ec; }, headers, &logger);
    tunnel->start();
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!result && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(*result) << result->message();
    ASSERT_TRUE(stream);
    EXPECT_NE(first, stream.get());
    EXPECT_TRUE(stream->lowest_layer().is_open());
    boost::asio::streambuf rest;
    tunnel->takeStreamBytes(rest);
    EXPECT_EQ("RTSP/1.0 200 OK\r\n",
        std::string(boost::asio::buffers_begin(rest.data()), boost::asio::buffers_end(rest.data())));
    auto const heads = server.heads();
    ASSERT_EQ(3u, heads.size());
    EXPECT_EQ("", header(heads[0], "Authorization"));
    EXPECT_EQ("Basic YWRtaW46czNjcmV0", header(heads[1], "Authorization"));
    EXPECT_EQ(0u, heads[2].find("POST /live ")) << heads[2];
    // Releasing the tunnel leaves the connection it handed back alone.
    tunnel.reset();
    EXPECT_TRUE(stream->lowest_layer().is_open());
}

} // namespace
