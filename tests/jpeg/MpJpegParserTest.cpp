// JPEG over RTP with the camera's header segments in RTP header extensions: the merge of the
// camera's frame header into the rebuilt image, the size learnt once, and extension data that
// belongs to one image only.
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "JpegTestSupport.h"
#include "filters/jpeg/JPEGStreamParser.h"
#include "filters/jpeg/MpJpegFilter.h"
#include "support/FilterChainHarness.h"

using namespace JpegTest;
using namespace Zelm::Utility;

namespace {

// MJPEGFilterRTP and MpJpegParser sharing their size value, driven in the RTP filter's order:
// the packet's extension, its marker record, its payload.
struct ExtensionChain {
    ExtensionChain()
        : chain(&logger), depacketiser(chain.append<MJPEGFilterRTP>()), parser(chain.append<MpJpegParser>()),
          capture(chain.append<KovraTest::Capture>()), size(boost::make_shared<unsigned int>(0))
    {
        depacketiser.m_sharedResolution = size;
        parser.m_sharedResolution = size;
    }
    Bytes packet(Rfc2435 const& payload, bool marker, std::uint16_t profile = 0, Bytes const& extension = Bytes())
    {
        if (profile != 0) {
            RTPHeaderExtension e;
            e.profile = profile;
            e.data.assign(extension.begin(), extension.end());
            parser.handleHeaderExtention(e);
        }
        chain.processInfo(boost::any(FilterInfo::SetRTPMarker{marker}));
        std::size_t const before = capture.pieces.size();
        Bytes const bytes = payload.bytes();
        ByteRange in = KovraTest::range(bytes);
        chain.filter(in);
        EXPECT_TRUE(in.empty());
        return capture.pieces.size() > before ? capture.pieces.back() : Bytes();
    }
    Bytes image(std::uint16_t profile = 0, Bytes const& extension = Bytes(), Bytes scan = {1, 2, 3})
    {
        Rfc2435 p;
        p.scan = scan;
        return packet(p, true, profile, extension);
    }

    KovraTest::RecordingLogger logger;
    DynamicStreamFilter chain;
    MJPEGFilterRTP& depacketiser;
    MpJpegParser& parser;
    KovraTest::Capture& capture;
    boost::shared_ptr<unsigned int> size;
};

// A camera's SOF0 for width x height, and a segment of its own in front of it.
Bytes cameraSegments(unsigned int width, unsigned int height)
{
    return {0xFF, 0xFE, 0x00, 0x05, 'c', 'a', 'm', // a comment segment of the camera
            0xFF, 0xC0, 0x00, 0x11, 0x08, static_cast<unsigned char>(height >> 8), static_cast<unsigned char>(height),
            static_cast<unsigned char>(width >> 8), static_cast<unsigned char>(width), 0x03, 0x01, 0x22, 0x00, 0x02,
            0x11, 0x01, 0x03, 0x11, 0x01, 0x00, 0x00}; // padding to whole words
}

std::vector<unsigned int> markers(Bytes const& jpeg)
{
    std::vector<unsigned int> out;
    for (Segment const& s : segments(jpeg))
        out.push_back(s.marker);
    return out;
}

TEST(MpJpegParser, WithoutExtensionsImagesPassUnchanged)
{
    ExtensionChain c;
    KovraTest::DepacketiserHarness<MJPEGFilterRTP> alone;
    alone.chain.processInfo(boost::any(FilterInfo::SetRTPMarker{true}));
    Rfc2435 p;
    p.scan = {1, 2, 3};
    Bytes const expected = alone.feed(p.bytes());
    EXPECT_EQ(expected, c.image());
    EXPECT_EQ(expected, c.image());
    EXPECT_EQ(0u, *c.size);
}

TEST(MpJpegParser, TheCameraFrameHeaderReplacesTheRebuiltOne)
{
    ExtensionChain c;
    Bytes const merged = c.image(0xFFD8, cameraSegments(2592, 1944));
    EXPECT_EQ((1944u << 16) | 2592u, *c.size);
    // The camera's segments up to its SOF0 (the rebuilt DQTs just before that SOF0), then the
    // rebuilt image from its Huffman tables on; the rebuilt APP0 and SOF0 are gone.
    EXPECT_EQ((std::vector<unsigned int>{0xFE, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA}), markers(merged));
    std::vector<Segment> const all = segments(merged);
    Bytes const sof = find(all, 0xC0)->body;
    EXPECT_EQ(1944u, (unsigned(sof[1]) << 8) | sof[2]);
    EXPECT_EQ(2592u, (unsigned(sof[3]) << 8) | sof[4]);
    Bytes scan;
    segments(merged, &scan);
    EXPECT_EQ((Bytes{1, 2, 3, 0xFF, 0xD9}), scan);
    EXPECT_EQ(std::vector<bool>({true, true}), c.capture.keyFlags) << "one from each filter, before the image";

    // A later frame header of another size does not change what was learnt.
    Bytes const second = c.image(0xFFD8, cameraSegments(4000, 3000));
    EXPECT_EQ((1944u << 16) | 2592u, *c.size);
    EXPECT_EQ(4000u, (unsigned(find(segments(second), 0xC0)->body[3]) << 8) | find(segments(second), 0xC0)->body[4]);
}

TEST(MpJpegParser, ExtensionDataBelongsToOneImageOnly)
{
    // A camera that sends the extension with some images only: the images without it are the
    // rebuilt ones, never the last merged image again.
    ExtensionChain c;
    Bytes const merged = c.image(0xFFD8, cameraSegments(2592, 1944));
    Bytes const plain = c.image(0, Bytes(), {7, 7, 7});
    EXPECT_NE(merged, plain);
    Bytes scan;
    std::vector<Segment> const all = segments(plain, &scan);
    EXPECT_EQ(0xE0u, all[0].marker) << "the rebuilt image with its own APP0";
    EXPECT_EQ((Bytes{7, 7, 7, 0xFF, 0xD9}), scan);

    // Extensions over several packets (0xFFFF continues), and a continuation without an opening
    // extension, which has nothing to continue.
    Bytes const segmentsOfCamera = cameraSegments(2592, 1944);
    Bytes const firstHalf(segmentsOfCamera.begin(), segmentsOfCamera.begin() + 12);
    Bytes const secondHalf(segmentsOfCamera.begin() + 12, segmentsOfCamera.end());
    Rfc2435 p;
    p.scan = {1};
    c.packet(p, false, 0xFFD8, firstHalf);
    p.offset = 1;
    Bytes const joined = c.packet(p, true, 0xFFFF, secondHalf);
    EXPECT_EQ(2592u, (unsigned(find(segments(joined), 0xC0)->body[3]) << 8) | find(segments(joined), 0xC0)->body[4]);
    Bytes const alone = c.image(0xFFFF, secondHalf);
    EXPECT_EQ(0xE0u, segments(alone)[0].marker);
    // Other profiles are not JPEG segments.
    EXPECT_EQ(0xE0u, segments(c.image(0xBEDE, segmentsOfCamera))[0].marker);
}

TEST(MpJpegParser, AWholeImageInTheExtensionsIsHandedOnInsteadOfTheRebuiltOne)
{
    ExtensionChain c;
    Bytes extension = cameraSegments(2592, 1944);
    extension.resize(extension.size() - 2);
    Bytes const tail{0xFF, 0xDA, 0x00, 0x02, 9, 9, 0xFF, 0xD9, 0, 0};
    extension.insert(extension.end(), tail.begin(), tail.end());
    Bytes const image = c.image(0xFFD8, extension);
    Bytes expected{0xFF, 0xD8};
    expected.insert(expected.end(), extension.begin(), extension.end() - 2);
    EXPECT_EQ(expected, image);
    // And only for that image.
    EXPECT_EQ(0xE0u, segments(c.image())[0].marker);
}

TEST(MpJpegParser, BrokenCameraHeadersDropTheImage)
{
    ExtensionChain c;
    Bytes extension = cameraSegments(2592, 1944);
    extension[10] = 0x40; // SOF0 length 0x40: past the bytes gathered
    EXPECT_TRUE(c.image(0xFFD8, extension).empty());
    EXPECT_EQ(1u, c.logger.countContaining("Attempt to erase from buffer outside of range. c0Length=64 "
                                           "m_buffer.size()=30 offset=9 this="));
    // The next image is whole again, and a loss of sync empties what was gathered.
    EXPECT_FALSE(c.image().empty());
    Rfc2435 p;
    c.packet(p, false, 0xFFD8, cameraSegments(2592, 1944));
    c.chain.processInfo(boost::any(FilterInfo::StreamOutOfSync()));
    EXPECT_EQ(0xE0u, segments(c.image())[0].marker);
}

} // namespace
