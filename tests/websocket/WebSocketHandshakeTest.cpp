// The WebSocket client against a scripted device for what no real server does on demand: 401
// challenges of every kind, refused and broken upgrade answers, a device that never answers, a
// stop while connecting, misuse of the client, and the upgrade request's fields.
#include <string>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <gtest/gtest.h>

#include "WebSocketTestSupport.h"
#include "support/ScriptedHttpServer.h"
#include "websocket/WebSocketSession.h"

using namespace KovraTest;
using Zelm::Utility::WebSocketClient;
using Zelm::Utility::WebSocketSessionBase;
namespace websocket = boost::beast::websocket;

namespace {

// The value of a header field in a recorded request head, empty without one.
std::string field(std::string const& request, std::string const& name)
{
    std::size_t pos = 0;
    while ((pos = request.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        if (boost::algorithm::istarts_with(request.substr(pos), name + ":")) {
            std::size_t const end = request.find("\r\n", pos);
            std::string value = request.substr(pos + name.size() + 1, end - pos - name.size() - 1);
            return value.substr(value.find_first_not_of(' '));
        }
    }
    return std::string();
}

bool hasField(std::string const& request, std::string const& name)
{
    return boost::algorithm::icontains(request, "\r\n" + name + ":");
}

// Reads the upgrade request and refuses it with the given status and extra header lines.
Script refuse(int status, std::string const& headers)
{
    return [status, headers](ScriptedConnection& c) {
        c.readHead();
        c.send(httpReply(status, status == 401 ? "Unauthorized" : "Forbidden", "", headers));
        c.waitForClose();
    };
}

class WebSocketHandshake : public ::testing::Test, protected WsHarness {
protected:
    void TearDown() override { dumpLogOnFailure(); }
};

struct ChallengeCase {
    char const* name;
    std::uint32_t authKind;
    std::string challenge; // header lines of the first 401
    bool retried;
    char const* authorizationPrefix; // of the retry; "" for none
    char const* logged;
};

TEST_F(WebSocketHandshake, AnswersOneChallengeWithTheSchemeItCanAndMay)
{
    std::string const digest = "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n1\", qop=\"auth\"\r\n";
    std::vector<ChallengeCase> const cases = {
        {"digest", 0, digest, true, "Digest ", "Try DIGEST authorization"},
        {"digest in capitals", 0, "WWW-Authenticate: DIGEST realm=\"cam\", nonce=\"n1\"\r\n", true, "Digest ",
            "Try DIGEST authorization"},
        {"basic", 0, "WWW-Authenticate: Basic realm=\"cam\"\r\n", true, "Basic YWRtaW46c2VjcmV0",
            "Try BASIC authorization"},
        // Digest wins over a Basic field that came first: the password is not sent in the clear.
        {"basic field then digest field", 0, "WWW-Authenticate: Basic realm=\"cam\"\r\n" + digest, true, "Digest ",
            "Try DIGEST authorization"},
        // A Basic challenge whose realm names Digest is still Basic.
        {"basic realm naming digest", 0, "WWW-Authenticate: Basic realm=\"digest area\"\r\n", true,
            "Basic YWRtaW46c2VjcmV0", "Try BASIC authorization"},
        {"unknown scheme", 0, "WWW-Authenticate: Negotiate abc\r\n", true, "",
            "failed to determine authorization scheme!"},
        {"field name in lower case", 0, "www-authenticate: Basic realm=\"cam\"\r\n", true, "Basic ",
            "Try BASIC authorization"},
        // A connection that answers Digest only never sends Basic credentials.
        {"digest only, basic offered", 1, "WWW-Authenticate: Basic realm=\"cam\"\r\n", false, "",
            "answers Digest only"},
        {"digest only, digest offered", 1, digest, true, "Digest ", "Try DIGEST authorization"},
        // A Digest challenge without parameters is refused as an error, not thrown on the io thread.
        {"digest without parameters", 0, "WWW-Authenticate: Digest\r\n", false, "", "cannot be answered"},
        {"no challenge", 0, "", false, "", "WSHandshake finished with errc and msg: "},
    };
    for (auto const& item : cases) {
        SCOPED_TRACE(item.name);
        logger.clear();
        ScriptedHttpServer device;
        device.addScript(refuse(401, item.challenge));
        device.addScript(refuse(401, "WWW-Authenticate: Basic realm=\"again\"\r\n"));
        WebSocketClient client(io, loopbackConnection(device.port(), item.authKind, "admin", "secret"), "/ws?x=1",
            &logger);
        WsEvents events;
        start(client, events);
        ASSERT_TRUE(runUntil([&] { return !events.connects.empty(); }));
        settle();
        // A second 401 after the retry is not answered again: one report, the refusal's code.
        ASSERT_EQ(events.connects.size(), 1u);
        EXPECT_EQ(events.connects[0], make_error_code(websocket::error::upgrade_declined));
        EXPECT_TRUE(events.errors.empty());
        EXPECT_TRUE(logger.contains(item.logged));
        auto const requests = device.requests();
        ASSERT_EQ(requests.size(), item.retried ? 2u : 1u);
        EXPECT_FALSE(hasField(requests[0], "Authorization"));
        EXPECT_EQ(logger.countContaining("Running"), item.retried ? 2u : 1u);
        if (item.retried) {
            std::string const authorization = field(requests[1], "Authorization");
            EXPECT_TRUE(boost::algorithm::starts_with(authorization, item.authorizationPrefix)) << authorization;
            if (std::string(item.authorizationPrefix).empty())
                EXPECT_FALSE(hasField(requests[1], "Authorization"));
            if (boost::algorithm::starts_with(authorization, "Digest ")) {
                EXPECT_TRUE(boost::algorithm::contains(authorization, "uri=\"/ws?x=1\"")) << authorization;
                EXPECT_TRUE(boost::algorithm::contains(authorization, "username=\"admin\"")) << authorization;
                EXPECT_TRUE(boost::algorithm::contains(authorization, "nonce=\"n1\"")) << authorization;
            }
        }
        client.stop();
        settle(std::chrono::milliseconds(20));
    }
}

TEST_F(WebSocketHandshake, RefusalsOtherThanAChallengeAndBrokenAnswersFailTheAttemptOnce)
{
    struct Case {
        char const* name;
        std::string reply;
        boost::system::error_code expected;
    };
    std::vector<Case> const cases = {
        {"forbidden", httpReply(403, "Forbidden", ""), websocket::error::upgrade_declined},
        {"switching without the accept key",
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
            websocket::error::no_sec_accept},
        {"switching with a wrong accept key",
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: d3Jvbmc=\r\n\r\n",
            websocket::error::bad_sec_accept},
        {"not HTTP at all", "SSH-2.0-OpenSSH\r\n\r\n", {}},
        // A head that never ends is cut off by the parser's limit instead of growing.
        {"endless head", "HTTP/1.1 401 Unauthorized\r\nX: " + std::string(200000, 'a'), {}},
    };
    for (auto const& item : cases) {
        SCOPED_TRACE(item.name);
        ScriptedHttpServer device;
        std::string const reply = item.reply;
        device.addScript([reply](ScriptedConnection& c) {
            c.readHead();
            c.send(reply);
            c.waitForClose();
        });
        WebSocketClient client(io, loopbackConnection(device.port(), 0, "admin", "secret"), "/", &logger);
        WsEvents events;
        start(client, events);
        ASSERT_TRUE(runUntil([&] { return !events.connects.empty(); }));
        settle();
        ASSERT_EQ(events.connects.size(), 1u);
        EXPECT_TRUE(events.connects[0]);
        if (item.expected)
            EXPECT_EQ(events.connects[0], item.expected);
        EXPECT_EQ(device.connections(), 1);
        EXPECT_TRUE(events.errors.empty());
        client.stop();
        ASSERT_TRUE(runUntil([&] { return events.errors.size() == 1; }));
    }
}

TEST_F(WebSocketHandshake, ADeviceThatNeverAnswersTheUpgradeTimesOut)
{
    ScriptedHttpServer device;
    device.addScript([](ScriptedConnection& c) {
        c.readHead();
        c.waitForClose();
    });
    WebSocketClient client(io, loopbackConnection(device.port()), "/", &logger);
    client.setTimeout(boost::posix_time::milliseconds(300));
    WsEvents events;
    start(client, events);
    ASSERT_TRUE(runUntil([&] { return !events.connects.empty(); }));
    EXPECT_EQ(events.connects[0], make_error_code(boost::asio::error::timed_out));
    EXPECT_TRUE(logger.contains("WSHandshake finished with errc and msg: "));
    settle();
    EXPECT_EQ(events.connects.size(), 1u);
}

TEST_F(WebSocketHandshake, StopWhileConnectingClosesTheConnectionAndReportsBothCallbacksOnce)
{
    ScriptedHttpServer device;
    device.addScript([](ScriptedConnection& c) {
        c.readHead();
        c.waitForClose();
    });
    WebSocketClient client(io, loopbackConnection(device.port()), "/", &logger);
    WsEvents events;
    start(client, events);
    ASSERT_TRUE(runUntil([&] { return device.requests().size() == 1; }));
    client.stop();
    ASSERT_TRUE(runUntil([&] { return !events.connects.empty() && !events.errors.empty(); }));
    settle();
    ASSERT_EQ(events.connects.size(), 1u);
    ASSERT_EQ(events.errors.size(), 1u);
    EXPECT_EQ(events.connects[0], make_error_code(boost::asio::error::operation_aborted));
    EXPECT_EQ(events.errors[0], make_error_code(boost::asio::error::operation_aborted));
    EXPECT_TRUE(logger.contains("Closing"));
}

TEST_F(WebSocketHandshake, StopBeforeTheResolutionEndsNeverConnects)
{
    ScriptedHttpServer device;
    WebSocketClient client(io, loopbackConnection(device.port()), "/", &logger);
    WsEvents events;
    start(client, events);
    client.stop();
    ASSERT_TRUE(runUntil([&] { return !events.connects.empty() && !events.errors.empty(); }));
    settle();
    EXPECT_EQ(events.connects.size(), 1u);
    EXPECT_EQ(events.errors.size(), 1u);
    EXPECT_EQ(device.connections(), 0);
}

TEST_F(WebSocketHandshake, MisuseIsLoggedAndIgnored)
{
    WsEvents events;
    WebSocketClient none(io, nullptr, "/", &logger);
    start(none, events);
    EXPECT_TRUE(logger.contains("No ConnectionInfo provided!"));

    ScriptedHttpServer device;
    device.addScript([](ScriptedConnection& c) {
        c.readHead();
        c.waitForClose();
    });
    WebSocketClient client(io, loopbackConnection(device.port()), "/", &logger);
    client.send("x", 1, WebSocketClient::Text);
    EXPECT_TRUE(logger.contains("Nothing sent because need to init a client first!"));
    client.stop();
    EXPECT_TRUE(logger.contains("Already stopped!"));
    start(client, events);
    WsEvents second;
    start(client, second);
    EXPECT_TRUE(logger.contains("Already started!"));
    // Before the upgrade is accepted a send fails as a write on a stream that is not open.
    client.send("x", 1, WebSocketClient::Text);
    ASSERT_TRUE(runUntil([&] { return events.errors.size() == 1; }));
    EXPECT_EQ(events.errors[0], make_error_code(boost::asio::error::operation_aborted));
    EXPECT_TRUE(logger.contains("Write error"));
    client.stop();
    ASSERT_TRUE(runUntil([&] { return events.errors.size() == 2 && events.connects.size() == 1; }));
    settle();
    EXPECT_TRUE(second.connects.empty() && second.errors.empty());

}

TEST_F(WebSocketHandshake, RequestFieldsAndTheDecoratorsSay)
{
    struct Case {
        char const* name;
        WebSocketClient::RequestDecorator decorator;
        char const* userAgent; // prefix
        bool retryAuthorized;
    };
    std::vector<Case> const cases = {
        {"library's user agent", {}, "Boost.Beast/", true},
        {"decorator's user agent", [](auto& r) { r.set(boost::beast::http::field::user_agent, "driver/1"); },
            "driver/1", true},
        {"decorator removes credentials", [](auto& r) { r.erase(boost::beast::http::field::authorization); },
            "Boost.Beast/", false},
    };
    for (auto const& item : cases) {
        SCOPED_TRACE(item.name);
        ScriptedHttpServer device;
        device.addScript(refuse(401, "WWW-Authenticate: Basic realm=\"cam\"\r\n"));
        device.addScript(refuse(403, ""));
        WebSocketClient client(io, loopbackConnection(device.port(), 0, "admin", "secret"), "/events", &logger,
            item.decorator);
        WsEvents events;
        start(client, events);
        ASSERT_TRUE(runUntil([&] { return !events.connects.empty(); }));
        auto const requests = device.requests();
        ASSERT_EQ(requests.size(), 2u);
        for (auto const& request : requests) {
            EXPECT_TRUE(boost::algorithm::starts_with(request, "GET /events HTTP/1.1\r\n")) << request;
            EXPECT_EQ(field(request, "Host"), "127.0.0.1:" + std::to_string(device.port()));
            EXPECT_TRUE(boost::algorithm::starts_with(field(request, "User-Agent"), item.userAgent));
            EXPECT_EQ(field(request, "Sec-WebSocket-Version"), "13");
        }
        EXPECT_NE(field(requests[0], "Sec-WebSocket-Key"), field(requests[1], "Sec-WebSocket-Key"));
        EXPECT_EQ(hasField(requests[1], "Authorization"), item.retryAuthorized);
        client.stop();
        settle(std::chrono::milliseconds(20));
    }
}

TEST(WebSocketHostField, BracketsIPv6AndCarriesANonDefaultPort)
{
    struct Case {
        char const* host;
        unsigned short port;
        bool tls;
        char const* expected;
    };
    Case const cases[] = {
        {"192.168.0.10", 80, false, "192.168.0.10"},
        {"192.168.0.10", 443, false, "192.168.0.10:443"},
        {"192.168.0.10", 443, true, "192.168.0.10"},
        {"192.168.0.10", 80, true, "192.168.0.10:80"},
        {"192.168.0.10", 8080, false, "192.168.0.10:8080"},
        {"::1", 80, false, "[::1]"},
        {"fe80::1", 9001, true, "[fe80::1]:9001"},
    };
    for (auto const& item : cases)
        EXPECT_EQ(WebSocketSessionBase::hostField(item.host, item.port, item.tls), item.expected) << item.host;
}

TEST_F(WebSocketHandshake, ATargetWithALineBreakIsRefusedBeforeAnythingIsSent)
{
    ScriptedHttpServer device;
    WebSocketClient client(io, loopbackConnection(device.port()), "/ws\r\nX-Injected: 1", &logger);
    WsEvents events;
    start(client, events);
    ASSERT_TRUE(runUntil([&] { return !events.connects.empty(); }));
    EXPECT_EQ(events.connects[0], make_error_code(boost::asio::error::invalid_argument));
    settle();
    EXPECT_EQ(device.connections(), 0);
}

} // namespace
