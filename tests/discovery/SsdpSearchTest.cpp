// The SSDP search: the M-SEARCH it writes, replies from a scripted site and from miniupnpd in a
// network namespace, descriptions fetched only from the replying device, once per location.
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/ip/multicast.hpp>
#include <gtest/gtest.h>

#include "DiscoveryPeers.h"
#include "Limits.h"
#include "SearchDoubles.h"
#include "discovery/SSDPDeviceSearch.h"
#include "support/Eventually.h"
#include "support/HttpPeer.h"
#include "support/RecordingLogger.h"

using namespace std::chrono_literals;
using DiscoveryTest::DeviceSite;
using DiscoveryTest::SearchHandlerDouble;
using KovraTest::InNamespace;
using KovraTest::RecordingLogger;
using KovraTest::waitFor;
using Zelm::Utility::SSDPResult;
using Zelm::Utility::SSDPSearchUtility;

namespace {

char const TARGET[] = "urn:schemas-upnp-org:device:Basic:1";

class RecordingSsdpSearch : public Zelm::Utility::SSDPDeviceSearch {
public:
    template <class Targets>
    RecordingSsdpSearch(Zelm::GDRV::IDeviceSearchHandler* handler, Zelm::ILogger* logger, Targets const& targets,
        boost::posix_time::time_duration round)
        : SSDPDeviceSearch(handler, logger, "ssdp", targets), m_round(round)
    {
    }
    ~RecordingSsdpSearch() override { stopWorker(); }

    std::vector<std::pair<std::string, SSDPResult>> found()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_found;
    }
    std::size_t utilities() const { return m_searchUtilities.size(); }

protected:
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

TEST(SsdpSearch, WritesOneMSearchPerTargetFromItsOwnSocket)
{
    KovraTest::LoopbackNamespace ns;
    ASSERT_TRUE(ns.ok()) << "cannot make a network namespace (ip netns, root)";
    InNamespace inside(ns.name());
    ASSERT_TRUE(inside.entered());
    boost::asio::io_context io;
    boost::asio::ip::udp::socket listener(io, boost::asio::ip::udp::v4());
    listener.set_option(boost::asio::socket_base::reuse_address(true));
    listener.bind({boost::asio::ip::address_v4::any(), 1900});
    listener.set_option(boost::asio::ip::multicast::join_group(boost::asio::ip::make_address_v4("239.255.255.250"),
        boost::asio::ip::make_address_v4("127.0.0.1")));
    SearchHandlerDouble handler;
    RecordingSsdpSearch search(&handler, nullptr, std::set<std::string>{TARGET, "urn:x:device:Other:1"},
        boost::posix_time::seconds(30));
    search.Start();
    std::map<std::string, std::string> bySource;
    for (int i = 0; i < 2; ++i) {
        char buffer[2000];
        boost::asio::ip::udp::endpoint sender;
        std::size_t const n = listener.receive_from(boost::asio::buffer(buffer), sender);
        bySource[std::to_string(sender.port())] = std::string(buffer, n);
    }
    search.Stop();
    ASSERT_EQ(2u, bySource.size());
    std::set<std::string> texts;
    for (auto const& entry : bySource)
        texts.insert(entry.second);
    EXPECT_EQ((std::set<std::string>{
                  "M-SEARCH * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nMan: \"ssdp:discover\"\r\nMX: 3\r\nST: "
                  "urn:schemas-upnp-org:device:Basic:1\r\n\r\n",
                  "M-SEARCH * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nMan: \"ssdp:discover\"\r\nMX: 3\r\nST: "
                  "urn:x:device:Other:1\r\n\r\n"}),
        texts);
}

TEST(SsdpSearch, TargetsThatCannotBeWrittenOrNoTargetsSendNothingAndStillFinish)
{
    RecordingLogger logger;
    SearchHandlerDouble handler;
    // No socket is made, so nothing can leave the machine.
    RecordingSsdpSearch none(&handler, &logger, std::set<std::string>{}, boost::posix_time::milliseconds(200));
    none.Start();
    ASSERT_TRUE(waitFor([&] { return handler.finishedCount() == 1; }));
    none.Stop();
    EXPECT_EQ(0u, none.utilities());
    RecordingSsdpSearch injected(nullptr, &logger, std::string("upnp:rootdevice\r\nX-Evil: 1"),
        boost::posix_time::seconds(30));
    injected.Start();
    injected.Stop();
    EXPECT_EQ(0u, injected.utilities());
    EXPECT_TRUE(logger.contains("SSDPDeviceSearch: Error occurred while creating SSDPSearchUtility for interface "
                                "0.0.0.0 message : search target is not a single line"));
}

TEST(SsdpSearch, FindsTwoHundredDevicesOnceEachFromTheirOwnDescriptions)
{
    DeviceSite site(200);
    ASSERT_TRUE(site.ok) << "cannot make network namespaces (ip netns, root)";
    auto const responder = site.responder("ssdp", {"--http-port", "8200", "--st", TARGET});
    ASSERT_TRUE(responder->ready()) << responder->output();
    SearchHandlerDouble handler;
    RecordingLogger logger;
    InNamespace inside(site.namespaces.client());
    RecordingSsdpSearch search(&handler, &logger, std::string(TARGET), boost::posix_time::seconds(60));
    search.Start();
    ASSERT_TRUE(waitFor([&] { return search.found().size() >= 200; }, 60s))
        << search.found().size() << "\n" << responder->output().substr(0, 2000);
    std::this_thread::sleep_for(500ms);
    search.Stop();
    std::map<std::string, int> perAddress;
    for (auto const& [address, result] : search.found()) {
        ++perAddress[address];
        EXPECT_EQ("Cam " + address, result.modelName);
        EXPECT_EQ("M-" + address, result.modelNumber);
        EXPECT_EQ("Maker", result.manufacturer);
        EXPECT_EQ("http://maker.example/", result.manufacturerURL);
        EXPECT_EQ("http://" + address + ":8080/", result.presentationURL);
        EXPECT_EQ(8080u, result.httpPort);
    }
    EXPECT_EQ(200u, perAddress.size());
    for (auto const& [address, count] : perAddress)
        EXPECT_EQ(1, count) << address;
    // Every device repeated its reply; each description was fetched once.
    EXPECT_EQ(200u, responder->countLines("GET "));
    EXPECT_EQ(0u, handler.finishedCount());
}

TEST(SsdpSearch, FetchesOnlyWhatASuccessfulReplyOfItsTargetNamesOnTheReplyingDevice)
{
    DeviceSite site(1);
    ASSERT_TRUE(site.ok) << "cannot make network namespaces (ip netns, root)";
    auto const responder = site.responder("ssdp", {"--http-port", "8201", "--st", TARGET, "--scenario", "edge"});
    ASSERT_TRUE(responder->ready()) << responder->output();
    RecordingLogger logger;
    InNamespace inside(site.namespaces.client());
    RecordingSsdpSearch search(nullptr, &logger, std::string(TARGET), boost::posix_time::seconds(60));
    search.Start();
    ASSERT_TRUE(waitFor([&] { return search.found().size() >= 1; }, 30s)) << responder->output();
    std::this_thread::sleep_for(500ms);
    search.Stop();
    // 404, another target, another host and a host name are passed over; the 302 with AL is taken.
    EXPECT_EQ(1u, responder->countLines("GET "));
    EXPECT_EQ(1u, responder->countLines("GET 10.213.0.11 /al.xml"));
    auto const found = search.found();
    ASSERT_EQ(1u, found.size());
    auto const& [address, result] = found[0];
    EXPECT_EQ("10.213.0.11", address);
    EXPECT_EQ("Cam X", result.modelName);
    EXPECT_EQ("", result.modelNumber);
    EXPECT_EQ(0u, result.httpPort);
    EXPECT_TRUE(logger.contains(" Incorrect port number "));
}

TEST(SsdpSearch, StopCancelsADescriptionFetchInFlight)
{
    DeviceSite site(1);
    ASSERT_TRUE(site.ok) << "cannot make network namespaces (ip netns, root)";
    auto const responder = site.responder("ssdp", {"--http-port", "8202", "--st", TARGET, "--scenario", "hang"});
    ASSERT_TRUE(responder->ready()) << responder->output();
    InNamespace inside(site.namespaces.client());
    RecordingSsdpSearch search(nullptr, nullptr, std::string(TARGET), boost::posix_time::seconds(60));
    search.Start();
    ASSERT_TRUE(responder->waitForLines("GET 10.213.0.11 /hang.xml", 1, 20s)) << responder->output();
    auto const stopping = std::chrono::steady_clock::now();
    search.Stop();
    // Well before the fetch's own 10 s timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
    EXPECT_TRUE(search.found().empty());
}

// Sixteen devices that trickle their descriptions held every fetch until the request timed out
// (never, as they are never silent for long), so the good device behind them was not fetched. Its
// reply comes while the slow fetches are within their share, or after it, when they were left to
// run on because nothing waited then: either way one of them gives way.
TEST(SsdpSearch, SlowDevicesDoNotStarveTheFetchesOfTheOthers)
{
    std::size_t const slow = Zelm::Limits::SSDP_DESCRIPTION_FETCHES;
    for (char const* goodDelay : {"1", "4.5"}) {
        SCOPED_TRACE(std::string("good device answers after ") + goodDelay + " s");
        DeviceSite site(slow + 1);
        ASSERT_TRUE(site.ok) << "cannot make network namespaces (ip netns, root)";
        auto const responder = site.responder(
            "ssdp", {"--http-port", "8203", "--st", TARGET, "--scenario", "slow", "--good-delay", goodDelay});
        ASSERT_TRUE(responder->ready()) << responder->output();
        InNamespace inside(site.namespaces.client());
        RecordingSsdpSearch search(nullptr, nullptr, std::string(TARGET), boost::posix_time::seconds(60));
        search.Start();
        ASSERT_TRUE(responder->waitForLines("/trickle.xml", slow, 20s)) << responder->output();
        // Well within the trickle's minute; the share of each slow fetch is a few seconds.
        bool const found = waitFor([&] { return !search.found().empty(); }, 40s);
        search.Stop();
        ASSERT_TRUE(found) << responder->output();
        auto const devices = search.found();
        ASSERT_EQ(1u, devices.size());
        EXPECT_EQ(site.addresses.back(), devices[0].first);
        EXPECT_EQ("Cam " + site.addresses.back(), devices[0].second.modelName);
    }
}

// Mends the share of a slow device cutting every fetch: a web server that takes 5 s for its
// description (inside the request's own time-out) went unfound although no other device waited.
TEST(SsdpSearch, SlowDescriptionsAreWaitedForWhileNoOtherDeviceWaitsForAFetch)
{
    for (std::size_t const count : {std::size_t(1), std::size_t(3)}) {
        SCOPED_TRACE(std::to_string(count) + " slow devices");
        DeviceSite site(count);
        ASSERT_TRUE(site.ok) << "cannot make network namespaces (ip netns, root)";
        auto const responder = site.responder("ssdp", {"--http-port", "8206", "--st", TARGET, "--scenario", "late"});
        ASSERT_TRUE(responder->ready()) << responder->output();
        InNamespace inside(site.namespaces.client());
        RecordingSsdpSearch search(nullptr, nullptr, std::string(TARGET), boost::posix_time::seconds(60));
        search.Start();
        bool const found = waitFor([&] { return search.found().size() >= count; }, 40s);
        search.Stop();
        ASSERT_TRUE(found) << search.found().size() << "\n" << responder->output();
        std::set<std::string> addresses;
        for (auto const& [address, result] : search.found()) {
            addresses.insert(address);
            EXPECT_EQ("Cam " + address, result.modelName);
        }
        EXPECT_EQ(std::set<std::string>(site.addresses.begin(), site.addresses.end()), addresses);
        EXPECT_EQ(count, responder->countLines("GET "));
    }
}

// A slow fetch left to run past its share is still running when the second round's reply names
// the same location: that starts no second fetch of it. And the search's end still cuts it.
TEST(SsdpSearch, ASlowFetchThatRunsOnIsNotStartedAgainAndEndsWithTheSearch)
{
    DeviceSite site(1);
    ASSERT_TRUE(site.ok) << "cannot make network namespaces (ip netns, root)";
    auto const responder = site.responder("ssdp", {"--http-port", "8207", "--st", TARGET, "--scenario", "trickle"});
    ASSERT_TRUE(responder->ready()) << responder->output();
    InNamespace inside(site.namespaces.client());
    // The second round goes out when the first fetch is past its share of a few seconds.
    RecordingSsdpSearch search(nullptr, nullptr, std::string(TARGET),
        boost::posix_time::milliseconds(Zelm::Limits::SSDP_DESCRIPTION_FETCH_MS + 1000));
    search.Start();
    ASSERT_TRUE(responder->waitForLines("GET ", 1, 20s)) << responder->output();
    ASSERT_TRUE(responder->waitForLines("PROBE ", 2, 20s)) << responder->output();
    std::this_thread::sleep_for(2s); // time for the answer to the second round and a wrong fetch
    EXPECT_EQ(1u, responder->countLines("GET ")) << responder->output();
    auto const stopping = std::chrono::steady_clock::now();
    search.Stop();
    // Well before the trickle's minute.
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
    EXPECT_TRUE(search.found().empty());
}

// A description is a small document: one of 2 MiB, announced or streamed to the connection's end,
// is not read into memory (nor reported), and the other devices are.
TEST(SsdpSearch, ALargeDescriptionIsRefusedAtItsOwnBound)
{
    DeviceSite site(3);
    ASSERT_TRUE(site.ok) << "cannot make network namespaces (ip netns, root)";
    auto const responder = site.responder("ssdp", {"--http-port", "8204", "--st", TARGET, "--scenario", "huge"});
    ASSERT_TRUE(responder->ready()) << responder->output();
    RecordingLogger logger;
    InNamespace inside(site.namespaces.client());
    RecordingSsdpSearch search(nullptr, &logger, std::string(TARGET), boost::posix_time::seconds(60));
    search.Start();
    ASSERT_TRUE(waitFor([&] { return responder->countLines("GET ") == 3; }, 30s)) << responder->output();
    ASSERT_TRUE(waitFor([&] { return !search.found().empty(); }, 30s)) << responder->output();
    EXPECT_TRUE(waitFor([&] {
        return logger.contains(" is larger than " + std::to_string(Zelm::Limits::SSDP_DESCRIPTION_SIZE) + " bytes, not read");
    }));
    std::this_thread::sleep_for(1s); // time for a wrong report of the large ones (none is expected)
    search.Stop();
    auto const devices = search.found();
    ASSERT_EQ(1u, devices.size());
    EXPECT_EQ(site.addresses[2], devices[0].first);
}

// Past the bound on locations per round further replies are dropped: said once in the round.
TEST(SsdpSearch, AFloodOfLocationsIsCutAtTheRoundsBoundWithOneLine)
{
    DeviceSite site(1);
    ASSERT_TRUE(site.ok) << "cannot make network namespaces (ip netns, root)";
    auto const responder = site.responder("ssdp", {"--http-port", "8205", "--st", TARGET, "--scenario", "flood"});
    ASSERT_TRUE(responder->ready()) << responder->output();
    RecordingLogger logger;
    InNamespace inside(site.namespaces.client());
    RecordingSsdpSearch search(nullptr, &logger, std::string(TARGET), boost::posix_time::seconds(60));
    std::string const line = "SSDPSearchUtility: " + std::to_string(Zelm::Limits::SSDP_DESCRIPTIONS_PER_ROUND)
        + " locations taken in this round, further devices are not fetched until the next one";
    search.Start();
    bool const logged = waitFor([&] { return logger.contains(line); }, 60s);
    std::this_thread::sleep_for(1s);
    search.Stop();
    ASSERT_TRUE(logged);
    EXPECT_EQ(1u, logger.countContaining(line));
}

// miniupnpd from Debian as the device: its own M-SEARCH answer and description.
TEST(SsdpSearch, FindsMiniupnpd)
{
    DeviceSite site(1);
    ASSERT_TRUE(site.ok) << "cannot make network namespaces (ip netns, root)";
    std::string const conf = "/tmp/kovra-miniupnpd-" + site.namespaces.device() + ".conf";
    {
        std::ofstream out(conf);
        out << "ext_ifname=eth0\nlistening_ip=eth0\nhttp_port=2869\nenable_natpmp=no\nenable_upnp=yes\n"
               "secure_mode=yes\nnotify_interval=30\nuuid=3d3cec3a-8cf0-11e0-98ee-000000000001\n"
               "allow 1024-65535 10.213.0.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    }
    KovraTest::PeerProcess peer({"ip", "netns", "exec", site.namespaces.device(), "miniupnpd", "-f", conf, "-d", "-4",
                                    "-P", conf + ".pid"},
        "miniupnpd[");
    ASSERT_TRUE(peer.ready()) << peer.output();
    ASSERT_TRUE(peer.waitForLines("HTTP listening", 1, 20s)) << peer.output();
    InNamespace inside(site.namespaces.client());
    RecordingLogger logger;
    RecordingSsdpSearch search(nullptr, &logger, std::string("urn:schemas-upnp-org:device:InternetGatewayDevice:1"),
        boost::posix_time::seconds(60));
    // The daemon may join the group a moment after it says it listens: a new search asks again.
    bool found = false;
    for (int attempt = 0; attempt < 6 && !found; ++attempt) {
        search.Start();
        found = waitFor([&] { return !search.found().empty(); }, 5s);
        search.Stop();
    }
    peer.stop();
    std::remove(conf.c_str());
    std::string logged;
    for (auto const& text : logger.texts())
        logged += text + "\n";
    ASSERT_TRUE(found) << peer.output() << logged;
    auto const devices = search.found();
    EXPECT_EQ("10.213.0.11", devices[0].first);
    EXPECT_NE("", devices[0].second.modelName);
    EXPECT_NE("", devices[0].second.manufacturer);
}

// What a description and its presentation URL give, without a network.
TEST(SsdpDescription, ReadsTagsAndThePresentationPort)
{
    EXPECT_EQ("Cam X", SSDPSearchUtility::extractTagValue("<a><modelName>Cam X</modelName>", "modelName"));
    EXPECT_EQ("", SSDPSearchUtility::extractTagValue("<modelName a=\"1\">Cam</modelName>", "modelName"));
    EXPECT_EQ("", SSDPSearchUtility::extractTagValue("<modelname>Cam</modelname>", "modelName"));
    EXPECT_EQ("tail", SSDPSearchUtility::extractTagValue("<x>tail", "x"));
    EXPECT_EQ("a&amp;b", SSDPSearchUtility::extractTagValue("<x>a&amp;b</x>", "x"));
    struct Case {
        char const* url;
        std::uint32_t port;
        bool logged;
    };
    for (Case const& c : {Case{"http://10.0.0.1:8080/", 8080, false}, Case{"http://10.0.0.1/", 0, false},
             Case{"http://10.0.0.1:8080", 0, false}, Case{"http://10.0.0.1:80a/", 0, true},
             Case{"http://10.0.0.1:99999/", 0, true}, Case{"http://10.0.0.1:/", 0, true},
             Case{"http://u:p@10.0.0.1:81/x:82/", 82, false}, Case{"", 0, false}}) {
        RecordingLogger logger;
        EXPECT_EQ(c.port, SSDPSearchUtility::getHttpPort(c.url, &logger)) << c.url;
        EXPECT_EQ(c.logged, logger.contains(" Incorrect port number ")) << c.url;
    }
}

} // namespace
