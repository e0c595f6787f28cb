// The plane geometry shared by the planar frame sender, which asks the host for the planes, and
// the raw YUV layouts, which fill them: both round a subsampled chroma plane up, as every YUV tool
// does, so the last column (and row) of an odd-sized image has its chroma and nothing the layouts
// write falls outside the planes the sender asked for.
#pragma once

#include <cstdint>

namespace Zelm {
namespace Utility {
namespace detail {

// Chroma samples of a row of `width` pixels with horizontal subsampling by two.
inline std::uint32_t halfRoundedUp(std::uint32_t value)
{
    return value / 2 + value % 2;
}

// Width and height of one plane in bytes and rows; an empty plane has both 0.
struct PlaneShape {
    std::uint32_t rowBytes;
    std::uint32_t rows;
};

// Whether a host plane (first byte, stride and size as the buffer reports them) has room for
// `shape` without any row overlapping the next or the last one passing the plane's end.
inline bool planeHolds(std::uint8_t const* plane, std::uint32_t stride, std::uint32_t size, PlaneShape shape)
{
    if (shape.rowBytes == 0 || shape.rows == 0)
        return true;
    if (!plane || stride < shape.rowBytes)
        return false;
    return std::uint64_t(stride) * (shape.rows - 1) + shape.rowBytes <= size;
}

} // namespace detail
} // namespace Utility
} // namespace Zelm
