// The device connection policy: attempts with their reports and retries (a scripted attempt with
// short delays), disconnect and reconnect, destruction while connected, and the default policy's
// TCP connect and keep-alive probe against a real listener on 127.0.0.1 that is killed and brought
// back.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "core/Errors.h"
#include "device/ConnectionPolicy.h"
#include "device/TestDevice.h"
#include "support/DeviceHandlerDoubles.h"
#include "support/Eventually.h"
#include "support/LoopbackPeers.h"
#include "support/RecordingLogger.h"

using namespace KovraTest;
using Zelm::Utility::makeZelmError;

namespace {

constexpr std::chrono::seconds WAIT{20};
boost::posix_time::milliseconds const SHORT(100);

// A device whose attempts end with scripted outcomes: each attempt takes the next outcome (the
// last one repeats); a "pending" outcome leaves the attempt open until cancel aborts it.
class ScriptedDevice : public TestDevice<Zelm::Utility::AsyncConnectionPolicyBase> {
public:
    struct Outcome {
        boost::system::error_code error;
        bool pending = false;
    };

    ScriptedDevice(Zelm::GDRV::IDeviceHandler* handler, Zelm::ILogger* logger, std::vector<Outcome> outcomes)
        : TestDevice(handler, logger), m_outcomes(outcomes.begin(), outcomes.end())
    {
        m_reconnectDelay = SHORT;
    }
    ~ScriptedDevice() override { shutdownDeviceThread(); }

    void setStackSize(std::size_t size) { m_threadStackSize = size; }
    std::size_t attempts() const { return m_attempts; }
    std::vector<std::chrono::steady_clock::time_point> attemptTimes() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_times;
    }
    std::vector<std::string> addresses() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_addresses;
    }
    std::thread::id attemptThread() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_thread;
    }
    bool onDeviceThread() const { return m_onDeviceThread; }
    std::function<void()> duringAttempt;

protected:
    void tryConnect(std::string const& address) override
    {
        Outcome outcome;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_times.push_back(std::chrono::steady_clock::now());
            m_addresses.push_back(address);
            m_thread = std::this_thread::get_id();
            outcome = m_outcomes.front();
            if (m_outcomes.size() > 1)
                m_outcomes.pop_front();
        }
        m_onDeviceThread = isCalledFromConnectionThread();
        ++m_attempts;
        if (duringAttempt)
            duringAttempt();
        if (outcome.pending) {
            m_pending = true;
            return;
        }
        handleConnected(outcome.error);
    }
    void cancel() override
    {
        if (m_pending) {
            m_pending = false;
            handleConnected(boost::asio::error::operation_aborted);
        }
    }

private:
    mutable std::mutex m_mutex;
    std::deque<Outcome> m_outcomes;
    std::vector<std::chrono::steady_clock::time_point> m_times;
    std::vector<std::string> m_addresses;
    std::thread::id m_thread;
    std::atomic<std::size_t> m_attempts{0};
    std::atomic<bool> m_onDeviceThread{false};
    bool m_pending = false;
};

class ShortDefaultDevice : public TestDevice<Zelm::Utility::ConnectionPolicyDefault> {
public:
    ShortDefaultDevice(Zelm::GDRV::IDeviceHandler* handler, Zelm::ILogger* logger) : TestDevice(handler, logger)
    {
        m_reconnectDelay = SHORT;
        m_keepAlivePeriod = SHORT;
    }
    std::size_t checks() const { return m_checks; }

protected:
    void onKeepAliveCheck() override { ++m_checks; }

private:
    std::atomic<std::size_t> m_checks{0};
};

std::string loopback(unsigned short port) { return "127.0.0.1:" + std::to_string(port) + ":admin:secretpw"; }

} // namespace

TEST(ConnectionPolicy, SuccessIsReportedOnceFromTheDeviceThreadAndASecondConnectIsSkipped)
{
    RecordingLogger logger;
    RecordingDeviceHandler handler;
    ScriptedDevice device(&handler, &logger, {{}});
    EXPECT_TRUE(logger.contains(" Create"));

    device.connect("10.0.0.1:80:u:p");
    device.connect("10.0.0.2:80:u:p");
    ASSERT_TRUE(handler.waitForCount(DeviceEvent::Connected, 1, WAIT));
    EXPECT_EQ(device.attempts(), 1u);
    EXPECT_EQ(device.addresses(), std::vector<std::string>{"10.0.0.1:80:u:p"});
    EXPECT_EQ(device.address(), "10.0.0.1:80:u:p");
    EXPECT_EQ(logger.countContaining("Already connected, skip"), 1u);
    EXPECT_TRUE(device.onDeviceThread());
    EXPECT_FALSE(device.isCalledFromConnectionThread());
    EXPECT_EQ(handler.of(DeviceEvent::Connected)[0].thread, device.attemptThread());
    EXPECT_EQ(handler.of(DeviceEvent::Connected)[0].device, static_cast<Zelm::GDRV::IDevice*>(&device));
    for (auto const& r : logger.records())
        if (r.text == " End of connect with success")
            EXPECT_EQ(r.function, "handleConnected");

    device.disconnect();
    device.disconnect();
    auto disconnected = handler.of(DeviceEvent::Disconnected);
    ASSERT_EQ(disconnected.size(), 1u);
    EXPECT_EQ(disconnected[0].thread, std::this_thread::get_id());
    EXPECT_EQ(logger.countContaining("Already disconnected, skip"), 1u);
    EXPECT_EQ(handler.events().size(), 2u);
}

TEST(ConnectionPolicy, FailedAttemptsAreRetriedAfterTheDelayUnlessTheErrorEndsThem)
{
    struct Case {
        char const* name;
        boost::system::error_code error;
        long reported;
        bool retried;
    };
    Case const cases[] = {
        {"refused", Zelm::Utility::makeSystemError(111), 260, true},
        {"unparsable", makeZelmError(256), 256, true},
        {"timed out", Zelm::Utility::makeSystemError(110), 256, true},
        {"HTTP 401", Zelm::http::makeHttpError(401), 265, false},
        {"HTTP 403", Zelm::http::makeHttpError(403), 256, true},
        {"authorization failed", makeZelmError(265), 265, false},
        {"driver's final error", makeZelmError(268), 268, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingDeviceHandler handler;
        ScriptedDevice device(&handler, nullptr, {{c.error}});
        device.connect("a");
        if (c.retried) {
            ASSERT_TRUE(handler.waitForCount(DeviceEvent::Failed, 3, WAIT));
            auto times = device.attemptTimes();
            ASSERT_GE(times.size(), 3u);
            for (std::size_t i = 1; i < 3; ++i)
                EXPECT_GE(times[i] - times[i - 1], std::chrono::milliseconds(100));
        } else {
            ASSERT_TRUE(handler.waitForCount(DeviceEvent::Failed, 1, WAIT));
            // Several delays pass without a second attempt.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_EQ(device.attempts(), 1u);
        }
        for (auto const& failed : handler.of(DeviceEvent::Failed))
            EXPECT_EQ(failed.value, c.reported);
        EXPECT_EQ(handler.count(DeviceEvent::Connected), 0u);
        device.disconnect();
        EXPECT_EQ(handler.count(DeviceEvent::Disconnected), 1u);
    }
}

TEST(ConnectionPolicy, RetriesEndWhenAnAttemptSucceeds)
{
    RecordingDeviceHandler handler;
    auto refused = Zelm::Utility::makeSystemError(111);
    ScriptedDevice device(&handler, nullptr, {{refused}, {refused}, {}});
    device.connect("a");
    ASSERT_TRUE(handler.waitForCount(DeviceEvent::Connected, 1, WAIT));
    EXPECT_EQ(handler.count(DeviceEvent::Failed), 2u);
    EXPECT_EQ(device.attempts(), 3u);
    device.disconnect();
}

TEST(ConnectionPolicy, DisconnectDuringAPendingAttemptReportsOnlyDisconnected)
{
    RecordingLogger logger;
    RecordingDeviceHandler handler;
    ScriptedDevice::Outcome pending;
    pending.pending = true;
    ScriptedDevice device(&handler, &logger, {pending});
    device.connect("a");
    ASSERT_TRUE(waitFor([&] { return device.attempts() == 1; }));
    device.disconnect();
    auto events = handler.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, DeviceEvent::Disconnected);
    EXPECT_TRUE(logger.contains(" End of disconnect"));
}

TEST(ConnectionPolicy, ConnectAfterDisconnectRunsANewDeviceThread)
{
    RecordingDeviceHandler handler;
    ScriptedDevice device(&handler, nullptr, {{}});
    device.setStackSize(256 * 1024);
    for (int round = 1; round <= 3; ++round) {
        device.connect(round == 2 ? "second" : "first");
        ASSERT_TRUE(handler.waitForCount(DeviceEvent::Connected, round, WAIT));
        device.disconnect();
        EXPECT_EQ(handler.count(DeviceEvent::Disconnected), static_cast<std::size_t>(round));
    }
    EXPECT_EQ(device.addresses(), (std::vector<std::string>{"first", "second", "first"}));
}

TEST(ConnectionPolicy, DisconnectOnTheDeviceThreadThrowsAndLeavesNoReport)
{
    RecordingDeviceHandler handler;
    ScriptedDevice device(&handler, nullptr, {{}});
    std::atomic<bool> threw{false};
    device.duringAttempt = [&] {
        try {
            device.disconnect();
        } catch (boost::thread_resource_error const&) {
            threw = true;
        }
    };
    device.connect("a");
    ASSERT_TRUE(waitFor([&] { return threw.load(); }));
    device.duringAttempt = nullptr;
    device.disconnect(); // already disconnected
    EXPECT_EQ(handler.count(DeviceEvent::Disconnected), 0u);
    EXPECT_EQ(handler.count(DeviceEvent::Connected), 0u); // the attempt completed after the flag was cleared
}

// A device destroyed while still connected (the driver forgot disconnect) must not wait forever
// for a thread that idles on its work, nor report anything.
TEST(ConnectionPolicy, DestroyingAConnectedDeviceEndsItsThread)
{
    RecordingDeviceHandler handler;
    RecordingLogger logger;
    {
        ScriptedDevice device(&handler, &logger, {{makeZelmError(265)}});
        device.connect("a");
        ASSERT_TRUE(handler.waitForCount(DeviceEvent::Failed, 1, WAIT));
    }
    EXPECT_TRUE(logger.contains(" Destructed"));
    EXPECT_EQ(handler.count(DeviceEvent::Disconnected), 0u);
}

// Host threads connect and disconnect one device at once while its attempts fail and are retried:
// nothing deadlocks, every report of an attempt comes from a device thread, and each disconnect
// that found the device connected reports once, after the attempts it ended.
TEST(ConnectionPolicy, ConcurrentConnectsAndDisconnectsStayConsistent)
{
    RecordingDeviceHandler handler;
    ScriptedDevice device(&handler, nullptr, {{Zelm::Utility::makeSystemError(111)}});
    std::vector<std::thread> callers;
    std::atomic<int> calls{0};
    for (int t = 0; t < 6; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                if ((i + t) % 2 == 0)
                    device.connect("a");
                else
                    device.disconnect();
                ++calls;
            }
        });
    }
    for (auto& c : callers)
        c.join();
    device.disconnect();
    std::size_t const disconnects = handler.count(DeviceEvent::Disconnected);
    EXPECT_GE(disconnects, 1u);
    EXPECT_LE(disconnects, device.attempts());
    auto events = handler.events();
    for (auto const& e : events)
        if (e.kind == DeviceEvent::Failed)
            EXPECT_NE(e.thread, std::this_thread::get_id());
    EXPECT_EQ(events.back().kind, DeviceEvent::Disconnected);
    EXPECT_EQ(calls.load(), 240);
}

TEST(ConnectionPolicy, AnswersTheContractAndDeviceQueries)
{
    ScriptedDevice device(nullptr, nullptr, {{}});
    Zelm::GDRV::IDevice* asDevice = &device;
    EXPECT_EQ(asDevice->QueryInterface("N4Zelm4GDRV7IDeviceE"), static_cast<void*>(asDevice));
    EXPECT_EQ(asDevice->QueryInterface("N4Zelm9IContractE"), static_cast<void*>(asDevice));
    EXPECT_EQ(static_cast<Zelm::IContract const*>(asDevice)->QueryInterface("N4Zelm4GDRV7IDeviceE"),
              static_cast<void const*>(asDevice));
    EXPECT_EQ(asDevice->QueryInterface("N4Zelm4GDRV9IIODeviceE"), nullptr);
    EXPECT_EQ(asDevice->QueryInterface(nullptr), nullptr);
    // Without a handler nothing is reported, and the attempts run as usual.
    device.connect("a");
    ASSERT_TRUE(waitFor([&] { return device.attempts() == 1; }));
    device.disconnect();
}

TEST(ConnectionPolicyDefault, RefusedConnectionsAreReportedAndRetried)
{
    RecordingDeviceHandler handler;
    RecordingLogger logger;
    ShortDefaultDevice device(&handler, &logger);
    device.connect(loopback(freeTcpPort()));
    ASSERT_TRUE(handler.waitForCount(DeviceEvent::Failed, 2, WAIT));
    for (auto const& failed : handler.of(DeviceEvent::Failed))
        EXPECT_EQ(failed.value, 260);
    EXPECT_TRUE(logger.contains(" Connection failed: 111."));
    device.disconnect();
    EXPECT_EQ(handler.count(DeviceEvent::Disconnected), 1u);
    EXPECT_EQ(device.getLocalAddress(), "");
    EXPECT_FALSE(logger.contains("secretpw"));
}

TEST(ConnectionPolicyDefault, AnUnparsableAddressIsRetriedAndNeverLogsTheCredentials)
{
    RecordingDeviceHandler handler;
    RecordingLogger logger;
    ShortDefaultDevice device(&handler, &logger);
    device.connect("127.0.0.1:port:admin:secretpw");
    ASSERT_TRUE(handler.waitForCount(DeviceEvent::Failed, 2, WAIT));
    EXPECT_EQ(handler.of(DeviceEvent::Failed)[0].value, 256);
    device.disconnect();
    auto records = logger.records();
    auto cannot = std::find_if(records.begin(), records.end(),
                               [](LogRecord const& r) { return r.text.find(" Cannot parse address '") != std::string::npos; });
    ASSERT_NE(cannot, records.end());
    EXPECT_EQ(cannot->level, 3u);
    EXPECT_EQ(cannot->function, "tryConnect");
    for (auto const& r : records) {
        EXPECT_EQ(r.text.find("secretpw"), std::string::npos) << r.text;
        EXPECT_EQ(r.text.find("admin"), std::string::npos) << r.text;
    }
}

// The real listener accepts the attempt and every probe; killed, it refuses them (one "lost"
// however many probes fail), and brought back on its port it is "restored" once.
TEST(ConnectionPolicyDefault, KeepAliveReportsLossAndReturnOfARealListenerOnce)
{
    ListeningDevice peer;
    RecordingDeviceHandler handler;
    RecordingLogger logger;
    ShortDefaultDevice device(&handler, &logger);
    EXPECT_EQ(device.getLocalAddress(), "");

    device.connect(loopback(peer.port()));
    ASSERT_TRUE(handler.waitForCount(DeviceEvent::Connected, 1, WAIT));
    EXPECT_EQ(device.getLocalAddress(), "127.0.0.1");
    ASSERT_TRUE(peer.waitForAccepted(3, WAIT)); // the attempt and two probes
    EXPECT_TRUE(peer.waitForClosedByPeer(2, WAIT)); // each connect is closed again
    EXPECT_EQ(handler.count(DeviceEvent::StateChanged), 0u);

    peer.kill();
    ASSERT_TRUE(handler.waitForCount(DeviceEvent::StateChanged, 1, WAIT));
    std::size_t const checksAtLoss = device.checks();
    ASSERT_TRUE(waitFor([&] { return device.checks() >= checksAtLoss + 3; }));
    peer.restart();
    ASSERT_TRUE(handler.waitForCount(DeviceEvent::StateChanged, 2, WAIT));
    std::size_t const checksAtReturn = device.checks();
    ASSERT_TRUE(waitFor([&] { return device.checks() >= checksAtReturn + 3; }));
    device.disconnect();

    auto states = handler.of(DeviceEvent::StateChanged);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].value, Zelm::GDRV::DEVICE_CONNECTION_LOST);
    EXPECT_EQ(states[1].value, Zelm::GDRV::DEVICE_CONNECTION_RESTORED);
    EXPECT_EQ(handler.count(DeviceEvent::Connected), 1u);
    EXPECT_EQ(handler.count(DeviceEvent::Failed), 0u);
    EXPECT_EQ(handler.count(DeviceEvent::Disconnected), 1u);
    EXPECT_EQ(logger.countContaining(" Connection lost: 111."), 1u);
    EXPECT_EQ(logger.countContaining(" Connection restored"), 1u);
    EXPECT_EQ(logger.countContaining(" Start keepalive checking during connection"), 1u);
    for (auto const& r : logger.records())
        if (r.text == " Connection restored")
            EXPECT_EQ(r.function, "operator()");

    // After disconnect nothing probes any more.
    std::size_t const accepted = peer.accepted();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(peer.accepted(), accepted);
}

TEST(ConnectionPolicyDefault, DisconnectDuringKeepAliveAndDestroyWhileConnectedEndQuietly)
{
    ListeningDevice peer;
    RecordingDeviceHandler handler;
    {
        ShortDefaultDevice device(&handler, nullptr);
        device.connect(loopback(peer.port()));
        ASSERT_TRUE(peer.waitForAccepted(2, WAIT));
        device.disconnect();
        EXPECT_EQ(handler.count(DeviceEvent::Disconnected), 1u);
        device.connect(loopback(peer.port()));
        ASSERT_TRUE(handler.waitForCount(DeviceEvent::Connected, 2, WAIT));
    }
    EXPECT_EQ(handler.count(DeviceEvent::Disconnected), 1u);
    EXPECT_EQ(handler.count(DeviceEvent::StateChanged), 0u);
}
