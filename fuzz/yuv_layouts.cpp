// Fuzz target for the raw YUV layouts, over a structured input so that the library's own size and
// plane arithmetic gets explored (the conversion itself runs in libswscale, which gives the fuzzer
// no feedback): byte 0 picks the layout, bytes 1 and 2 the image size (1 to 64 pixels a side, so
// both the direct and the staged conversions run), byte 3 how the host buffer is shaped (bit 0:
// the planar sender's geometry with each plane's size and stride moved by bytes 6 to 11, or sizes
// and strides read from them; bit 1: a buffer one pixel wider than the frame), byte 4 the frame's
// length (exactly what the layout needs, a few bytes less or more as byte 5 says, or the rest of
// the input as it is); the rest of the input fills the frame, repeated. Frame and planes end where
// an inaccessible page begins, so a byte read or written past them faults, inside libswscale too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "filters/yuv/PlanarSender.h"
#include "filters/yuv/YuvLayouts.h"
#include "support/GuardedBytes.h"

using namespace Zelm;
using namespace Zelm::Utility;
using KovraTest::GuardedBytes;

namespace {

class Buffer : public MFF::IPlanarBuffer {
public:
    Buffer(std::uint32_t const sizes[3], std::uint32_t const strides[3], std::uint32_t w, std::uint32_t h)
        : m_width(w), m_height(h)
    {
        for (int i = 0; i < 3; ++i) {
            m_planes[i] = GuardedBytes(sizes[i]);
            m_strides[i] = strides[i];
        }
    }
    void* QueryInterface(char const*) override { return nullptr; }
    std::uint64_t GetTimeStamp() override { return 0; }
    char const* GetName() override { return "fuzz"; }
    MFF::BufferTypes GetBufferType() override { return MFF::BT_PLANAR_VIDEO; }
    void Destroy() override {}
    std::uint8_t* GetPlane0() override { return m_planes[0].data(); }
    std::uint8_t* GetPlane1() override { return m_planes[1].data(); }
    std::uint8_t* GetPlane2() override { return m_planes[2].data(); }
    std::uint32_t GetPlane0Size() override { return static_cast<std::uint32_t>(m_planes[0].size()); }
    std::uint32_t GetPlane1Size() override { return static_cast<std::uint32_t>(m_planes[1].size()); }
    std::uint32_t GetPlane2Size() override { return static_cast<std::uint32_t>(m_planes[2].size()); }
    std::uint32_t GetPlane0Stride() override { return m_strides[0]; }
    std::uint32_t GetPlane1Stride() override { return m_strides[1]; }
    std::uint32_t GetPlane2Stride() override { return m_strides[2]; }
    std::uint32_t GetWidth() override { return m_width; }
    std::uint32_t GetHeight() override { return m_height; }

private:
    GuardedBytes m_planes[3];
    std::uint32_t m_strides[3];
    std::uint32_t m_width;
    std::uint32_t m_height;
};

template <class Layout>
void fill(std::uint32_t w, std::uint32_t h, ByteRange frame, MFF::IPlanarBuffer* buffer)
{
    Layout layout;
    layout.init(w, h);
    layout.fillPlanarFrame(frame, buffer);
    layout.fillPlanarFrame(frame, buffer); // a second frame reuses the staging rows
}

// The frame bytes a layout needs for w x h, worked out here apart from the library's geometry.
std::size_t frameBytes(unsigned layout, std::uint32_t w, std::uint32_t h)
{
    std::size_t const cw = w / 2 + w % 2;
    std::size_t const ch = h / 2 + h % 2;
    if (layout < 3)
        return cw * 4 * h; // packed 4:2:2, two pixels in four bytes
    if (layout < 6)
        return std::size_t(w) * h + 2 * cw * ch;
    return std::size_t(w) * h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::size_t const header = 12;
    if (size < header)
        return 0;
    unsigned const layout = data[0] % 7;
    std::uint32_t const w = data[1] % 64 + 1;
    std::uint32_t const h = data[2] % 64 + 1;
    bool const fullChroma = layout < 3;
    std::uint32_t sizes[3];
    std::uint32_t strides[3];
    if (data[3] & 1) {
        for (int i = 0; i < 3; ++i) {
            strides[i] = data[6 + i] % 80;
            sizes[i] = strides[i] * (data[9 + i] % 70);
        }
    } else {
        // What the planar sender asks the host for, each size and stride moved by -8 to +7.
        std::uint32_t const cw = w / 2 + w % 2;
        std::uint32_t const ch = fullChroma ? h : h / 2 + h % 2;
        std::uint32_t const exactSizes[3] = {w * h, cw * ch, cw * ch};
        std::uint32_t const exactStrides[3] = {w, cw, cw};
        for (int i = 0; i < 3; ++i) {
            int const sizeDelta = int(data[6 + i] & 15) - 8;
            int const strideDelta = int(data[9 + i] & 15) - 8;
            sizes[i] = std::uint32_t(std::max(0, int(exactSizes[i]) + (data[6 + i] & 16 ? sizeDelta : 0)));
            strides[i] = std::uint32_t(std::max(0, int(exactStrides[i]) + (data[9 + i] & 16 ? strideDelta : 0)));
        }
    }
    Buffer buffer(sizes, strides, w + ((data[3] >> 1) & 1), h);
    std::uint8_t const* const content = data + header;
    std::size_t const fillSize = size - header;
    std::size_t const exact = frameBytes(layout, w, h);
    std::size_t length = fillSize;
    switch (data[4] % 4) {
    case 0:
        length = exact;
        break;
    case 1:
        length = exact - std::min<std::size_t>(exact, data[5] % 16);
        break;
    case 2:
        length = exact + data[5] % 16;
        break;
    default:
        break;
    }
    GuardedBytes frame(length);
    for (std::size_t i = 0; i < length && fillSize; ++i)
        frame.data()[i] = content[i % fillSize];
    ByteRange const range(frame.chars(), frame.chars() + frame.size());
    switch (layout) {
    case 0:
        fill<YUY2Layout>(w, h, range, &buffer);
        break;
    case 1:
        fill<YVYULayout>(w, h, range, &buffer);
        break;
    case 2:
        fill<UYVYLayout>(w, h, range, &buffer);
        break;
    case 3:
        fill<NV12Layout>(w, h, range, &buffer);
        break;
    case 4:
        fill<YV12Layout>(w, h, range, &buffer);
        break;
    case 5:
        fill<IYUVLayout>(w, h, range, &buffer);
        break;
    default:
        fill<MONOLayout>(w, h, range, &buffer);
        break;
    }
    return 0;
}
