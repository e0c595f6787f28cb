// The RTSP client receiving multicast RTP from GStreamer's RTSP server. Multicast never touches
// the machine's own interfaces: the test makes two network namespaces joined by a veth pair, runs
// the server in one and its own client thread in the other.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "PeerTestSupport.h"

using namespace RtspTest;
using Zelm::Utility::RTSPClient;

namespace {

// Server namespace (10.213.0.11) and client namespace (10.213.0.2), each with lo, eth0 and a
// multicast route on eth0; removed with the object.
struct NamespacePair {
    NamespacePair()
    {
        std::string const id = std::to_string(getpid());
        server = "kvs" + id;
        client = "kvc" + id;
        ok = run("ip netns add " + server) && run("ip netns add " + client)
            && run("ip link add eth0 netns " + server + " type veth peer name eth0 netns " + client);
        for (auto const& [ns, address] : {std::make_pair(server, "10.213.0.11"), std::make_pair(client, "10.213.0.2")})
            ok = ok && run("ip -n " + ns + " addr add " + address + "/24 dev eth0")
                && run("ip -n " + ns + " link set lo up") && run("ip -n " + ns + " link set eth0 up")
                && run("ip -n " + ns + " route add 224.0.0.0/4 dev eth0");
    }
    ~NamespacePair()
    {
        run("ip netns del " + server + " 2>/dev/null");
        run("ip netns del " + client + " 2>/dev/null");
    }
    std::string server;
    std::string client;
    bool ok = false;
};

// Moves the calling thread into a network namespace, and back when the object goes.
struct InNamespace {
    explicit InNamespace(std::string const& name)
    {
        original = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int const target = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        entered = original >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0)
            close(target);
    }
    ~InNamespace()
    {
        if (entered)
            setns(original, CLONE_NEWNET);
        if (original >= 0)
            close(original);
    }
    int original = -1;
    bool entered = false;
};

TEST(GstMulticast, JoinsTheGroupTheServerNamesAndReceives)
{
    NamespacePair namespaces;
    ASSERT_TRUE(namespaces.ok) << "cannot make network namespaces (ip netns, root)";
    std::vector<std::string> argv{"ip", "netns", "exec", namespaces.server};
    auto const server = gstServer({H264_MOUNT}, {"--protocols", "udp,tcp,mcast", "--shared", "--mcast-iface", "eth0",
                                                    "--mcast-range", "239.255.42.1-239.255.42.9:5000-5100",
                                                    "--report-rtcp"});
    argv.insert(argv.end(), server.begin(), server.end());
    for (auto& a : argv)
        if (a == "127.0.0.1")
            a = "0.0.0.0"; // --bind inside the server's namespace
    KovraTest::PeerProcess peer(argv, "READY");
    ASSERT_TRUE(peer.ready()) << peer.output();
    {
        InNamespace inside(namespaces.client);
        ASSERT_TRUE(inside.entered);
        PeerClient c;
        c.client.transportProtocol = RTSPClient::MULTICAST;
        auto where = c.info(peer.port());
        where->endpoint.address(boost::asio::ip::make_address("10.213.0.11"));
        c.start(where, "/h264");
        ASSERT_TRUE(c.runUntil([&] { return c.frames() >= 25; }, std::chrono::seconds(20))) << peer.output();
        auto session = c.client.session.lock();
        ASSERT_TRUE(session);
        EXPECT_EQ(RTSPClient::MULTICAST, session->m_transport);
        auto const& track = session->m_tracks.at(0);
        ASSERT_TRUE(track->rtpSocket);
        auto const local = track->rtpSocket->local_endpoint();
        EXPECT_TRUE(local.address().is_multicast()) << local;
        EXPECT_EQ(0, local.port() % 2);
        EXPECT_FALSE(track->peerAddress); // multicast RTP comes from the group
        EXPECT_TRUE(c.logger.contains("Transport: RTP/AVP;multicast"));
        // Receiver reports go to the group's RTCP port, where the server listens too.
        EXPECT_TRUE(c.runUntil([&] { return peer.countLines("RTCP") >= 1; }, std::chrono::seconds(12)))
            << peer.output();
        session.reset();
        EXPECT_TRUE(c.client.teardown(boost::system::error_code()));
        ASSERT_TRUE(c.runUntil([&] { return c.result.has_value(); }, std::chrono::seconds(5)));
        EXPECT_FALSE(*c.result);
    }
}

// One namespace whose loopback carries multicast, for a session on the in-memory socket.
struct LoopbackNamespace {
    LoopbackNamespace() : name("kvl" + std::to_string(getpid()))
    {
        ok = run("ip netns add " + name) && run("ip -n " + name + " link set lo up")
            && run("ip -n " + name + " link set lo multicast on")
            && run("ip -n " + name + " route add 224.0.0.0/4 dev lo");
    }
    ~LoopbackNamespace() { run("ip netns del " + name + " 2>/dev/null"); }
    std::string name;
    bool ok = false;
};

TEST(RtspMulticast, SendOnlyTrackAnsweredWithMulticastFailsTheStepInsteadOfLooping)
{
    // A multicast answer makes no RTP socket for a track the client only sends on: the track
    // would stay unset and be picked for SETUP again and again.
    LoopbackNamespace ns;
    ASSERT_TRUE(ns.ok) << "cannot make a network namespace (ip netns, root)";
    InNamespace inside(ns.name);
    ASSERT_TRUE(inside.entered);
    ClientFixture f;
    f.client.transportProtocol = RTSPClient::MULTICAST;
    f.recordTracks();
    f.serveDefaultSteps("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\n"
                        "a=rtpmap:0 PCMU/8000\r\na=sendonly\r\na=control:back\r\n");
    auto serve = f.respond;
    f.respond = [&, serve](WrittenRequest const& r) {
        if (r.method != "SETUP")
            return serve(r);
        f.feed(answer(r.cseq, "200 OK",
            "Session: m1\r\nTransport: RTP/AVP;multicast;destination=239.255.1.1;ttl=1;port=5000-5001\r\n"));
    };
    f.startWithoutSteps();
    std::vector<boost::system::error_code> errors;
    f.client.performDefaultSteps(15, [&](boost::system::error_code const& ec, RTSPClient::StepsResult const&) {
        errors.push_back(ec);
    });
    ASSERT_TRUE(f.runUntil([&] { return !errors.empty(); }));
    f.runUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(1u, f.count("SETUP"));
    EXPECT_EQ(0u, f.count("PLAY"));
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(boost::system::error_code(EINVAL, boost::system::generic_category()), errors[0]);
    EXPECT_EQ(1u, f.session()->m_tracks[0]->direction);
    EXPECT_TRUE(f.logger.contains("gives it neither socket nor channel"));
}

} // namespace
