// The DNS message codec of the mDNS browser: questions as written, and the reader walking
// received datagrams in place, refusing every one it cannot walk without reading outside it.
#include <functional>

#include <gtest/gtest.h>

#include "DnsBuilder.h"
#include "discovery/ServiceDiscovery.h"

using namespace Zelm::Utility::DNS;
using DiscoveryTest::DnsBuilder;

namespace {

std::string hex(std::vector<char> const& bytes, std::size_t from)
{
    static char const digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = from; i < bytes.size(); ++i) {
        unsigned char const b = static_cast<unsigned char>(bytes[i]);
        if (!out.empty())
            out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

TEST(DnsOutgoingPacket, WritesQuestionsLabelByLabelAndCountsThem)
{
    OutgoingPacket packet;
    EXPECT_EQ("00 00 00 00 00 00 00 00 00 00 00 00", hex(packet.bytes(), 0));
    packet.addQuestion("a.bc", 12, false);
    EXPECT_EQ("01 61 02 62 63 00 00 0C 00 01", hex(packet.bytes(), 12));
    packet.addQuestion("", 1, true).addQuestion("x.", 33, false);
    EXPECT_EQ("00 03", hex(std::vector<char>(packet.bytes().begin() + 4, packet.bytes().begin() + 6), 0));
    // The empty name is the root; a trailing dot is the root of a fully written name.
    EXPECT_EQ("01 61 02 62 63 00 00 0C 00 01 00 00 01 80 01 01 78 00 00 21 00 01", hex(packet.bytes(), 12));
}

TEST(DnsOutgoingPacket, RefusesNamesThatCannotBeWrittenAndLeavesThePacketAsItWas)
{
    std::string const label63(63, 'x');
    std::string longName;
    for (int i = 0; i < 4; ++i)
        longName += label63 + ".";
    longName += "abc"; // 4 * 64 + 4 + 1 = 261 bytes on the wire
    for (std::string const& name : {std::string("a..b"), std::string(".a"), std::string(".."),
             std::string(64, 'y') + ".local", longName}) {
        OutgoingPacket packet;
        packet.addQuestion("ok", 12, false);
        std::vector<char> const before = packet.bytes();
        EXPECT_THROW(packet.addQuestion(name, 12, false), std::invalid_argument) << name.size();
        EXPECT_EQ(before, packet.bytes());
    }
    OutgoingPacket fits;
    EXPECT_NO_THROW(fits.addQuestion(label63 + "." + label63 + "." + label63 + "." + std::string(61, 'z'), 1, false));
}

// Reads back what the writer wrote: the question section of an outgoing packet.
TEST(DnsIncomingPacket, ReadsQuestionsTheWriterWrote)
{
    OutgoingPacket out;
    out.addQuestion("_rtsp._tcp.local", 12, false).addQuestion("cam._rtsp._tcp.local", 33, true);
    IncomingPacket in(out.bytes().data(), out.bytes().size());
    EXPECT_FALSE(in.isResponse());
    std::vector<std::string> names;
    Section const questions = in.questions();
    for (SectionCursor it = questions.begin(); it != questions.end(); ++it)
        names.push_back(it->name() + "/" + std::to_string(it->type()));
    EXPECT_EQ((std::vector<std::string>{"_rtsp._tcp.local/12", "cam._rtsp._tcp.local/33"}), names);
    Section const answers = in.answers();
    EXPECT_TRUE(answers.begin() == answers.end());
    // The last question ends the datagram: it has no record data to read.
    SectionCursor last = questions.begin();
    ++last;
    EXPECT_THROW(last->ptrName(), BrokenPacket);
    EXPECT_THROW(last->dataLength(), BrokenPacket);
}

TEST(DnsIncomingPacket, WalksEverySectionAndDecodesRecordData)
{
    DnsBuilder b;
    b.response().counts(1, 2, 1, 2).question("_x._tcp.local", 12);
    std::size_t const ptrOwner = b.size();
    b.record("_x._tcp.local", 12, DiscoveryTest::nameData("cam._x._tcp.local"));
    // A TXT record whose owner is only a pointer to the PTR record's owner.
    b.pointer(static_cast<unsigned>(ptrOwner)).u16(16).u16(1).u16(0).u16(10);
    std::string const txt = DiscoveryTest::txtData({"path=/live", "x"});
    b.u16(static_cast<unsigned>(txt.size())).raw(txt);
    b.record("cam.local", 1, DiscoveryTest::aData(10, 0, 0, 5));
    b.record("cam._x._tcp.local", 33, DiscoveryTest::srvData(554, "cam.local"));
    b.record("cam.local", 28, std::string("\xfe\x80\0\0\0\0\0\0\0\0\0\0\0\0\0\x01", 16));
    IncomingPacket const packet(b.data(), b.size());
    EXPECT_TRUE(packet.isResponse());

    Section const answers = packet.answers();
    SectionCursor it = answers.begin();
    ASSERT_TRUE(it != answers.end());
    EXPECT_EQ("_x._tcp.local", it->name());
    EXPECT_EQ(12, it->type());
    EXPECT_EQ("cam._x._tcp.local", it->ptrName());
    ++it;
    EXPECT_EQ("_x._tcp.local", it->name());
    EXPECT_EQ(16, it->type());
    EXPECT_EQ(txt, it->txtData());
    ++it;
    EXPECT_TRUE(it == answers.end());

    Section const authorities = packet.authorities();
    EXPECT_EQ("10.0.0.5", authorities.begin()->addressV4().to_string());

    Section const additionals = packet.additionals();
    it = additionals.begin();
    EXPECT_EQ(33, it->type());
    EXPECT_EQ(554, it->srvPort());
    EXPECT_EQ("cam.local", it->srvTarget());
    ++it;
    EXPECT_EQ("fe80::1", it->addressV6().to_string());
    EXPECT_EQ(0u, it->addressV6().scope_id());
    ++it;
    EXPECT_TRUE(it == additionals.end());
}

// One broken datagram per row, and where the reader finds it out: when the answer section is
// obtained, when the walk advances, or when the first answer's data or name is read.
TEST(DnsIncomingPacket, RefusesDatagramsItCannotWalk)
{
    enum Stage { Obtain, Advance, Read };
    struct Case {
        char const* what;
        DnsBuilder packet;
        Stage stage;
        std::function<void(ResourceRecord const&)> read;
    };
    auto const anyRead = [](ResourceRecord const& r) { r.name(); };
    std::vector<Case> cases;
    {
        DnsBuilder b;
        b.counts(1, 0, 0, 0).name("a.b").u16(12).u8(0);
        cases.push_back({"question name followed by 3 bytes", b, Obtain, anyRead});
    }
    {
        DnsBuilder b;
        b.counts(0, 1, 0, 0).name("a").u16(1).u16(1).u16(0).u16(0).u8(0);
        cases.push_back({"record name followed by 9 bytes", b, Obtain, anyRead});
    }
    {
        DnsBuilder b;
        b.counts(0, 1, 0, 0).u8(5).raw("abc");
        cases.push_back({"label running past the end", b, Obtain, anyRead});
    }
    {
        DnsBuilder b;
        b.counts(0, 1, 0, 0).u8(3).raw("abc");
        cases.push_back({"label whose next length byte is missing", b, Obtain, anyRead});
    }
    {
        DnsBuilder b;
        b.counts(0, 1, 0, 0).header("a", 1, 5).raw(std::string(4, '\1'));
        cases.push_back({"RDLENGTH one past the end, walked", b, Advance, anyRead});
        cases.push_back({"RDLENGTH one past the end, read", b, Read,
            [](ResourceRecord const& r) { r.addressV4(); }});
    }
    {
        DnsBuilder b;
        b.counts(0, 2, 0, 0).record("a", 1, DiscoveryTest::aData(1, 2, 3, 4));
        cases.push_back({"ANCOUNT 2 with one answer", b, Advance, anyRead});
    }
    {
        DnsBuilder b;
        b.counts(0, 1, 0, 0).header("a", 12, 2);
        b.pointer(static_cast<unsigned>(b.size() + 2));
        cases.push_back({"pointer to the end of the datagram", b, Read, [](ResourceRecord const& r) { r.ptrName(); }});
    }
    {
        DnsBuilder b;
        b.counts(0, 1, 0, 0).header("a", 12, 2);
        b.pointer(static_cast<unsigned>(b.size()));
        cases.push_back({"pointer to itself", b, Read, [](ResourceRecord const& r) { r.ptrName(); }});
    }
    {
        DnsBuilder b;
        b.counts(0, 1, 0, 0).header("a", 12, 4);
        std::size_t const first = b.size();
        b.pointer(static_cast<unsigned>(first + 2)).pointer(static_cast<unsigned>(first));
        cases.push_back({"two pointers naming each other", b, Read, [](ResourceRecord const& r) { r.ptrName(); }});
    }
    {
        // Each label then a pointer back to the start: the name never ends, only grows.
        DnsBuilder b;
        b.counts(0, 1, 0, 0).header("a", 12, 66);
        std::size_t const start = b.size();
        b.u8(63).raw(std::string(63, 'x')).pointer(static_cast<unsigned>(start));
        cases.push_back({"name growing past 255 bytes through a pointer", b, Read,
            [](ResourceRecord const& r) { r.ptrName(); }});
    }
    for (auto const& [count, data] : {std::make_pair(6, 33), std::make_pair(5, 1), std::make_pair(4, 28)}) {
        DnsBuilder b;
        b.counts(0, 1, 0, 0).record("a", static_cast<unsigned>(data), std::string(static_cast<std::size_t>(count), '\0'));
        cases.push_back({"record data of the wrong size", b, Read, [](ResourceRecord const& r) {
                             if (r.type() == 33)
                                 r.srvPort();
                             else if (r.type() == 1)
                                 r.addressV4();
                             else
                                 r.addressV6();
                         }});
    }
    {
        // A count far above what the datagram holds is found out by the walk.
        DnsBuilder b;
        b.counts(0, 65535, 0, 0).record("a", 1, DiscoveryTest::aData(1, 2, 3, 4));
        cases.push_back({"ANCOUNT 65535 with one answer", b, Advance, anyRead});
    }
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        IncomingPacket const packet(c.packet.data(), c.packet.size());
        if (c.stage == Obtain) {
            EXPECT_THROW(packet.answers(), BrokenPacket);
            continue;
        }
        Section const answers = packet.answers();
        SectionCursor it = answers.begin();
        ASSERT_TRUE(it != answers.end());
        if (c.stage == Advance) {
            EXPECT_NO_THROW(it->name());
            EXPECT_THROW(++it, BrokenPacket);
        } else {
            EXPECT_THROW(c.read(*it), BrokenPacket);
        }
    }
}

TEST(DnsIncomingPacket, AcceptsTheEdgesOfWhatIsReadable)
{
    {
        // A pointer to the datagram's last byte (the zero of the root) reads as the empty name.
        DnsBuilder b;
        b.counts(0, 1, 0, 0).header("a", 12, 2);
        b.pointer(static_cast<unsigned>(b.size() + 2)).u8(0);
        IncomingPacket const packet(b.data(), b.size());
        EXPECT_EQ("", packet.answers().begin()->ptrName());
    }
    {
        // A pointer to a pointer is followed, and a name that is only a pointer reads as its target.
        DnsBuilder b;
        b.counts(0, 2, 0, 0);
        std::size_t const named = b.size();
        b.record("cam.local", 1, DiscoveryTest::aData(1, 2, 3, 4));
        std::size_t const hop = b.size();
        b.pointer(static_cast<unsigned>(named)).u16(12).u16(1).u16(0).u16(0).u16(2).pointer(static_cast<unsigned>(hop));
        IncomingPacket const packet(b.data(), b.size());
        SectionCursor it = packet.answers().begin();
        ++it;
        EXPECT_EQ("cam.local", it->name());
        EXPECT_EQ("cam.local", it->ptrName());
    }
    {
        // SRV data of 7 bytes: the port, and a target name starting at the seventh byte.
        DnsBuilder b;
        b.counts(0, 1, 0, 0).record("a", 33, std::string("\0\0\0\0\x1f\x90\0", 7));
        IncomingPacket const packet(b.data(), b.size());
        EXPECT_EQ(8080, packet.answers().begin()->srvPort());
        EXPECT_EQ("", packet.answers().begin()->srvTarget());
    }
    {
        // A valid datagram with more records than the browser reads from it is still walked whole:
        // the reader refuses no count that the datagram's bytes hold.
        DnsBuilder b;
        b.counts(0, 300, 0, 1);
        for (int i = 0; i < 300; ++i)
            b.record("a", 1, DiscoveryTest::aData(1, 2, 3, 4));
        b.record("last", 1, DiscoveryTest::aData(5, 6, 7, 8));
        ASSERT_LT(b.size(), 9000u);
        IncomingPacket const packet(b.data(), b.size());
        std::size_t answers = 0;
        for (SectionCursor it = packet.answers().begin(); it != packet.answers().end(); ++it)
            ++answers;
        EXPECT_EQ(300u, answers);
        EXPECT_EQ("last", packet.additionals().begin()->name());
    }
    {
        // Empty labels in a name on the wire end it early; bytes after the last record are ignored.
        DnsBuilder b;
        b.counts(0, 1, 0, 0).record("a", 1, DiscoveryTest::aData(1, 2, 3, 4)).raw("trailing junk");
        IncomingPacket const packet(b.data(), b.size());
        EXPECT_NO_THROW(packet.additionals());
    }
}

TEST(DnsNames, SkipAndReadStayInsideTheDatagram)
{
    std::string const wire("\x03" "cam\x05" "local\0", 11);
    EXPECT_EQ(wire.data() + 11, skipName(wire.data(), wire.data() + wire.size()));
    EXPECT_EQ("cam.local", readName(wire.data(), wire.data() + wire.size(), wire.data()));
    // A pointer ends a skipped name two bytes on, unfollowed.
    std::string const pointer("\x01" "a\xc0\x7f", 4);
    EXPECT_EQ(pointer.data() + 4, skipName(pointer.data(), pointer.data() + pointer.size()));
    EXPECT_THROW(readName(pointer.data(), pointer.data() + pointer.size(), pointer.data()), BrokenPacket);
    // Label bytes copied unchanged: no case folding, no escaping.
    std::string const odd("\x03" "A.b\0", 5);
    EXPECT_EQ("A.b", readName(odd.data(), odd.data() + odd.size(), odd.data()));
    for (std::size_t cut = 0; cut < wire.size(); ++cut)
        EXPECT_THROW(readName(wire.data(), wire.data() + cut, wire.data()), BrokenPacket) << cut;
}

} // namespace
