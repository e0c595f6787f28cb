// H.264 over RTP (RFC 6184): the payload structures, what broken packets cost, and the SDP
// parameter sets.
#include <gtest/gtest.h>

#include "ChainHarness.h"
#include "H26xTestSupport.h"
#include "core/Base64.h"
#include "filters/DynamicStreamFilter.h"
#include "filters/h26x/H264OverRtp.h"
#include "sdp/SessionDescription.h"
#include "support/RecordingLogger.h"

using namespace H26xTest;
using Zelm::Utility::ByteRange;
using Zelm::Utility::DynamicStreamFilter;
using Zelm::Utility::H264OverRTPFilter;

namespace {

Bytes const START{0, 0, 0, 1};
Bytes const DELIMITER{0, 0, 0, 1, 0x09, 0xF0};

typedef DepacketiserHarness<H264OverRTPFilter> Depacketiser;

Bytes fu(unsigned char indicator, unsigned char header, Bytes const& payload)
{
    return concat({{indicator, header}, payload});
}

Bytes stapA(std::vector<Bytes> const& units)
{
    Bytes out{0x78};
    for (Bytes const& unit : units) {
        out.push_back(static_cast<unsigned char>(unit.size() >> 8));
        out.push_back(static_cast<unsigned char>(unit.size()));
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

std::string b64(Bytes const& bytes)
{
    return Zelm::Base64::base64Encode(toString(bytes));
}

} // namespace

TEST(H264OverRtp, PutsEachSingleNalUnitBehindAStartCodeStraightFromThePacket)
{
    Depacketiser d;
    Bytes const idr{0x65, 0x88, 0x84, 0x21, 0xA0};
    EXPECT_EQ(d.feed(idr), concat({START, idr}));
    // The unit is handed on from the packet itself, not from a copy.
    ASSERT_EQ(d.capture.addresses.size(), 2u);
    EXPECT_EQ(d.capture.addresses[1], reinterpret_cast<char const*>(idr.data()));

    EXPECT_EQ(d.feed({}), Bytes());
    EXPECT_EQ(d.feed({0x09, 0xF0}), Bytes()) << "access unit delimiters are dropped";
    Bytes const undefined{0x00, 0x11, 0x22};
    EXPECT_EQ(d.feed(undefined), undefined) << "type 0 continues what came before, without a start code";
}

TEST(H264OverRtp, SplitsAggregationPacketsAndDropsThoseThatLieAboutTheirSizes)
{
    Depacketiser d;
    Bytes const sps{0x67, 0x42, 0xC0, 0x1E};
    Bytes const pps{0x68, 0xCE, 0x3C, 0x80, 0x11, 0x22};
    EXPECT_EQ(d.feed(stapA({sps, pps})), concat({START, sps, START, pps}));
    // Empty units carry nothing, and one byte after the last unit is padding.
    Bytes padded = stapA({sps, {}, pps});
    padded.push_back(0);
    EXPECT_EQ(d.feed(padded), concat({START, sps, START, pps}));
    EXPECT_EQ(d.capture.outOfSync, 0);

    // A second size field of 60 with 6 bytes behind it: the packet is broken, and dropped whole.
    Bytes lying = stapA({sps, pps});
    lying[1 + 2 + sps.size() + 1] = 60;
    EXPECT_EQ(d.feed(lying), Bytes());
    EXPECT_EQ(d.capture.outOfSync, 1);
}

TEST(H264OverRtp, RebuildsFragmentedUnitsAndDropsFragmentsWithoutTheirStart)
{
    Depacketiser d;
    EXPECT_EQ(d.feed(fu(0x7C, 0x05, {1, 2})), Bytes()) << "no start fragment since construction";
    EXPECT_EQ(d.feed(fu(0x7C, 0x85, {0xAA, 0xBB})), concat({START, {0x65, 0xAA, 0xBB}}));
    EXPECT_TRUE(d.filter.fragmentStarted());
    EXPECT_EQ(d.feed(fu(0x7C, 0x05, {0xCC})), Bytes({0xCC}));
    EXPECT_EQ(d.feed(fu(0x7C, 0x45, {0xDD})), Bytes({0xDD}));
    EXPECT_EQ(d.capture.outOfSync, 0);

    d.loseSync();
    EXPECT_FALSE(d.filter.fragmentStarted());
    EXPECT_EQ(d.feed(fu(0x7C, 0x05, {0xEE})), Bytes()) << "no start fragment since the loss";
    EXPECT_EQ(d.feed(fu(0x7C, 0x85, {0x01})), concat({START, {0x65, 0x01}}));

    // FU-B: the decoding order number behind the FU header is not payload.
    Depacketiser b;
    EXPECT_EQ(b.feed({0x7D, 0x81, 0x00, 0x07, 0x42}), concat({START, {0x61, 0x42}}));
}

TEST(H264OverRtp, AFragmentedUnitThatNeverEndsCostsTheStreamItsSync)
{
    struct Case {
        char const* what;
        Bytes next;
        Bytes output;
    } const cases[] = {
        {"a single unit", {0x41, 0x9A}, concat({START, {0x41, 0x9A}})},
        {"another start fragment", fu(0x7C, 0x85, {0x01}), concat({START, {0x65, 0x01}})},
        {"an aggregation packet", stapA({{0x41, 0x9A}}), concat({START, {0x41, 0x9A}})},
    };
    for (Case const& c : cases) {
        Depacketiser d;
        d.feed(fu(0x7C, 0x85, {0xAA}));
        d.feed(fu(0x7C, 0x05, {0xBB}));
        EXPECT_EQ(d.capture.outOfSync, 0) << c.what;
        // The next link gets to know before this packet: the unfinished unit must not stand in a frame.
        EXPECT_EQ(d.feed(c.next), c.output) << c.what;
        EXPECT_EQ(d.capture.outOfSync, 1) << c.what;
    }
    // A unit sent as one fragment with both bits set is whole; what follows loses nothing.
    Depacketiser whole;
    EXPECT_EQ(whole.feed(fu(0x7C, 0xC5, {0xAA})), concat({START, {0x65, 0xAA}}));
    whole.feed({0x41, 0x9A});
    EXPECT_EQ(whole.capture.outOfSync, 0);
}

TEST(H264OverRtp, FragmentsTakeTheUnitTypeOfTheirStartFragment)
{
    // Cameras write another type, or garbage, into the later fragments' FU headers.
    Depacketiser d;
    EXPECT_EQ(d.feed(fu(0x7C, 0x85, {0xAA})), concat({START, {0x65, 0xAA}}));
    EXPECT_EQ(d.feed(fu(0x7C, 0x01, {0xBB})), Bytes({0xBB}));
    EXPECT_EQ(d.feed(fu(0x7C, 0x5F, {0xCC})), Bytes({0xCC}));
    EXPECT_EQ(d.capture.outOfSync, 0);
    // The unit ended with the end bit: a later fragment without a start is a lost unit's.
    EXPECT_EQ(d.feed(fu(0x7C, 0x05, {0xDD})), Bytes());
    EXPECT_EQ(d.capture.outOfSync, 1);
}

TEST(H264OverRtp, ATooShortFragmentationUnitIsDroppedWhole)
{
    Depacketiser d;
    EXPECT_EQ(d.feed({0x7C}), Bytes());
    EXPECT_EQ(d.feed({0x7D, 0x85, 0x00}), Bytes()) << "an FU-B needs four header bytes";
    EXPECT_EQ(d.capture.outOfSync, 2);
    // The byte is not glued to the next packet.
    EXPECT_EQ(d.feed({0x41, 0x9A}), concat({START, {0x41, 0x9A}}));
}

TEST(H264OverRtp, OffersWhatTheNextLinkLeftAgainBeforeTheNextPacket)
{
    Depacketiser d;
    d.capture.takeAtMost = 3;
    Bytes const first{0x65, 1, 2, 3, 4, 5, 6};
    Bytes const second{0x41, 7, 8};
    d.feed(first);
    d.feed(second);
    d.capture.takeAtMost = 0;
    d.feed({0x41, 9});
    EXPECT_EQ(d.capture.all(), concat({START, first, START, second, START, {0x41, 9}}));
}

// A link of a driver's chain that takes none of a piece while the packet's input is untouched
// ends the pass; the RTP filter drops the rest of that payload. The depacketiser must not read the
// next datagram as the rest of the dropped packet (it used to write it raw as a unit's body).
TEST(H264OverRtp, APacketTheNextLinkRefusedLeavesNoStateBehind)
{
    struct Refusing {
        int refuseCall = 0; // the call, counted from 1, whose piece is refused
        int calls = 0;
        Bytes taken;
        int outOfSync = 0;
        ByteRange process(ByteRange& in)
        {
            if (++calls == refuseCall)
                return ByteRange(in.begin(), in.begin());
            taken.insert(taken.end(), in.begin(), in.end());
            in = ByteRange(in.end(), in.end());
            return in;
        }
        void handleInfo(boost::any const& info)
        {
            outOfSync += Zelm::Utility::FilterInfo::is<Zelm::Utility::FilterInfo::StreamOutOfSync>(info);
        }
    };
    Bytes const next = stapA({{0x67, 1, 2}, {0x68, 3}});
    struct Case {
        char const* name;
        Bytes refused;
        int refuseCall;
        Bytes kept; // of the refused packet
        bool lost;
    };
    for (Case const& c : {Case{"single unit", {0x65, 1, 2, 3}, 1, {}, true},
             Case{"first fragment", fu(0x7C, 0x85, {1, 2, 3}), 1, {}, true},
             Case{"aggregation, second unit", stapA({{0x67, 4}, {0x68, 5}}), 3, concat({START, {0x67, 4}}), true},
             // The aggregation header was taken first, so the pass goes on and the start code is
             // offered again: nothing is lost.
             Case{"aggregation, first unit", stapA({{0x67, 4}, {0x68, 5}}), 1,
                 concat({START, {0x67, 4}, START, {0x68, 5}}), false}}) {
        SCOPED_TRACE(c.name);
        KovraTest::ChainBase chain(nullptr);
        chain.appendRtp();
        chain.chain.append<H264OverRTPFilter>();
        Refusing& link = chain.chain.append<Refusing>();
        link.refuseCall = c.refuseCall;
        chain.feed(KovraTest::rtpPacket(1, 900, false, c.refused));
        ASSERT_LE(c.refuseCall, link.calls);
        chain.feed(KovraTest::rtpPacket(2, 900, false, next));
        chain.feed(KovraTest::rtpPacket(3, 900, true, fu(0x7C, 0x45, {9})));
        EXPECT_EQ(concat({c.kept, START, {0x67, 1, 2}, START, {0x68, 3}}), link.taken)
            << "the next packet's units, and no fragment whose start was dropped";
        EXPECT_EQ(c.lost, link.outOfSync > 0) << "a dropped packet costs the stream its sync, as a lost one does";
    }
}

TEST(H264OverRtp, PutsTheSdpParameterSetsFirstAndRejectsBrokenOnesWhole)
{
    Bytes const sps{0x67, 0x42, 0xC0, 0x1E, 0x8C, 0x8D, 0x40};
    Bytes const pps{0x68, 0xCE, 0x3C, 0x80};
    struct Case {
        std::string text;
        Bytes output;
    } const cases[] = {
        {b64(sps) + "," + b64(pps), concat({START, sps, START, pps, DELIMITER})},
        {b64(sps) + "," + b64(pps) + ",", concat({START, sps, START, pps, DELIMITER})},
        {b64(sps) + ";" + b64(pps), {}},
        {"," + b64(sps), {}},
        {b64(sps) + ",," + b64(pps), {}},
        {"", {}},
        // Five characters are no whole Base64 groups: that set is left out, not half written.
        {"Z0LAH", {}},
        {"Z0LAH," + b64(pps), concat({START, pps, DELIMITER})},
        {"Z0L$" + b64(sps) + "," + b64(pps), concat({START, pps, DELIMITER})},
        // Blanks and tabs around the sets, as cameras write them, are no Base64.
        {" " + b64(sps) + " ,\t" + b64(pps) + " \t", concat({START, sps, START, pps, DELIMITER})},
        {b64(sps) + "," + b64(pps) + ", ", concat({START, sps, START, pps, DELIMITER})},
        {b64(sps) + ", ," + b64(pps), {}},
    };
    for (Case const& c : cases) {
        Depacketiser d;
        d.filter.addSpropParameterSets(c.text);
        Bytes const slice{0x65, 0x88};
        EXPECT_EQ(d.feed(slice), concat({c.output, START, slice})) << c.text;
    }
}

TEST(H264OverRtp, ReadsTheParameterSetsOfASessionDescription)
{
    Bytes const sps{0x67, 0x42, 0xC0, 0x1E};
    Bytes const pps{0x68, 0xCE, 0x3C, 0x80};
    std::string const text = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\n"
                             "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                             "a=fmtp:96 packetization-mode=1;sprop-parameter-sets="
                             + b64(sps) + "," + b64(pps) + ";profile-level-id=42C01E\r\n";
    Zelm::Utility::SDP::SessionDescription session;
    char const* begin = text.data();
    ASSERT_TRUE(Zelm::Utility::SDP::parseSDP(begin, text.data() + text.size(), session));

    Depacketiser one;
    one.filter.addSdp({session});
    EXPECT_EQ(one.feed({0x65, 0x88}), concat({START, sps, START, pps, DELIMITER, START, {0x65, 0x88}}));
    Depacketiser two;
    two.filter.addSdp({session, session});
    EXPECT_EQ(two.feed({0x65, 0x88}), concat({START, {0x65, 0x88}}));
}
