// The SADP search against a scripted site in a network namespace, and the reading of one reply.
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "DiscoveryPeers.h"
#include "SearchDoubles.h"
#include "discovery/SADPMPDeviceSearch.h"
#include "support/Eventually.h"
#include "support/RecordingLogger.h"

using namespace std::chrono_literals;
using DiscoveryTest::DeviceSite;
using DiscoveryTest::SearchHandlerDouble;
using KovraTest::InNamespace;
using KovraTest::RecordingLogger;
using KovraTest::waitFor;
using Zelm::Utility::SADPMPSearchUtility;
using Zelm::Utility::SSDPResult;

namespace {

// Search under test with its hooks overridden: a fixed probe, a round length chosen by the test,
// and a deviceFound that stores each report in arrival order instead of passing it on.
class RecordingSadpSearch : public Zelm::Utility::SADPMPDeviceSearch {
public:
    RecordingSadpSearch(Zelm::GDRV::IDeviceSearchHandler* handler, Zelm::ILogger* logger,
        boost::posix_time::time_duration round)
        : SADPMPDeviceSearch(handler, logger, "sadp", "unused"), m_round(round)
    {
    }
    // The worker has to stop here and not in a base destructor: once this body ends, m_found and
    // m_mutex are destroyed and virtual calls no longer reach these overrides, so a late
    // deviceFound would touch dead members.
    ~RecordingSadpSearch() override { stopWorker(); }

    // Returns a copy made under the lock, so a test can poll or iterate it while reports are still
    // being appended.
    std::vector<std::pair<std::string, SSDPResult>> found()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_found;
    }
    // Reads the first utility without a lock, so call it after Stop(), as the buffer test does.
    // at() throws if there is no utility yet.
    std::size_t bufferSize() const { return m_sadpUtilities.at(0)->bufferSize(); }

protected:
    std::string getProbeMessage() override
    {
        return "<?xml version=\"1.0\" encoding=\"utf-8\"?><Probe><Uuid>1</Uuid><Types>inquiry</Types></Probe>";
    }
    boost::posix_time::time_duration getBroadcastTimeout() override { return m_round; }
    void deviceFound(std::string const& address, SSDPResult const& result) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_found.emplace_back(address, result);
    }

private:
    boost::posix_time::time_duration m_round;
    std::mutex m_mutex;
    std::vector<std::pair<std::string, SSDPResult>> m_found;
};

// The 60-second round is longer than the 20-second wait, so all 200 replies have to come from a
// single probe.
TEST(SadpSearch, FindsTwoHundredDevicesOncePerRound)
{
    DeviceSite site(200);
    ASSERT_TRUE(site.ok) << "cannot make network namespaces (ip netns, root)";
    auto const responder = site.responder("sadp", {});
    ASSERT_TRUE(responder->ready()) << responder->output();
    RecordingLogger logger;
    SearchHandlerDouble handler;
    InNamespace inside(site.namespaces.client());
    RecordingSadpSearch search(&handler, &logger, boost::posix_time::seconds(60));
    search.Start();
    ASSERT_TRUE(waitFor([&] { return search.found().size() >= 200; }, 20s)) << search.found().size();
    // Leaves time for surplus reports to arrive; without the pause a device reported twice could
    // slip past the count of one per address below.
    std::this_thread::sleep_for(300ms);
    search.Stop();
    std::map<std::string, int> perAddress;
    for (auto const& [address, result] : search.found()) {
        ++perAddress[address];
        // The model text repeats the address, so fields mixed up between two replies would show
        // here.
        EXPECT_EQ("Model " + address, result.modelNumber);
        EXPECT_EQ(80u, result.httpPort);
        EXPECT_EQ("", result.modelName);
        EXPECT_EQ("", result.presentationURL);
    }
    // 200 distinct addresses, each counted once, also rules out 199 devices plus one duplicate,
    // which a plain total would accept.
    EXPECT_EQ(200u, perAddress.size());
    for (auto const& [address, count] : perAddress)
        EXPECT_EQ(1, count) << address;
    EXPECT_EQ(1u, responder->countLines("PROBE 10.213.0.2"));
    // The cancelled receive at Stop is logged once for the one socket.
    EXPECT_EQ(1u, logger.countContaining("Error occurred: 125."));
}

// Rounds of 1.5 seconds let a second probe follow the first, since the large reply can be read
// only after the buffer has grown. Expected are two reports from round one and three from round
// two.
TEST(SadpSearch, GrowsItsBufferForALargeReplyAndReadsEachReplyFromItsOwnBytes)
{
    DeviceSite site(1);
    ASSERT_TRUE(site.ok) << "cannot make network namespaces (ip netns, root)";
    auto const responder = site.responder("sadp", {"--scenario", "edge"});
    ASSERT_TRUE(responder->ready()) << responder->output();
    RecordingLogger logger;
    SearchHandlerDouble handler;
    InNamespace inside(site.namespaces.client());
    RecordingSadpSearch search(&handler, &logger, boost::posix_time::milliseconds(1500));
    search.Start();
    // First round: the large reply does not fit and is dropped, the buffer doubles.
    ASSERT_TRUE(waitFor([&] { return search.found().size() >= 2; }));
    // The test is for equality and the count only grows, so this has to catch the state after one
    // finish; a count already past 1 would never satisfy it.
    ASSERT_TRUE(waitFor([&] { return handler.finishedCount() == 1; }));
    // Five is the two small replies of round one plus all three reported replies of round two.
    ASSERT_TRUE(waitFor([&] { return search.found().size() >= 5; }));
    std::this_thread::sleep_for(300ms);
    search.Stop();
    // One doubling, from 1500 to 3000, and no further growth in the second round.
    EXPECT_EQ(3000u, search.bufferSize());
    EXPECT_EQ(1u, logger.countContaining("Device report too big, increasing buffer to 3000"));
    // Reports are compared in arrival order, so "big" has to appear between "minus" and "short" in
    // round two and be absent from round one. Bytes left over from the longer reply would spoil
    // the "short" that follows it.
    std::vector<std::string> seen;
    for (auto const& [address, result] : search.found()) {
        EXPECT_EQ("10.213.0.11", address);
        seen.push_back(result.modelNumber + ":" + std::to_string(result.httpPort));
    }
    // The reply without an address is never reported; the one with port -1 is, without a port.
    EXPECT_EQ((std::vector<std::string>{"minus:0", "short:8000", "minus:0", "big:81", "short:8000"}), seen);
    // One failed port conversion per round: the reply with port -1 is read in both.
    EXPECT_EQ(2u, logger.countContaining("Boost::bad_lexical_cast: "));
}

// A reply chose the address reported to the driver, whatever it was: now only one a device can
// have is reported, and one that is not the sender's is reported with a line.
TEST(SadpSearch, ReportsOnlyAddressesADeviceCanHave)
{
    DeviceSite site(1);
    ASSERT_TRUE(site.ok) << "cannot make network namespaces (ip netns, root)";
    auto const responder = site.responder("sadp", {"--scenario", "addresses"});
    ASSERT_TRUE(responder->ready()) << responder->output();
    RecordingLogger logger;
    InNamespace inside(site.namespaces.client());
    // Runs with a null handler, so the search has to do without anyone to notify. The long round
    // keeps it to one probe, on which the single log lines expected below depend.
    RecordingSadpSearch search(nullptr, &logger, boost::posix_time::seconds(60));
    search.Start();
    // The device's own address comes last of its replies.
    ASSERT_TRUE(waitFor([&] { return search.found().size() >= 2; })) << responder->output();
    std::this_thread::sleep_for(300ms);
    search.Stop();
    std::vector<std::string> reported;
    for (auto const& [address, result] : search.found())
        reported.push_back(address + " " + result.modelNumber);
    EXPECT_EQ((std::vector<std::string>{"10.213.0.99 names 10.213.0.99", "10.213.0.11 names 10.213.0.11"}), reported);
    EXPECT_EQ(1u, logger.countContaining("Device report from 10.213.0.11 names no device address: 0.0.0.0"));
    EXPECT_EQ(1u, logger.countContaining("Device report from 10.213.0.11 names another address: 10.213.0.99"));
}

// The verdict depends on the named address and, for loopback, on the sender as well.
TEST(SadpReply, AnAddressMustBeOneADeviceCanHave)
{
    using boost::asio::ip::make_address;
    using boost::asio::ip::make_address_v4;
    struct Case {
        char const* named;
        char const* sender;
        bool device;
    };
    for (Case const& c : {Case{"10.0.0.7", "10.0.0.7", true}, Case{"10.0.0.8", "10.0.0.7", true},
             Case{"0.0.0.0", "10.0.0.7", false}, Case{"255.255.255.255", "10.0.0.7", false},
             Case{"224.0.0.1", "10.0.0.7", false}, Case{"239.255.255.250", "10.0.0.7", false},
             Case{"127.0.0.1", "10.0.0.7", false}, Case{"127.1.2.3", "10.0.0.7", false},
             Case{"127.0.0.1", "127.0.0.1", true}, Case{"10.0.0.255", "10.0.0.7", true}})
        EXPECT_EQ(c.device, SADPMPSearchUtility::isDeviceAddress(make_address_v4(c.named), make_address(c.sender)))
            << c.named << " from " << c.sender;
}

TEST(SadpReply, ReadsTheThreeElementsAndRefusesWhatIsNoPortOrNoAddress)
{
    // The address is checked even when the reply is not reported: "cam.local" is left in the
    // output although readReply returns false.
    struct Case {
        char const* text;
        bool reported;
        char const* address;
        char const* model;
        std::uint32_t port;
        bool portLogged;
    };
    for (Case const& c : {
             // A bad port does not cost the report: "80a", "-1", " 80", "65536" and an empty
             // element each leave port 0 and log the failed conversion. A missing element also
             // leaves 0 but logs nothing. The last case has no closing tags, so a value ends at
             // the next tag or at the end of the data.
             Case{"<IPv4Address>10.0.0.7</IPv4Address><DeviceDescription>DS-2CD</DeviceDescription><HttpPort>80</HttpPort>",
                 true, "10.0.0.7", "DS-2CD", 80, false},
             Case{"<ProbeMatch><Uuid>x</Uuid></ProbeMatch>", false, "", "", 0, false},
             Case{"<IPv4Address>cam.local</IPv4Address>", false, "cam.local", "", 0, false},
             Case{"<IPv4Address>10.0.0.7</IPv4Address><HttpPort>80a</HttpPort>", true, "10.0.0.7", "", 0, true},
             Case{"<IPv4Address>10.0.0.7</IPv4Address><HttpPort>-1</HttpPort>", true, "10.0.0.7", "", 0, true},
             Case{"<IPv4Address>10.0.0.7</IPv4Address><HttpPort> 80</HttpPort>", true, "10.0.0.7", "", 0, true},
             Case{"<IPv4Address>10.0.0.7</IPv4Address><HttpPort>65536</HttpPort>", true, "10.0.0.7", "", 0, true},
             Case{"<IPv4Address>10.0.0.7</IPv4Address><HttpPort></HttpPort>", true, "10.0.0.7", "", 0, true},
             Case{"<IPv4Address>10.0.0.7<DeviceDescription>tail", true, "10.0.0.7", "tail", 0, false},
         }) {
        // Logger, address and result are new for each case, so a value or log line from the case
        // before cannot satisfy this one.
        RecordingLogger logger;
        std::string address;
        SSDPResult result;
        std::string const text = c.text;
        EXPECT_EQ(c.reported, SADPMPSearchUtility::readReply(text.data(), text.size(), address, result, &logger)) << c.text;
        EXPECT_EQ(c.address, address) << c.text;
        EXPECT_EQ(c.model, result.modelNumber) << c.text;
        EXPECT_EQ(c.port, result.httpPort) << c.text;
        EXPECT_EQ(c.portLogged, logger.contains("Boost::bad_lexical_cast: ")) << c.text;
    }
}

} // namespace
