// Raw YUV frames from devices that send uncompressed video, turned into the host's planar frame
// buffers (planes Y, U, V). The packed 4:2:2 layouts YUY2, YVYU and UYVY and the semi-planar NV12
// are converted by libswscale; the planar YV12 and IYUV are copied plane by plane; MONO copies the
// luma plane and paints the chroma planes grey.
//
// A driver allocates the buffer with PlanarBufferSendingFilterBase (PlanarSender.h) in the
// geometry of the layout's output, fills it with fillPlanarFrame and hands it to the host.
// Every layout refuses (returns false, writing nothing) a frame shorter than its layout needs and
// a buffer whose planes cannot hold the output; the buffer is then the caller's to release.
//
// Input geometry, for w × h pixels, cw = ceil(w / 2) and ch = ceil(h / 2):
//   YUY2, YVYU, UYVY  h rows of 4·cw bytes (whole pixel pairs; an odd width ends with a padding
//                     luma sample, as ffmpeg's rawvideo frames do)           -> 4:2:2, "YUV422"
//   NV12              w·h luma bytes, then ch rows of 2·cw bytes of U V pairs  -> 4:2:0, "YUV420"
//   YV12, IYUV        the Y plane, then V then U (YV12) or U then V (IYUV), each plane as large as
//                     the buffer's plane and without row padding              -> the buffer's planes
//   MONO              the Y plane only                                        -> Y, with U = V = 0x80
#pragma once

#include <cstdint>
#include <memory>

#include <boost/range/iterator_range.hpp>

#include "sdk/Frames.h"

namespace Zelm {
namespace Utility {

// Frame names of the planar frames, given to the host's frame factory.
struct YUV422Layout {
    static char const* const CODEC_NAME; // "YUV422": planar 4:2:2 (YUY2, YVYU, UYVY)
};
struct YUV420Layout {
    static char const* const CODEC_NAME; // "YUV420": planar 4:2:0 (NV12, YV12, IYUV)
};

namespace detail {

struct ScaleContextHolder;

// A layout whose frames libswscale converts: one context per image size, made by init.
class ConvertingLayout {
public:
    ConvertingLayout(ConvertingLayout const&) = delete;
    ConvertingLayout& operator=(ConvertingLayout const&) = delete;

    // Prepares for frames of width × height pixels, replacing (and freeing) the context made for
    // another size. False when there is no context for that size (0, above the raw-video limits,
    // or refused by libswscale): frames are then refused until an init succeeds.
    bool init(unsigned int width, unsigned int height);

    // Converts the frame that starts at frame's begin into buffer, whose width and height must be
    // those given to init. False, with nothing written, before a successful init, for a null
    // buffer, another size, planes too small for the output, or a frame shorter than one image.
    bool fillPlanarFrame(boost::iterator_range<char const*> const& frame, MFF::IPlanarBuffer* buffer);

protected:
    // sourceFormat and destinationFormat are AVPixelFormat values; verticalChroma tells whether
    // the source and the output keep one chroma row per two image rows (4:2:0).
    ConvertingLayout(int sourceFormat, int destinationFormat, bool verticalChroma);
    ~ConvertingLayout();

private:
    std::unique_ptr<ScaleContextHolder> m_holder;
};

} // namespace detail

class YUY2Layout : public detail::ConvertingLayout {
public:
    YUY2Layout();
};

class YVYULayout : public detail::ConvertingLayout {
public:
    YVYULayout();
};

class UYVYLayout : public detail::ConvertingLayout {
public:
    UYVYLayout();
};

class NV12Layout : public detail::ConvertingLayout {
public:
    NV12Layout();
};

// The copying layouts need no preparation; init only keeps the interface the same for all.
class YV12Layout {
public:
    bool init(unsigned int, unsigned int) { return true; }
    bool fillPlanarFrame(boost::iterator_range<char const*> const& frame, MFF::IPlanarBuffer* buffer);
};

class IYUVLayout {
public:
    bool init(unsigned int, unsigned int) { return true; }
    bool fillPlanarFrame(boost::iterator_range<char const*> const& frame, MFF::IPlanarBuffer* buffer);
};

class MONOLayout {
public:
    bool init(unsigned int, unsigned int) { return true; }
    // Fills the chroma planes, whichever geometry the buffer has, with the neutral value 0x80.
    bool fillPlanarFrame(boost::iterator_range<char const*> const& frame, MFF::IPlanarBuffer* buffer);
};

} // namespace Utility
} // namespace Zelm
