// The alarm-input poller against a real lighttpd whose CGI answers the input states a test writes
// (plain and behind Digest): changes reported once, losses once per outage, the request pacing,
// Stop with a request in flight, and a server killed and started again.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/GlobalService.h"
#include "device/RaysPoller.h"
#include "device/TestDevice.h"
#include "support/DeviceHandlerDoubles.h"
#include "support/Eventually.h"
#include "support/HttpPeer.h"
#include "support/RecordingLogger.h"

using namespace KovraTest;
using Zelm::Utility::RaysPoller;

namespace {

constexpr std::chrono::seconds WAIT{30};

// A device whose only attempt succeeds at once: the poller reads its connection string.
class AddressDevice : public TestDevice<Zelm::Utility::AsyncConnectionPolicyBase> {
public:
    AddressDevice() : TestDevice(nullptr, nullptr) {}
    ~AddressDevice() override
    {
        disconnect();
        shutdownDeviceThread();
    }

protected:
    void tryConnect(std::string const&) override { handleConnected(boost::system::error_code()); }
    void cancel() override {}
};

// Replies "index=state ..." set those inputs; anything else in the body is ignored.
class TestPoller : public RaysPoller {
public:
    TestPoller(Zelm::GDRV::IIODeviceHandler* handler, Zelm::Utility::AsyncConnectionPolicyBase* device,
               Zelm::GDRV::DriverInfo const& driver, Zelm::GDRV::DeviceInfo const& type, Zelm::ILogger* logger,
               std::string url, boost::posix_time::time_duration period = boost::posix_time::milliseconds(100))
        : RaysPoller(handler, 0, device, driver, type, logger), m_url(std::move(url)), m_period(period)
    {
    }

    boost::posix_time::time_duration getPollTimeout() const override { return m_period; }
    std::string getRaysUrl() const override { return m_url.empty() ? RaysPoller::getRaysUrl() : m_url; }
    void parseRays(std::vector<char> const& body, std::vector<unsigned int>& states) override
    {
        std::istringstream in(std::string(body.begin(), body.end()));
        std::string token;
        while (in >> token) {
            auto equals = token.find('=');
            if (equals == std::string::npos)
                continue;
            std::size_t const index = std::stoul(token.substr(0, equals));
            if (index < states.size())
                states[index] = static_cast<unsigned int>(std::stoul(token.substr(equals + 1)));
        }
    }
    void SetOutput(unsigned int, bool) override {}

private:
    std::string m_url;
    boost::posix_time::time_duration m_period;
};

typedef std::unique_ptr<TestPoller, Zelm::CheckedDestroy> PollerPtr;

struct Description {
    Zelm::GDRV::DriverInfo driver;
    Zelm::GDRV::DeviceInfo type;
    explicit Description(int rayCount)
    {
        Zelm::GDRV::PropertyInt count;
        count.value = rayCount;
        driver.ioDevices["inputs"].properties["rayCount"] = count;
        type.ioDeviceRefs = {"inputs"};
    }
};

// The lighttpd peer with the states CGI; the test writes the reply and reads the request times.
class RaysPeer {
public:
    RaysPeer() : m_peer("lighttpd", false) {}
    bool started() const { return m_peer.started(); }
    std::string failure() const { return m_peer.failure(); }
    HttpPeer& peer() { return m_peer; }
    std::string connection(std::string const& login = "admin", std::string const& password = "secret") const
    {
        return "127.0.0.1:" + std::to_string(m_peer.port()) + ":" + login + ":" + password;
    }
    // Replaced whole, so that the CGI never reads half a reply.
    void reply(std::string const& status, std::string const& body, double delay = 0)
    {
        std::string const file = m_peer.directory() + "/www/rays/reply";
        {
            std::ofstream out(file + ".new");
            out << status << " " << delay << "\n" << body;
        }
        std::rename((file + ".new").c_str(), file.c_str());
    }
    std::vector<double> requests() const
    {
        std::ifstream in(m_peer.directory() + "/www/rays/requests");
        std::vector<double> times;
        double t;
        while (in >> t)
            times.push_back(t);
        return times;
    }
    bool waitForRequests(std::size_t n) const
    {
        return waitFor([&] { return requests().size() >= n; }, WAIT);
    }

private:
    HttpPeer m_peer;
};

struct Input {
    unsigned int index;
    bool on;
    bool operator==(Input const& other) const { return index == other.index && on == other.on; }
};

std::ostream& operator<<(std::ostream& out, Input const& input)
{
    return out << input.index << (input.on ? " on" : " off");
}

std::vector<Input> inputs(RecordingIODeviceHandler const& handler)
{
    std::vector<Input> found;
    for (auto const& e : handler.of(ChannelEvent::InputChanged))
        found.push_back({e.index, e.on});
    return found;
}

} // namespace

TEST(RaysPoller, CountsTheInputsOfTheDeviceTypesIODeviceDefinition)
{
    struct Case {
        char const* name;
        std::function<void(Description&)> change;
        unsigned int expected;
    };
    Case const cases[] = {
        {"defined", [](Description&) {}, 4},
        {"no I/O devices in the description", [](Description& d) { d.driver.ioDevices.clear(); }, 0},
        {"index past the device type's references", [](Description& d) { d.type.ioDeviceRefs.clear(); }, 0},
        {"reference to a missing definition", [](Description& d) { d.type.ioDeviceRefs = {"other"}; }, 0},
        {"no rayCount", [](Description& d) { d.driver.ioDevices["inputs"].properties.clear(); }, 0},
        {"rayCount of another kind",
         [](Description& d) { d.driver.ioDevices["inputs"].properties["rayCount"] = Zelm::GDRV::PropertyString(); }, 0},
        {"negative rayCount",
         [](Description& d) {
             Zelm::GDRV::PropertyInt negative;
             negative.value = -1;
             d.driver.ioDevices["inputs"].properties["rayCount"] = negative;
         },
         0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Description description(4);
        c.change(description);
        PollerPtr poller(new TestPoller(nullptr, nullptr, description.driver, description.type, nullptr, "/x"));
        EXPECT_EQ(poller->rayCount(), c.expected);
        EXPECT_EQ(poller->GetIndex(), 0u);
        EXPECT_EQ(poller->getPollTimeout(), boost::posix_time::milliseconds(100));
    }
    Description description(4);
    PollerPtr poller(new TestPoller(nullptr, nullptr, description.driver, description.type, nullptr, "/x"));
    EXPECT_EQ(poller->RaysPoller::getPollTimeout(), boost::posix_time::milliseconds(500));
    Zelm::GDRV::IIODevice* channel = poller.get();
    EXPECT_EQ(channel->QueryInterface("N4Zelm4GDRV9IIODeviceE"), static_cast<void*>(channel));
    EXPECT_EQ(channel->QueryInterface("N4Zelm9IContractE"), static_cast<void*>(channel));
    EXPECT_EQ(channel->QueryInterface("N4Zelm4GDRV7IDeviceE"), nullptr);
    EXPECT_EQ(channel->QueryInterface(nullptr), nullptr);
}

// One poller through a sequence of device answers: first states, repeats, changes, failures of
// every kind (one loss per outage) and recoveries (everything known reported anew).
TEST(RaysPoller, ReportsChangesOnceAndEachOutageOnce)
{
    RaysPeer peer;
    ASSERT_TRUE(peer.started()) << peer.failure();
    auto service = Zelm::Utility::GlobalService::instance();
    Description description(4);
    AddressDevice device;
    device.connect(peer.connection());
    RecordingIODeviceHandler handler;
    RecordingLogger logger;
    PollerPtr poller(new TestPoller(&handler, &device, description.driver, description.type, &logger,
                                    "/cgi/rays.py"));

    // Runs the next answer until `settled` holds and a few more requests came with it.
    auto answer = [&](std::string const& status, std::string const& body, std::function<bool()> settled) {
        peer.reply(status, body);
        ASSERT_TRUE(waitFor(settled, WAIT)) << status << " " << body;
        std::size_t const seen = peer.requests().size();
        ASSERT_TRUE(peer.waitForRequests(seen + 3));
    };
    auto inputsAre = [&](std::vector<Input> expected) { return [&, expected] { return inputs(handler) == expected; }; };
    auto lossesAre = [&](std::size_t n) { return [&, n] { return handler.count(ChannelEvent::SignalLost) == n; }; };

    peer.reply("200", "2=1");
    poller->Start();
    EXPECT_EQ(handler.count(ChannelEvent::Started), 1u);
    EXPECT_EQ(handler.events().at(0).thread, std::this_thread::get_id());

    answer("200", "2=1", inputsAre({{2, true}}));
    answer("200", "0=0 1=1 2=1 3=7", inputsAre({{2, true}, {1, true}}));
    answer("404", "missing", lossesAre(1));
    answer("500", "", lossesAre(1));
    answer("200", "0=0 2=1 3=7", inputsAre({{2, true}, {1, true}, {0, false}, {2, true}, {3, false}}));
    answer("401", "", lossesAre(2));
    answer("302", "1=1", inputsAre({{2, true}, {1, true}, {0, false}, {2, true}, {3, false}, {1, true}}));
    answer("302", "", lossesAre(3));
    answer("200", "", lossesAre(3));

    poller->Stop();
    ASSERT_TRUE(handler.waitForCount(ChannelEvent::Stopped, 1, WAIT));
    auto losses = handler.of(ChannelEvent::SignalLost);
    ASSERT_EQ(losses.size(), 3u);
    EXPECT_EQ(losses[0].code, 256);  // 404
    EXPECT_EQ(losses[1].code, 265);  // 401
    EXPECT_EQ(losses[2].code, 2048); // a good status without a body
    auto const worker = losses[0].thread;
    EXPECT_NE(worker, std::this_thread::get_id());
    for (auto const& e : handler.events()) {
        if (e.kind == ChannelEvent::InputChanged || e.kind == ChannelEvent::SignalLost) {
            EXPECT_EQ(e.thread, worker);
        }
        EXPECT_EQ(e.source, static_cast<Zelm::IContract*>(static_cast<Zelm::GDRV::IIODevice*>(poller.get())));
    }
    EXPECT_NE(handler.of(ChannelEvent::Stopped)[0].thread, std::this_thread::get_id());
    for (auto const& text : {" Starting", " Started", " Stopping", " Stopped"})
        EXPECT_TRUE(logger.contains(text)) << text;
}

TEST(RaysPoller, AnswersADigestChallengeAndReportsWrongCredentialsAsAuthorizationFailed)
{
    RaysPeer peer;
    ASSERT_TRUE(peer.started()) << peer.failure();
    Description description(2);
    peer.reply("200", "0=1 1=0");
    for (bool right : {true, false}) {
        SCOPED_TRACE(right ? "right password" : "wrong password");
        AddressDevice device;
        device.connect(peer.connection("admin", right ? "secret" : "wrongpw"));
        RecordingIODeviceHandler handler;
        RecordingLogger logger;
        PollerPtr poller(new TestPoller(&handler, &device, description.driver, description.type, &logger,
                                        "/digest/cgi/rays.py"));
        poller->Start();
        if (right) {
            ASSERT_TRUE(handler.waitForCount(ChannelEvent::InputChanged, 2, WAIT));
            EXPECT_EQ(inputs(handler), (std::vector<Input>{{0, true}, {1, false}}));
        } else {
            ASSERT_TRUE(handler.waitForCount(ChannelEvent::SignalLost, 1, WAIT));
            EXPECT_EQ(handler.of(ChannelEvent::SignalLost)[0].code, 265);
        }
        poller->Stop();
        ASSERT_TRUE(handler.waitForCount(ChannelEvent::Stopped, 1, WAIT));
        EXPECT_EQ(handler.count(ChannelEvent::SignalLost), right ? 0u : 1u);
        for (auto const& text : logger.texts()) {
            EXPECT_EQ(text.find("secret"), std::string::npos) << text;
            EXPECT_EQ(text.find("wrongpw"), std::string::npos) << text;
        }
    }
}

// Requests never overlap: a fast device is asked once per period, a slow one as soon as it has
// answered (the period has long passed by then).
TEST(RaysPoller, PacesRequestsByThePeriodAndByTheReply)
{
    RaysPeer peer;
    ASSERT_TRUE(peer.started()) << peer.failure();
    Description description(1);
    AddressDevice device;
    device.connect(peer.connection());
    RecordingIODeviceHandler handler;

    // The times are the CGI's start, which a loaded machine (or qemu) delays by some tenths of a
    // second: the bounds leave that room and still tell the right pacing from the wrong one.
    struct Case {
        char const* name;
        double delay;
        int period;
        double minimum; // seconds between request starts
        double maximum;
    };
    Case const cases[] = {
        {"fast device", 0, 1, 0.7, 100}, // unpaced requests would follow each other in milliseconds
        {"slow device", 3, 2, 2.95, 4.3}, // waiting a period after the reply would give 5 s
    };
    std::size_t stops = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        peer.reply("200", "0=1", c.delay);
        PollerPtr poller(new TestPoller(&handler, &device, description.driver, description.type, nullptr,
                                        "/cgi/rays.py", boost::posix_time::seconds(c.period)));
        std::size_t const before = peer.requests().size();
        poller->Start();
        ASSERT_TRUE(peer.waitForRequests(before + 4));
        poller->Stop();
        ASSERT_TRUE(handler.waitForCount(ChannelEvent::Stopped, ++stops, WAIT));
        auto times = peer.requests();
        for (std::size_t i = before + 1; i < before + 4; ++i) {
            double const gap = times[i] - times[i - 1];
            EXPECT_GE(gap, c.minimum) << i;
            EXPECT_LE(gap, c.maximum) << i;
        }
    }
}

// A device that does not answer must not hold the host's Stop for every step's timeout, and a
// request cut short by Stop is no loss of signal.
TEST(RaysPoller, StopEndsARequestInFlightWithoutReportingALoss)
{
    RaysPeer peer;
    ASSERT_TRUE(peer.started()) << peer.failure();
    Description description(1);
    AddressDevice device;
    device.connect(peer.connection());
    RecordingIODeviceHandler handler;
    RecordingLogger logger;
    peer.reply("200", "0=1", 8);
    PollerPtr poller(new TestPoller(&handler, &device, description.driver, description.type, &logger,
                                    "/cgi/rays.py"));
    poller->Start();
    ASSERT_TRUE(peer.waitForRequests(1));
    auto const begin = std::chrono::steady_clock::now();
    poller->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_EQ(handler.count(ChannelEvent::SignalLost), 0u);
    EXPECT_EQ(handler.count(ChannelEvent::InputChanged), 0u);
    EXPECT_TRUE(handler.waitForCount(ChannelEvent::Stopped, 1, WAIT));
}

TEST(RaysPoller, AKilledServerIsOneLossAndItsReturnReportsEveryInputAgain)
{
    RaysPeer peer;
    ASSERT_TRUE(peer.started()) << peer.failure();
    Description description(2);
    AddressDevice device;
    device.connect(peer.connection());
    RecordingIODeviceHandler handler;
    peer.reply("200", "0=1 1=1");
    PollerPtr poller(new TestPoller(&handler, &device, description.driver, description.type, nullptr,
                                    "/cgi/rays.py"));
    poller->Start();
    ASSERT_TRUE(handler.waitForCount(ChannelEvent::InputChanged, 2, WAIT));

    peer.peer().kill();
    ASSERT_TRUE(handler.waitForCount(ChannelEvent::SignalLost, 1, WAIT));
    EXPECT_EQ(handler.of(ChannelEvent::SignalLost)[0].code, 260); // connection refused
    std::size_t const before = peer.requests().size();
    ASSERT_TRUE(peer.peer().restart());
    ASSERT_TRUE(handler.waitForCount(ChannelEvent::InputChanged, 4, WAIT));
    ASSERT_TRUE(peer.waitForRequests(before + 3));
    poller->Stop();
    ASSERT_TRUE(handler.waitForCount(ChannelEvent::Stopped, 1, WAIT));
    EXPECT_EQ(handler.count(ChannelEvent::SignalLost), 1u);
    EXPECT_EQ(inputs(handler), (std::vector<Input>{{0, true}, {1, true}, {0, true}, {1, true}}));
}

// Failures before any request: no rays URL from the driver (2048), no usable device address
// (256). One loss each, while the poll keeps trying every period.
TEST(RaysPoller, FailuresToStartARequestAreOneLossAndThePollGoesOn)
{
    struct Case {
        char const* name;
        std::string address;
        std::string url;
        long code;
    };
    Case const cases[] = {
        {"no rays URL", "127.0.0.1:1:u:p", "", 2048},
        {"unparsable address", "127.0.0.1:port:u:p", "/cgi/rays.py", 256},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Description description(1);
        AddressDevice device;
        device.connect(c.address);
        RecordingIODeviceHandler handler;
        RecordingLogger logger;
        PollerPtr poller(new TestPoller(&handler, &device, description.driver, description.type, &logger, c.url));
        poller->Start();
        ASSERT_TRUE(waitFor([&] { return logger.countContaining(" Error during performing request for rays polling: ") >= 3; }));
        poller->Stop();
        ASSERT_TRUE(handler.waitForCount(ChannelEvent::Stopped, 1, WAIT));
        ASSERT_EQ(handler.count(ChannelEvent::SignalLost), 1u);
        EXPECT_EQ(handler.of(ChannelEvent::SignalLost)[0].code, c.code);
    }
}

TEST(RaysPoller, RepeatedStartAndStopAreAnsweredAndAStoppedSourceStartsAgain)
{
    RaysPeer peer;
    ASSERT_TRUE(peer.started()) << peer.failure();
    Description description(1);
    AddressDevice device;
    device.connect(peer.connection());
    RecordingIODeviceHandler handler;
    RecordingLogger logger;
    peer.reply("200", "0=1");
    // No global service: the stopped reports come from threads of their own.
    ASSERT_THROW(Zelm::Utility::GlobalService::get(), std::runtime_error);
    PollerPtr poller(new TestPoller(&handler, &device, description.driver, description.type, &logger,
                                    "/cgi/rays.py"));

    poller->Stop();
    ASSERT_TRUE(handler.waitForCount(ChannelEvent::Stopped, 1, WAIT));
    EXPECT_TRUE(logger.contains(" Skip stopping, as not started"));
    for (int round = 1; round <= 2; ++round) {
        peer.reply("200", round == 1 ? "0=1" : "0=0");
        poller->Start();
        poller->Start();
        ASSERT_TRUE(handler.waitForCount(ChannelEvent::InputChanged, round, WAIT));
        poller->Stop();
        poller->Stop();
        ASSERT_TRUE(handler.waitForCount(ChannelEvent::Stopped, 1 + 2 * round, WAIT));
    }
    EXPECT_EQ(handler.count(ChannelEvent::Started), 4u);
    EXPECT_EQ(logger.countContaining(" Skip starting, as already started"), 2u);
    for (auto const& stopped : handler.of(ChannelEvent::Stopped))
        EXPECT_NE(stopped.thread, std::this_thread::get_id());
    // The known states outlive a stop: the second start reports only the change.
    EXPECT_EQ(inputs(handler), (std::vector<Input>{{0, true}, {0, false}}));
}

// No inputs defined: the poll runs and parses, and never reports an input. Destroyed while
// started, the source ends its worker instead of polling on.
TEST(RaysPoller, WithoutInputsPollsQuietlyAndDestroyWhileStartedEnds)
{
    RaysPeer peer;
    ASSERT_TRUE(peer.started()) << peer.failure();
    Description description(0);
    AddressDevice device;
    device.connect(peer.connection());
    RecordingIODeviceHandler handler;
    RecordingLogger logger;
    peer.reply("200", "0=1 1=0");
    auto* poller = new TestPoller(&handler, &device, description.driver, description.type, &logger, "/cgi/rays.py");
    poller->Start();
    ASSERT_TRUE(peer.waitForRequests(3));
    static_cast<Zelm::GDRV::IIODevice*>(poller)->Destroy();
    EXPECT_TRUE(logger.contains(" Destroy"));
    std::size_t const requests = peer.requests().size();
    EXPECT_EQ(handler.count(ChannelEvent::InputChanged), 0u);
    EXPECT_EQ(handler.count(ChannelEvent::SignalLost), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(peer.requests().size(), requests + 1); // at most the one that was in flight
}
