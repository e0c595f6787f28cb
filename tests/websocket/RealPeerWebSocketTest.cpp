// The WebSocket client against a real server on 127.0.0.1: python3-websockets from Debian
// (tests/peers/ws-echo-server.py), over ws and wss, with and without Basic credentials. Echo of
// text and binary messages up to the size limit, the close handshake, a server that closes or
// dies mid-session, and many sessions at once.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <gtest/gtest.h>

#include "Limits.h"
#include "LoggerHelper.h"
#include "WebSocketTestSupport.h"
#include "support/PeerProcess.h"
#include "support/ScriptedHttpServer.h"

using namespace KovraTest;
using boost::system::error_code;
using Zelm::Utility::WebSocketClient;
namespace websocket = boost::beast::websocket;

namespace {

// A self-signed certificate for 127.0.0.1, as devices present; made once per test run.
std::string certificateDir()
{
    static std::string const dir = [] {
        // A writable array, since mkdtemp replaces the six X characters in place and returns the
        // same buffer.
        char pattern[] = "/tmp/kovra-ws-XXXXXX";
        std::string made = mkdtemp(pattern);
        std::string const command = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + made
            + "/server.key -out " + made + "/server.pem -days 2 -subj /CN=127.0.0.1 2>/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return made;
    }();
    return dir;
}

// A function that returns a value cannot use ASSERT, so a failed start is only noted here, with
// the peer's output, and each test asserts ready() again before going on.
std::unique_ptr<PeerProcess> startEcho(bool tls, std::string const& basic = std::string())
{
    std::vector<std::string> argv = {"/usr/bin/python3", peerScript(KOVRA_SOURCE_DIR, "ws-echo-server.py")};
    if (!basic.empty())
        argv.insert(argv.end(), {"--basic", basic});
    // Asking for the certificate paths here means openssl runs only once a TLS peer is wanted.
    if (tls)
        argv.insert(argv.end(),
            {"--tls-cert", certificateDir() + "/server.pem", "--tls-key", certificateDir() + "/server.key"});
    auto peer = std::make_unique<PeerProcess>(argv, "READY");
    EXPECT_TRUE(peer->ready()) << peer->output();
    return peer;
}

boost::shared_ptr<Zelm::asio::ConnectionInfo> connection(PeerProcess const& peer, bool tls,
    std::string const& login = "", std::string const& password = "")
{
    // Auth kind 0 is fixed here; the lighttpd tests, which vary it, build their description
    // themselves.
    auto info = loopbackConnection(static_cast<unsigned short>(peer.port()), 0, login, password);
    info->isHttps = tls ? 1 : 0;
    return info;
}

// The parameter chooses the transport: false for ws, true for wss. The harness provides the io
// context, the recording logger and the run helpers that the tests call unqualified.
class RealPeerWebSocket : public ::testing::TestWithParam<bool>, protected WsHarness {
protected:
    bool tls() const { return GetParam(); }
    void TearDown() override { dumpLogOnFailure(); }
};

TEST_P(RealPeerWebSocket, EchoesTextAndBinaryMessagesInOrderAndClosesNormally)
{
    auto peer = startEcho(tls());
    ASSERT_TRUE(peer->ready());
    WebSocketClient client(io, connection(*peer, tls()), "/echo?channel=1", &logger);
    WsEvents events;
    start(client, events);
    ASSERT_TRUE(runUntil([&] { return !events.connects.empty(); }));
    ASSERT_FALSE(events.connects[0]) << events.connects[0].message();

    // The list covers the cases where framing can go wrong: empty messages of both types, bytes
    // with a NUL in them (hence the explicit length 3), 70003 bytes, which no longer fit a 16-bit
    // frame length, and one mebibyte.
    std::vector<std::pair<std::string, WebSocketClient::MessageType>> const sent = {
        {"", WebSocketClient::Text},
        {"hello", WebSocketClient::Text},
        {std::string("\0\x01\xff", 3) + std::string(70000, 'b'), WebSocketClient::Binary},
        {"", WebSocketClient::Binary},
        {std::string(1048576, 'm'), WebSocketClient::Binary},
        {"last", WebSocketClient::Text},
    };
    // Sent back to back from one buffer that is overwritten at once: the queue keeps its own copy
    // and writes one message after the other.
    std::string buffer;
    for (auto const& message : sent) {
        buffer = message.first;
        client.send(buffer.data(), buffer.size(), message.second);
        buffer.assign(buffer.size(), 'X');
    }
    // Also wakes on an error, so a broken session fails the next check at once and does not use up
    // the whole wait.
    ASSERT_TRUE(runUntil([&] { return events.messages.size() == sent.size() || !events.errors.empty(); }));
    ASSERT_TRUE(events.errors.empty()) << events.errors[0].message();
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(events.messages[i].first.size(), sent[i].first.size()) << i;
        // Compared inside EXPECT_TRUE so that a mismatch does not print a mebibyte of data; the
        // size check above gives the readable hint.
        EXPECT_TRUE(events.messages[i].first == sent[i].first) << i;
        EXPECT_EQ(events.messages[i].second, sent[i].second) << i;
    }

    // The end of a stop is reported through the error callback too. After a completed close
    // handshake it carries an error_code without an error, which is why the value is expected to
    // be false.
    client.stop();
    ASSERT_TRUE(runUntil([&] { return !events.errors.empty(); }));
    // Keeps running after the first report so that a second one would have time to show up. The
    // cancelled read may appear in the log but must not reach the callback.
    settle();
    ASSERT_EQ(events.errors.size(), 1u);
    EXPECT_FALSE(events.errors[0]) << events.errors[0].message();
    EXPECT_TRUE(logger.contains("Closing"));
    EXPECT_TRUE(logger.contains("Operation cancelled"));
    EXPECT_EQ(events.connects.size(), 1u);
}

TEST_P(RealPeerWebSocket, AnswersTheBasicChallengeOnceWithTheConnectionsCredentials)
{
    auto peer = startEcho(tls(), "admin:secret");
    ASSERT_TRUE(peer->ready());
    struct Case {
        char const* password;
        bool accepted;
    };
    // One peer serves both passwords, so its output at the end covers the two attempts together.
    for (Case const item : {Case{"secret", true}, Case{"wrong", false}}) {
        SCOPED_TRACE(item.password);
        logger.clear();
        WebSocketClient client(io, connection(*peer, tls(), "admin", item.password), "/", &logger);
        WsEvents events;
        start(client, events);
        ASSERT_TRUE(runUntil([&] { return !events.connects.empty(); }));
        // Two is expected for the right and the wrong password alike: the attempt is repeated once
        // after the challenge, and a second refusal is not followed by a third try.
        EXPECT_EQ(logger.countContaining("Running"), 2u);
        EXPECT_TRUE(logger.contains("Try BASIC authorization"));
        if (item.accepted) {
            ASSERT_FALSE(events.connects[0]) << events.connects[0].message();
            client.send("ping", 4, WebSocketClient::Text);
            ASSERT_TRUE(runUntil([&] { return !events.messages.empty(); }));
            EXPECT_EQ(events.messages[0].first, "ping");
        } else {
            // The refusal is delivered through the connect callback, so the error list is still
            // free for the report of the stop below.
            EXPECT_EQ(events.connects[0], make_error_code(websocket::error::upgrade_declined));
        }
        client.stop();
        ASSERT_TRUE(runUntil([&] { return !events.errors.empty(); }));
        settle(std::chrono::milliseconds(50));
        EXPECT_EQ(events.connects.size(), 1u);
    }
    // The credential reached the server only on the retry of each attempt.
    // The peer prints what it read on its own time: the line may follow the answer.
    EXPECT_TRUE(peer->waitForLines("HEADER Authorization: Basic YWRtaW46c2VjcmV0", 1, std::chrono::seconds(5)))
        << peer->output();
    // Only the case with the right password can send this exact value. A count of 2 would mean it
    // had been sent with the first try as well, before the server asked.
    EXPECT_EQ(peer->countLines("HEADER Authorization: Basic YWRtaW46c2VjcmV0"), 1u);
}

TEST_P(RealPeerWebSocket, AServerThatClosesOrDiesEndsTheReadLoopThroughOnError)
{
    for (bool const kill : {false, true}) {
        SCOPED_TRACE(kill ? "killed" : "closed");
        logger.clear();
        // Each case needs a peer of its own, because the session's end in one of them is the death
        // of the process.
        auto peer = startEcho(tls());
        ASSERT_TRUE(peer->ready());
        WebSocketClient client(io, connection(*peer, tls()), "/", &logger);
        WsEvents events;
        start(client, events);
        ASSERT_TRUE(runUntil([&] { return !events.connects.empty(); }));
        ASSERT_FALSE(events.connects[0]) << events.connects[0].message();
        if (kill)
            peer->stop();
        else
            client.send("close-please", 12, WebSocketClient::Text);
        ASSERT_TRUE(runUntil([&] { return !events.errors.empty(); }));
        settle();
        ASSERT_EQ(events.errors.size(), 1u);
        // What a killed peer looks like depends on the transport, so any error will do there. The
        // orderly close must be reported as exactly websocket::error::closed.
        EXPECT_TRUE(events.errors[0]);
        if (!kill)
            EXPECT_EQ(events.errors[0], make_error_code(websocket::error::closed));
        EXPECT_TRUE(logger.contains("Read finished with an error errc and msg: "));
        // The stop of the dead session reports once more, that nothing was open to close.
        client.stop();
        // The first report came from the read loop and the second comes from stop(), so a caller
        // sees two in this sequence.
        ASSERT_TRUE(runUntil([&] { return events.errors.size() == 2; }));
        EXPECT_TRUE(events.errors[1]);
        settle(std::chrono::milliseconds(50));
        EXPECT_EQ(events.errors.size(), 2u);
    }
}

TEST_P(RealPeerWebSocket, AStopWithWritesQueuedAndInFlightEndsOnceAndThenStartsAfresh)
{
    auto peer = startEcho(tls(), "admin:secret");
    ASSERT_TRUE(peer->ready());
    WebSocketClient client(io, connection(*peer, tls(), "admin", "secret"), "/", &logger);
    WsEvents events;
    start(client, events);
    ASSERT_TRUE(runUntil([&] { return !events.connects.empty(); }));
    ASSERT_FALSE(events.connects[0]) << events.connects[0].message();
    // Four messages of 4 MiB, 16 MiB in all, are far more than the short settle below is meant to
    // get through, which leaves work both in flight and queued at the stop.
    std::string const big(4 * 1048576, 'q');
    for (int i = 0; i < 4; ++i)
        client.send(big.data(), big.size(), WebSocketClient::Binary);
    // Let the first write get under way, then stop with the rest still queued.
    settle(std::chrono::milliseconds(5));
    client.stop();
    ASSERT_TRUE(runUntil([&] { return !events.errors.empty(); }));
    settle();
    // One report for the whole stop, not one for each of the four unfinished messages.
    EXPECT_EQ(events.errors.size(), 1u);

    // A new start is a new session: no credentials until the server asks again.
    WsEvents second;
    // The same client object is started again, with a separate event record so that reports of the
    // old session cannot be mistaken for the new one's.
    start(client, second);
    ASSERT_TRUE(runUntil([&] { return !second.connects.empty(); }));
    EXPECT_FALSE(second.connects[0]) << second.connects[0].message();
    // The peer prints what it read on its own time: the line may follow the answer.
    EXPECT_TRUE(peer->waitForLines("HEADER Authorization: Basic YWRtaW46c2VjcmV0", 2, std::chrono::seconds(5)))
        << peer->output();
    // One credential per session, two sessions. Had the client kept the answer from the first
    // session, the second would have skipped the challenge and the log count below would be 1.
    EXPECT_EQ(peer->countLines("HEADER Authorization: Basic YWRtaW46c2VjcmV0"), 2u);
    EXPECT_EQ(logger.countContaining("Try BASIC authorization"), 2u);
    client.stop();
    ASSERT_TRUE(runUntil([&] { return !second.errors.empty(); }));
}

// Connects to the peer and switches it into one of its misbehaviours, once it has said "ok".
void connectAndSwitch(WsHarness& harness, WebSocketClient& client, WsEvents& events, char const* command)
{
    // An ASSERT that fails in here only leaves this function, so callers must check
    // HasFatalFailure() before they continue.
    harness.start(client, events);
    ASSERT_TRUE(harness.runUntil([&] { return !events.connects.empty(); }));
    ASSERT_FALSE(events.connects[0]) << events.connects[0].message();
    client.send(command, std::strlen(command), WebSocketClient::Text);
    ASSERT_TRUE(harness.runUntil([&] { return !events.messages.empty() || !events.errors.empty(); }));
    // The acknowledgement stays in events.messages, so a caller that counts messages afterwards
    // starts from one.
    ASSERT_EQ(events.messages.size(), 1u);
    ASSERT_EQ(events.messages[0].first, "ok");
}

// Mends a send queue that grew without bound behind a device that stopped reading, and a close
// that waited behind it (or for an answer that never came) until the device dropped TCP.
TEST_P(RealPeerWebSocket, SendsPastTheQueueBoundFailAndAStalledCloseIsCutOffAsTimedOut)
{
    struct Case {
        char const* command;
        std::size_t messages; // sent in one burst after the switch
    };
    std::size_t const size = 65536;
    // The number of 64 KiB messages that fit the queue limit, by payload alone.
    std::size_t const bound = Zelm::Limits::WEBSOCKET_SEND_QUEUE_SIZE / size;
    for (Case const item : {Case{"stop-reading", 2000}, Case{"ignore-close", 3}}) {
        SCOPED_TRACE(item.command);
        logger.clear();
        auto peer = startEcho(tls());
        ASSERT_TRUE(peer->ready());
        WebSocketClient client(io, connection(*peer, tls()), "/", &logger);
        // A short limit, so the close that the peer never completes is cut off after half a
        // second.
        client.setTimeout(boost::posix_time::milliseconds(500));
        WsEvents events;
        connectAndSwitch(*this, client, events, item.command);
        ASSERT_FALSE(HasFatalFailure());
        std::string const message(size, 's');
        // The io context does not run during this loop, so nothing can drain the queue and the
        // number of refusals can be worked out beforehand.
        for (std::size_t i = 0; i < item.messages; ++i)
            client.send(message.data(), message.size(), WebSocketClient::Binary);
        // Nothing ran between the sends: the one being written and what fits behind it are taken.
        std::size_t const refused = item.messages > bound + 1 ? item.messages - bound - 1 : 0;
        ASSERT_TRUE(runUntil([&] { return events.errors.size() >= refused; }));
        settle();
        std::size_t const failed = events.errors.size();
        EXPECT_GE(failed, refused);
        // A margin of two is allowed above the computed number, so the test does not depend on the
        // exact accounting of the queue.
        EXPECT_LE(failed, refused + 2);
        for (auto const& error : events.errors)
            EXPECT_EQ(error, make_error_code(boost::asio::error::no_buffer_space)) << error.message();
        // Has to hold in both directions: the message appears when sends were refused and is
        // absent when the burst fitted.
        EXPECT_EQ(logger.contains("Send queue full"), refused > 0);

        client.stop();
        // Counted from the refusals already seen, so that the stop adds exactly one report,
        // whichever case is running.
        ASSERT_TRUE(runUntil([&] { return events.errors.size() == failed + 1; }));
        EXPECT_EQ(events.errors.back(), make_error_code(boost::asio::error::timed_out))
            << events.errors.back().message();
        // The cut socket ends every pending operation: the session is gone.
        EXPECT_TRUE(runUntilIdle());
        EXPECT_EQ(events.errors.size(), failed + 1);
        EXPECT_EQ(events.connects.size(), 1u);
    }
}

// Mends results that named the transport instead of what happened: the end of a close the device
// completed without TLS close_notify, a message over the limit on wss, and a stop after a failed
// attempt (which asked a socket that was already gone).
TEST_P(RealPeerWebSocket, ResultsSayWhatHappenedAtTheWebSocketLevel)
{
    auto peer = startEcho(tls(), "admin:secret");
    ASSERT_TRUE(peer->ready());
    struct Case {
        char const* name;
        char const* password;
        std::string command; // after the switch; empty for none
        boost::system::error_code connected;
        boost::system::error_code failure; // of the session before the stop; none for none
        boost::system::error_code closed;
    };
    // A default error_code means success; in the table it stands for a clean connect, no failure
    // before the stop, or a clean close.
    error_code const ok;
    // Each row gives the result at three points: the connect, the running session and the stop.
    // The last two rows expect operation_aborted from the stop, because by then no session is left
    // to close.
    std::vector<Case> const cases = {
        {"close answered, then TCP dropped", "secret", "drop-on-close", ok, ok, ok},
        {"message over the limit", "secret", "send-big " + std::to_string(Zelm::Limits::WEBSOCKET_MESSAGE_SIZE + 1), ok,
            websocket::error::message_too_big, boost::asio::error::operation_aborted},
        {"upgrade refused", "wrong", "", websocket::error::upgrade_declined, ok, boost::asio::error::operation_aborted},
    };
    for (auto const& item : cases) {
        SCOPED_TRACE(item.name);
        logger.clear();
        WebSocketClient client(io, connection(*peer, tls(), "admin", item.password), "/", &logger);
        WsEvents events;
        // Only this command is answered with "ok", which the helper waits for. The reply to
        // send-big is the oversized message itself, so that command is sent without waiting for an
        // acknowledgement.
        if (item.command == "drop-on-close") {
            connectAndSwitch(*this, client, events, item.command.c_str());
            ASSERT_FALSE(HasFatalFailure());
        } else {
            start(client, events);
            ASSERT_TRUE(runUntil([&] { return !events.connects.empty(); }));
            EXPECT_EQ(events.connects[0], item.connected) << events.connects[0].message();
            if (!item.command.empty())
                client.send(item.command.data(), item.command.size(), WebSocketClient::Text);
        }
        if (item.failure) {
            // The long limit leaves time for a message of the maximum size to travel before it is
            // rejected.
            ASSERT_TRUE(runUntil([&] { return !events.errors.empty(); }, std::chrono::seconds(120)));
            EXPECT_EQ(events.errors[0], item.failure) << events.errors[0].message();
        }
        // The row with a failure has one report by now and the others have none; taking the count
        // here lets one check serve all three.
        std::size_t const before = events.errors.size();
        client.stop();
        ASSERT_TRUE(runUntil([&] { return events.errors.size() == before + 1; }));
        EXPECT_EQ(events.errors.back(), item.closed) << events.errors.back().message();
        EXPECT_TRUE(runUntilIdle());
        EXPECT_EQ(events.errors.size(), before + 1);
        EXPECT_EQ(events.connects.size(), 1u);
    }
}

// Mends a session that outlived its client and went on calling the driver's callbacks, into an
// object destroyed with the client.
TEST_P(RealPeerWebSocket, AClientDestroyedWithoutStopCallsNothingMoreAndItsSessionEnds)
{
    auto peer = startEcho(tls());
    ASSERT_TRUE(peer->ready());
    // Keeps the client and the events its callbacks write to in one object, so deleting it takes
    // both away together.
    struct Driver {
        Driver(boost::asio::io_context& io, boost::shared_ptr<Zelm::asio::ConnectionInfo> const& info,
            Zelm::ILogger* logger)
            : client(io, info, "/", logger)
        {
        }
        WebSocketClient client;
        WsEvents events;
    };
    enum class When { Connecting, Streaming, Stopped, InItsOwnCallback };
    struct Case {
        char const* name;
        When when;
    };
    Case const cases[] = {
        {"while connecting", When::Connecting},
        {"while the device streams", When::Streaming},
        {"after stop, before the end of the close", When::Stopped},
        {"from its own message callback", When::InItsOwnCallback},
    };
    for (auto const& item : cases) {
        SCOPED_TRACE(item.name);
        // Both flags are shared and captured by value, because callbacks still held by the session
        // may look at them after the driver is deleted.
        auto gone = std::make_shared<bool>(false);
        auto late = std::make_shared<int>(0);
        Driver* driver = new Driver(io, connection(*peer, tls()), &logger);
        // The flag is set before the delete, so a callback made from inside the client's
        // destructor is counted as late as well.
        auto const destroy = [&driver, gone] {
            *gone = true;
            delete driver;
            driver = nullptr;
        };
        When const when = item.when;
        // The callbacks reach the driver through a raw pointer, as drivers' callbacks do: one that
        // ran after the client was destroyed would use freed memory.
        Driver* const target = driver;
        target->client.start(
            [target, gone, late](error_code const& error) {
                // This test must come before any use of target, which points to freed memory once
                // the flag is set.
                if (*gone)
                    return void(++*late);
                target->events.connects.push_back(error);
            },
            [target, gone, late](error_code const& error) {
                if (*gone)
                    return void(++*late);
                target->events.errors.push_back(error);
            },
            [target, gone, late, when, &destroy](char const* data, unsigned long size, WebSocketClient::MessageType type) {
                if (*gone)
                    return void(++*late);
                target->events.messages.emplace_back(std::string(data, size), type);
                // The second message is chosen so that streaming is under way. destroy is captured
                // by reference, which holds because runUntilIdle below ends the session before
                // this pass of the loop is over.
                if (when == When::InItsOwnCallback && target->events.messages.size() == 2)
                    destroy();
            });
        // In the connecting case nothing is run here, so the client is deleted with its first step
        // still pending.
        if (when != When::Connecting) {
            ASSERT_TRUE(runUntil([&] { return !target->events.connects.empty(); }));
            ASSERT_FALSE(target->events.connects[0]) << target->events.connects[0].message();
            target->client.send("stream", 6, WebSocketClient::Text);
            // The flag is read first on purpose: both messages may arrive within one run, and then
            // the callback has already deleted what target points to.
            ASSERT_TRUE(runUntil([&] { return *gone || !target->events.messages.empty(); }));
        }
        if (when == When::Stopped)
            target->client.stop();
        // Here the callback does the deleting, so the test only waits for it; calling destroy as
        // well would act a second time.
        if (when == When::InItsOwnCallback)
            ASSERT_TRUE(runUntil([&] { return *gone; }));
        else
            destroy();
        // Becoming idle shows that the session really ended without its client, and not merely
        // that it kept quiet.
        EXPECT_TRUE(runUntilIdle());
        EXPECT_EQ(*late, 0);
    }
}

// Mends a session that went on logging after its client was destroyed, through the driver's
// logger: a driver's own LoggerOwner decorator, given to the client, is freed right after it.
TEST_P(RealPeerWebSocket, AClientDestroyedLogsNothingMoreThroughTheDriversLogger)
{
    auto peer = startEcho(tls());
    ASSERT_TRUE(peer->ready());
    // The LoggerOwner base is built before the members, so logger() can already be handed to the
    // client in the initialiser list.
    struct Driver : Zelm::LoggerOwner {
        Driver(boost::asio::io_context& io, boost::shared_ptr<Zelm::asio::ConnectionInfo> const& info,
            Zelm::ILogger* host)
            : LoggerOwner(host, "driver"), client(io, info, "/", logger())
        {
        }
        // Destroyed before the decorator of the LoggerOwner base.
        WebSocketClient client;
        WsEvents events;
    };
    enum class When { Connecting, Reading, Writing, Stopped };
    struct Case {
        char const* name;
        When when;
    };
    Case const cases[] = {
        {"while connecting", When::Connecting},
        {"with a read pending", When::Reading},
        {"with writes in flight and queued", When::Writing},
        {"after stop, before the end of the close", When::Stopped},
    };
    std::string const big(4 * 1048576, 'w');
    for (auto const& item : cases) {
        SCOPED_TRACE(item.name);
        logger.clear();
        auto driver = std::make_unique<Driver>(io, connection(*peer, tls()), &logger);
        start(driver->client, driver->events);
        if (item.when != When::Connecting) {
            ASSERT_TRUE(runUntil([&] { return !driver->events.connects.empty(); }));
            ASSERT_FALSE(driver->events.connects[0]) << driver->events.connects[0].message();
        }
        // Three messages of 4 MiB and a few milliseconds of running leave one write started and
        // others behind it.
        if (item.when == When::Writing) {
            for (int i = 0; i < 3; ++i)
                driver->client.send(big.data(), big.size(), WebSocketClient::Binary);
            settle(std::chrono::milliseconds(5));
        }
        if (item.when == When::Stopped)
            driver->client.stop();
        driver.reset();
        // Counted after the driver is gone, so whatever its destructor logs is allowed and only
        // later messages fail the test.
        std::size_t const logged = logger.count();
        // The pending read, write or connection step still ends on the io thread, and would log
        // "Operation cancelled" or its failure through the freed decorator.
        EXPECT_TRUE(runUntilIdle());
        EXPECT_EQ(logger.count(), logged);
    }
}

// The names put ws or wss at the end of each test's name, where the default would be a bare index.
INSTANTIATE_TEST_SUITE_P(WsAndWss, RealPeerWebSocket, ::testing::Values(false, true),
    [](auto const& info) { return info.param ? "wss" : "ws"; });

// Not parameterised: these tests use plain ws only, so the large messages and the many sessions
// run once.
class RealPeerWebSocketLimits : public ::testing::Test, protected WsHarness {
protected:
    void TearDown() override { dumpLogOnFailure(); }
};

TEST_F(RealPeerWebSocketLimits, AMessageUpToTheLimitArrivesWholeAndOneByteMoreEndsTheSession)
{
    auto peer = startEcho(false);
    ASSERT_TRUE(peer->ready());
    WebSocketClient client(io, connection(*peer, false), "/", &logger);
    WsEvents events;
    start(client, events);
    ASSERT_TRUE(runUntil([&] { return !events.connects.empty(); }));
    ASSERT_FALSE(events.connects[0]);
    std::string const atLimit(Zelm::Limits::WEBSOCKET_MESSAGE_SIZE, 'L');
    std::string const overLimit(Zelm::Limits::WEBSOCKET_MESSAGE_SIZE + 1, 'O');
    // Both are queued at once. The echo of the first must be delivered in full even though the
    // next message breaks the limit by a single byte.
    client.send(atLimit.data(), atLimit.size(), WebSocketClient::Binary);
    client.send(overLimit.data(), overLimit.size(), WebSocketClient::Binary);
    ASSERT_TRUE(runUntil([&] { return !events.errors.empty(); }, std::chrono::seconds(120)));
    // The oversized message must not be delivered, not even in part, so the list still holds one
    // entry when the error arrives.
    ASSERT_EQ(events.messages.size(), 1u);
    EXPECT_TRUE(events.messages[0].first == atLimit);
    EXPECT_EQ(events.errors[0], make_error_code(websocket::error::message_too_big));
    client.stop();
    ASSERT_TRUE(runUntil([&] { return events.errors.size() == 2; }));
}

TEST_F(RealPeerWebSocketLimits, ManySessionsRunSideBySideOnOneContext)
{
    auto peer = startEcho(false);
    ASSERT_TRUE(peer->ready());
    std::size_t const count = 24;
    std::vector<std::unique_ptr<WebSocketClient>> clients;
    // Given its full size at the start, because each session keeps writing to its own element; a
    // vector that grew would move the elements away from under the callbacks.
    std::vector<WsEvents> events(count);
    for (std::size_t i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<WebSocketClient>(io, connection(*peer, false), "/", &logger));
        start(*clients.back(), events[i]);
    }
    // Turns a check on one session into a condition over all of them. The inner lambda copies the
    // predicate, since the parameter is gone by the time runUntil calls it, and refers to the
    // events so that it sees new ones.
    auto const all = [&](auto predicate) {
        return [&, predicate] {
            for (auto const& e : events)
                if (!predicate(e))
                    return false;
            return true;
        };
    };
    ASSERT_TRUE(runUntil(all([](WsEvents const& e) { return !e.connects.empty(); })));
    std::vector<std::string> texts;
    // A different text for each session, so an echo delivered to the wrong client would show.
    for (std::size_t i = 0; i < count; ++i)
        texts.push_back("session " + std::to_string(i));
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_FALSE(events[i].connects[0]) << i;
        clients[i]->send(texts[i].data(), texts[i].size(), WebSocketClient::Text);
    }
    ASSERT_TRUE(runUntil(all([](WsEvents const& e) { return !e.messages.empty(); })));
    for (std::size_t i = 0; i < count; ++i)
        EXPECT_EQ(events[i].messages[0].first, texts[i]);
    // All are stopped before any is waited for, so the closes run side by side like the connects
    // did.
    for (auto& client : clients)
        client->stop();
    ASSERT_TRUE(runUntil(all([](WsEvents const& e) { return !e.errors.empty(); })));
    for (auto const& e : events)
        EXPECT_FALSE(e.errors[0]) << e.errors[0].message();
}

} // namespace

namespace {

// lighttpd's mod_wstunnel: lighttpd itself answers the upgrade and asks for Digest (MD5,
// qop=auth) or Basic; the payload goes to an echo backend.
class LighttpdWebSocket : public ::testing::TestWithParam<bool>, protected WsHarness {
protected:
    void TearDown() override { dumpLogOnFailure(); }
};

TEST_P(LighttpdWebSocket, AnswersDigestAndBasicChallengesOfTheServer)
{
    bool const tls = GetParam();
    std::vector<std::string> argv = {"/usr/bin/python3", peerScript(KOVRA_SOURCE_DIR, "ws-lighttpd-peer.py")};
    if (tls)
        argv.push_back("--tls");
    PeerProcess peer(argv, "READY");
    ASSERT_TRUE(peer.ready()) << peer.output();
    // The auth kind decides which challenges are answered: with 0 both Digest and Basic are, with
    // 1 Digest is answered and Basic is turned down. The last row has the right password and must
    // still fail for that reason.
    struct Case {
        char const* target;
        std::uint32_t authKind;
        char const* password;
        char const* logged;
        bool accepted;
    };
    Case const cases[] = {
        {"/ws-digest", 0, "secret", "Try DIGEST authorization", true},
        {"/ws-digest?stream=2", 1, "secret", "Try DIGEST authorization", true},
        {"/ws-digest", 0, "wrong", "Try DIGEST authorization", false},
        {"/ws-basic", 0, "secret", "Try BASIC authorization", true},
        {"/ws-basic", 1, "secret", "answers Digest only", false},
    };
    for (auto const& item : cases) {
        SCOPED_TRACE(std::string(item.target) + " " + item.password + " kind " + std::to_string(item.authKind));
        logger.clear();
        // One peer serves all rows; the path selects the scheme it asks for. The row with a query
        // string checks that Digest also succeeds when the target has one.
        auto info = loopbackConnection(static_cast<unsigned short>(peer.port()), item.authKind, "admin", item.password);
        info->isHttps = tls ? 1 : 0;
        WebSocketClient client(io, info, item.target, &logger);
        WsEvents events;
        start(client, events);
        ASSERT_TRUE(runUntil([&] { return !events.connects.empty(); }));
        // Checked for refused rows too, so a failure has to come from the expected path and not
        // from some other error.
        EXPECT_TRUE(logger.contains(item.logged));
        if (item.accepted) {
            ASSERT_FALSE(events.connects[0]) << events.connects[0].message();
            client.send("hello", 5, WebSocketClient::Text);
            ASSERT_TRUE(runUntil([&] { return !events.messages.empty(); }));
            EXPECT_EQ(events.messages[0].first, "hello");
        } else {
            EXPECT_EQ(events.connects[0], make_error_code(websocket::error::upgrade_declined));
        }
        client.stop();
        ASSERT_TRUE(runUntil([&] { return !events.errors.empty(); }));
        settle(std::chrono::milliseconds(50));
        EXPECT_EQ(events.connects.size(), 1u);
        // The one report belongs to the stop, also after a refused upgrade, whose failure went to
        // the connect callback alone.
        EXPECT_EQ(events.errors.size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(WsAndWss, LighttpdWebSocket, ::testing::Values(false, true),
    [](auto const& info) { return info.param ? "wss" : "ws"; });

} // namespace
