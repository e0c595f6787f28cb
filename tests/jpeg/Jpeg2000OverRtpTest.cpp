// JPEG 2000 over RTP (RFC 5371): frames assembled from main-header and body packets, the marker
// that ends them, and the errors that make the filter wait for the next main header.
#include <gtest/gtest.h>

#include "Limits.h"
#include "filters/jpeg/Jpeg2000OverRtp.h"
#include "support/FilterChainHarness.h"

using namespace Zelm::Utility;
using KovraTest::Bytes;

namespace {

struct Depacketiser : KovraTest::DepacketiserHarness<Jpeg2000OverRtpFilter> {
    Depacketiser() { logger.setThreshold(0); }
    // One packet: the marker record, then the payload (main-header flag, offset, data).
    Bytes send(unsigned int mhf, std::uint32_t offset, Bytes const& data, bool marker)
    {
        chain.processInfo(boost::any(FilterInfo::SetRTPMarker{marker}));
        Bytes payload{static_cast<unsigned char>(mhf << 4), 255, 0, 0, 0, static_cast<unsigned char>(offset >> 16),
                      static_cast<unsigned char>(offset >> 8), static_cast<unsigned char>(offset)};
        payload.insert(payload.end(), data.begin(), data.end());
        return feed(payload);
    }
};

Bytes const HEADER{0xFF, 0x4F, 0xFF, 0x51, 0x00, 0x02};
Bytes const BODY{1, 2, 3, 4};
Bytes const END{5, 6, 0xFF, 0xD9};

TEST(Jpeg2000OverRtp, AFrameFromItsPackets)
{
    Depacketiser d;
    EXPECT_TRUE(d.send(3, 0, HEADER, false).empty());
    EXPECT_TRUE(d.send(0, 6, BODY, false).empty());
    Bytes const frame = d.send(0, 10, END, true);
    EXPECT_EQ(KovraTest::concat({HEADER, BODY, END}), frame);
    EXPECT_EQ(std::vector<bool>{true}, d.capture.keyFlags);
    // The next frame starts empty.
    d.send(3, 0, HEADER, false);
    EXPECT_EQ(KovraTest::concat({HEADER, END}), d.send(0, 6, END, true));
    EXPECT_EQ(0u, d.logger.count());
}

TEST(Jpeg2000OverRtp, AFrameInOnePacket)
{
    // The marker comes before the only payload of the frame: the main header and the codestream
    // end in one packet.
    Depacketiser d;
    Bytes const whole = KovraTest::concat({HEADER, BODY, END});
    EXPECT_EQ(whole, d.send(3, 0, whole, true));
    EXPECT_EQ(whole, d.send(3, 0, whole, true));
    EXPECT_EQ(0u, d.logger.count());
}

TEST(Jpeg2000OverRtp, MainHeadersOverSeveralPackets)
{
    Depacketiser d;
    d.send(1, 0, {0xFF, 0x4F}, false);
    EXPECT_EQ(Jpeg2000OverRtpFilter::MHS_Fragmented, d.filter.mainHeaderState());
    d.send(1, 2, {0xFF, 0x51}, false); // a middle part continues the main header
    d.send(2, 4, {0x00, 0x02}, false);
    EXPECT_EQ(Jpeg2000OverRtpFilter::S_FrameData, d.filter.state());
    d.send(0, 6, BODY, false);
    EXPECT_EQ(KovraTest::concat({HEADER, BODY, END}), d.send(0, 10, END, true));

    // A fragmented main header that goes on with a body packet is refused; the labels show where.
    d.send(1, 0, {0xFF, 0x4F}, false);
    EXPECT_TRUE(d.send(0, 2, BODY, false).empty());
    EXPECT_TRUE(d.logger.contains("[S_MainHeader MHS_Fragmented MHF_NoHeader]: bad header: main header fragment expected"));
}

TEST(Jpeg2000OverRtp, ErrorsWaitForTheNextMainHeader)
{
    struct Case {
        char const* name;
        std::vector<std::tuple<unsigned int, std::uint32_t, Bytes, bool>> packets;
        char const* logged;
    };
    std::vector<Case> const cases = {
        {"a gap in the offsets",
         {{3, 0, HEADER, false}, {0, 7, BODY, false}, {0, 11, END, true}},
         "[S_FrameData MHS_Whole MHF_NoHeader]: invalid frame fragment offset"},
        {"a marker while the main header is awaited",
         {{0, 0, BODY, true}, {0, 4, END, true}},
         "[S_MainHeader MHS_NotSeen NoPayload]: unexpected RTP marker"},
        {"a body packet first", {{0, 0, BODY, false}}, "[S_MainHeader MHS_NotSeen MHF_NoHeader]: bad header: start of main header expected"},
        {"no end of codestream",
         {{3, 0, HEADER, false}, {0, 6, BODY, true}},
         "[S_EndOfFrame MHS_Whole MHF_NoHeader]: dropping invalid frame: SOC/EOC check failed"},
        {"too short", {{3, 0, {0xFF, 0x4F}, true}}, "dropping invalid frame: too short"},
    };
    for (Case const& c : cases) {
        Depacketiser d;
        for (auto const& p : c.packets)
            EXPECT_TRUE(d.send(std::get<0>(p), std::get<1>(p), std::get<2>(p), std::get<3>(p)).empty()) << c.name;
        EXPECT_TRUE(d.logger.contains(c.logged)) << c.name << ": " << ::testing::PrintToString(d.logger.texts());
        EXPECT_TRUE(d.capture.keyFlags.empty()) << c.name;
        // Body packets do not make a frame until a main header starts one; then all is well.
        d.send(0, 0, BODY, false);
        d.send(3, 0, HEADER, false);
        EXPECT_EQ(KovraTest::concat({HEADER, END}), d.send(0, 6, END, true)) << c.name;
    }
}

TEST(Jpeg2000OverRtp, ShortPayloadsAndLostSync)
{
    Depacketiser d;
    // A payload of its header alone (or less) adds nothing and is taken all the same.
    d.send(3, 0, HEADER, false);
    EXPECT_TRUE(d.feed(Bytes{0, 0, 0}).empty());
    EXPECT_TRUE(d.send(0, 0, Bytes(), false).empty());
    d.send(0, 6, BODY, false);
    d.loseSync();
    EXPECT_EQ(Jpeg2000OverRtpFilter::S_MainHeader, d.filter.state());
    EXPECT_TRUE(d.send(0, 10, END, true).empty());
    d.send(3, 0, HEADER, false);
    EXPECT_EQ(KovraTest::concat({HEADER, END}), d.send(0, 6, END, true));
}

TEST(Jpeg2000OverRtp, FrameSizeLimit)
{
    // RFC 5371 offsets have 24 bits, so only the last packets of a frame can reach the limit.
    std::size_t const limit = Zelm::Limits::JPEG2000_FRAME_SIZE;
    Depacketiser d;
    Bytes big(limit, 0);
    EXPECT_NO_THROW(d.filter.addFrameFragment(KovraTest::range(big), 0));
    d.filter.consume(Zelm::Utility::ByteRange());
    big.push_back(0);
    try {
        d.filter.addFrameFragment(KovraTest::range(big), 0);
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ("frame exceeds maximum allowed size, something must be wrong", e.what());
    }
}

} // namespace
