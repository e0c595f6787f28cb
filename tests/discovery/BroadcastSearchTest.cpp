// The UDP broadcast search against devices in a network namespace: socat as a real responder, and
// a scripted site of two hundred devices for what must be neither lost nor reported twice.
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "DiscoveryPeers.h"
#include "SearchDoubles.h"
#include "discovery/AsyncDeviceSearch.h"
#include "support/Eventually.h"
#include "support/RecordingLogger.h"

using namespace std::chrono_literals;
using DiscoveryTest::DeviceSite;
using DiscoveryTest::SearchHandlerDouble;
using KovraTest::InNamespace;
using KovraTest::RecordingLogger;
using KovraTest::waitFor;

namespace {

struct Reply {
    std::string sender;
    std::string text;
};

class ProbeSearch : public Zelm::Utility::AsyncDeviceSearchBroadcastEx {
public:
    ProbeSearch(Zelm::GDRV::IDeviceSearchHandler* handler, Zelm::ILogger* logger, unsigned short port,
        unsigned short bind, boost::posix_time::time_duration round)
        : AsyncDeviceSearchBroadcastEx(handler, logger, "probe"), m_port(port), m_bind(bind), m_round(round)
    {
    }
    ~ProbeSearch() override { stopWorker(); }

    std::vector<Reply> replies()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_replies;
    }
    boost::asio::ip::udp::endpoint local() const { return m_searchUtilities.at(0)->localEndpoint(); }

protected:
    boost::asio::const_buffer getBroadcastMessage() override { return boost::asio::buffer(m_probe); }
    unsigned short getBroadcastPort() override { return m_port; }
    unsigned short bindPort() const override { return m_bind; }
    boost::posix_time::time_duration getBroadcastTimeout() override { return m_round; }
    void processReply(boost::asio::ip::udp::endpoint const& sender, std::vector<char>::const_iterator begin,
        std::vector<char>::const_iterator end) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_replies.push_back({sender.address().to_string() + ":" + std::to_string(sender.port()), std::string(begin, end)});
    }

private:
    std::string const m_probe = "WHO IS THERE";
    unsigned short m_port;
    unsigned short m_bind;
    boost::posix_time::time_duration m_round;
    std::mutex m_mutex;
    std::vector<Reply> m_replies;
};

// Only the bytes reach this driver.
class BytesSearch : public Zelm::Utility::AsyncDeviceSearchBroadcast {
public:
    BytesSearch(unsigned short port) : AsyncDeviceSearchBroadcast(nullptr, nullptr, "bytes"), m_port(port) {}
    ~BytesSearch() override { stopWorker(); }
    std::atomic<std::size_t> replies{0};
    std::atomic<std::size_t> largest{0};

protected:
    boost::asio::const_buffer getBroadcastMessage() override { return boost::asio::buffer("x", 1); }
    unsigned short getBroadcastPort() override { return m_port; }
    void processReply(std::vector<char>::const_iterator begin, std::vector<char>::const_iterator end) override
    {
        largest = std::max<std::size_t>(largest, static_cast<std::size_t>(end - begin));
        ++replies;
    }

private:
    unsigned short m_port;
};

TEST(BroadcastSearch, FindsASocatResponderAndReadsEachReplyWithItsSender)
{
    DeviceSite site(1);
    ASSERT_TRUE(site.ok) << "cannot make network namespaces (ip netns, root)";
    // The answering command outlives socat's write of the probe into its input: an echo that has
    // already ended makes that write fail (EPIPE) and socat then drops the answer.
    KovraTest::PeerProcess socat({"ip", "netns", "exec", site.namespaces.device(), "sh", "-c",
                                     "echo READY; exec socat UDP4-RECVFROM:9999,bind=0.0.0.0,fork,reuseaddr "
                                     "SYSTEM:\"echo 'DEVICE dev1'; sleep 1\""},
        "READY");
    ASSERT_TRUE(socat.ready()) << socat.output();
    ASSERT_TRUE(waitFor([&] {
        return KovraTest::runCommand(
            "ip netns exec " + site.namespaces.device() + " ss -Hlun 'sport = :9999' | grep -q .");
    })) << "socat did not bind";
    RecordingLogger logger;
    SearchHandlerDouble handler;
    InNamespace inside(site.namespaces.client());
    ASSERT_TRUE(inside.entered());
    ProbeSearch search(&handler, &logger, 9999, 0, boost::posix_time::milliseconds(800));
    search.Start();
    EXPECT_EQ(boost::asio::ip::address_v4::any(), search.local().address());
    EXPECT_NE(0, search.local().port());
    ASSERT_TRUE(waitFor([&] { return search.replies().size() >= 1; })) << socat.output();
    ASSERT_TRUE(waitFor([&] { return handler.finishedCount() == 1 && search.replies().size() >= 2; }));
    search.Stop();
    for (auto const& reply : search.replies()) {
        EXPECT_EQ("10.213.0.11:9999", reply.sender);
        EXPECT_EQ("DEVICE dev1\n", reply.text);
    }
    EXPECT_EQ(2u, search.replies().size());
    EXPECT_FALSE(logger.contains("read error"));
    EXPECT_FALSE(logger.contains("write error"));
}

TEST(BroadcastSearch, TwoHundredDevicesAreEachHeardOncePerRound)
{
    DeviceSite site(200);
    ASSERT_TRUE(site.ok) << "cannot make network namespaces (ip netns, root)";
    auto const responder = site.responder("bcast", {"--port", "9998"});
    ASSERT_TRUE(responder->ready()) << responder->output();
    RecordingLogger logger;
    SearchHandlerDouble handler;
    InNamespace inside(site.namespaces.client());
    ASSERT_TRUE(inside.entered());
    ProbeSearch search(&handler, &logger, 9998, 37000, boost::posix_time::seconds(4));
    search.Start();
    EXPECT_EQ(37000, search.local().port());
    ASSERT_TRUE(waitFor([&] { return search.replies().size() >= 200; }, 10s)) << search.replies().size();
    ASSERT_TRUE(waitFor([&] { return search.replies().size() >= 400; }, 20s)) << search.replies().size();
    EXPECT_TRUE(waitFor([&] { return handler.finishedCount() == 1; }));
    std::this_thread::sleep_for(300ms);
    search.Stop();
    std::map<std::string, int> perSender;
    for (auto const& reply : search.replies()) {
        ++perSender[reply.sender];
        EXPECT_EQ("DEVICE " + reply.sender.substr(0, reply.sender.find(':')), reply.text);
    }
    EXPECT_EQ(200u, perSender.size());
    for (auto const& [sender, count] : perSender)
        EXPECT_EQ(2, count) << sender;
    // One datagram per round.
    EXPECT_EQ(2u, responder->countLines("PROBE 10.213.0.2"));
    EXPECT_EQ(1u, handler.finishedCount());
}

TEST(BroadcastSearch, AReplyLargerThanAFrameReachesTheDriverAsItsFirst1500Bytes)
{
    DeviceSite site(1);
    ASSERT_TRUE(site.ok) << "cannot make network namespaces (ip netns, root)";
    KovraTest::PeerProcess socat({"ip", "netns", "exec", site.namespaces.device(), "sh", "-c",
                                     "echo READY; exec socat UDP4-RECVFROM:9997,bind=0.0.0.0,fork,reuseaddr "
                                     "SYSTEM:\"head -c 2000 /dev/zero; sleep 1\""},
        "READY");
    ASSERT_TRUE(socat.ready()) << socat.output();
    ASSERT_TRUE(waitFor([&] {
        return KovraTest::runCommand(
            "ip netns exec " + site.namespaces.device() + " ss -Hlun 'sport = :9997' | grep -q .");
    }));
    InNamespace inside(site.namespaces.client());
    BytesSearch search(9997);
    search.Start();
    ASSERT_TRUE(waitFor([&] { return search.replies >= 1; })) << socat.output();
    search.Stop();
    EXPECT_EQ(1500u, search.largest.load());
}

} // namespace
