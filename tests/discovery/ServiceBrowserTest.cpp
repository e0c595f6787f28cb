// The mDNS service browser: what it learns from answers and when it reports, fed datagrams in a
// network namespace of its own, and avahi-daemon from Debian as a real responder.
#include <fstream>
#include <map>
#include <set>

#include <boost/asio/ip/multicast.hpp>
#include <gtest/gtest.h>

#include "DiscoveryPeers.h"
#include "DnsBuilder.h"
#include "discovery/ServiceDiscovery.h"
#include "support/Eventually.h"
#include "support/RecordingLogger.h"

using namespace std::chrono_literals;
using DiscoveryTest::aData;
using DiscoveryTest::DnsBuilder;
using DiscoveryTest::nameData;
using DiscoveryTest::srvData;
using DiscoveryTest::txtData;
using KovraTest::InNamespace;
using KovraTest::RecordingLogger;
using Zelm::Utility::ServiceBrowser;

namespace {

// The browser is created with "_rtsp._tcp" and adds the domain itself; names inside the datagrams
// carry the full form.
std::string const TYPE = "_rtsp._tcp.local";
std::string const CAM = "Cam One._rtsp._tcp.local";

// One call of the browser's report callback. An instance with two reported addresses gives two of
// these, differing only in the address.
struct Report {
    std::string address;
    unsigned short port;
    std::map<std::string, std::string> txt;
    std::string instance;
    bool operator==(Report const& o) const
    {
        return address == o.address && port == o.port && txt == o.txt && instance == o.instance;
    }
};

// Found by gtest through argument-dependent lookup, so it has to stay in the namespace of Report;
// it makes a failed comparison print readable values.
std::ostream& operator<<(std::ostream& out, Report const& r)
{
    out << r.address << ":" << r.port << " " << r.instance << " {";
    for (auto const& [k, v] : r.txt)
        out << k << "=" << v << ";";
    return out << "}";
}

// A browser in a namespace whose loopback carries multicast, and a socket beside it that sees
// the browser's queries.
struct BrowserFixture : ::testing::Test {
    // A constructor cannot use gtest's fatal assertions, so a failed setup returns early with
    // ready still false and browser null. Each test therefore has to assert ready before it
    // touches the browser.
    BrowserFixture()
    {
        if (!ns.ok())
            return;
        // A socket belongs to the network namespace it was opened in. The listener and the browser
        // are created under this guard and stay in the namespace after it ends, so the tests can
        // use them from outside.
        InNamespace inside(ns.name());
        if (!inside.entered())
            return;
        listener.open(boost::asio::ip::udp::v4());
        // Has to come before bind: the browser receives on port 5353 in the same namespace, and
        // two sockets can share the port only with this option set.
        listener.set_option(boost::asio::socket_base::reuse_address(true));
        listener.bind({boost::asio::ip::address_v4::any(), 5353});
        // Joins the mDNS group on the loopback interface, the one that carries multicast in this
        // namespace.
        listener.set_option(boost::asio::ip::multicast::join_group(
            boost::asio::ip::make_address_v4("224.0.0.251"), boost::asio::ip::make_address_v4("127.0.0.1")));
        // queries() reads until receive_from fails; on a blocking socket that last read would hang
        // the test.
        listener.non_blocking(true);
        // Both callbacks run inside feed() or while io is being run, on the test's own thread, so
        // reports and logged need no lock.
        browser.reset(new ServiceBrowser(
            io, "_rtsp._tcp",
            [this](std::string const& address, unsigned short port, std::map<std::string, std::string> const& txt,
                std::string const& instance) { reports.push_back({address, port, txt, instance}); },
            [this](char const* text) { logged.push_back(text); }, ""));
        browser->setLogger(&logger);
        ready = true;
    }

    // Skips the socket and parses directly, so a BrokenPacket exception reaches the test instead
    // of becoming a log line.
    void feed(DnsBuilder const& packet) { browser->processResult(Zelm::Utility::DNS::IncomingPacket(packet.data(), packet.size())); }

    // The questions the browser has sent since the last call, as "type name".
    std::vector<std::string> queries()
    {
        // An io_context that has run out of work stays stopped, and poll() would return at once
        // without restart(). The poll lets sends that are already queued go out before the
        // listener is drained.
        io.restart();
        io.poll();
        std::vector<std::string> out;
        for (;;) {
            char buffer[9000];
            boost::asio::ip::udp::endpoint sender;
            boost::system::error_code ec;
            std::size_t const n = listener.receive_from(boost::asio::buffer(buffer), sender, 0, ec);
            if (ec)
                break;
            Zelm::Utility::DNS::IncomingPacket const packet(buffer, n);
            // The listener is in the multicast group too, so it also sees responses that a test
            // sends there; just the questions count.
            if (packet.isResponse())
                continue;
            // Kept in a named variable so that both iterators of the loop refer to the same live
            // container.
            auto const questions = packet.questions();
            for (auto it = questions.begin(); it != questions.end(); ++it)
                out.push_back(std::to_string(it->type()) + " " + it->name());
        }
        return out;
    }

    // The order of these members matters, as they are destroyed in reverse: the browser and the
    // listener go before the io_context they use, and the namespace goes last, after the sockets
    // inside it are closed.
    KovraTest::LoopbackNamespace ns;
    boost::asio::io_context io;
    boost::asio::ip::udp::socket listener{io};
    std::unique_ptr<ServiceBrowser> browser;
    RecordingLogger logger;
    std::vector<Report> reports;
    std::vector<std::string> logged;
    bool ready = false;
};

// Announces one instance by a PTR record (type 12), alone or with SRV (33), TXT (16) and A (1) as
// additionals. The counts in the header are set by hand and have to match the records appended:
// one answer and three additionals, or none.
DnsBuilder ptrResponse(std::string const& instance, bool withAdditionals)
{
    DnsBuilder b;
    b.response().counts(0, 1, 0, withAdditionals ? 3 : 0);
    b.record(TYPE, 12, nameData(instance));
    if (withAdditionals) {
        b.record(instance, 33, srvData(554, "cam.local"));
        b.record(instance, 16, txtData({"path=/live"}));
        b.record("cam.local", 1, aData(10, 0, 0, 5));
    }
    return b;
}

// Completeness takes a port, a TXT record and an address. The additionals supply all three at
// once, so the first datagram is enough for a report.
TEST_F(BrowserFixture, ReportsAtOnceFromAdditionalsAndAgainWhenTheAnswersItAskedForComeBack)
{
    ASSERT_TRUE(ready) << "cannot make a network namespace (ip netns, root)";
    browser->query();
    EXPECT_EQ((std::vector<std::string>{"12 _rtsp._tcp.local"}), queries());
    feed(ptrResponse(CAM, true));
    Report const expected{"10.0.0.5", 554, {{"path", "/live"}}, CAM};
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(expected, reports[0]);
    // Asked anyway, although the additionals held both.
    EXPECT_EQ((std::vector<std::string>{"33 " + CAM, "16 " + CAM}), queries());
    // A reported instance is forgotten, so the answers to the two questions above start it again
    // from nothing.
    EXPECT_TRUE(browser->services().empty());

    DnsBuilder srv;
    // Gives the new entry its port and address but no TXT, so there is nothing to report yet; the
    // TXT answer after it brings the second report, equal to the first.
    srv.response().counts(0, 1, 0, 1).record(CAM, 33, srvData(554, "cam.local")).record("cam.local", 1, aData(10, 0, 0, 5));
    feed(srv);
    EXPECT_EQ(1u, reports.size()); // an SRV answer never picks the instance to examine
    DnsBuilder txt;
    txt.response().counts(0, 1, 0, 0).record(CAM, 16, txtData({"path=/live"}));
    feed(txt);
    ASSERT_EQ(2u, reports.size());
    EXPECT_EQ(expected, reports[1]);
    EXPECT_TRUE(logger.contains(" \t\tanswer: 12, name=_rtsp._tcp.local"));
    EXPECT_TRUE(logger.contains(" \t\tPtr: " + CAM));
    EXPECT_TRUE(logger.contains(" \t\t\tadditional: 33, name=" + CAM));
    EXPECT_TRUE(logger.contains(" \t\t\trequest SRV.33"));
    EXPECT_TRUE(logger.contains(" \t\t\t\taddress: 10.0.0.5"));
    EXPECT_EQ(3u, logger.countContaining(" parse response")); // one per response
}

// The pieces arrive one datagram at a time: the instance name, TXT, port and host, and last the
// address.
TEST_F(BrowserFixture, AnSrvWithoutAddressAsksForItAndTheAnswerCompletesTheInstance)
{
    ASSERT_TRUE(ready) << "cannot make a network namespace (ip netns, root)";
    feed(ptrResponse(CAM, false));
    // Discards the SRV and TXT questions that the PTR caused, so the check below sees just the
    // address question.
    queries();
    DnsBuilder txt;
    // Empty TXT data still counts as a TXT record; otherwise the instance would wait for one and
    // the address would not complete it.
    txt.response().counts(0, 1, 0, 0).record(CAM, 16, "");
    feed(txt);
    DnsBuilder srv;
    srv.response().counts(0, 1, 0, 0).record(CAM, 33, srvData(8554, "cam2.local"));
    feed(srv);
    // The host name is known only from the SRV data, so the address question can go out no earlier
    // than this.
    EXPECT_EQ((std::vector<std::string>{"1 cam2.local"}), queries());
    EXPECT_TRUE(reports.empty());
    // An A answer for a host no instance names changes nothing.
    DnsBuilder stray;
    stray.response().counts(0, 1, 0, 0).record("other.local", 1, aData(10, 9, 9, 9));
    feed(stray);
    EXPECT_TRUE(reports.empty());
    DnsBuilder a;
    a.response().counts(0, 1, 0, 0).record("cam2.local", 1, aData(10, 0, 0, 6));
    feed(a);
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ((Report{"10.0.0.6", 8554, {}, CAM}), reports[0]); // empty TXT data: present and empty
}

// Responders put many instances into one datagram, the host's address often first: every
// instance a datagram completes is reported, whichever answer completed it.
TEST_F(BrowserFixture, ReportsEveryInstanceADatagramCompletesWhicheverAnswerCompletesIt)
{
    ASSERT_TRUE(ready) << "cannot make a network namespace (ip netns, root)";
    std::string const two = "Cam Two._rtsp._tcp.local";
    // TXT, then SRV with the address beside it: complete after the SRV answer.
    DnsBuilder txt;
    txt.response().counts(0, 1, 0, 0).record(CAM, 16, txtData({"a=1"}));
    feed(txt);
    DnsBuilder srv;
    srv.response().counts(0, 1, 0, 1).record(CAM, 33, srvData(554, "cam.local")).record("cam.local", 1, aData(10, 0, 0, 5));
    feed(srv);
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ((Report{"10.0.0.5", 554, {{"a", "1"}}, CAM}), reports[0]);
    // Two instances on one host, waiting for its address: one A answer completes both.
    reports.clear();
    DnsBuilder both;
    // Each instance now has its port and TXT and lacks just the address of the host they share.
    both.response().counts(0, 4, 0, 0).record(CAM, 33, srvData(554, "dev.local")).record(CAM, 16, "")
        .record(two, 33, srvData(8554, "dev.local")).record(two, 16, "");
    feed(both);
    EXPECT_TRUE(reports.empty());
    DnsBuilder a;
    a.response().counts(0, 1, 0, 0).record("dev.local", 1, aData(10, 0, 0, 9));
    feed(a);
    // A set, because the order in which the two instances are reported is not part of the check.
    // The size check below is needed beside it, as the set would hide a duplicate.
    std::set<std::string> names;
    for (auto const& r : reports)
        names.insert(r.instance + "@" + r.address);
    EXPECT_EQ((std::set<std::string>{CAM + "@10.0.0.9", two + "@10.0.0.9"}), names);
    EXPECT_EQ(2u, reports.size());
}

// A link-local IPv4 address is reported if it is the sole address and passed over if there are
// others, even when those are link-local too: two of them give no report at all. The IPv6
// link-local address is reported beside the IPv4 one.
TEST_F(BrowserFixture, ReportsOneCallPerAddressAndPassesOverLinkLocalOnlyBesideOthers)
{
    ASSERT_TRUE(ready) << "cannot make a network namespace (ip netns, root)";
    struct Case {
        std::vector<std::string> a;
        bool withV6;
        std::vector<std::string> reported;
    };
    // The explicit length is needed: the address contains zero bytes, and a string built from the
    // literal alone would end at the first of them.
    std::string const v6("\xfe\x80\0\0\0\0\0\0\0\0\0\0\0\0\0\x07", 16);
    for (Case const& c : {Case{{"169.254.7.1", "10.0.0.5"}, false, {"10.0.0.5"}},
             Case{{"169.254.7.1"}, false, {"169.254.7.1"}}, Case{{"169.254.1.1", "169.254.2.2"}, false, {}},
             Case{{"10.0.0.5"}, true, {"10.0.0.5", "fe80::7"}}}) {
        reports.clear();
        DnsBuilder b;
        // The count covers SRV and TXT, each A record, and one more if withV6 is true. The first
        // case gives 2 + 2 + 0 = 4 and the last 2 + 1 + 1 = 4.
        b.response().counts(0, 1, 0, static_cast<unsigned>(2 + c.a.size() + c.withV6));
        b.record(TYPE, 12, nameData(CAM)).record(CAM, 33, srvData(554, "cam.local")).record(CAM, 16, txtData({"a=1"}));
        for (auto const& address : c.a) {
            auto const v4 = boost::asio::ip::make_address_v4(address).to_bytes();
            b.record("cam.local", 1, aData(v4[0], v4[1], v4[2], v4[3]));
        }
        if (c.withV6)
            b.record("cam.local", 28, v6);
        feed(b);
        std::vector<std::string> got;
        for (auto const& r : reports)
            got.push_back(r.address);
        EXPECT_EQ(c.reported, got);
        EXPECT_TRUE(browser->services().empty()); // removed once examined complete, reported or not
    }
    // An AAAA answer in the answer section is not used.
    reports.clear();
    DnsBuilder aaaa;
    // SRV and TXT are both here, so the address is all that is missing; had the AAAA answer been
    // taken, there would be a report.
    aaaa.response().counts(0, 3, 0, 0).record(CAM, 33, srvData(554, "cam.local")).record(CAM, 16, "").record("cam.local", 28, v6);
    feed(aaaa);
    EXPECT_TRUE(reports.empty());
}

// The type has to match on whole labels. "x_rtsp._tcp.local" ends in the same characters as the
// browsed type but is a different label, and so is refused.
TEST_F(BrowserFixture, LearnsOnlyInstancesOfTheBrowsedType)
{
    ASSERT_TRUE(ready) << "cannot make a network namespace (ip netns, root)";
    struct Case {
        std::string owner;
        unsigned type;
        std::string data;
        bool learned;
    };
    // For a PTR both names count: the third case has the right owner but points to an instance of
    // another type. A subtype owner is accepted if its instance belongs to the browsed type. SRV
    // and TXT records are judged by their owner, and a TXT alone is enough to start an instance.
    for (Case const& c : {Case{"_myrtsp._tcp.local", 12, nameData("X._myrtsp._tcp.local"), false},
             Case{"x_rtsp._tcp.local", 12, nameData("X.x_rtsp._tcp.local"), false},
             Case{TYPE, 12, nameData("X._http._tcp.local"), false},
             Case{"_cam._sub._rtsp._tcp.local", 12, nameData("Sub._rtsp._tcp.local"), true},
             Case{"Other._http._tcp.local", 33, srvData(80, "h.local"), false},
             Case{"Other._http._tcp.local", 16, txtData({"a=b"}), false},
             Case{"Mine._rtsp._tcp.local", 16, txtData({"a=b"}), true}}) {
        DnsBuilder b;
        b.response().counts(0, 1, 0, 0).record(c.owner, c.type, c.data);
        // Learned instances stay incomplete here and remain in the list, so the check is on growth
        // by one and not on a fixed size.
        std::size_t const before = browser->services().size();
        feed(b);
        EXPECT_EQ(c.learned ? before + 1 : before, browser->services().size()) << c.owner;
    }
    EXPECT_TRUE(logger.contains(" \t\t\tskip by name"));
}

// SRV, TXT and address are all in one datagram, so port 0 is what keeps the instance from being
// reported. It also keeps the entry in services(), where its TXT can be inspected.
TEST_F(BrowserFixture, ReadsTxtStringsFirstKeyWinningAndNeverCompletesWithPortZero)
{
    ASSERT_TRUE(ready) << "cannot make a network namespace (ip netns, root)";
    DnsBuilder b;
    b.response().counts(0, 2, 0, 1).record(CAM, 33, srvData(0, "cam.local"))
        .record(CAM, 16, txtData({"a=1", "a=2", "b", "c=", "", "k=v=w"})).record("cam.local", 1, aData(10, 0, 0, 5));
    feed(b);
    EXPECT_TRUE(reports.empty());
    auto const& info = browser->services().at(CAM);
    ASSERT_TRUE(info.txt);
    // "a=1" wins over the later "a=2"; "b" without a sign and "c=" both give an empty value; the
    // empty string gives an empty key; "k=v=w" is split at its first sign, into "k" and "v=w".
    EXPECT_EQ((std::map<std::string, std::string>{{"a", "1"}, {"b", ""}, {"c", ""}, {"", ""}, {"k", "v=w"}}), *info.txt);
    // A string running past the TXT data breaks the datagram; what came before it stays.
    DnsBuilder broken;
    // Six bytes: a string of length 3, "x=1", then a length byte of 9 with just one byte, "y",
    // behind it.
    broken.response().counts(0, 1, 0, 0).record(CAM, 16, std::string("\x03" "x=1\x09" "y", 6));
    EXPECT_THROW(feed(broken), Zelm::Utility::DNS::BrokenPacket);
    // The new TXT replaced the earlier map and was not merged into it: "a", "b" and the others are
    // gone although the datagram broke halfway.
    EXPECT_EQ((std::map<std::string, std::string>{{"x", "1"}}), *browser->services().at(CAM).txt);
}

TEST_F(BrowserFixture, IgnoresQueriesAndKeepsListeningAfterBrokenDatagrams)
{
    ASSERT_TRUE(ready) << "cannot make a network namespace (ip netns, root)";
    DnsBuilder query;
    // Built without response(), so it is a query that carries an answer record; neither the
    // instance list nor the log may show a trace of it.
    query.counts(0, 1, 0, 0).record(TYPE, 12, nameData(CAM));
    feed(query);
    EXPECT_TRUE(browser->services().empty());
    EXPECT_EQ(0u, logger.count());

    // Over the socket: a short datagram, a broken one, then a good one.
    boost::asio::ip::udp::socket device(io, boost::asio::ip::udp::v4());
    {
        InNamespace inside(ns.name());
        // The constructor opened the socket in the test's own namespace. Closing it and opening it
        // again under the guard moves it to where the browser listens.
        device.close();
        device.open(boost::asio::ip::udp::v4());
    }
    boost::asio::ip::udp::endpoint const group(boost::asio::ip::make_address_v4("224.0.0.251"), 5353);
    // Eleven bytes are one short of the 12-byte DNS header.
    device.send_to(boost::asio::buffer(std::string(11, '\0')), group);
    DnsBuilder broken;
    // The header promises two answers but one follows, so reading runs off the end of the
    // datagram.
    broken.response().counts(0, 2, 0, 0).record(TYPE, 12, nameData(CAM));
    device.send_to(boost::asio::buffer(broken.bytes), group);
    device.send_to(boost::asio::buffer(ptrResponse(CAM, true).bytes), group);
    auto const deadline = std::chrono::steady_clock::now() + KovraTest::SOON;
    // Runs io in short slices, so the loop ends soon after the report arrives instead of always
    // using up the deadline.
    while (reports.empty() && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_for(50ms);
    }
    ASSERT_EQ(1u, reports.size());
    // One line for each of the two bad datagrams. The report from the third shows that the browser
    // started another receive after both errors.
    EXPECT_EQ((std::vector<std::string>{"Broken DNS packet", "Broken DNS packet"}), logged);
}

// A valid datagram of 300 answers (about 7 KB, well inside the browser's receive size) was refused
// whole; the answers up to the bound are read, the rest dropped with one line.
TEST_F(BrowserFixture, ReadsADatagramWithMoreAnswersThanItsBoundUpToTheBound)
{
    ASSERT_TRUE(ready) << "cannot make a network namespace (ip netns, root)";
    std::string const late = "Cam Late._rtsp._tcp.local";
    // Writes four answers: PTR, SRV, TXT and A, all that one instance needs to be complete.
    auto const instance = [](DnsBuilder& b, std::string const& name, std::string const& host, unsigned last) {
        b.record(TYPE, 12, nameData(name)).record(name, 33, srvData(554, host)).record(name, 16, txtData({"path=/x"}));
        b.record(host, 1, aData(10, 0, 0, last));
    };
    DnsBuilder packet;
    // 300 is 4 for the first instance, 292 unrelated addresses and 4 for the late one, which thus
    // holds answers 297 to 300, beyond the bound of 256.
    packet.response().counts(0, 300, 0, 0);
    instance(packet, CAM, "cam.local", 5);
    // Each filler has its own host and address; dividing by 256 keeps the octets in range, so i =
    // 291 gives 10.1.1.35.
    for (int i = 0; i < 292; ++i)
        packet.record("h" + std::to_string(i) + ".local", 1, aData(10, 1, i / 256, i % 256));
    instance(packet, late, "late.local", 6);
    ASSERT_LT(packet.size(), 9000u);

    boost::asio::ip::udp::socket device(io, boost::asio::ip::udp::v4());
    {
        InNamespace inside(ns.name());
        device.close();
        device.open(boost::asio::ip::udp::v4());
    }
    boost::asio::ip::udp::endpoint const group(boost::asio::ip::make_address_v4("224.0.0.251"), 5353);
    // Twice: the line is written once, not per datagram.
    device.send_to(boost::asio::buffer(packet.bytes), group);
    // The first datagram's report removed the instance, so the second one completes it anew and a
    // second, equal report is due.
    device.send_to(boost::asio::buffer(packet.bytes), group);
    auto const deadline = std::chrono::steady_clock::now() + KovraTest::SOON;
    while (reports.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_for(50ms);
    }
    ASSERT_EQ(2u, reports.size());
    for (Report const& report : reports)
        EXPECT_EQ((Report{"10.0.0.5", 554, {{"path", "/x"}}, CAM}), report);
    EXPECT_EQ((std::vector<std::string>{"Answers past 256 in one datagram are dropped (datagrams cut so far: 1)"}), logged);
    // Not even the PTR of the late instance may have been read, since it would have caused SRV and
    // TXT questions for that name.
    for (std::string const& query : queries())
        EXPECT_EQ(std::string::npos, query.find("Cam Late")) << query;
}

// A TXT record alone starts an instance that nothing here completes, so entries pile up until the
// bound pushes old ones out: of 1100, 76 have to go.
TEST_F(BrowserFixture, KeepsABoundedNumberOfIncompleteInstances)
{
    ASSERT_TRUE(ready) << "cannot make a network namespace (ip netns, root)";
    // Without a logger the browser has to parse all the same, and 1100 responses do not fill the
    // recorder.
    browser->setLogger(nullptr);
    for (int i = 0; i < 1100; ++i) {
        DnsBuilder b;
        // Gives names such as "I0._rtsp._tcp.local", each new to the browser and of the browsed
        // type.
        b.response().counts(0, 1, 0, 0).record("I" + std::to_string(i) + "." + TYPE, 16, "");
        feed(b);
    }
    EXPECT_EQ(1024u, browser->services().size());
    EXPECT_EQ(0u, browser->services().count("I0." + TYPE)); // the oldest made room
    EXPECT_EQ(1u, browser->services().count("I1099." + TYPE));
}

TEST_F(BrowserFixture, AStoppedBrowserReportsItsFailedQueryAndAnEmptyLogCallbackIsAllowed)
{
    ASSERT_TRUE(ready) << "cannot make a network namespace (ip netns, root)";
    browser->stop();
    // The query on a stopped browser does not throw; its failure arrives through the log callback,
    // once io has been polled.
    browser->query();
    io.restart();
    io.poll();
    ASSERT_EQ(1u, logged.size());
    EXPECT_FALSE(logged[0].empty());
    InNamespace inside(ns.name());
    // The type is given with a trailing dot, which must not end up doubled: "_x._tcp." becomes
    // "_x._tcp.local". It is created under the guard so that its sockets open in the test's
    // namespace.
    ServiceBrowser quiet(io, "_x._tcp.", [](std::string const&, unsigned short, std::map<std::string, std::string> const&,
                                             std::string const&) {},
        ServiceBrowser::LogCallback(), "");
    EXPECT_EQ("_x._tcp.local", quiet.queryName());
    // Reports a successful receive of 5 bytes, too short for a DNS header, and so takes the path
    // that logs a broken datagram. With no callback set, here and for the failed query below, the
    // browser has to skip the call; the test passes by getting to its end.
    quiet.handleResponse(boost::system::error_code(), 5);
    quiet.stop();
    quiet.query();
    io.restart();
    io.poll();
}

// avahi-daemon from Debian, with a static service file, in a device namespace of its own mount
// namespace (its own service directory and pid file), without D-Bus.
TEST(ServiceBrowserAvahi, FindsTheServicesAvahiPublishes)
{
    DiscoveryTest::DeviceSite site(1);
    ASSERT_TRUE(site.ok) << "cannot make network namespaces (ip netns, root)";
    std::string const dir = "/tmp/kovra-avahi-" + site.namespaces.device();
    ASSERT_TRUE(KovraTest::runCommand("mkdir -p " + dir + "/services"));
    {
        // The files are written in a block of their own, so the streams are flushed and closed
        // before the daemon starts to read them.
        std::ofstream conf(dir + "/avahi.conf");
        conf << "[server]\nhost-name=camera1\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=eth0\n"
                "enable-dbus=no\n[wide-area]\nenable-wide-area=no\n[publish]\npublish-workstation=no\npublish-hinfo=no\n";
        // Camera 0 to Camera 39, with ports 554 to 593 and a TXT path that differs for each, so
        // data given to the wrong instance would be noticed.
        for (int i = 0; i < 40; ++i) {
            std::ofstream service(dir + "/services/cam" + std::to_string(i) + ".service");
            service << "<?xml version=\"1.0\" standalone='no'?>\n<service-group><name>Camera " << i
                    << "</name><service><type>_rtsp._tcp</type><port>" << 554 + i
                    << "</port><txt-record>path=/live" << i << "</txt-record><txt-record>model=K1</txt-record>"
                       "</service></service-group>\n";
        }
        // A service of another type on the same host, which the browser must leave out: 41 are
        // published and 40 expected.
        std::ofstream other(dir + "/services/web.service");
        other << "<?xml version=\"1.0\" standalone='no'?>\n<service-group><name>Web</name><service><type>_http._tcp"
                 "</type><port>80</port></service></service-group>\n";
    }
    // The private mount namespace confines the bind mount and the tmpfs to this process, so the
    // machine's own avahi directories stay untouched. The exec puts the daemon in place of the
    // shell, so that stopping the peer reaches the daemon itself.
    KovraTest::PeerProcess avahi({"ip", "netns", "exec", site.namespaces.device(), "unshare", "-m", "sh", "-c",
                                     "mount --bind " + dir + "/services /etc/avahi/services && mkdir -p /run/avahi-daemon"
                                         " && mount -t tmpfs tmpfs /run/avahi-daemon && exec avahi-daemon --no-drop-root"
                                         " --no-chroot --no-rlimits -f " + dir + "/avahi.conf"},
        "Server startup complete");
    ASSERT_TRUE(avahi.ready()) << avahi.output();
    // Waits for 40 cameras and one web service; browsing before they are established could miss
    // some.
    ASSERT_TRUE(avahi.waitForLines("successfully established", 41, 20s)) << avahi.output();

    std::map<std::string, Report> found;
    std::size_t calls = 0;
    std::vector<std::string> logged;
    RecordingLogger debug;
    boost::asio::io_context io;
    // Declared outside the block so that it outlives the namespace guard; its sockets stay in the
    // client namespace they were opened in.
    std::unique_ptr<ServiceBrowser> browser;
    {
        InNamespace inside(site.namespaces.client());
        ASSERT_TRUE(inside.entered());
        browser.reset(new ServiceBrowser(
            io, "_rtsp._tcp",
            [&](std::string const& address, unsigned short port, std::map<std::string, std::string> const& txt,
                std::string const& instance) {
                ++calls;
                // Repeated queries can report an instance again; the map keeps the latest report
                // while calls counts them all.
                found[instance] = Report{address, port, txt, instance};
            },
            [&](char const* text) { logged.push_back(text); }, KovraTest::NamespacePair::clientAddress()));
        browser->setLogger(&debug);
    }
    // Ask again now and then, as a driver does: mDNS is best effort.
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    while (found.size() < 40 && std::chrono::steady_clock::now() < deadline) {
        browser->query();
        io.restart();
        io.run_for(1s);
    }
    browser->stop();
    // Runs the handlers that stop() leaves pending while the browser and the objects its callbacks
    // use still exist.
    io.restart();
    io.run_for(100ms);
    avahi.stop();
    KovraTest::runCommand("rm -rf " + dir);
    // Gathers the browser's messages and its debug log, so a failed count below prints them
    // together with the daemon's output.
    std::string trace;
    for (auto const& text : logged)
        trace += text + "\n";
    auto const texts = debug.texts();
    for (std::size_t i = 0; i < texts.size(); ++i)
        trace += texts[i] + "\n";
    ASSERT_EQ(40u, found.size()) << avahi.output() << trace;
    for (int i = 0; i < 40; ++i) {
        std::string const instance = "Camera " + std::to_string(i) + "._rtsp._tcp.local";
        ASSERT_EQ(1u, found.count(instance)) << instance;
        // The two txt-record elements of a service arrive as two keys of one map, and the address
        // is the device's, not the client's.
        EXPECT_EQ((Report{"10.213.0.11", static_cast<unsigned short>(554 + i),
                      {{"path", "/live" + std::to_string(i)}, {"model", "K1"}}, instance}),
            found[instance]);
    }
    EXPECT_GE(calls, 40u);
    // front() is evaluated only when the check fails, and then the vector has an element; gtest
    // does not evaluate the streamed message on success.
    EXPECT_TRUE(logged.empty()) << logged.front();
}

} // namespace
