// Raw video frames made at test time by ffmpeg: its test pattern at a given size in each raw
// layout, as its rawvideo muxer writes them, and ffmpeg's own conversion of each to the planar
// layout the library fills (yuv422p for the packed 4:2:2 layouts, yuv420p for the others).
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace YuvTest {

struct Frames {
    int width;
    int height;
    // Inputs, as devices send them.
    std::string yuyv422, yvyu422, uyvy422, nv12, iyuv, yv12, gray;
    // ffmpeg's planar conversions: yuv422p for the 4:2:2 layouts, yuv420p for the others.
    std::string yuyv422Planar, yvyu422Planar, uyvy422Planar, nv12Planar, grayPlanar;
};

// Made once per size and process; throws std::runtime_error when ffmpeg fails, so a machine
// without it fails loudly.
Frames const& ffmpegFrames(int width, int height);

// Planes Y, U, V of a planar frame laid out without row padding.
struct Planes {
    std::string y, u, v;
};
Planes splitPlanar(std::string const& frame, int width, int height, bool fullChromaHeight);

// Equal bytes, or where the first difference lies.
::testing::AssertionResult sameBytes(std::string const& actual, std::string const& expected);

} // namespace YuvTest
