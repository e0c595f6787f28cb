// The per-port client server against devices connecting from 127.0.0.1 and 127.0.0.2.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Limits.h"
#include "net/TcpMessageServerEx.h"
#include "support/Eventually.h"
#include "support/LoopbackPeers.h"
#include "support/RecordingLogger.h"

using namespace std::chrono_literals;
using KovraTest::ConnectingDevice;
using KovraTest::RecordingLogger;
using KovraTest::waitFor;
using Zelm::TcpServerEx::IClient;
using Zelm::TcpServerEx::Session;

namespace {

// Takes lines and answers each with "<name>:<line>\n" through the session. Lines starting with
// '#' are consumed whole with an oversized count; '*' makes it take nothing, ever; '!' makes it throw;
// '=' holds the port's thread until openGate.
class AnsweringClient : public IClient {
public:
    explicit AnsweringClient(std::string name) : m_name(std::move(name)) {}

    void openGate()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_gateOpen = true;
        m_gateChanged.notify_all();
    }
    bool holdingGate() const { return m_holding; }
    std::size_t sendResults(boost::system::error_code const& ec) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::count(m_sendResults.begin(), m_sendResults.end(), ec);
    }

    // Keeps the sessions it was handed, for a test that sends on one later.
    void keepSessions() { m_keep = true; }

    std::size_t handleData(Range const& data, boost::shared_ptr<Session> session) override
    {
        std::string const bytes(data.first, data.second);
        if (bytes[0] == '*')
            return 0;
        if (bytes[0] == '!')
            throw std::invalid_argument("unparsable message");
        std::size_t const end = bytes.find('\n');
        if (end == std::string::npos)
            return 0;
        if (bytes[0] == '#')
            return bytes.size() + 1000;
        if (bytes[0] == '=') {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_holding = true;
            m_gateChanged.wait(lock, [this] { return m_gateOpen; });
            m_holding = false;
        }
        std::string const line = bytes.substr(0, end);
        auto answer = std::make_shared<std::string>(m_name + ":" + line + "\n");
        session->send(*answer, [this, answer](boost::system::error_code ec) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sendResults.push_back(ec);
        });
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(line);
        if (m_keep)
            m_sessions.push_back(session);
        return end + 1;
    }

    void handleSessionEnd(Range const& data, boost::shared_ptr<Session>) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ends.emplace_back(data.first, data.second);
    }

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    std::vector<std::string> ends() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ends;
    }
    std::vector<boost::shared_ptr<Session>> sessions() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sessions;
    }
    void forgetSessions()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sessions.clear();
    }

private:
    std::string const m_name;
    std::atomic<bool> m_keep{false};
    std::atomic<bool> m_holding{false};
    bool m_gateOpen = false;
    std::condition_variable m_gateChanged;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::vector<std::string> m_ends;
    std::vector<boost::system::error_code> m_sendResults;
    std::vector<boost::shared_ptr<Session>> m_sessions;
};

class PerPortServerFixture : public ::testing::Test {
protected:
    // Registers the client on a free port (another port when a parallel test took it).
    void startOnFreePort(std::string const& address, IClient* client)
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            m_port = KovraTest::freeTcpPort();
            m_logger.clear();
            Zelm::TcpServerEx::startForClient(m_port, &m_logger, address, client);
            if (!m_logger.contains("Can't create TCP Server with port: "))
                return;
        }
        FAIL() << "no free port";
    }

    void TearDown() override
    {
        for (char const* address : {"127.0.0.1", "127.0.0.2", "127.0.0.3"})
            Zelm::TcpServerEx::stopForClient(m_port, address);
    }

    RecordingLogger m_logger;
    unsigned short m_port = 0;
    // Outlive every registration: TearDown unregisters them first.
    AnsweringClient first{"first"}, second{"second"}, late{"late"}, client{"c"};
};

} // namespace

TEST_F(PerPortServerFixture, RoutesDevicesByAddressAndAnswersThem)
{
    startOnFreePort("127.0.0.1", &first);
    Zelm::TcpServerEx::startForClient(m_port, &m_logger, "127.0.0.2", &second);
    EXPECT_TRUE(m_logger.contains(" Clients after reg: { 127.0.0.1; 127.0.0.2; }"));
    EXPECT_EQ(m_logger.countContaining(" Create server, max_connection=128"), 1u);

    ConnectingDevice one, two, alsoOne;
    ASSERT_TRUE(one.connect(m_port, "127.0.0.1"));
    ASSERT_TRUE(two.connect(m_port, "127.0.0.2"));
    ASSERT_TRUE(one.send("hello\n"));
    ASSERT_TRUE(two.send("hi\n"));
    EXPECT_EQ(one.readUntil("\n", KovraTest::SOON), "first:hello\n");
    EXPECT_EQ(two.readUntil("\n", KovraTest::SOON), "second:hi\n");

    // A second connection from one address feeds the same client.
    ASSERT_TRUE(alsoOne.connect(m_port, "127.0.0.1"));
    ASSERT_TRUE(alsoOne.send("again\n"));
    EXPECT_EQ(alsoOne.readUntil("\n", KovraTest::SOON), "first:again\n");
    EXPECT_TRUE(m_logger.contains("] for 127.0.0.1, all sessions=1"));
    EXPECT_TRUE(m_logger.contains("] for 127.0.0.1, all sessions=2"));
    EXPECT_TRUE(m_logger.contains("] for 127.0.0.2, all sessions=1"));
    EXPECT_EQ(first.lines(), (std::vector<std::string>{"hello", "again"}));
    EXPECT_EQ(second.lines(), (std::vector<std::string>{"hi"}));
}

TEST_F(PerPortServerFixture, FramingKeepsIncompleteBytesAndCountsOversizedConsumptionAsAll)
{
    startOnFreePort("127.0.0.1", &client);
    ConnectingDevice device;
    ASSERT_TRUE(device.connect(m_port));
    ASSERT_TRUE(device.send("hel"));
    std::this_thread::sleep_for(30ms);  // lets the first part arrive on its own (not required)
    ASSERT_TRUE(device.send("lo\n"));
    EXPECT_EQ(device.readUntil("\n", KovraTest::SOON), "c:hello\n");
    ASSERT_TRUE(device.send("#skip\n"));
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(device.send("next\n"));
    EXPECT_EQ(device.readUntil("\n", KovraTest::SOON), "c:next\n");
    EXPECT_EQ(client.lines(), (std::vector<std::string>{"hello", "next"}));
}

TEST_F(PerPortServerFixture, AnUnregisteredAddressIsClosedWithOneWarning)
{
    startOnFreePort("127.0.0.1", &client);
    ConnectingDevice stranger;
    ASSERT_TRUE(stranger.connect(m_port, "127.0.0.2"));
    EXPECT_TRUE(stranger.waitForClose(KovraTest::SOON));
    EXPECT_EQ(m_logger.countContaining(" can't find client for address - 127.0.0.2"), 1u);
    // The server keeps accepting.
    ConnectingDevice known;
    ASSERT_TRUE(known.connect(m_port, "127.0.0.1"));
    ASSERT_TRUE(known.send("x\n"));
    EXPECT_EQ(known.readUntil("\n", KovraTest::SOON), "c:x\n");
}

TEST_F(PerPortServerFixture, ADeviceClosingEndsItsSessionWithTheUnconsumedBytes)
{
    startOnFreePort("127.0.0.1", &client);
    ConnectingDevice device;
    ASSERT_TRUE(device.connect(m_port));
    ASSERT_TRUE(device.send("done\npartial"));
    EXPECT_EQ(device.readUntil("\n", KovraTest::SOON), "c:done\n");
    device.close();
    ASSERT_TRUE(waitFor([&] { return !client.ends().empty(); }));
    EXPECT_EQ(client.ends(), (std::vector<std::string>{"partial"}));
    // The ended session has left its entry: the next one is the only one.
    m_logger.clear();
    ASSERT_TRUE(device.connect(m_port));
    ASSERT_TRUE(device.send("more\n"));
    EXPECT_EQ(device.readUntil("\n", KovraTest::SOON), "c:more\n");
    EXPECT_TRUE(m_logger.contains("] for 127.0.0.1, all sessions=1"));
}

TEST_F(PerPortServerFixture, UnregisteringClosesSessionsWithoutTheClientAndTheLastAddressStopsTheServer)
{
    startOnFreePort("127.0.0.1", &first);
    Zelm::TcpServerEx::startForClient(m_port, &m_logger, "127.0.0.2", &second);
    // A second registration of an address keeps the first client.
    Zelm::TcpServerEx::startForClient(m_port, &m_logger, "127.0.0.1", &late);
    EXPECT_TRUE(m_logger.contains("] has already registered"));

    ConnectingDevice one, two;
    ASSERT_TRUE(one.connect(m_port, "127.0.0.1"));
    ASSERT_TRUE(two.connect(m_port, "127.0.0.2"));
    ASSERT_TRUE(one.send("a\n"));
    ASSERT_TRUE(two.send("b\n"));
    EXPECT_EQ(one.readUntil("\n", KovraTest::SOON), "first:a\n");
    EXPECT_EQ(two.readUntil("\n", KovraTest::SOON), "second:b\n");
    EXPECT_TRUE(late.lines().empty());

    Zelm::TcpServerEx::stopForClient(m_port, "127.0.0.1");
    EXPECT_TRUE(one.waitForClose(KovraTest::SOON));
    EXPECT_TRUE(m_logger.contains(" UnRegister client for 127.0.0.1 with active session(s): 1"));
    EXPECT_TRUE(first.ends().empty()) << "an unregistered client hears nothing more";
    // The other address is still served on the same port.
    ASSERT_TRUE(two.send("c\n"));
    EXPECT_EQ(two.readUntil("\n", KovraTest::SOON), "second:c\n");

    // The last address stops the server and joins its thread before stopForClient returns.
    Zelm::TcpServerEx::stopForClient(m_port, "127.0.0.2");
    EXPECT_TRUE(m_logger.contains(" Clients after unreg: { }"));
    EXPECT_TRUE(m_logger.contains(" Tcp server stopped"));
    EXPECT_TRUE(m_logger.contains(" Destroy server"));
    EXPECT_TRUE(two.waitForClose(KovraTest::SOON));
    EXPECT_TRUE(second.ends().empty());

    // A new registration binds the port again with a new server.
    Zelm::TcpServerEx::startForClient(m_port, &m_logger, "127.0.0.1", &late);
    EXPECT_EQ(m_logger.countContaining(" Create server, max_connection=128"), 2u);
    ASSERT_TRUE(one.connect(m_port, "127.0.0.1"));
    ASSERT_TRUE(one.send("d\n"));
    EXPECT_EQ(one.readUntil("\n", KovraTest::SOON), "late:d\n");
}

TEST_F(PerPortServerFixture, AnEmptyClientIsRefused)
{
    startOnFreePort("127.0.0.3", nullptr);
    EXPECT_TRUE(m_logger.contains(" Refused to register an empty client for 127.0.0.3"));
    EXPECT_FALSE(m_logger.contains(" Clients after reg: "));
}

TEST_F(PerPortServerFixture, APeerThatNeverCompletesAMessageIsDropped)
{
    startOnFreePort("127.0.0.1", &client);
    ConnectingDevice device;
    ASSERT_TRUE(device.connect(m_port));
    std::string const chunk(256 * 1024, '*');
    std::size_t sent = 0;
    while (sent <= Zelm::Limits::TCP_UNCONSUMED_STREAM_BYTES && device.send(chunk))
        sent += chunk.size();
    EXPECT_TRUE(device.waitForClose(KovraTest::SOON));
    EXPECT_TRUE(waitFor([&] { return m_logger.contains("The client takes no message out of"); }));
    ASSERT_TRUE(waitFor([&] { return client.ends().size() == 1; }));
    EXPECT_GE(client.ends()[0].size(), Zelm::Limits::TCP_UNCONSUMED_STREAM_BYTES);
}

// The exception must not reach the port's thread (that ends the process); the session ends as
// after a lost framing, and the server goes on serving.
TEST_F(PerPortServerFixture, AClientThatThrowsOnReceivedBytesEndsOnlyThatSession)
{
    startOnFreePort("127.0.0.1", &client);
    ConnectingDevice device;
    ASSERT_TRUE(device.connect(m_port));
    ASSERT_TRUE(device.send("hello\n"));
    EXPECT_EQ(device.readUntil("\n", KovraTest::SOON), "c:hello\n");
    ASSERT_TRUE(device.send("!x\n"));
    EXPECT_TRUE(device.waitForClose(KovraTest::SOON));
    EXPECT_TRUE(
        waitFor([&] { return m_logger.contains(" The client failed on received bytes (unparsable message)"); }));
    ASSERT_TRUE(waitFor([&] { return client.ends().size() == 1; }));
    EXPECT_EQ(client.ends()[0], "!x\n");

    ConnectingDevice next;
    ASSERT_TRUE(next.connect(m_port));
    ASSERT_TRUE(next.send("again\n"));
    EXPECT_EQ(next.readUntil("\n", KovraTest::SOON), "c:again\n");
}

// A driver that keeps sending on a session while the port's server goes: every send's handler
// runs exactly once, and a send after the server has gone fails at once.
TEST_F(PerPortServerFixture, SendingWhileTheServerStopsIsSafe)
{
    startOnFreePort("127.0.0.1", &client);
    ConnectingDevice device;
    ASSERT_TRUE(device.connect(m_port));
    client.keepSessions();
    ASSERT_TRUE(device.send("hello\n"));
    ASSERT_TRUE(waitFor([&] { return !client.sessions().empty(); }));
    boost::shared_ptr<Session> session = client.sessions()[0];
    client.forgetSessions();

    std::atomic<int> sent{0}, completed{0};
    std::atomic<bool> stop{false};
    std::string const bytes(1000, 'z');
    std::thread sender([&] {
        while (!stop) {
            ++sent;
            session->send(bytes, [&](boost::system::error_code) { ++completed; });
            if (sent % 16 == 0)
                std::this_thread::sleep_for(1ms);
        }
    });
    std::thread reader([&] { device.waitForClose(KovraTest::SOON); });
    std::this_thread::sleep_for(100ms);
    Zelm::TcpServerEx::stopForClient(m_port, "127.0.0.1");
    std::this_thread::sleep_for(50ms);
    stop = true;
    sender.join();
    reader.join();
    EXPECT_TRUE(waitFor([&] { return completed == sent; }));
    EXPECT_EQ(completed.load(), sent.load());

    boost::system::error_code late;
    session->send(bytes, [&](boost::system::error_code ec) { late = ec; });
    EXPECT_EQ(late, boost::asio::error::operation_aborted);
    session.reset();
}

TEST_F(PerPortServerFixture, StoppingWhileDevicesConnectIsSafe)
{
    startOnFreePort("127.0.0.1", &client);
    std::atomic<bool> stop{false};
    std::thread devices([&] {
        while (!stop) {
            ConnectingDevice device;
            if (device.connect(m_port) && device.send("x\n"))
                device.readUntil("\n", 200ms);
        }
    });
    for (int round = 0; round < 20; ++round) {
        std::this_thread::sleep_for(10ms);
        Zelm::TcpServerEx::stopForClient(m_port, "127.0.0.1");
        Zelm::TcpServerEx::startForClient(m_port, &m_logger, "127.0.0.1", &client);
    }
    stop = true;
    devices.join();
    EXPECT_FALSE(m_logger.contains("Can't create TCP Server with port: "));
}

TEST_F(PerPortServerFixture, RepeatedAcceptFailuresWaitBetweenAttempts)
{
    startOnFreePort("127.0.0.1", &client);
    // While descriptors are out, UBSan cannot check dynamic types it has not met yet (it needs a
    // pipe for that): a served connection ended by a reset (a system error inside the library)
    // and an ERROR line first let it meet them all.
    {
        ConnectingDevice warmUp;
        ASSERT_TRUE(warmUp.connect(m_port));
        ASSERT_TRUE(warmUp.send("warm\npartial"));
        ASSERT_EQ(warmUp.readUntil("\n", KovraTest::SOON), "c:warm\n");
        warmUp.reset();
        ASSERT_TRUE(waitFor([&] { return client.ends().size() == 1; }));
        Zelm::TcpServerEx::startForClient(m_port, &m_logger, "127.0.0.1", &late);
        ASSERT_TRUE(m_logger.contains("] has already registered"));
    }
    ConnectingDevice device;
    ASSERT_TRUE(device.open());
    KovraTest::DescriptorsExhausted descriptors;
    ASSERT_TRUE(descriptors.exhausted());
    ASSERT_TRUE(device.connectTo(m_port));
    bool const failed = waitFor([&] { return m_logger.contains(" can't accept connection - 24."); });
    std::this_thread::sleep_for(1500ms);
    std::size_t const failures = m_logger.countContaining(" can't accept connection - 24.");
    descriptors.release();
    ASSERT_TRUE(failed);
    EXPECT_LE(failures, 5u) << "the accept loop spins";

    ASSERT_TRUE(device.send("back\n"));
    EXPECT_EQ(device.readUntil("\n", KovraTest::SOON), "c:back\n");
}

// A device that sends on but never reads: its replies wait in the session, up to the limit; past
// it a send fails to its handler instead of growing the process. Once the device reads, sends go
// through again.
TEST_F(PerPortServerFixture, RepliesToADeviceThatNeverReadsAreBounded)
{
    startOnFreePort("127.0.0.1", &client);
    ConnectingDevice device;
    ASSERT_TRUE(device.open());
    int const smallWindow = 4096;
    ASSERT_EQ(0, ::setsockopt(device.descriptor(), SOL_SOCKET, SO_RCVBUF, &smallWindow, sizeof smallWindow));
    ASSERT_TRUE(device.connectTo(m_port));

    std::string chunk;
    for (int line = 0; line < 64; ++line)
        chunk += std::string(1000, 'm') + "\n";
    std::size_t sent = 0;
    auto const refused = [&] { return client.sendResults(boost::asio::error::no_buffer_space) > 0; };
    // Far beyond the limit and what the kernel buffers hold on both ends.
    while (!refused() && sent < 64 * Zelm::Limits::TCP_SERVER_PENDING_SEND_BYTES && device.send(chunk))
        sent += chunk.size();
    ASSERT_TRUE(waitFor(refused)) << sent << " bytes sent, every reply queued";
    EXPECT_TRUE(waitFor([&] {
        return m_logger.contains(" bytes wait to be sent (limit " + std::to_string(Zelm::Limits::TCP_SERVER_PENDING_SEND_BYTES)
            + "), the send fails");
    }));

    // The device reads at last: everything that waited goes out, and a new reply is taken again.
    auto const allDone = [&] {
        return client.sendResults(boost::system::error_code()) + client.sendResults(boost::asio::error::no_buffer_space)
            == client.lines().size();
    };
    char buffer[65536];
    auto const deadline = std::chrono::steady_clock::now() + KovraTest::SOON;
    while (!allDone() && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{device.descriptor(), POLLIN, 0};
        if (::poll(&readable, 1, 100) > 0)
            ::recv(device.descriptor(), buffer, sizeof buffer, MSG_DONTWAIT);
    }
    ASSERT_TRUE(allDone());
    ASSERT_TRUE(device.send("after\n"));
    std::string const rest = device.readUntil("c:after\n", KovraTest::SOON);
    EXPECT_EQ(rest.substr(rest.size() - std::min<std::size_t>(rest.size(), 8)), "c:after\n");
}

// Connections reset before their accept completes, and connections from addresses nobody
// registered, cost one log line per hundred rather than one each.
TEST_F(PerPortServerFixture, FloodsOfResetAndStrangerConnectionsAreLoggedCollapsed)
{
    startOnFreePort("127.0.0.1", &client);
    // The port's thread is held so that the flood waits in the listen backlog (128) unaccepted.
    ConnectingDevice holder;
    ASSERT_TRUE(holder.connect(m_port));
    ASSERT_TRUE(holder.send("=hold\n"));
    ASSERT_TRUE(waitFor([&] { return client.holdingGate(); }));
    int const each = 60;
    for (int i = 0; i < each; ++i) {
        ConnectingDevice reset, stranger;
        ASSERT_TRUE(reset.connect(m_port));
        reset.reset();
        ASSERT_TRUE(stranger.connect(m_port, "127.0.0.2"));
    }
    client.openGate();
    EXPECT_EQ(holder.readUntil("\n", KovraTest::SOON), "c:=hold\n");
    // Accepts complete in order: once a later connection is served, the flood has been handled.
    ConnectingDevice after;
    ASSERT_TRUE(after.connect(m_port));
    ASSERT_TRUE(after.send("after\n"));
    EXPECT_EQ(after.readUntil("\n", KovraTest::SOON), "c:after\n");
    EXPECT_EQ(m_logger.countContaining(" can't get endPoint - "), 1u);
    EXPECT_EQ(m_logger.countContaining(" can't find client for address - 127.0.0.2"), 1u);
}

namespace {

// A host logger that, like a real one, is a static destroyed at exit. A line after that calls into
// a dead object: UBSan reports it, a plain build calls a pure virtual function and aborts.
class StaticHostLogger : public Zelm::ILogger {
public:
    void* QueryInterface(char const*) override { return nullptr; }
    unsigned int GetLogLevel() override { return 0; }
    void Log(unsigned int, char const*) override {}
    void Log(unsigned int, char const*, int, char const*, char const*) override {}
};

// A driver that leaves its server registered and exits: with a device connected, whose socket (a
// static too) closes during the exit and would end its session into the destroyed client, or
// without one, where stopping the server would log into the destroyed logger.
[[noreturn]] void exitWithAServerRegistered(bool withDevice)
{
    static StaticHostLogger logger;
    static AnsweringClient client("exit");
    static ConnectingDevice device;
    for (int attempt = 0; attempt < 20; ++attempt) {
        unsigned short const port = KovraTest::freeTcpPort();
        Zelm::TcpServerEx::startForClient(port, &logger, "127.0.0.1", &client);
        if (!withDevice)
            std::exit(0);
        if (device.connect(port) && device.send("bye\n") && device.readUntil("\n", KovraTest::SOON) == "exit:bye\n")
            std::exit(0);
    }
    std::exit(1);
}

} // namespace

// The exit runs in a fresh process (the death-test machinery re-executes this binary for it).
TEST(PerPortServerAtExit, AServerLeftRegisteredStopsQuietly)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWithAServerRegistered(false), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(exitWithAServerRegistered(true), ::testing::ExitedWithCode(0), "");
}
