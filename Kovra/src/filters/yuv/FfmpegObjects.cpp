// Helpers for FFmpeg 5.1 objects.
#include "filters/yuv/FfmpegObjects.h"

#include <cerrno>
#include <cstring>
#include <map>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace Zelm {
namespace Utility {
namespace detail {

namespace {

typedef std::map<AVCodecID, char const*> CodecNames;

// The host's frame names of the codecs it takes; built when the library is loaded, read-only after.
CodecNames const CODEC_NAMES = {
    {AV_CODEC_ID_MPEG2VIDEO, "MPEG2"},
    {AV_CODEC_ID_H263, "H263"},
    {AV_CODEC_ID_MJPEG, "MJPEG"},
    {AV_CODEC_ID_MPEG4, "MPEG4"},
    {AV_CODEC_ID_RAWVIDEO, "RGB24"},
    {AV_CODEC_ID_H264, "H264"},
    {AV_CODEC_ID_BMP, "RGBA"},
    {AV_CODEC_ID_VP8, "VP8"},
    {AV_CODEC_ID_MXPEG, "MxPEG"},
    {AV_CODEC_ID_VP9, "VP9"},
    {AV_CODEC_ID_HEVC, "H265"},
    {AV_CODEC_ID_PCM_S16LE, "PCM"},
    {AV_CODEC_ID_PCM_S16BE, "PCM"},
    {AV_CODEC_ID_PCM_MULAW, "G.711"},
    {AV_CODEC_ID_PCM_ALAW, "G.711"},
    {AV_CODEC_ID_ADPCM_G726, "G.726"},
    {AV_CODEC_ID_ADPCM_G726LE, "G.726"},
    {AV_CODEC_ID_MP2, "MP2"},
    {AV_CODEC_ID_MP3, "MP3"},
    {AV_CODEC_ID_AAC, "AAC"},
    {AV_CODEC_ID_G723_1, "G.723"},
};

boost::iterator_range<char const*> bytes(std::uint8_t const* data, int size)
{
    if (!data || size <= 0)
        return boost::iterator_range<char const*>();
    char const* const begin = reinterpret_cast<char const*>(data);
    return boost::iterator_range<char const*>(begin, begin + size);
}

} // namespace

void freeSwsContext(SwsContext* context)
{
    if (context)
        sws_freeContext(context);
}

void closeFormatContext(AVFormatContext* context)
{
    if (context)
        avformat_close_input(&context);
}

void freeDictionary(AVDictionary* dictionary)
{
    if (dictionary)
        av_dict_free(&dictionary);
}

void freeCodecParameters(AVCodecParameters* parameters)
{
    if (parameters)
        avcodec_parameters_free(&parameters);
}

void freeCodecContext(AVCodecContext* context)
{
    if (!context)
        return;
    if (avcodec_is_open(context))
        avcodec_close(context);
    avcodec_free_context(&context);
}

void freeBitStreamFilter(AVBSFContext* filter)
{
    if (filter)
        av_bsf_free(&filter);
}

void initPacket(AVPacket* packet)
{
    // What av_init_packet did before FFmpeg deprecated it, for packets that live inside objects.
    std::memset(static_cast<void*>(packet), 0, sizeof(AVPacket));
    packet->pts = AV_NOPTS_VALUE;
    packet->dts = AV_NOPTS_VALUE;
    packet->pos = -1;
    packet->time_base = AVRational{0, 1};
}

void unrefPacket(AVPacket* packet)
{
    av_packet_unref(packet);
}

int adoptPacketData(AVPacket* packet, std::uint8_t* data, int size)
{
    // The packet itself is released, not a copy of it: a copy would free the side data and buffer
    // that the packet still points to.
    av_packet_unref(packet);
    return av_packet_from_data(packet, data, size);
}

int copyPacketData(AVPacket* packet, char const* source, int size)
{
    // Always released first, so a packet that held a buffer never leaks it; the copy gets its own
    // reference-counted, padded buffer, which av_packet_unref frees again.
    av_packet_unref(packet);
    if (size < 0)
        return AVERROR(EINVAL);
    if (size == 0)
        return 0;
    if (int const error = av_new_packet(packet, size))
        return error;
    std::memcpy(packet->data, source, static_cast<std::size_t>(size));
    return 0;
}

boost::iterator_range<char const*> packetRange(AVPacket const* packet)
{
    return bytes(packet->data, packet->size);
}

void allocFrame(AVFrame** frame)
{
    *frame = av_frame_alloc();
}

void freeFrame(AVFrame** frame)
{
    av_frame_free(frame);
}

boost::iterator_range<char const*> codecContextExtradata(AVCodecContext const* context)
{
    return bytes(context->extradata, context->extradata_size);
}

boost::iterator_range<char const*> codecParametersExtradata(AVCodecParameters const* parameters)
{
    return bytes(parameters->extradata, parameters->extradata_size);
}

char const* codecIdName(AVCodecID id)
{
    CodecNames::const_iterator const found = CODEC_NAMES.find(id);
    return found == CODEC_NAMES.end() ? "" : found->second;
}

bool isVp9KeyFrame(boost::iterator_range<char const*> const& frame, bool& isKeyFrame)
{
    if (frame.size() < 2)
        return false;
    unsigned int const first = static_cast<unsigned char>(frame[0]);
    auto bit = [first](int n) { return (first >> n) & 1u; };
    if ((first >> 6) != 2) // frame_marker
        return false;
    unsigned int const profile = bit(5) + 2 * bit(4);
    bool showExistingFrame;
    unsigned int frameType;
    if (profile == 3) {
        if (bit(3)) // reserved_zero
            return false;
        showExistingFrame = bit(2);
        frameType = bit(1);
    } else {
        showExistingFrame = bit(3);
        frameType = bit(2);
    }
    // A header that shows an existing frame ends with that frame's index: it has no frame type.
    isKeyFrame = !showExistingFrame && frameType == 0;
    return true;
}

} // namespace detail
} // namespace Utility
} // namespace Zelm
