// JPEG header segments carried in RTP header extensions, merged into the image rebuilt from the
// RFC 2435 payloads.
#include "filters/jpeg/MpJpegFilter.h"

#include <algorithm>
#include <cstring>

#include "Limits.h"

namespace Zelm {
namespace Utility {

namespace {

unsigned int const COLLAPSE_PERIOD = 500;
std::uint16_t const PROFILE_IMAGE_START = 0xFFD8;
std::uint16_t const PROFILE_CONTINUATION = 0xFFFF;

inline unsigned int be16(char const* p)
{
    return (unsigned(static_cast<unsigned char>(p[0])) << 8) | static_cast<unsigned char>(p[1]);
}

char const* findPair(char const* from, char const* end, unsigned char second)
{
    while (from < end) {
        char const* const ff = static_cast<char const*>(std::memchr(from, 0xFF, static_cast<std::size_t>(end - from)));
        if (!ff || ff + 1 >= end)
            return nullptr;
        if (static_cast<unsigned char>(ff[1]) == second)
            return ff;
        from = ff + 1;
    }
    return nullptr;
}

// The first header segment with the marker, found by walking the segments from `from` (at a
// marker) by their lengths, so that table bytes are never taken for a marker. Where the segment
// structure breaks, the byte pair is searched from there on. Null when the start of scan or the end
// comes first.
char const* findSegment(char const* from, char const* end, unsigned char marker)
{
    char const* p = from;
    while (end - p >= 2) {
        if (static_cast<unsigned char>(p[0]) != 0xFF)
            return findPair(p, end, marker);
        unsigned char const m = static_cast<unsigned char>(p[1]);
        if (m == 0xFF) { // fill byte
            ++p;
            continue;
        }
        if (m == marker)
            return p;
        if (m == 0xDA || m == 0xD9)
            return nullptr;
        if (m == 0xD8 || (m >= 0xD0 && m <= 0xD7) || m == 0x01) {
            p += 2;
            continue;
        }
        if (end - p < 4)
            return nullptr;
        std::size_t const length = be16(p + 2);
        if (length < 2)
            return findPair(p + 2, end, marker);
        if (static_cast<std::size_t>(end - p) - 2 < length)
            return nullptr;
        p += 2 + length;
    }
    return nullptr;
}

} // namespace

MpJpegParser::MpJpegParser() : m_imageEnded(false), m_keyFrameInfo(FilterInfo::SetKeyFrame{true}) {}

MpJpegParser::~MpJpegParser() {}

void MpJpegParser::clear()
{
    m_buffer.clear();
    m_frame.clear();
}

void MpJpegParser::endOfImageSeen()
{
    if (!m_imageEnded)
        return;
    m_imageEnded = false;
    clear();
}

void MpJpegParser::handleHeaderExtention(RTPHeaderExtension const& extension)
{
    if (extension.profile != PROFILE_IMAGE_START && extension.profile != PROFILE_CONTINUATION)
        return;
    endOfImageSeen();
    char const* const begin = extension.data.data();
    char const* const end = begin + extension.data.size();
    if (m_sharedResolution && *m_sharedResolution == 0) {
        // The size is learnt once, from the first frame header seen.
        char const* const sof = findPair(begin, end, 0xC0);
        if (sof && end - sof > 8)
            *m_sharedResolution = (be16(sof + 5) << 16) | be16(sof + 7);
    }
    if (extension.profile == PROFILE_IMAGE_START) {
        m_buffer.clear();
        m_frame.clear();
        m_buffer.push_back(static_cast<char>(0xFF));
        m_buffer.push_back(static_cast<char>(0xD8));
    } else if (m_buffer.empty()) {
        // A continuation whose opening extension was not seen has nothing to continue.
        return;
    }
    if (m_buffer.size() + extension.data.size() > Limits::JPEG_IMAGE_SIZE) {
        ZELM_LOG_COLLAPSED(*this, getLogger(), LogLevel::Error, COLLAPSE_PERIOD,
                           "JPEG header extensions of one image pass " << Limits::JPEG_IMAGE_SIZE
                                                                       << " bytes; they are dropped");
        clear();
        return;
    }
    m_buffer.insert(m_buffer.end(), begin, end);
}

void MpJpegParser::handleInfo(boost::any const& info)
{
    using namespace FilterInfo;
    switch (indexOf<SetRTPMarker, StreamOutOfSync>(info)) {
    case 0:
        if (boost::unsafe_any_cast<SetRTPMarker>(&info)->marker) {
            endOfImageSeen();
            sendFrame();
            m_imageEnded = true;
        } else {
            // A packet of the next image: what an image whose last packet never reached process
            // left behind does not belong to it.
            endOfImageSeen();
        }
        break;
    case 1:
        clear();
        m_imageEnded = false;
        break;
    default:
        break;
    }
}

void MpJpegParser::sendFrame()
{
    if (m_buffer.empty())
        return;
    emitInfo(m_keyFrameInfo.any());
    m_frame.clear();
    char const* const begin = m_buffer.data();
    char const* const end = findPair(begin, begin + m_buffer.size(), 0xD9);
    if (!end)
        return;
    m_frame.assign(begin, end + 2);
}

void MpJpegParser::consume(ByteRange)
{
    if (m_imageEnded) {
        m_imageEnded = false;
        clear();
    }
}

ByteRange MpJpegParser::drop(ByteRange& in)
{
    m_buffer.clear();
    in = ByteRange(in.end(), in.end());
    return ByteRange();
}

ByteRange MpJpegParser::process(ByteRange& in)
{
    ByteRange const image = in;
    if (m_buffer.empty()) {
        in = ByteRange(in.end(), in.end());
        return image;
    }
    if (!m_frame.empty()) {
        in = ByteRange(in.end(), in.end());
        return ByteRange(m_frame.data(), m_frame.data() + m_frame.size());
    }
    char const* const bufferBegin = m_buffer.data();
    char const* const bufferEnd = bufferBegin + m_buffer.size();
    char const* const sof = findSegment(bufferBegin + 2, bufferEnd, 0xC0);
    if (!sof || bufferEnd - sof < 5) {
        in = ByteRange(in.end(), in.end());
        return image;
    }
    std::size_t const sofOffset = static_cast<std::size_t>(sof - bufferBegin);
    std::size_t const c0Length = be16(sof + 2);
    if (sofOffset + 2 + c0Length > m_buffer.size()) {
        ZELM_LOG_COLLAPSED(*this, getLogger(), LogLevel::Error, COLLAPSE_PERIOD,
                           "Attempt to erase from buffer outside of range."
                               << " c0Length=" << c0Length << " m_buffer.size()=" << m_buffer.size()
                               << " offset=" << sofOffset << " this=" << static_cast<void const*>(this));
        return drop(in);
    }
    // The camera's segments up to and including its frame header; its padding or anything else
    // behind that header is replaced by the rebuilt image's tables and scan.
    m_buffer.resize(sofOffset + 2 + c0Length);
    char const* const imageBegin = image.begin();
    char const* const imageEnd = image.end();
    if (image.size() < 2)
        return drop(in);
    char const* const imageSof = findSegment(imageBegin + 2, imageEnd, 0xC0);
    if (!imageSof || imageEnd - imageSof < 5)
        return drop(in);
    if (imageSof != imageBegin) {
        // The rebuilt quantisation tables go in front of the camera's frame header.
        if (char const* const dqt = findSegment(imageBegin + 2, imageSof, 0xDB))
            m_buffer.insert(m_buffer.begin() + static_cast<std::ptrdiff_t>(sofOffset), dqt, imageSof);
    }
    std::size_t const imageSofLength = be16(imageSof + 2);
    if (static_cast<std::size_t>(imageEnd - imageSof) < 2 + imageSofLength)
        return drop(in);
    m_buffer.insert(m_buffer.end(), imageSof + 2 + imageSofLength, imageEnd);
    in = ByteRange(in.end(), in.end());
    return ByteRange(m_buffer.data(), m_buffer.data() + m_buffer.size());
}

} // namespace Utility
} // namespace Zelm
