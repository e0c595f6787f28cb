// MPEG-1/MPEG-2 video over RTP (RFC 2250).
#include "filters/mpeg/MpegVideoOverRtp.h"

#include "Limits.h"

namespace Zelm {
namespace Utility {

namespace {

std::size_t const VIDEO_HEADER_SIZE = 4;          // MBZ, T, TR, AN, N, S, B, E, P, FBV, BFC, FFV, FFC
std::size_t const MPEG2_EXTENSION_SIZE = 4;       // present when T is set
unsigned char const MUST_BE_ZERO_BITS = 0xF8;
unsigned char const MPEG2_EXTENSION_FLAG = 0x04;
unsigned int const COLLAPSE_PERIOD = 500;

} // namespace

MPEGVideoOverRTPFilter::MPEGVideoOverRTPFilter()
    : m_marker(false), m_streamBuffer(Limits::MPEG_VIDEO_PICTURE_SIZE)
{
}

MPEGVideoOverRTPFilter::~MPEGVideoOverRTPFilter() {}

ByteRange MPEGVideoOverRTPFilter::process(ByteRange& in)
{
    ByteRange const payload = in;
    in = ByteRange(in.end(), in.end());
    ByteRange const nothing = in;
    // Too short for the header: nothing of a picture in it. Taken all the same, so that it is not
    // left to the link before.
    if (payload.size() < VIDEO_HEADER_SIZE)
        return nothing;
    unsigned char const first = static_cast<unsigned char>(payload.front());
    if (first & MUST_BE_ZERO_BITS) {
        ZELM_LOG_COLLAPSED(*this, getLogger(), LogLevel::Warning, COLLAPSE_PERIOD,
                           " MPEG video payload with must-be-zero bits set dropped.");
        loseSync();
        return nothing;
    }
    std::size_t const header = VIDEO_HEADER_SIZE + ((first & MPEG2_EXTENSION_FLAG) ? MPEG2_EXTENSION_SIZE : 0);
    if (payload.size() > header && !m_streamBuffer.append(payload.begin() + header, payload.size() - header)) {
        ZELM_LOG_COLLAPSED(*this, getLogger(), LogLevel::Error, COLLAPSE_PERIOD,
                           " MPEG video picture without an end outgrew " << Limits::MPEG_VIDEO_PICTURE_SIZE
                                                                          << " bytes: the gathered bytes are dropped.");
        loseSync();
        return nothing;
    }
    if (!m_marker)
        return nothing;
    return m_streamBuffer.readable();
}

void MPEGVideoOverRTPFilter::consume(ByteRange rest)
{
    m_streamBuffer.releaseTo(rest.begin());
}

void MPEGVideoOverRTPFilter::handleInfo(boost::any const& info)
{
    using namespace FilterInfo;
    switch (indexOf<SetRTPMarker, StreamOutOfSync>(info)) {
    case 0:
        m_marker = boost::unsafe_any_cast<SetRTPMarker>(&info)->marker;
        break;
    case 1:
        m_streamBuffer.releaseAll();
        break;
    default:
        break;
    }
}

void MPEGVideoOverRTPFilter::loseSync()
{
    // The own handler empties the gathered picture as every other resynchronising link does.
    emitInfo(m_outOfSyncInfo.any());
    m_streamBuffer.releaseAll();
}

} // namespace Utility
} // namespace Zelm
