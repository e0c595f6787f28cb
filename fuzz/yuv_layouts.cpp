// Fuzz target for the raw YUV layouts: byte 0 picks the layout, bytes 1 and 2 the image size
// (1 to 64 pixels a side, so both the direct and the staged conversions run), byte 3 whether the
// host buffer has the planar sender's geometry or planes of sizes and strides read from bytes 4
// to 9; the rest is the device's frame, of any length. Frame and planes end where an inaccessible
// page begins, so a byte read or written past them faults, inside libswscale too.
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 10)
        return 0;
    unsigned const layout = data[0] % 7;
    std::uint32_t const w = data[1] % 64 + 1;
    std::uint32_t const h = data[2] % 64 + 1;
    bool const fullChroma = layout < 3;
    std::uint32_t sizes[3];
    std::uint32_t strides[3];
    if (data[3] & 1) {
        for (int i = 0; i < 3; ++i) {
            strides[i] = data[4 + i] % 80;
            sizes[i] = strides[i] * (data[7 + i] % 70);
        }
    } else {
        // What the planar sender asks the host for.
        std::uint32_t const cw = w / 2 + w % 2;
        std::uint32_t const ch = fullChroma ? h : h / 2 + h % 2;
        sizes[0] = w * h;
        sizes[1] = sizes[2] = cw * ch;
        strides[0] = w;
        strides[1] = strides[2] = cw;
    }
    Buffer buffer(sizes, strides, w, h);
    GuardedBytes frame(size - 10);
    if (frame.size())
        std::memcpy(frame.data(), data + 10, frame.size());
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
