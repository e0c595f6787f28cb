// The one-message-per-connection server against devices connecting over 127.0.0.1.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "LoggerHelper.h"
#include "net/TcpMessageServer.h"
#include "support/Eventually.h"
#include "support/LoopbackPeers.h"
#include "support/RecordingLogger.h"

using namespace std::chrono_literals;
using KovraTest::ConnectingDevice;
using KovraTest::RecordingLogger;
using KovraTest::waitFor;
using Zelm::Utility::TcpMessageServer;

namespace {

std::string pattern(std::size_t size, char seed)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(seed + i % 23);
    return bytes;
}

// The driver's side: an io_context run by threads of its own, a server on a free port, and the
// messages it was handed.
class MessageServerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_work = std::make_unique<Work>(m_io.get_executor());
        for (int i = 0; i < 2; ++i)
            m_threads.emplace_back([this] { m_io.run(); });
        // A port that was free a moment ago may be taken by a parallel test: try another.
        for (int attempt = 0; attempt < 20 && !m_server; ++attempt) {
            m_port = KovraTest::freeTcpPort();
            try {
                m_server = std::make_unique<TcpMessageServer>(m_io, m_port, &m_logger,
                    [this](char const* data, std::size_t size) { deliver(data, size); });
            } catch (boost::system::system_error const&) {
            }
        }
        ASSERT_TRUE(m_server);
    }

    void TearDown() override
    {
        m_server.reset();
        m_work.reset();
        m_io.stop();
        for (std::thread& thread : m_threads)
            thread.join();
    }

    virtual void deliver(char const* data, std::size_t size)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.emplace_back(data, size);
    }

    std::vector<std::string> messages()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }

    typedef boost::asio::executor_work_guard<boost::asio::io_context::executor_type> Work;
    boost::asio::io_context m_io;
    std::unique_ptr<Work> m_work;
    std::vector<std::thread> m_threads;
    RecordingLogger m_logger;
    unsigned short m_port = 0;
    std::unique_ptr<TcpMessageServer> m_server;
    std::mutex m_mutex;
    std::vector<std::string> m_messages;
};

} // namespace

TEST_F(MessageServerFixture, DeliversOneMessagePerConnectionOnceEnoughBytesArrived)
{
    struct Case {
        char const* name;
        std::vector<std::size_t> pieces;  // sent with a short gap between them
        std::size_t atLeast;
        std::size_t atMost;
    };
    Case const cases[] = {
        {"exactly the message size", {2500}, 2500, 2500},
        {"more in one piece: the first read's bytes", {3000}, 2500, 3000},
        {"a short piece, then a long one", {1000, 3000}, 2500, 3500},
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.name);
        std::size_t const before = messages().size();
        std::string sent;
        ConnectingDevice device;
        ASSERT_TRUE(device.connect(m_port));
        for (std::size_t size : test.pieces) {
            std::string const piece = pattern(size, static_cast<char>('a' + sent.size() % 7));
            ASSERT_TRUE(device.send(piece));
            sent += piece;
            std::this_thread::sleep_for(30ms);
        }
        // Delivered in one call, then the server closes the connection.
        EXPECT_TRUE(device.waitForClose(KovraTest::SOON));
        ASSERT_TRUE(waitFor([&] { return messages().size() == before + 1; }));
        std::string const message = messages().back();
        EXPECT_GE(message.size(), test.atLeast);
        EXPECT_LE(message.size(), test.atMost);
        EXPECT_EQ(message, sent.substr(0, message.size()));
    }
}

TEST_F(MessageServerFixture, APeerThatClosesBeforeAWholeMessageDeliversNothing)
{
    ConnectingDevice device;
    ASSERT_TRUE(device.connect(m_port));
    ASSERT_TRUE(device.send(pattern(2499, 'q')));
    device.shutdownWrite();
    EXPECT_TRUE(waitFor([&] { return m_logger.contains(" Erroe while reading : End of file"); }));
    EXPECT_TRUE(device.waitForClose(KovraTest::SOON));
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(m_logger.countContaining(" Erroe while reading : "), 1u);
}

TEST_F(MessageServerFixture, TwoDevicesAtOnceAreServedIndependently)
{
    ConnectingDevice slow, quick;
    ASSERT_TRUE(slow.connect(m_port));
    ASSERT_TRUE(quick.connect(m_port));
    ASSERT_TRUE(slow.send(pattern(1000, 's')));
    ASSERT_TRUE(quick.send(pattern(2500, 'k')));
    EXPECT_TRUE(quick.waitForClose(KovraTest::SOON));
    ASSERT_TRUE(waitFor([&] { return messages().size() == 1; }));
    EXPECT_EQ(messages()[0], pattern(2500, 'k'));
    ASSERT_TRUE(slow.send(pattern(1500, 't')));
    EXPECT_TRUE(slow.waitForClose(KovraTest::SOON));
    ASSERT_TRUE(waitFor([&] { return messages().size() == 2; }));
    EXPECT_EQ(messages()[1], pattern(1000, 's') + pattern(1500, 't'));
}

TEST_F(MessageServerFixture, DestroyingTheServerClosesOpenSessionsWithoutDeliveriesOrLogLines)
{
    ConnectingDevice first, second;
    ASSERT_TRUE(first.connect(m_port));
    ASSERT_TRUE(second.connect(m_port));
    ASSERT_TRUE(first.send(pattern(100, 'x')));
    std::this_thread::sleep_for(50ms);  // lets the server accept and start reading (not required)
    m_server.reset();
    EXPECT_TRUE(first.waitForClose(KovraTest::SOON));
    EXPECT_TRUE(second.waitForClose(KovraTest::SOON));
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(m_logger.count(), 0u);
}

TEST_F(MessageServerFixture, APortThatIsTakenMakesTheConstructorThrowWithTheBindStep)
{
    try {
        TcpMessageServer second(m_io, m_port, &m_logger, [](char const*, std::size_t) {});
        FAIL() << "a second server on the same port";
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(std::string(e.what()).rfind("bind", 0), 0u) << e.what();
    }
    EXPECT_THROW(TcpMessageServer(m_io, 0, &m_logger, TcpMessageServer::MessageCallback()), std::invalid_argument);
}

TEST_F(MessageServerFixture, AFailedAcceptIsRetriedInsteadOfEndingTheAcceptLoop)
{
    // While descriptors are out, UBSan cannot check dynamic types it has not met yet (it needs a
    // pipe for that): one delivery and one ERROR line first let it meet them all.
    {
        ConnectingDevice warmUp;
        ASSERT_TRUE(warmUp.connect(m_port));
        ASSERT_TRUE(warmUp.send(pattern(2500, 'w')));
        ASSERT_TRUE(waitFor([&] { return messages().size() == 1; }));
        ZELM_ERROR(&m_logger, " warm-up");
    }
    ConnectingDevice device;
    // The device's socket exists before the process runs out of descriptors; it connects after.
    ASSERT_TRUE(device.open());
    KovraTest::DescriptorsExhausted descriptors;
    ASSERT_TRUE(descriptors.exhausted());
    ASSERT_TRUE(device.connectTo(m_port));
    bool const failed = waitFor([&] { return m_logger.contains(" Error while accepting : 24."); });
    descriptors.release();
    ASSERT_TRUE(failed);

    ASSERT_TRUE(device.send(pattern(2500, 'r')));
    EXPECT_TRUE(device.waitForClose(KovraTest::SOON));
    EXPECT_TRUE(waitFor([&] { return messages().size() == 2; }));
}

namespace {

// Deliveries race the server's destruction: none may come once the destructor has returned.
class DestructionRaceFixture : public MessageServerFixture {
protected:
    void deliver(char const* data, std::size_t size) override
    {
        EXPECT_FALSE(m_destroyed.load()) << "a delivery after the server was destroyed";
        MessageServerFixture::deliver(data, size);
    }
    std::atomic<bool> m_destroyed{false};
};

} // namespace

TEST_F(DestructionRaceFixture, NoDeliveryRunsAfterTheDestructorReturned)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> devices;
    for (int i = 0; i < 4; ++i) {
        devices.emplace_back([&, i] {
            while (!stop) {
                ConnectingDevice device;
                if (!device.connect(m_port))
                    return;
                device.send(pattern(2500, static_cast<char>('a' + i)));
                device.waitForClose(2s);
            }
        });
    }
    ASSERT_TRUE(waitFor([&] { return messages().size() >= 8; }));
    m_server.reset();
    m_destroyed = true;
    std::this_thread::sleep_for(100ms);  // room for a stray delivery to show
    stop = true;
    for (std::thread& device : devices)
        device.join();
}

// Mends a session that logged " Tcp session inactivated" through the driver's logger after the
// server's destructor had returned: its read had completed before the destructor stopped it, and
// its completion ran only afterwards. Here the io_context runs on the test's thread only and the
// destructor runs inside another session's delivery, so the order is fixed; with more io threads
// the same completion can run on another thread just after the destructor.
TEST(TcpMessageServerDestruction, ASessionWhoseReadCompletedBeforeTheDestructorLogsNothingAfterIt)
{
    RecordingLogger host;
    boost::asio::io_context io;
    struct Driver : Zelm::LoggerOwner {
        explicit Driver(Zelm::ILogger* host) : LoggerOwner(host, "driver") {}
        std::unique_ptr<TcpMessageServer> server;
    };
    auto driver = std::make_unique<Driver>(&host);
    unsigned short port = 0;
    for (int attempt = 0; attempt < 20 && !driver->server; ++attempt) {
        port = KovraTest::freeTcpPort();
        try {
            // The first delivery ends the driver: its server, then its decorator.
            driver->server = std::make_unique<TcpMessageServer>(io, port, driver->logger(),
                [&driver](char const*, std::size_t) { driver.reset(); });
        } catch (boost::system::system_error const&) {
        }
    }
    ASSERT_TRUE(driver->server);
    auto settle = [&] {
        for (int i = 0; i < 10; ++i) {
            io.poll();
            std::this_thread::sleep_for(10ms);
        }
    };

    // The first device's session waits in its read.
    ConnectingDevice first, second;
    ASSERT_TRUE(first.connect(port));
    settle();
    // The second device connects and sends before it is even accepted, then the first sends: one
    // poll of the reactor finds the listener ready before the first session's socket. The second
    // session's first read then completes at once, its completion queued behind the first
    // session's delivery, which destroys the server.
    ASSERT_TRUE(second.connect(port));
    ASSERT_TRUE(second.send(pattern(2500, 's')));
    ASSERT_TRUE(first.send(pattern(2500, 'f')));
    std::this_thread::sleep_for(50ms);
    settle();
    ASSERT_FALSE(driver) << "no delivery";
    EXPECT_TRUE(first.waitForClose(KovraTest::SOON));
    EXPECT_TRUE(second.waitForClose(KovraTest::SOON));
    EXPECT_EQ(host.count(), 0u) << host.texts().front();
}
