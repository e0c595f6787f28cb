// The FFmpeg object helpers: packet data copied and adopted without leaks or dangling side data
// (the sanitizers' leak check sees FFmpeg's allocations), extradata ranges, the host's codec
// names, the VP9 key-frame test, and deleters that take null.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include "filters/yuv/FfmpegObjects.h"

using namespace Zelm::Utility::detail;

namespace {

std::string text(boost::iterator_range<char const*> range)
{
    return std::string(range.begin(), range.end());
}

} // namespace

TEST(FfmpegObjects, PacketsOwnWhatTheyAreGiven)
{
    AVPacket* packet = av_packet_alloc();
    ASSERT_NE(nullptr, packet);
    ASSERT_EQ(0, copyPacketData(packet, "hello", 5));
    EXPECT_EQ("hello", text(packetRange(packet)));
    EXPECT_NE(nullptr, packet->buf); // reference-counted, so av_packet_unref frees it
    // Copied over: the first copy is released (a leak would fail the sanitizer run).
    ASSERT_EQ(0, copyPacketData(packet, "world!", 6));
    EXPECT_EQ("world!", text(packetRange(packet)));
    EXPECT_EQ(0, copyPacketData(packet, "", 0));
    EXPECT_TRUE(packetRange(packet).empty());
    EXPECT_GT(0, copyPacketData(packet, "x", -1));
    EXPECT_TRUE(packetRange(packet).empty());

    // Adopting drops the side data with the old contents, once.
    ASSERT_EQ(0, copyPacketData(packet, "old", 3));
    // Gives the packet side data besides its payload, so the zero count after adoptPacketData
    // shows that both were dropped.
    ASSERT_NE(nullptr, av_packet_new_side_data(packet, AV_PKT_DATA_NEW_EXTRADATA, 4));
    // The packet takes this block over, so the test does not free it. It comes from FFmpeg's
    // allocator with input padding behind the payload; the size passed on is 4, without the
    // padding.
    auto* block = static_cast<std::uint8_t*>(av_malloc(4 + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(block, "new!", 4);
    ASSERT_EQ(0, adoptPacketData(packet, block, 4));
    EXPECT_EQ("new!", text(packetRange(packet)));
    EXPECT_EQ(0, packet->side_data_elems);
    unrefPacket(packet);
    EXPECT_TRUE(packetRange(packet).empty());
    av_packet_free(&packet);

    AVPacket* fresh = av_packet_alloc();
    // A freshly allocated packet already has size 0, so 77 is written to prove that initPacket
    // resets it; FFmpeg's own av_init_packet leaves data and size alone.
    fresh->size = 77;
    initPacket(fresh);
    EXPECT_EQ(nullptr, fresh->data);
    EXPECT_EQ(0, fresh->size);
    EXPECT_EQ(AV_NOPTS_VALUE, fresh->pts);
    EXPECT_EQ(-1, fresh->pos);
    av_packet_free(&fresh);
}

TEST(FfmpegObjects, ExtradataIsARangeOrNothing)
{
    AVCodecParameters* parameters = avcodec_parameters_alloc();
    EXPECT_EQ(nullptr, codecParametersExtradata(parameters).begin());
    parameters->extradata = static_cast<std::uint8_t*>(av_mallocz(3 + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(parameters->extradata, "abc", 3);
    // The pointer is set while the size is 0, so the range has to be empty because of the size and
    // not because of a null pointer.
    parameters->extradata_size = 0;
    EXPECT_TRUE(codecParametersExtradata(parameters).empty());
    parameters->extradata_size = 3;
    EXPECT_EQ("abc", text(codecParametersExtradata(parameters)));
    AVCodecContext* context = avcodec_alloc_context3(nullptr);
    // FFmpeg copies the extradata into the context, so both objects own a block and both are freed
    // below.
    ASSERT_EQ(0, avcodec_parameters_to_context(context, parameters));
    EXPECT_EQ("abc", text(codecContextExtradata(context)));
    freeCodecParameters(parameters);
    freeCodecContext(context);
}

TEST(FfmpegObjects, DeletersReleaseAndTakeNull)
{
    freeSwsContext(nullptr);
    closeFormatContext(nullptr);
    freeDictionary(nullptr);
    freeCodecParameters(nullptr);
    freeCodecContext(nullptr);
    freeBitStreamFilter(nullptr);
    AVDictionary* dictionary = nullptr;
    av_dict_set(&dictionary, "key", "value", 0);
    freeDictionary(dictionary);
    closeFormatContext(avformat_alloc_context());
    AVFrame* frame = nullptr;
    // allocFrame fills the caller's pointer and freeFrame sets it back to null, whereas
    // freeDictionary above takes the pointer itself and cannot clear the caller's variable.
    allocFrame(&frame);
    ASSERT_NE(nullptr, frame);
    freeFrame(&frame);
    EXPECT_EQ(nullptr, frame);
}

TEST(FfmpegObjects, CodecsHaveTheHostsFrameNames)
{
    // A codec without a host name must give an empty string and not null, since EXPECT_STREQ tells
    // the two apart.
    struct Case {
        AVCodecID id;
        char const* name;
    } const cases[] = {
        {AV_CODEC_ID_H264, "H264"}, {AV_CODEC_ID_HEVC, "H265"}, {AV_CODEC_ID_MJPEG, "MJPEG"},
        {AV_CODEC_ID_MXPEG, "MxPEG"}, {AV_CODEC_ID_RAWVIDEO, "RGB24"}, {AV_CODEC_ID_BMP, "RGBA"},
        {AV_CODEC_ID_PCM_S16BE, "PCM"}, {AV_CODEC_ID_PCM_ALAW, "G.711"}, {AV_CODEC_ID_ADPCM_G726LE, "G.726"},
        {AV_CODEC_ID_G723_1, "G.723"}, {AV_CODEC_ID_AAC, "AAC"}, {AV_CODEC_ID_NONE, ""}, {AV_CODEC_ID_AV1, ""},
    };
    for (Case const& c : cases)
        EXPECT_STREQ(c.name, codecIdName(c.id)) << avcodec_get_name(c.id);
}

TEST(FfmpegObjects, Vp9KeyFramesAreToldFromTheirHeader)
{
    using namespace std::string_literals;
    // Read from the top bit, 0x82 is 10 0 0 0 0 1 0: frame marker 2, two profile bits,
    // show_existing_frame 0, frame_type 0, hence a key frame. Profile 3 has a reserved bit after
    // the profile bits, which moves the later fields down by one: frame_type is 0x04 in 0x86 but
    // 0x02 in 0xb2.
    struct Case {
        // The s suffix on the literals keeps embedded zeros: without it "\x8a\x00" would end after
        // one byte and no longer test a two-byte frame.
        std::string bytes;
        bool header;
        bool key;
    } const cases[] = {
        {"\x82\x49"s, true, true},   // profile 0, frame_type 0
        {"\x86\x49"s, true, false},  // profile 0, frame_type 1
        {"\xa2\x49"s, true, true},   // profile 1
        {"\x8a\x00"s, true, false},  // show_existing_frame: shows an old frame, has no type
        {"\xb0\x49"s, true, true},   // profile 3, frame_type 0
        {"\xb2\x49"s, true, false},  // profile 3, frame_type 1
        {"\xb4\x00"s, true, false},  // profile 3, show_existing_frame
        {"\xb8\x49"s, false, false}, // profile 3 with its reserved bit set
        {"\x42\x49"s, false, false}, // frame marker 1
        {"\x82"s, false, false},      // one byte
    };
    for (Case const& c : cases) {
        // Starts as the opposite of the expected answer, so a call that accepts the header but
        // does not set key fails.
        bool key = !c.key;
        boost::iterator_range<char const*> const frame(c.bytes.data(), c.bytes.data() + c.bytes.size());
        int const first = static_cast<unsigned char>(c.bytes[0]);
        EXPECT_EQ(c.header, isVp9KeyFrame(frame, key)) << std::hex << first;
        if (c.header) {
            EXPECT_EQ(c.key, key) << std::hex << first;
        }
    }
}
