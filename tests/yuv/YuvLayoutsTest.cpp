// The raw YUV layouts against ffmpeg: every layout, at sizes the direct path takes, even sizes it
// leaves to staging, odd sizes and a single pixel, fills the planes the planar sender allocates
// exactly as ffmpeg converts the same frame. Frames and planes end where an inaccessible page
// begins, so a byte read or written past them (by libswscale's vector code too) fails the test.
#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "YuvFrames.h"
#include "filters/yuv/PlanarSender.h"
#include "filters/yuv/YuvLayouts.h"
#include "support/FrameFactoryDouble.h"
#include "support/GuardedBytes.h"

using namespace Zelm;
using namespace Zelm::Utility;
using namespace YuvTest;
using KovraTest::FrameFactoryDouble;
using KovraTest::GuardedBytes;
using KovraTest::RecordedPlanarBuffer;

namespace {

enum class Layout { YUY2, YVYU, UYVY, NV12, YV12, IYUV, MONO };

struct LayoutCase {
    Layout layout;
    char const* name;
    std::string Frames::*input;
    std::string Frames::*expected; // ffmpeg's planar conversion of the input
    bool fullChromaHeight;         // the layout's output is 4:2:2
};

LayoutCase const LAYOUTS[] = {
    {Layout::YUY2, "YUY2", &Frames::yuyv422, &Frames::yuyv422Planar, true},
    {Layout::YVYU, "YVYU", &Frames::yvyu422, &Frames::yvyu422Planar, true},
    {Layout::UYVY, "UYVY", &Frames::uyvy422, &Frames::uyvy422Planar, true},
    {Layout::NV12, "NV12", &Frames::nv12, &Frames::nv12Planar, false},
    {Layout::YV12, "YV12", &Frames::yv12, &Frames::iyuv, false},
    {Layout::IYUV, "IYUV", &Frames::iyuv, &Frames::iyuv, false},
    {Layout::MONO, "MONO", &Frames::gray, &Frames::grayPlanar, false},
};

ByteRange rangeOf(GuardedBytes const& bytes, std::size_t skip = 0)
{
    return ByteRange(bytes.chars() + skip, bytes.chars() + bytes.size());
}

template <class L>
bool initAndFill(unsigned int width, unsigned int height, ByteRange frame, MFF::IPlanarBuffer* buffer)
{
    L layout;
    return layout.init(width, height) && layout.fillPlanarFrame(frame, buffer);
}

bool fill(Layout layout, unsigned int width, unsigned int height, ByteRange frame, MFF::IPlanarBuffer* buffer)
{
    switch (layout) {
    case Layout::YUY2:
        return initAndFill<YUY2Layout>(width, height, frame, buffer);
    case Layout::YVYU:
        return initAndFill<YVYULayout>(width, height, frame, buffer);
    case Layout::UYVY:
        return initAndFill<UYVYLayout>(width, height, frame, buffer);
    case Layout::NV12:
        return initAndFill<NV12Layout>(width, height, frame, buffer);
    case Layout::YV12:
        return initAndFill<YV12Layout>(width, height, frame, buffer);
    case Layout::IYUV:
        return initAndFill<IYUVLayout>(width, height, frame, buffer);
    case Layout::MONO:
        return initAndFill<MONOLayout>(width, height, frame, buffer);
    }
    return false;
}

// A host buffer in the geometry the planar sender asks for the layout's output.
RecordedPlanarBuffer* allocate(FrameFactoryDouble& factory, bool fullChromaHeight, int width, int height)
{
    PlanarBufferSendingFilterBase sender;
    sender.imageSize(width, height);
    MFF::IPlanarBuffer* buffer = sender.allocatePlanarBuffer(&factory, 2, 1, fullChromaHeight ? 1 : 0,
        fullChromaHeight ? YUV422Layout::CODEC_NAME : YUV420Layout::CODEC_NAME);
    return static_cast<RecordedPlanarBuffer*>(buffer);
}

// The frame starts inputOffset bytes into a guarded block; the planes have planeSlack bytes
// after them before their guard pages (8 leaves 16-byte multiples only 8-byte aligned).
void expectSameAsFfmpeg(LayoutCase const& c, Frames const& frames, std::size_t inputOffset, std::size_t planeSlack)
{
    std::string const where = std::string(c.name) + " " + std::to_string(frames.width) + "x"
                              + std::to_string(frames.height) + " offset " + std::to_string(inputOffset) + " slack "
                              + std::to_string(planeSlack);
    FrameFactoryDouble factory;
    factory.planeSlack(planeSlack);
    RecordedPlanarBuffer* buffer = allocate(factory, c.fullChromaHeight, frames.width, frames.height);
    ASSERT_NE(nullptr, buffer) << where;
    std::string const& frame = frames.*c.input;
    GuardedBytes input(inputOffset + frame.size());
    std::memcpy(input.data() + inputOffset, frame.data(), frame.size());
    ASSERT_TRUE(fill(c.layout, frames.width, frames.height, rangeOf(input, inputOffset), buffer)) << where;
    Planes const expected = splitPlanar(frames.*c.expected, frames.width, frames.height, c.fullChromaHeight);
    EXPECT_TRUE(sameBytes(buffer->plane(0), expected.y)) << where << " Y";
    EXPECT_TRUE(sameBytes(buffer->plane(1), expected.u)) << where << " U";
    EXPECT_TRUE(sameBytes(buffer->plane(2), expected.v)) << where << " V";
}

} // namespace

TEST(YuvLayouts, EveryLayoutFillsThePlanesFfmpegMakes)
{
    // 32 x 16 and 1080p convert straight into the host's planes; 64 x 31 does for 4:2:2 only;
    // 720 x 576 has 360-byte chroma rows, which libswscale's NV12 code cannot store unaligned.
    std::pair<int, int> const sizes[] = {{32, 16}, {1920, 1080}, {64, 31}, {720, 576}, {33, 17}, {35, 3}, {7, 5},
        {2, 1}, {1, 1}};
    for (auto const& size : sizes) {
        Frames const& frames = ffmpegFrames(size.first, size.second);
        for (LayoutCase const& c : LAYOUTS)
            expectSameAsFfmpeg(c, frames, 0, 0);
    }
}

TEST(YuvLayouts, FramesAndPlanesOffAlignmentAreFilledAlike)
{
    Frames const& frames = ffmpegFrames(1920, 1080);
    for (LayoutCase const& c : LAYOUTS) {
        expectSameAsFfmpeg(c, frames, 1, 0); // a frame at an odd address, as it may sit in a packet
        expectSameAsFfmpeg(c, frames, 0, 8); // planes 8-byte aligned: staged
    }
}

TEST(YuvLayouts, PackedPixelPairsBecomeThreePlanesInEveryOrder)
{
    // Two rows of two pixel pairs: Y0 U Y1 V.
    std::string const yuy2 = "\x01\x10\x02\x20\x03\x11\x04\x21"
                             "\x05\x12\x06\x22\x07\x13\x08\x23";
    std::string yvyu = yuy2;
    std::string uyvy = yuy2;
    for (std::size_t i = 0; i < yuy2.size(); i += 4) {
        yvyu[i + 1] = yuy2[i + 3];
        yvyu[i + 3] = yuy2[i + 1];
        uyvy[i] = yuy2[i + 1];
        uyvy[i + 1] = yuy2[i];
        uyvy[i + 2] = yuy2[i + 3];
        uyvy[i + 3] = yuy2[i + 2];
    }
    std::pair<Layout, std::string> const inputs[] = {
        {Layout::YUY2, yuy2}, {Layout::YVYU, yvyu}, {Layout::UYVY, uyvy}};
    for (auto const& input : inputs) {
        FrameFactoryDouble factory;
        RecordedPlanarBuffer* buffer = allocate(factory, true, 4, 2);
        GuardedBytes frame(input.second);
        ASSERT_TRUE(fill(input.first, 4, 2, rangeOf(frame), buffer));
        EXPECT_EQ(std::string("\x01\x02\x03\x04\x05\x06\x07\x08"), buffer->plane(0));
        EXPECT_EQ(std::string("\x10\x11\x12\x13"), buffer->plane(1));
        EXPECT_EQ(std::string("\x20\x21\x22\x23"), buffer->plane(2));
    }
}

TEST(YuvLayouts, ShortFramesAndUnfitBuffersAreRefusedUntouched)
{
    Frames const& frames = ffmpegFrames(33, 17);
    for (LayoutCase const& c : LAYOUTS) {
        FrameFactoryDouble factory;
        RecordedPlanarBuffer* buffer = allocate(factory, c.fullChromaHeight, 33, 17);
        std::string const& frame = frames.*c.input;
        // One byte short, at the end of readable memory: the layout must neither read past it
        // nor fill the buffer from what is there.
        GuardedBytes shortFrame(frame.substr(0, frame.size() - 1));
        EXPECT_FALSE(fill(c.layout, 33, 17, rangeOf(shortFrame), buffer)) << c.name;
        for (int plane = 0; plane < 3; ++plane)
            EXPECT_EQ(std::string(buffer->planes[plane].size(), '\0'), buffer->plane(plane)) << c.name << plane;
        GuardedBytes whole(frame);
        EXPECT_FALSE(fill(c.layout, 33, 17, rangeOf(whole), nullptr)) << c.name;
    }

    // Chroma planes rounded down (16 x 8 for 33 x 17), as a host of another geometry may give
    // them: the conversions would write a column and a row past them, so they are refused.
    for (LayoutCase const& c : LAYOUTS) {
        if (c.layout == Layout::YV12 || c.layout == Layout::IYUV || c.layout == Layout::MONO)
            continue; // the copies fill the planes the buffer has
        std::int32_t const chroma = 16 * (c.fullChromaHeight ? 17 : 8);
        std::int32_t const sizes[3] = {33 * 17, chroma, chroma};
        std::int32_t const strides[3] = {33, 16, 16};
        RecordedPlanarBuffer narrow("YUV", sizes, strides, 0, 33, 17);
        GuardedBytes whole(frames.*c.input);
        EXPECT_FALSE(fill(c.layout, 33, 17, rangeOf(whole), &narrow)) << c.name;
    }
}

TEST(YuvLayouts, ConvertingLayoutsWorkOnlyForTheSizeTheyWereMadeFor)
{
    Frames const& small = ffmpegFrames(32, 16);
    Frames const& large = ffmpegFrames(64, 31);
    GuardedBytes smallFrame(small.yuyv422);
    GuardedBytes largeFrame(large.yuyv422);
    FrameFactoryDouble factory;
    YUY2Layout layout;
    EXPECT_FALSE(layout.fillPlanarFrame(rangeOf(smallFrame), allocate(factory, true, 32, 16))) << "before init";
    for (auto const& size : {std::make_pair(0u, 16u), std::make_pair(32u, 0u), std::make_pair(8193u, 16u)}) {
        EXPECT_FALSE(layout.init(size.first, size.second)) << size.first << "x" << size.second;
        EXPECT_FALSE(layout.fillPlanarFrame(rangeOf(smallFrame), allocate(factory, true, 32, 16)));
    }

    ASSERT_TRUE(layout.init(32, 16));
    EXPECT_TRUE(layout.fillPlanarFrame(rangeOf(smallFrame), allocate(factory, true, 32, 16)));
    // A second init replaces the context: the new size works, the old one is refused.
    ASSERT_TRUE(layout.init(64, 31));
    EXPECT_FALSE(layout.fillPlanarFrame(rangeOf(smallFrame), allocate(factory, true, 32, 16)));
    RecordedPlanarBuffer* buffer = allocate(factory, true, 64, 31);
    ASSERT_TRUE(layout.fillPlanarFrame(rangeOf(largeFrame), buffer));
    EXPECT_TRUE(sameBytes(buffer->plane(0), splitPlanar(large.yuyv422Planar, 64, 31, true).y));
    // A larger buffer is still another size.
    EXPECT_FALSE(layout.fillPlanarFrame(rangeOf(largeFrame), allocate(factory, true, 64, 32)));
}

TEST(YuvLayouts, CopiesFollowTheBuffersPlaneSizes)
{
    // No luma plane: nothing is copied for it and the chroma blocks start the frame.
    std::int32_t const sizes[3] = {0, 2, 2};
    std::int32_t const strides[3] = {0, 1, 1};
    GuardedBytes frame(std::string("abcd"));
    std::pair<Layout, std::pair<std::string, std::string>> const cases[] = {
        {Layout::IYUV, {"ab", "cd"}}, {Layout::YV12, {"cd", "ab"}}, {Layout::MONO, {"\x80\x80", "\x80\x80"}}};
    for (auto const& c : cases) {
        RecordedPlanarBuffer buffer("YUV420", sizes, strides, 0, 2, 1);
        ASSERT_TRUE(fill(c.first, 2, 1, rangeOf(frame), &buffer));
        EXPECT_EQ(c.second.first, buffer.plane(1));
        EXPECT_EQ(c.second.second, buffer.plane(2));
    }
    // MONO paints 4:2:2 chroma planes whole.
    FrameFactoryDouble factory;
    RecordedPlanarBuffer* buffer = allocate(factory, true, 3, 3);
    GuardedBytes luma(std::string("123456789"));
    ASSERT_TRUE(fill(Layout::MONO, 3, 3, rangeOf(luma), buffer));
    EXPECT_EQ("123456789", buffer->plane(0));
    EXPECT_EQ(std::string(6, '\x80'), buffer->plane(1));
    EXPECT_EQ(std::string(6, '\x80'), buffer->plane(2));
}
