// Small helpers for FFmpeg 5.1 objects: the deleters that owners of FFmpeg objects bind into
// smart pointers, packet data copied or adopted into reference-counted packets, extradata as byte
// ranges, the frame names of FFmpeg codec ids, and the VP9 key-frame test. The raw YUV layouts use
// freeSwsContext; the rest is there for code that holds FFmpeg objects of its own.
#pragma once

#include <cstdint>

#include <boost/range/iterator_range.hpp>

extern "C" {
#include <libavcodec/codec_id.h>
}

struct AVBSFContext;
struct AVCodecContext;
struct AVCodecParameters;
struct AVDictionary;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace Zelm {
namespace Utility {
namespace detail {

// Deleters: each accepts null and does nothing then.
void freeSwsContext(SwsContext* context);
void closeFormatContext(AVFormatContext* context);
void freeDictionary(AVDictionary* dictionary);
void freeCodecParameters(AVCodecParameters* parameters);
// Closes the codec when one is open in the context, then frees it.
void freeCodecContext(AVCodecContext* context);
void freeBitStreamFilter(AVBSFContext* filter);

// A packet that has never held data: no data, size 0, no timestamps (AV_NOPTS_VALUE), position -1.
void initPacket(AVPacket* packet);
void unrefPacket(AVPacket* packet);
// Releases what the packet held and makes it the owner of data, a block from av_malloc of size
// bytes followed by AV_INPUT_BUFFER_PADDING_SIZE bytes of padding, which decoders may read. 0 on
// success; on an FFmpeg error (negative) the packet is empty and the block is still the caller's.
int adoptPacketData(AVPacket* packet, std::uint8_t* data, int size);
// Releases what the packet held and gives it a padded, reference-counted copy of size bytes.
// 0 on success (also for size 0: an empty packet); a negative FFmpeg error for a negative size
// or a failed allocation, the packet then being empty.
int copyPacketData(AVPacket* packet, char const* source, int size);
boost::iterator_range<char const*> packetRange(AVPacket const* packet);

void allocFrame(AVFrame** frame);
void freeFrame(AVFrame** frame);

// The extradata bytes; an empty range (both ends null) when there are none.
boost::iterator_range<char const*> codecContextExtradata(AVCodecContext const* context);
boost::iterator_range<char const*> codecParametersExtradata(AVCodecParameters const* parameters);

// The frame name the host knows the codec by ("H264", "G.711", ...), "" for a codec it has none for.
char const* codecIdName(AVCodecID id);

// Reads the start of a VP9 uncompressed frame header. False when the bytes do not start one (fewer
// than two bytes, a frame marker other than 2, a profile 3 header with its reserved bit set);
// otherwise true with isKeyFrame set for a key frame. A frame that only shows an already decoded
// one (show_existing_frame) carries no frame type and is no key frame.
bool isVp9KeyFrame(boost::iterator_range<char const*> const& frame, bool& isKeyFrame);

} // namespace detail
} // namespace Utility
} // namespace Zelm
