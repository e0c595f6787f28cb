// The base of raw video senders: planar host buffers in the geometry of the YUV layouts.
#include "filters/yuv/PlanarSender.h"

#include <limits>

#include "Limits.h"
#include "filters/FilterInfo.h"

namespace Zelm {
namespace Utility {

PlanarBufferSendingFilterBase::PlanarBufferSendingFilterBase() : timeStamp(0), width(0), height(0) {}

void PlanarBufferSendingFilterBase::handleInfo(boost::any const& info)
{
    if (FilterInfo::SetTimeStamp const* record = FilterInfo::get<FilterInfo::SetTimeStamp>(info))
        timeStamp = record->timestamp;
}

void PlanarBufferSendingFilterBase::imageSize(unsigned int imageWidth, unsigned int imageHeight)
{
    width = imageWidth;
    height = imageHeight;
}

MFF::IPlanarBuffer* PlanarBufferSendingFilterBase::allocatePlanarBuffer(MFF::IMultimediaFrameFactory* factory,
    int chromaDivisor, int chromaMultiplier, int fullChromaHeight, char const* frameName)
{
    if (!factory || width > Limits::RAW_VIDEO_MAX_WIDTH || height > Limits::RAW_VIDEO_MAX_HEIGHT)
        return nullptr;
    std::int64_t chromaStride = 0;
    if (chromaDivisor > 0 && chromaMultiplier > 0)
        chromaStride = (std::int64_t(width) * chromaMultiplier + chromaDivisor - 1) / chromaDivisor;
    std::int64_t const chromaHeight = fullChromaHeight ? height : height / 2 + height % 2;
    std::int64_t const chromaSize = chromaHeight * chromaStride;
    std::int64_t const lumaSize = std::int64_t(width) * height;
    std::int64_t const most = std::numeric_limits<std::int32_t>::max();
    if (chromaStride > most || chromaSize > most || lumaSize > most)
        return nullptr;
    std::int32_t const stride = static_cast<std::int32_t>(chromaStride);
    std::int32_t const size = static_cast<std::int32_t>(chromaSize);
    return factory->AllocatePlanarBuffer(frameName, static_cast<std::int32_t>(lumaSize), size, size,
        static_cast<std::int32_t>(width), stride, stride, timeStamp, static_cast<std::int32_t>(width),
        static_cast<std::int32_t>(height));
}

} // namespace Utility
} // namespace Zelm
