// The chains the factory builds for JPEG and JPEG 2000 tracks: their links and settings, and the
// SDP frame size and the header-extension handler reaching the depacketisers.
#include <gtest/gtest.h>

#include "JpegTestSupport.h"
#include "filters/StreamParsersDynamic.h"
#include "filters/jpeg/JPEGStreamParser.h"
#include "filters/jpeg/Jpeg2000OverRtp.h"
#include "filters/jpeg/MpJpegFilter.h"
#include "support/FilterChainHarness.h"

using namespace Zelm::Utility;
using namespace JpegTest;

namespace {

SDP::MediaTrack videoTrack(std::string const& encoding, std::uint32_t payloadType)
{
    SDP::MediaTrack track;
    track.media = "video";
    track.protocol = "RTP/AVP";
    track.format.encodingName = encoding;
    track.format.clockRate = 90000;
    track.format.payloadType = payloadType;
    return track;
}

std::vector<std::string> linkTypes(DynamicStreamFilter& chain)
{
    std::vector<std::string> types;
    for (auto& link : chain.links)
        types.push_back(link.getFilterTypeId().name());
    return types;
}

struct Built : KovraTest::ChainBase {
    explicit Built(SDP::MediaTrack const& track) : ChainBase(&logger)
    {
        ok = initializeVideoFilter(track, chain, VideoSink(sink()), StatisticHandler(), &logger);
    }
    KovraTest::RecordingLogger logger;
    bool ok = false;
};

TEST(JpegChains, JpegTrack)
{
    SDP::MediaTrack track = videoTrack("JPEG", 26);
    track.width = 2592;
    track.height = 1944;
    Built b(track);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ((std::vector<std::string>{typeid(RTPFilter).name(), typeid(MJPEGFilterRTP).name(),
                                        typeid(MpJpegParser).name(), typeid(VideoBufferSendingFilter).name()}),
              linkTypes(b.chain));
    RTPFilter* rtp = b.chain.find<RTPFilter>();
    EXPECT_FALSE(rtp->collectFrames);
    EXPECT_EQ(26, *rtp->payloadType);
    EXPECT_STREQ("MJPEG", b.chain.find<VideoBufferSendingFilter>()->codecName);
    EXPECT_TRUE(b.logger.contains(" Starting receive MJPEG"));
    // Both JPEG filters share one size value.
    ASSERT_TRUE(b.chain.find<MJPEGFilterRTP>()->m_sharedResolution);
    EXPECT_EQ(b.chain.find<MJPEGFilterRTP>()->m_sharedResolution, b.chain.find<MpJpegParser>()->m_sharedResolution);

    // An image without size fields takes the SDP's; the frame reaches the host as a key frame.
    Rfc2435 p;
    p.widthField = 0;
    p.heightField = 0;
    b.feed(KovraTest::rtpPacket(1, 0, true, p.bytes(), 26));
    std::vector<KovraTest::FrameRecord> const frames = b.frames();
    ASSERT_EQ(1u, frames.size());
    EXPECT_TRUE(frames[0].key);
    EXPECT_EQ("MJPEG", frames[0].name);
    Bytes const sof = find(segments(Bytes(frames[0].bytes.begin(), frames[0].bytes.end())), 0xC0)->body;
    EXPECT_EQ(1944u, (unsigned(sof[1]) << 8) | sof[2]);
    EXPECT_EQ(2592u, (unsigned(sof[3]) << 8) | sof[4]);

    // The RTP filter hands header extensions to the parser: the size it learns is shared.
    Bytes const sofSegment{0xFF, 0xC0, 0x00, 0x11, 0x08, 0x07, 0x98, 0x0A, 0x20, 0x03,
                           0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
    b.feed(KovraTest::rtpPacketWithExtension(2, 3600, true, p.bytes(), 0xFFD8, sofSegment, 26));
    EXPECT_EQ((1944u << 16) | 2592u, *b.chain.find<MpJpegParser>()->m_sharedResolution);
    EXPECT_EQ(2u, b.frames().size());
}

TEST(JpegChains, Jpeg2000Track)
{
    Built b(videoTrack("JPEG2000", 96));
    ASSERT_TRUE(b.ok);
    EXPECT_EQ((std::vector<std::string>{typeid(RTPFilter).name(), typeid(Jpeg2000OverRtpFilter).name(),
                                        typeid(VideoBufferSendingFilter).name()}),
              linkTypes(b.chain));
    EXPECT_FALSE(b.chain.find<RTPFilter>()->collectFrames);
    EXPECT_STREQ("JP2K", b.chain.find<VideoBufferSendingFilter>()->codecName);
    EXPECT_TRUE(b.logger.contains(" Starting receive JP2K"));
    Bytes const codestream{0x00 /* MHF 0 */ | 0x30, 255, 0, 0, 0, 0, 0, 0, 0xFF, 0x4F, 0xFF, 0x51, 0, 2, 0xFF, 0xD9};
    b.feed(KovraTest::rtpPacket(7, 0, true, codestream, 96));
    ASSERT_EQ(1u, b.frames().size());
    EXPECT_EQ("JP2K", b.frames()[0].name);
    EXPECT_TRUE(b.frames()[0].key);
    EXPECT_EQ(8u, b.frames()[0].bytes.size());
}

} // namespace
