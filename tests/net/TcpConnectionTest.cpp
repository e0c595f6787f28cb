// The shared outgoing TCP connection against devices listening on 127.0.0.1.
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Limits.h"
#include "net/TcpConnection.h"
#include "support/Eventually.h"
#include "support/LoopbackPeers.h"
#include "support/RecordingLogger.h"

using namespace std::chrono_literals;
using KovraTest::ListeningDevice;
using KovraTest::RecordingLogger;
using KovraTest::waitFor;
using Zelm::Utility::ITcpConnectionClient;

namespace {

// Packets are lines; a line is this client's when it starts with the client's tag. A line tagged
// '?' is nobody's: every client sizes it and describes it, and none takes it.
class LineClient : public ITcpConnectionClient {
public:
    explicit LineClient(char tag) : m_tag(tag) {}
    ~LineClient() override { stop(); }

    bool handlePacket(Range const& data, std::size_t& packetSize, std::string& packetText) override
    {
        std::string const bytes(data.first, data.second);
        std::size_t const end = bytes.find('\n');
        if (end == std::string::npos)
            return false;
        packetSize = end + 1;
        std::string const line = bytes.substr(0, end);
        if (line.empty() || line[0] != m_tag) {
            packetText = line;
            return false;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(line);
        return true;
    }

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

    bool waitForLine(std::string const& line)
    {
        return waitFor([&] {
            auto const all = lines();
            return std::find(all.begin(), all.end(), line) != all.end();
        });
    }

private:
    char const m_tag;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Never finds a packet boundary.
class GreedyClient : public ITcpConnectionClient {
public:
    ~GreedyClient() override { stop(); }
    bool handlePacket(Range const&, std::size_t&, std::string&) override { return false; }
};

// Takes lines like LineClient, but its parser throws on a line that starts with '!'.
class ThrowingClient : public LineClient {
public:
    ThrowingClient() : LineClient('a') {}
    bool handlePacket(Range const& data, std::size_t& packetSize, std::string& packetText) override
    {
        if (*data.first == '!')
            throw std::invalid_argument("unparsable packet");
        return LineClient::handlePacket(data, packetSize, packetText);
    }
};

// Connection strings carry login and password fields, empty here unless given.
std::string address(ListeningDevice const& device, std::string const& credentials = "::")
{
    return "127.0.0.1:" + std::to_string(device.port()) + credentials;
}

} // namespace

TEST(TcpConnection, ClientsOfOneConnectionStringShareOneConnectionAndAnotherStringGetsItsOwn)
{
    RecordingLogger logger;
    ListeningDevice first;
    ListeningDevice second;
    LineClient a('a'), b('b'), c('c');

    ASSERT_TRUE(a.start(&logger, address(first, ":admin:secret"), "alpha"));
    ASSERT_TRUE(b.start(&logger, address(first, ":admin:secret"), "beta"));
    ASSERT_TRUE(c.start(&logger, address(second), "gamma"));
    ASSERT_TRUE(first.waitForAccepted(1, KovraTest::SOON));
    ASSERT_TRUE(second.waitForAccepted(1, KovraTest::SOON));

    // One stream, framed by its clients: each takes its own lines out of it.
    ASSERT_TRUE(first.send("a1\nb1\n?odd\na2\n"));
    ASSERT_TRUE(second.send("c1\n"));
    EXPECT_TRUE(a.waitForLine("a2"));
    EXPECT_TRUE(b.waitForLine("b1"));
    EXPECT_TRUE(c.waitForLine("c1"));
    EXPECT_EQ(a.lines(), (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(first.accepted(), 1u);
    EXPECT_TRUE(waitFor([&] { return logger.contains("Received packet, that is not processed by any client. Packet: ?odd"); }));
    // The log name is the first client's, and it never shows the credentials.
    EXPECT_TRUE(logger.contains("alpha 127.0.0.1:" + std::to_string(first.port())));
    EXPECT_FALSE(logger.contains("beta"));
    EXPECT_FALSE(logger.contains("secret"));
    EXPECT_EQ(logger.countContaining(" First packet from server received, size="), 2u);

    // Stopping one of two clients leaves the connection running.
    a.stop();
    ASSERT_TRUE(first.send("b2\n"));
    EXPECT_TRUE(b.waitForLine("b2"));
    EXPECT_EQ(first.closedByPeer(), 0u);

    // The last client's stop closes it; a new start connects afresh.
    b.stop();
    EXPECT_TRUE(first.waitForClosedByPeer(1, KovraTest::SOON));
    EXPECT_TRUE(logger.contains(" Last connection client was stopped, remove connection"));
    EXPECT_TRUE(logger.contains(" Destroyed"));
    ASSERT_TRUE(a.start(&logger, address(first, ":admin:secret"), "delta"));
    EXPECT_TRUE(first.waitForAccepted(2, KovraTest::SOON));
    ASSERT_TRUE(first.send("a3\n"));
    EXPECT_TRUE(a.waitForLine("a3"));

    // A client destroyed while started leaves its connection.
    {
        LineClient scoped('s');
        ASSERT_TRUE(scoped.start(&logger, address(second), "gamma"));
    }
    c.stop();
    EXPECT_TRUE(second.waitForClosedByPeer(1, KovraTest::SOON));
}

TEST(TcpConnection, BytesWithoutACompletePacketWaitForTheNextRead)
{
    RecordingLogger logger;
    ListeningDevice device;
    LineClient client('a');
    ASSERT_TRUE(client.start(&logger, address(device), "split"));
    ASSERT_TRUE(device.waitForAccepted(1, KovraTest::SOON));

    ASSERT_TRUE(device.send("a-pa"));
    std::this_thread::sleep_for(50ms);  // lets the first half arrive on its own (not required)
    ASSERT_TRUE(device.send("rt\na-next\n"));
    EXPECT_TRUE(client.waitForLine("a-next"));
    EXPECT_EQ(client.lines(), (std::vector<std::string>{"a-part", "a-next"}));
}

TEST(TcpConnection, ReconnectsAfterEveryFailureEveryTenSeconds)
{
    RecordingLogger logger;
    auto device = std::make_unique<ListeningDevice>();
    unsigned short const port = device->port();
    LineClient client('a');
    ASSERT_TRUE(client.start(&logger, "127.0.0.1:" + std::to_string(port) + "::", "retry"));
    ASSERT_TRUE(device->waitForAccepted(1, KovraTest::SOON));
    ASSERT_TRUE(device->send("a1\n"));
    ASSERT_TRUE(client.waitForLine("a1"));

    // The device goes away: its close is one read error, then connects are refused.
    device->kill();
    ASSERT_TRUE(waitFor([&] { return logger.contains(" Error in connection because of "); }));
    auto const lost = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor([&] { return logger.contains(" Connecting finish with error : 111."); }, 40s));
    auto const refused = std::chrono::steady_clock::now();
    EXPECT_GE(refused - lost, 9s) << "retries wait the reconnect period";
    EXPECT_EQ(logger.countContaining(" Error in connection because of "), 1u);

    // The device comes back on the same port and is connected again by the next attempt.
    device->restart();
    ASSERT_TRUE(device->waitForAccepted(2, 40s));
    EXPECT_GE(std::chrono::steady_clock::now() - refused, 9s);
    ASSERT_TRUE(waitFor([&] { return device->send("a2\n"); }));
    EXPECT_TRUE(client.waitForLine("a2"));
    // Once per started connection, not once per reconnect.
    EXPECT_EQ(logger.countContaining(" First packet from server received"), 1u);
    client.stop();
}

TEST(TcpConnection, AConnectionStringThatDoesNotParseIsRetriedWithoutSocketActivity)
{
    RecordingLogger logger;
    LineClient client('a');
    ASSERT_TRUE(client.start(&logger, "no port here", "broken"));
    // The first attempt runs at once.
    EXPECT_TRUE(waitFor([&] { return logger.contains(" Connection info is empty"); }, 5s));
    client.stop();
    EXPECT_EQ(logger.countContaining(" Connecting"), 0u);
}

// The exception must not reach the connection's thread (that ends the process); the framing is
// unknown after it, so the connection goes as after a lost framing.
TEST(TcpConnection, AClientThatThrowsOnReceivedBytesDropsTheConnection)
{
    RecordingLogger logger;
    ListeningDevice device;
    ThrowingClient client;
    ASSERT_TRUE(client.start(&logger, address(device), "throwing"));
    ASSERT_TRUE(device.waitForAccepted(1, KovraTest::SOON));
    ASSERT_TRUE(device.send("a1\n"));
    ASSERT_TRUE(client.waitForLine("a1"));

    ASSERT_TRUE(device.send("!boom\na2\n"));
    EXPECT_TRUE(device.waitForClosedByPeer(1, KovraTest::SOON));
    EXPECT_TRUE(waitFor([&] { return logger.contains(" A client failed on received bytes (unparsable packet)"); }));
    EXPECT_EQ(client.lines(), (std::vector<std::string>{"a1"}));
    client.stop();
}

TEST(TcpConnection, APeerThatNeverCompletesAPacketIsDropped)
{
    RecordingLogger logger;
    ListeningDevice device;
    GreedyClient client;
    ASSERT_TRUE(client.start(&logger, address(device), "flood"));
    ASSERT_TRUE(device.waitForAccepted(1, KovraTest::SOON));

    std::string const chunk(256 * 1024, 'x');
    std::size_t sent = 0;
    while (sent <= Zelm::Limits::TCP_UNCONSUMED_STREAM_BYTES && device.send(chunk))
        sent += chunk.size();
    EXPECT_TRUE(device.waitForClosedByPeer(1, KovraTest::SOON));
    EXPECT_TRUE(waitFor([&] { return logger.contains("No client takes a packet out of"); }));
    client.stop();
}

// Mends a shared connection that went on logging through the logger of the client that created
// it after that client had stopped and its driver had freed the logger. A driver's LoggerOwner
// decorator is looked through to the host's logger; a logger of the driver's own is not.
TEST(TcpConnection, AStoppedClientsLoggerIsNotUsedByTheClientsThatRemain)
{
    RecordingLogger host;
    struct Driver : Zelm::LoggerOwner {
        explicit Driver(Zelm::ILogger* host) : LoggerOwner(host, "driver") {}
        RecordingLogger own;
    };
    enum class Kind { Decorator, Own };
    struct Case {
        char const* name;
        Kind kind;
    };
    Case const cases[] = {{"a LoggerOwner decorator", Kind::Decorator}, {"a logger of the driver's own", Kind::Own}};
    for (Case const& test : cases) {
        SCOPED_TRACE(test.name);
        host.clear();
        ListeningDevice device;
        auto first = std::make_unique<Driver>(&host);
        auto second = std::make_unique<Driver>(&host);
        auto loggerOf = [&](Driver& driver) -> Zelm::ILogger* {
            return test.kind == Kind::Decorator ? driver.logger() : &driver.own;
        };
        // What the remaining client's driver sees of the connection's lines.
        auto seen = [&](std::string const& text) {
            return test.kind == Kind::Decorator ? host.contains(text) : second->own.contains(text);
        };
        LineClient a('a'), b('b');
        ASSERT_TRUE(a.start(loggerOf(*first), address(device), "alpha"));
        ASSERT_TRUE(b.start(loggerOf(*second), address(device), "beta"));
        ASSERT_TRUE(device.waitForAccepted(1, KovraTest::SOON));
        ASSERT_TRUE(device.send("a1\n"));
        ASSERT_TRUE(a.waitForLine("a1"));
        a.stop();
        first.reset();

        // B's traffic, a packet nobody takes, the device's loss and the last stop all log.
        ASSERT_TRUE(device.send("b1\n?odd\n"));
        EXPECT_TRUE(b.waitForLine("b1"));
        EXPECT_TRUE(
            waitFor([&] { return seen(" Received packet, that is not processed by any client. Packet: ?odd"); }));
        device.kill();
        EXPECT_TRUE(waitFor([&] { return seen(" Error in connection because of "); }));
        b.stop();
        EXPECT_TRUE(seen(" Last connection client was stopped, remove connection"));
        EXPECT_TRUE(seen(" Destroyed"));
        // The name stays the first client's, behind the name of the decorator it came in.
        EXPECT_TRUE(
            seen(test.kind == Kind::Decorator ? "[addr [driver]][alpha 127.0.0.1:" : "[addr [alpha 127.0.0.1:"));
        second.reset();
    }
}
