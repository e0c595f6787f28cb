// JPEG images out of two kinds of stream: the RTP payload format for JPEG (RFC 2435), whose packets
// carry scan data behind a small header and leave the receiver to rebuild the JPEG headers, and a
// plain byte stream of concatenated JPEG images (ITU-T T.81 markers). Also the reader that
// announces the comment segments of an image as user data for the video sender.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/any.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "LoggerHelper.h"
#include "filters/FilterInfo.h"
#include "filters/FilterTraits.h"
#include "sdk/Logger.h"

namespace Zelm {
namespace Utility {

// Depacketiser of RFC 2435: collects the fragments of one image, writes SOI, APP0, DRI, DQT, SOF0,
// the standard DHT tables and SOS in front of the scan data and hands the image on as a key frame
// when the RTP marker ends it. The RTP filter before it passes every payload on alone and
// announces each packet's marker bit with SetRTPMarker before the payload.
//
// An image is only ever handed on whole: a stream joined in the middle of an image, a lost or
// misplaced fragment, or a first fragment whose quantisation tables do not fit drop that image,
// and the filter resumes at the next first fragment (offset 0) or after the next marker.
class MJPEGFilterRTP : public LoggerDetail::LogCollapserMaker {
public:
    MJPEGFilterRTP();
    virtual ~MJPEGFilterRTP();

    virtual void emitInfo(boost::any const& info) = 0;
    virtual ILogger* getLogger() const = 0;

    // The frame size the SDP gives (0 when it gives none); used where the 8-bit size fields of
    // the payload header cannot say it.
    void setDefaultResolution(unsigned int width, unsigned int height);

    // Takes one RTP payload whole; returns a complete image or an empty range.
    ByteRange process(ByteRange& in);
    // Empties the image handed out (its capacity stays for the next).
    void consume(ByteRange rest);
    // SetRTPMarker: whether the payload that follows ends the image. StreamOutOfSync: the image
    // under way is dropped.
    void handleInfo(boost::any const& info);

    void dropInternalBuffer();
    // Reads the payload header; for the first fragment of an image also writes the rebuilt JPEG
    // headers into the image. Returns where the scan data begins, or null when the payload cannot
    // be used (too short for its headers, quantisation tables that do not fit).
    char const* generateJPEGHeader(char const* begin, char const* end);

    // Set by drivers of cameras that put bits 8-11 of width/8 and height/8 into the type-specific
    // byte (high and low nibble); the library never sets it.
    bool m_extendedResolution;
    // The size shared with the MpJpegParser of the same chain: height in the upper, width in the
    // lower 16 bits, 0 until the parser has learnt one. May be null.
    boost::shared_ptr<unsigned int> m_sharedResolution;

private:
    enum State : std::uint32_t { Idle = 0, Receiving = 1, MarkerSeen = 2 };

    ByteRange nothing() const;
    // Ends the image under way without output; unless this packet ends it, later packets are
    // dropped until one that starts an image or carries the marker.
    void dropImage(bool lastOfImage);
    bool quantisationTables(unsigned int q, unsigned char const*& header, unsigned char const* end,
                            unsigned char const*& tables, std::size_t& size);

    std::uint32_t m_state;
    std::vector<char> m_frame;       // rebuilt headers followed by the scan data received
    std::uint32_t m_expectedOffset;  // scan-data bytes of the current image received so far
    bool m_skipUntilMarker;
    std::uint32_t m_defaultWidth;
    std::uint32_t m_defaultHeight;
    boost::optional<std::uint32_t> m_firstSize; // width plus height of the first packet parsed
    // Tables computed for the last quality factor used, and the last in-band tables with their Q
    // (RFC 2435 lets a sender of Q 128-254 send them once and then a length of 0).
    int m_computedQ;
    unsigned char m_computed[128];
    int m_inBandQ;
    std::size_t m_inBandSize;
    unsigned char m_inBand[128];
    FilterInfo::Reusable<FilterInfo::SetKeyFrame> m_keyFrameInfo;
};

// Cuts a byte stream of concatenated JPEG images into single images, each from its start-of-image
// marker to its end-of-image marker, and marks each as a key frame. The image's marker segments
// are walked by their lengths, so an end marker inside a segment (an Exif thumbnail) does not end
// the image. Bytes before an image are dropped; a partial image is left in the input for the
// feeder to offer again with more bytes.
class MJPEGFilter : public LoggerDetail::LogCollapserMaker {
public:
    MJPEGFilter();
    virtual ~MJPEGFilter();

    virtual void emitInfo(boost::any const& info) = 0;
    virtual ILogger* getLogger() const = 0;

    ByteRange process(ByteRange& in);

private:
    FilterInfo::Reusable<FilterInfo::SetKeyFrame> m_keyFrameInfo;
};

// Passes images through unchanged and announces the text of each comment segment (FF FE) before
// the start of scan as a UserData record.
class JpegCommentParser {
public:
    virtual ~JpegCommentParser() {}
    virtual void emitInfo(boost::any const& info) = 0;

    ByteRange process(ByteRange& in);
};

namespace detail {

// Where the JPEG image that starts at begin (at its FF D8) ends: just behind its FF D9. Null while
// the image is not complete. An image whose marker structure is broken ends at the first FF D9
// behind its start.
char const* jpegImageEnd(char const* begin, char const* end);

// The first 0xFF at or after p that is not followed by a stuffed zero (a last 0xFF counts: the byte
// that says what it is has not come yet), or null. The second form is the portable one that the
// first falls back to where it has no vector path (on x86 it uses SSE2).
unsigned char const* nextUnstuffed(unsigned char const* p, unsigned char const* last);
unsigned char const* nextUnstuffedPortable(unsigned char const* p, unsigned char const* last);

// The two 64-entry quantisation tables (luminance, chrominance; zig-zag order) that RFC 2435
// Appendix A computes for a quality factor.
void makeJpegQuantisationTables(unsigned int q, unsigned char* luma, unsigned char* chroma);

} // namespace detail

} // namespace Utility
} // namespace Zelm
