// Raw YUV layouts into planar host buffers.
//
// libswscale converts into the host's planes directly only where it is known to stay inside
// them. FFmpeg 5.1's vector code writes a sample past a plane for odd widths (UYVY, and the
// generic scaler at widths below 12), reads past the end of odd-sized NV12 frames, and faults on
// NV12 chroma planes or strides that are not 16-byte aligned (its deinterleaving uses aligned
// stores). So the direct path needs a width that is a multiple of 32 (every row a multiple of 16
// bytes), an even height for 4:2:0, and 16-byte aligned planes and strides, which 1080p, 720p and
// the other common sizes give. Every other frame is staged: its rows are copied into aligned,
// padded rows of the layout's own, libswscale converts between those, and the output rows are
// copied into the host's planes, so no vector code touches a byte outside the frame or the planes.
#include "filters/yuv/YuvLayouts.h"

#include <climits>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "Limits.h"
#include "filters/yuv/FfmpegObjects.h"
#include "filters/yuv/PlanarGeometry.h"

namespace Zelm {
namespace Utility {

char const* const YUV422Layout::CODEC_NAME = "YUV422";
char const* const YUV420Layout::CODEC_NAME = "YUV420";

namespace detail {

namespace {

// Row padding of staged planes: above the widest vector libswscale reads or writes past a row.
std::size_t const STAGING_PADDING = 64;

std::size_t stagedStride(std::uint32_t rowBytes)
{
    return (rowBytes + 2 * STAGING_PADDING - 1) / STAGING_PADDING * STAGING_PADDING;
}

bool aligned16(void const* pointer)
{
    return reinterpret_cast<std::uintptr_t>(pointer) % 16 == 0;
}

// Rows of a layout's own: 64-byte aligned, kept between frames so that staging allocates only
// when the image grows. One spare row and the row padding stay zero for what libswscale reads
// past the last row.
class StagingArea {
public:
    std::uint8_t* reserve(std::size_t bytes)
    {
        if (m_bytes.size() < bytes + STAGING_PADDING)
            m_bytes.assign(bytes + STAGING_PADDING, 0);
        std::uintptr_t const at = reinterpret_cast<std::uintptr_t>(m_bytes.data());
        return m_bytes.data() + (STAGING_PADDING - at % STAGING_PADDING) % STAGING_PADDING;
    }

private:
    std::vector<std::uint8_t> m_bytes;
};

void copyRows(std::uint8_t* to, std::size_t toStride, std::uint8_t const* from, std::size_t fromStride,
    PlaneShape shape)
{
    for (std::uint32_t row = 0; row < shape.rows; ++row)
        std::memcpy(to + row * toStride, from + row * fromStride, shape.rowBytes);
}

} // namespace

struct ScaleContextHolder {
    ScaleContextHolder(AVPixelFormat from, AVPixelFormat to, bool vertical)
        : source(from == AV_PIX_FMT_YVYU422 ? AV_PIX_FMT_YUYV422 : from), destination(to), verticalChroma(vertical),
          swapChroma(from == AV_PIX_FMT_YVYU422)
    {
    }

    AVPixelFormat const source;
    AVPixelFormat const destination;
    bool const verticalChroma;
    // YVYU is YUY2 with U and V exchanged: converted as YUY2 into exchanged planes, it takes
    // libswscale's unscaled YUY2 path, four times as fast as its generic scaler for YVYU.
    bool const swapChroma;
    std::shared_ptr<SwsContext> context;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    StagingArea stagedInput;
    StagingArea stagedOutput;
};

namespace {

// The planes of one frame of the holder's size: the source's one or two planes (NV12 keeps its
// U V pairs in the second), the output's three.
struct FrameGeometry {
    PlaneShape source[2];
    PlaneShape output[3];
    std::size_t frameBytes;
};

FrameGeometry geometryOf(ScaleContextHolder const& holder)
{
    std::uint32_t const w = holder.width;
    std::uint32_t const h = holder.height;
    std::uint32_t const cw = halfRoundedUp(w);
    std::uint32_t const ch = holder.verticalChroma ? halfRoundedUp(h) : h;
    FrameGeometry g{};
    if (holder.source == AV_PIX_FMT_NV12) {
        g.source[0] = {w, h};
        g.source[1] = {2 * cw, ch};
    } else {
        g.source[0] = {4 * cw, h};
        g.source[1] = {0, 0};
    }
    g.output[0] = {w, h};
    g.output[1] = g.output[2] = {cw, ch};
    g.frameBytes = std::size_t(g.source[0].rowBytes) * g.source[0].rows
                   + std::size_t(g.source[1].rowBytes) * g.source[1].rows;
    return g;
}

bool scale(ScaleContextHolder& holder, std::uint8_t const* const source[2], std::size_t const sourceStrides[2],
    std::uint8_t* const output[3], std::size_t const outputStrides[3])
{
    bool const twoPlanes = holder.source == AV_PIX_FMT_NV12;
    std::uint8_t const* const sourcePlanes[4] = {source[0], twoPlanes ? source[1] : nullptr, nullptr, nullptr};
    int const sourceStrideValues[4] = {static_cast<int>(sourceStrides[0]),
        twoPlanes ? static_cast<int>(sourceStrides[1]) : 0, 0, 0};
    int const u = holder.swapChroma ? 2 : 1;
    int const v = holder.swapChroma ? 1 : 2;
    std::uint8_t* const outputPlanes[4] = {output[0], output[u], output[v], nullptr};
    int const outputStrideValues[4] = {static_cast<int>(outputStrides[0]), static_cast<int>(outputStrides[u]),
        static_cast<int>(outputStrides[v]), 0};
    return sws_scale(holder.context.get(), sourcePlanes, sourceStrideValues, 0, static_cast<int>(holder.height),
               outputPlanes, outputStrideValues)
           >= 0;
}

} // namespace

ConvertingLayout::ConvertingLayout(int sourceFormat, int destinationFormat, bool verticalChroma)
    : m_holder(new ScaleContextHolder(static_cast<AVPixelFormat>(sourceFormat),
          static_cast<AVPixelFormat>(destinationFormat), verticalChroma))
{
}

ConvertingLayout::~ConvertingLayout() = default;

bool ConvertingLayout::init(unsigned int width, unsigned int height)
{
    SwsContext* fresh = nullptr;
    if (width != 0 && height != 0 && width <= Limits::RAW_VIDEO_MAX_WIDTH && height <= Limits::RAW_VIDEO_MAX_HEIGHT)
        fresh = sws_getContext(static_cast<int>(width), static_cast<int>(height), m_holder->source,
            static_cast<int>(width), static_cast<int>(height), m_holder->destination, SWS_BICUBIC, nullptr, nullptr,
            nullptr);
    // Should the owner's allocation throw, shared_ptr frees the new context and the old one stays.
    std::shared_ptr<SwsContext> owner(fresh, &freeSwsContext);
    m_holder->context = owner;
    m_holder->width = fresh ? width : 0;
    m_holder->height = fresh ? height : 0;
    return fresh != nullptr;
}

bool ConvertingLayout::fillPlanarFrame(boost::iterator_range<char const*> const& frame, MFF::IPlanarBuffer* buffer)
{
    ScaleContextHolder& holder = *m_holder;
    if (!holder.context || !buffer)
        return false;
    if (buffer->GetWidth() != holder.width || buffer->GetHeight() != holder.height)
        return false;
    FrameGeometry const g = geometryOf(holder);
    if (!frame.begin() || frame.size() < g.frameBytes)
        return false;

    std::uint8_t* const planes[3] = {buffer->GetPlane0(), buffer->GetPlane1(), buffer->GetPlane2()};
    std::uint32_t const strides[3] = {buffer->GetPlane0Stride(), buffer->GetPlane1Stride(), buffer->GetPlane2Stride()};
    std::uint32_t const sizes[3] = {buffer->GetPlane0Size(), buffer->GetPlane1Size(), buffer->GetPlane2Size()};
    bool direct = holder.width % 32 == 0 && (!holder.verticalChroma || holder.height % 2 == 0);
    for (int i = 0; i < 3; ++i) {
        if (strides[i] > INT_MAX || !planeHolds(planes[i], strides[i], sizes[i], g.output[i]))
            return false;
        direct = direct && aligned16(planes[i]) && strides[i] % 16 == 0;
    }

    std::uint8_t const* const begin = reinterpret_cast<std::uint8_t const*>(frame.begin());
    std::uint8_t const* const source[2] = {begin, begin + std::size_t(g.source[0].rowBytes) * g.source[0].rows};
    std::size_t const sourceStrides[2] = {g.source[0].rowBytes, g.source[1].rowBytes};
    if (direct) {
        std::size_t const outputStrides[3] = {strides[0], strides[1], strides[2]};
        return scale(holder, source, sourceStrides, planes, outputStrides);
    }

    std::size_t inputStrides[2];
    std::size_t inputOffsets[2];
    std::size_t inputBytes = 0;
    for (int i = 0; i < 2; ++i) {
        inputStrides[i] = stagedStride(g.source[i].rowBytes);
        inputOffsets[i] = inputBytes;
        inputBytes += inputStrides[i] * (g.source[i].rows + 1);
    }
    std::size_t outputStrides[3];
    std::size_t outputOffsets[3];
    std::size_t outputBytes = 0;
    for (int i = 0; i < 3; ++i) {
        outputStrides[i] = stagedStride(g.output[i].rowBytes);
        outputOffsets[i] = outputBytes;
        outputBytes += outputStrides[i] * (g.output[i].rows + 1);
    }
    std::uint8_t* const in = holder.stagedInput.reserve(inputBytes);
    std::uint8_t* const out = holder.stagedOutput.reserve(outputBytes);
    std::uint8_t* const staged[2] = {in + inputOffsets[0], in + inputOffsets[1]};
    for (int i = 0; i < 2; ++i)
        copyRows(staged[i], inputStrides[i], source[i], sourceStrides[i], g.source[i]);
    std::uint8_t const* const stagedSource[2] = {staged[0], staged[1]};
    std::uint8_t* const stagedOutput[3] = {out + outputOffsets[0], out + outputOffsets[1], out + outputOffsets[2]};
    if (!scale(holder, stagedSource, inputStrides, stagedOutput, outputStrides))
        return false;
    for (int i = 0; i < 3; ++i)
        copyRows(planes[i], strides[i], stagedOutput[i], outputStrides[i], g.output[i]);
    return true;
}

} // namespace detail

YUY2Layout::YUY2Layout() : ConvertingLayout(AV_PIX_FMT_YUYV422, AV_PIX_FMT_YUV422P, false) {}

YVYULayout::YVYULayout() : ConvertingLayout(AV_PIX_FMT_YVYU422, AV_PIX_FMT_YUV422P, false) {}

UYVYLayout::UYVYLayout() : ConvertingLayout(AV_PIX_FMT_UYVY422, AV_PIX_FMT_YUV422P, false) {}

NV12Layout::NV12Layout() : ConvertingLayout(AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P, true) {}

namespace {

// The planar 4:2:0 copy: the luma plane, then the two chroma planes in the frame's order, each as
// large as the buffer's plane 1.
bool copyPlanar(boost::iterator_range<char const*> const& frame, MFF::IPlanarBuffer* buffer, bool vBeforeU)
{
    if (!buffer)
        return false;
    std::size_t const lumaSize = buffer->GetPlane0Size();
    std::size_t const chromaSize = buffer->GetPlane1Size();
    std::uint8_t* const luma = buffer->GetPlane0();
    std::uint8_t* const u = buffer->GetPlane1();
    std::uint8_t* const v = buffer->GetPlane2();
    if (buffer->GetPlane2Size() < chromaSize || (lumaSize && !luma) || (chromaSize && (!u || !v)))
        return false;
    if (frame.size() < lumaSize + 2 * chromaSize || (!frame.begin() && lumaSize + chromaSize))
        return false;
    char const* const begin = frame.begin();
    if (lumaSize)
        std::memcpy(luma, begin, lumaSize);
    if (chromaSize) {
        std::memcpy(vBeforeU ? v : u, begin + lumaSize, chromaSize);
        std::memcpy(vBeforeU ? u : v, begin + lumaSize + chromaSize, chromaSize);
    }
    return true;
}

} // namespace

bool YV12Layout::fillPlanarFrame(boost::iterator_range<char const*> const& frame, MFF::IPlanarBuffer* buffer)
{
    return copyPlanar(frame, buffer, true);
}

bool IYUVLayout::fillPlanarFrame(boost::iterator_range<char const*> const& frame, MFF::IPlanarBuffer* buffer)
{
    return copyPlanar(frame, buffer, false);
}

bool MONOLayout::fillPlanarFrame(boost::iterator_range<char const*> const& frame, MFF::IPlanarBuffer* buffer)
{
    if (!buffer)
        return false;
    std::size_t const lumaSize = buffer->GetPlane0Size();
    std::size_t const uSize = buffer->GetPlane1Size();
    std::size_t const vSize = buffer->GetPlane2Size();
    std::uint8_t* const luma = buffer->GetPlane0();
    std::uint8_t* const u = buffer->GetPlane1();
    std::uint8_t* const v = buffer->GetPlane2();
    if ((lumaSize && !luma) || (uSize && !u) || (vSize && !v))
        return false;
    if (frame.size() < lumaSize || (lumaSize && !frame.begin()))
        return false;
    if (lumaSize)
        std::memcpy(luma, frame.begin(), lumaSize);
    // The neutral chroma value: the frame shows in grey.
    if (uSize)
        std::memset(u, 0x80, uSize);
    if (vSize)
        std::memset(v, 0x80, vSize);
    return true;
}

} // namespace Utility
} // namespace Zelm
