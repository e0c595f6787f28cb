// The base of a driver's sender of raw video frames: it keeps the timestamp and image size of the
// next frame and asks the host's frame factory for a planar buffer in the plane geometry that a
// raw YUV layout (YuvLayouts.h) fills. Filling the buffer and handing it to the host (with
// reportMediaFrame, BufferSender.h) are the deriving sender's; this class is no chain filter of
// its own, but its handleInfo takes the chain's records.
//
//   output of the layout                    chromaDivisor  chromaMultiplier  fullChromaHeight  frame name
//   planar 4:2:2 (YUY2, YVYU, UYVY)         2              1                 1                 YUV422Layout::CODEC_NAME
//   planar 4:2:0 (NV12, YV12, IYUV)         2              1                 0                 YUV420Layout::CODEC_NAME
//   MONO fills either geometry.
#pragma once

#include <cstdint>

#include <boost/any.hpp>

#include "filters/BufferSender.h"
#include "sdk/Frames.h"

namespace Zelm {
namespace Utility {

class PlanarBufferSendingFilterBase : public detail::BasicSenderParams<VideoSinkParams> {
public:
    PlanarBufferSendingFilterBase();

    // A FilterInfo::SetTimeStamp gives the timestamp of the frames that follow; other records are
    // ignored.
    void handleInfo(boost::any const& info);
    // The size of the frames that follow.
    void imageSize(unsigned int width, unsigned int height);

    // A planar buffer for one frame of the stored size and timestamp, planes without row padding:
    // Y of width × height bytes; U and V with rows of width × chromaMultiplier / chromaDivisor
    // bytes (none for a divisor or multiplier below 1) and height rows, or half as many when
    // fullChromaHeight is 0. Subsampled chroma is rounded up, so an odd-sized image keeps the
    // chroma of its last column and row. Null when the factory is null or returns null, and for
    // a size above the raw-video limits or planes that do not fit the host's 32-bit sizes.
    MFF::IPlanarBuffer* allocatePlanarBuffer(MFF::IMultimediaFrameFactory* factory, int chromaDivisor,
        int chromaMultiplier, int fullChromaHeight, char const* frameName);

    std::uint64_t timeStamp;
    std::uint32_t width;
    std::uint32_t height;
};

} // namespace Utility
} // namespace Zelm
