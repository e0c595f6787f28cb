// The planar frame sender: the plane geometry it asks the host for, the timestamp it gives the
// buffers, and a driver's raw video chain built from it, a layout and the timestamp checker.
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "YuvFrames.h"
#include "filters/DynamicStreamFilter.h"
#include "filters/StreamTsChecker.h"
#include "filters/yuv/PlanarSender.h"
#include "filters/yuv/YuvLayouts.h"
#include "support/FrameFactoryDouble.h"
#include "support/MediaHandlersDouble.h"

using namespace Zelm;
using namespace Zelm::Utility;
using KovraTest::FrameFactoryDouble;
using KovraTest::RecordedPlanarBuffer;

namespace {

boost::any timestamp(std::uint64_t value)
{
    return boost::any(FilterInfo::SetTimeStamp{value});
}

} // namespace

TEST(PlanarSender, AsksForPlanesTheLayoutsFill)
{
    struct Case {
        unsigned int width, height;
        int divisor, multiplier, fullChromaHeight;
        std::int32_t lumaSize, chromaSize, chromaStride;
    } const cases[] = {
        {32, 16, 2, 1, 0, 512, 128, 16},
        {32, 16, 2, 1, 1, 512, 256, 16},
        // Odd sizes keep the chroma of the last column and row: 17 x 9, not 16 x 8.
        {33, 17, 2, 1, 0, 561, 153, 17},
        {33, 17, 2, 1, 1, 561, 289, 17},
        {33, 17, 1, 1, 1, 561, 561, 33},
        // No divisor, or none that makes sense: no chroma planes.
        {32, 16, 0, 1, 0, 512, 0, 0},
        {32, 16, -2, 1, 0, 512, 0, 0},
        {32, 16, 2, -1, 0, 512, 0, 0},
    };
    for (Case const& c : cases) {
        FrameFactoryDouble factory;
        PlanarBufferSendingFilterBase sender;
        sender.imageSize(c.width, c.height);
        auto* buffer = static_cast<RecordedPlanarBuffer*>(
            sender.allocatePlanarBuffer(&factory, c.divisor, c.multiplier, c.fullChromaHeight, "YUV420"));
        std::string const where = std::to_string(c.width) + "x" + std::to_string(c.height) + " "
                                  + std::to_string(c.divisor) + "," + std::to_string(c.multiplier) + ","
                                  + std::to_string(c.fullChromaHeight);
        ASSERT_NE(nullptr, buffer) << where;
        EXPECT_EQ(std::size_t(c.lumaSize), buffer->planes[0].size()) << where;
        EXPECT_EQ(std::size_t(c.chromaSize), buffer->planes[1].size()) << where;
        EXPECT_EQ(std::size_t(c.chromaSize), buffer->planes[2].size()) << where;
        EXPECT_EQ(std::int32_t(c.width), buffer->strides[0]) << where;
        EXPECT_EQ(c.chromaStride, buffer->strides[1]) << where;
        EXPECT_EQ(c.chromaStride, buffer->strides[2]) << where;
        EXPECT_EQ(std::int32_t(c.width), buffer->width) << where;
        EXPECT_EQ(std::int32_t(c.height), buffer->height) << where;
        EXPECT_EQ("YUV420", buffer->name) << where;
    }
}

TEST(PlanarSender, BuffersCarryTheLastTimestamp)
{
    FrameFactoryDouble factory;
    PlanarBufferSendingFilterBase sender;
    EXPECT_NE(nullptr, sender.allocatePlanarBuffer(&factory, 2, 1, 0, "YUV420")); // 0 x 0 before imageSize
    sender.imageSize(4, 2);
    sender.handleInfo(timestamp(1000));
    sender.handleInfo(boost::any(FilterInfo::SetKeyFrame{true}));
    sender.handleInfo(boost::any(FilterInfo::StreamOutOfSync()));
    sender.allocatePlanarBuffer(&factory, 2, 1, 0, "YUV420");
    sender.allocatePlanarBuffer(&factory, 2, 1, 1, "YUV422");
    auto const allocations = factory.allocations();
    ASSERT_EQ(3u, allocations.size());
    EXPECT_EQ(0u, allocations[0].size);
    EXPECT_EQ(1000u, allocations[1].timestamp);
    EXPECT_EQ(1000u, allocations[2].timestamp);
    EXPECT_EQ("YUV422", allocations[2].name);
}

TEST(PlanarSender, SizesBeyondTheHostsReachAreNotAskedFor)
{
    FrameFactoryDouble factory;
    PlanarBufferSendingFilterBase sender;
    sender.imageSize(8193, 16); // above the raw-video limit
    EXPECT_EQ(nullptr, sender.allocatePlanarBuffer(&factory, 2, 1, 1, "YUV422"));
    sender.imageSize(16, 8193);
    EXPECT_EQ(nullptr, sender.allocatePlanarBuffer(&factory, 2, 1, 1, "YUV422"));
    // Within the limits, but chroma planes of 2^31 bytes do not fit the host's signed sizes.
    sender.imageSize(8192, 8192);
    EXPECT_EQ(nullptr, sender.allocatePlanarBuffer(&factory, 1, 32, 1, "YUV422"));
    EXPECT_TRUE(factory.allocations().empty());
    EXPECT_EQ(nullptr, sender.allocatePlanarBuffer(nullptr, 2, 1, 1, "YUV422"));
    factory.failAllocations(true);
    sender.imageSize(32, 16);
    EXPECT_EQ(nullptr, sender.allocatePlanarBuffer(&factory, 2, 1, 1, "YUV422"));
}

namespace {

// What a driver writes for a device that sends YUY2 frames: the sender fills each buffer with the
// layout and hands it to the host; a frame the layout refuses is released, not sent.
class Yuy2Sender : public PlanarBufferSendingFilterBase {
public:
    ByteRange process(ByteRange& in)
    {
        ByteRange const frame = in;
        in = ByteRange(in.end(), in.end());
        MFF::IPlanarBuffer* buffer = allocatePlanarBuffer(sinkFactory(sink), 2, 1, 1, YUV422Layout::CODEC_NAME);
        if (!buffer)
            return in;
        if (layout.fillPlanarFrame(frame, buffer))
            reportMediaFrame(sink, buffer);
        else
            buffer->Destroy();
        return in;
    }

    YUY2Layout layout;
};

} // namespace

TEST(PlanarSender, DriversRawVideoChainDeliversEachFrameOnce)
{
    YuvTest::Frames const& frames = YuvTest::ffmpegFrames(64, 31);
    FrameFactoryDouble factory;
    KovraTest::RecordingVideoHandler handler;
    DynamicStreamFilter chain(nullptr);
    chain.append<StreamTsChecker>();
    Yuy2Sender& sender = chain.append<Yuy2Sender>();
    VideoSinkParams sink;
    sink.handler = &handler;
    sink.factory = &factory;
    sender.sink = sink;
    sender.imageSize(64, 31);
    ASSERT_TRUE(sender.layout.init(64, 31));

    auto feed = [&](std::uint64_t time, std::string const& frame) {
        chain.processInfo(timestamp(time));
        ByteRange in(frame.data(), frame.data() + frame.size());
        chain.filter(in);
        EXPECT_TRUE(in.empty());
    };
    feed(1000, frames.yuyv422);
    feed(1040, frames.yuyv422);
    feed(1040, frames.yuyv422);                                         // sent twice by the device
    feed(1080, frames.yuyv422.substr(0, frames.yuyv422.size() / 2)); // cut short

    auto const received = handler.frames();
    ASSERT_EQ(2u, received.size());
    EXPECT_EQ(1000u, received[0].timestamp);
    EXPECT_EQ(1040u, received[1].timestamp);
    EXPECT_EQ("YUV422", received[1].name);
    EXPECT_TRUE(YuvTest::sameBytes(std::string(received[1].bytes.begin(), received[1].bytes.end()),
        YuvTest::splitPlanar(frames.yuyv422Planar, 64, 31, true).y));
    auto const buffers = factory.planarBuffers();
    ASSERT_EQ(3u, buffers.size()); // the cut frame's buffer was allocated, refused and released
    EXPECT_TRUE(buffers[2]->destroyed);
}
