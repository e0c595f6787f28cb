// JPEG 2000 over RTP (RFC 5371).
#include "filters/jpeg/Jpeg2000OverRtp.h"

#include <cstring>
#include <stdexcept>

#include "Limits.h"
#include "LoggerHelper.h"

namespace Zelm {
namespace Utility {

namespace {

// Room for a typical camera codestream from the start, so that the first frames do not regrow it.
std::size_t const FRAME_RESERVE = 2097152;

char const* stateLabel(std::uint32_t state)
{
    switch (state) {
    case Jpeg2000OverRtpFilter::S_MainHeader:
        return "S_MainHeader";
    case Jpeg2000OverRtpFilter::S_FrameData:
        return "S_FrameData";
    case Jpeg2000OverRtpFilter::S_EndOfFrame:
        return "S_EndOfFrame";
    default:
        return "S_Unknown";
    }
}

char const* mainHeaderStateLabel(std::uint32_t state)
{
    switch (state) {
    case Jpeg2000OverRtpFilter::MHS_NotSeen:
        return "MHS_NotSeen";
    case Jpeg2000OverRtpFilter::MHS_Whole:
        return "MHS_Whole";
    case Jpeg2000OverRtpFilter::MHS_Fragmented:
        return "MHS_Fragmented";
    default:
        return "MHS_Unknown";
    }
}

char const* mainHeaderFlagLabel(Jpeg2000OverRtpFilter::PayloadHeader const* header)
{
    if (!header)
        return "NoPayload";
    switch (header->mainHeaderFlag()) {
    case 1:
        return "MHF_Fragment";
    case 2:
        return "MHF_LastFragment";
    default:
        return "MHF_NoHeader";
    }
}

} // namespace

Jpeg2000OverRtpFilter::Jpeg2000OverRtpFilter()
    : m_state(S_MainHeader), m_mainHeaderState(MHS_NotSeen), m_markerPending(false),
      m_keyFrameInfo(FilterInfo::SetKeyFrame{true})
{
    m_frame.reserve(FRAME_RESERVE);
}

Jpeg2000OverRtpFilter::~Jpeg2000OverRtpFilter() {}

void Jpeg2000OverRtpFilter::reset()
{
    m_state = S_MainHeader;
    m_mainHeaderState = MHS_NotSeen;
}

void Jpeg2000OverRtpFilter::consume(ByteRange)
{
    reset();
    m_frame.clear();
}

void Jpeg2000OverRtpFilter::validateFrame() const
{
    std::size_t const n = m_frame.size();
    if (n < 5)
        throw std::runtime_error("dropping invalid frame: too short");
    auto byte = [this](std::size_t i) { return static_cast<unsigned char>(m_frame[i]); };
    if (byte(0) != 0xFF || byte(1) != 0x4F || byte(n - 2) != 0xFF || byte(n - 1) != 0xD9)
        throw std::runtime_error("dropping invalid frame: SOC/EOC check failed");
}

bool Jpeg2000OverRtpFilter::checkMainHeader(PayloadHeader const& header)
{
    unsigned int const flag = header.mainHeaderFlag();
    switch (m_mainHeaderState) {
    case MHS_NotSeen:
        if (flag == 1) {
            m_mainHeaderState = MHS_Fragmented;
            return false;
        }
        if (flag == 3) {
            m_mainHeaderState = MHS_Whole;
            return true;
        }
        throw std::runtime_error("bad header: start of main header expected");
    case MHS_Fragmented:
        if (flag == 1)
            return false;
        if (flag == 2)
            return true;
        throw std::runtime_error("bad header: main header fragment expected");
    default:
        throw std::runtime_error("consistency error: object is not in S_MainHeader state");
    }
}

void Jpeg2000OverRtpFilter::addFrameFragment(ByteRange const& data, unsigned int offset)
{
    if (std::size_t(offset) + data.size() > Limits::JPEG2000_FRAME_SIZE)
        throw std::runtime_error("frame exceeds maximum allowed size, something must be wrong");
    if (offset != m_frame.size())
        throw std::runtime_error("invalid frame fragment offset");
    m_frame.insert(m_frame.end(), data.begin(), data.end());
}

void Jpeg2000OverRtpFilter::logWithState(unsigned int level, PayloadHeader const* header, std::string const& message)
{
    ZELM_LOG(getLogger(), level,
             "[" << stateLabel(m_state) << " " << mainHeaderStateLabel(m_mainHeaderState) << " "
                 << mainHeaderFlagLabel(header) << "]: " << message);
}

ByteRange Jpeg2000OverRtpFilter::completeFrame()
{
    validateFrame();
    reset();
    emitInfo(m_keyFrameInfo.any());
    return ByteRange(m_frame.data(), m_frame.data() + m_frame.size());
}

ByteRange Jpeg2000OverRtpFilter::process(ByteRange& in)
{
    ByteRange const payload = in;
    in = ByteRange(in.end(), in.end());
    bool markerPending = m_markerPending;
    m_markerPending = false;

    PayloadHeader header;
    bool const hasHeader = payload.size() >= sizeof header.bytes;
    if (hasHeader)
        std::memcpy(header.bytes, payload.begin(), sizeof header.bytes);
    unsigned int const flag = hasHeader ? header.mainHeaderFlag() : 0;
    if (markerPending) {
        // Only a packet that completes the main header can be a whole frame by itself.
        bool const canEndFrame = payload.size() > sizeof header.bytes
                                 && (flag == 3 || (flag == 2 && m_mainHeaderState == MHS_Fragmented));
        if (!canEndFrame) {
            reset();
            logWithState(LogLevel::Debug, nullptr, "unexpected RTP marker");
            markerPending = false;
        }
    }
    if (payload.size() <= sizeof header.bytes) {
        // A header without data (or not even that) adds nothing; a frame whose last packet it is
        // ends with what it has.
        if (m_state != S_EndOfFrame)
            return ByteRange();
        try {
            return completeFrame();
        } catch (std::runtime_error const& e) {
            logWithState(LogLevel::Debug, hasHeader ? &header : nullptr, e.what());
            reset();
            return ByteRange();
        }
    }
    std::uint32_t const offset = header.fragmentOffset();
    // A whole main header, or the first part of one, starts a new frame; a later part of a main
    // header split over more than two packets continues it.
    if (flag == 3 || (flag == 1 && offset == 0)) {
        reset();
        m_frame.clear();
    }
    try {
        addFrameFragment(ByteRange(payload.begin() + sizeof header.bytes, payload.end()), offset);
        switch (m_state) {
        case S_MainHeader:
            if (checkMainHeader(header)) {
                m_state = S_FrameData;
                if (markerPending)
                    return completeFrame();
            }
            return ByteRange();
        case S_EndOfFrame:
            return completeFrame();
        default:
            return ByteRange();
        }
    } catch (std::runtime_error const& e) {
        logWithState(LogLevel::Debug, &header, e.what());
        reset();
        return ByteRange();
    }
}

void Jpeg2000OverRtpFilter::handleInfo(boost::any const& info)
{
    using namespace FilterInfo;
    switch (indexOf<SetRTPMarker, StreamOutOfSync>(info)) {
    case 0: {
        bool const marker = boost::unsafe_any_cast<SetRTPMarker>(&info)->marker;
        if (m_markerPending) {
            // The packet of the earlier marker brought no payload.
            m_markerPending = false;
            reset();
            logWithState(LogLevel::Debug, nullptr, "unexpected RTP marker");
        }
        if (!marker)
            break;
        if (m_state == S_FrameData) {
            m_state = S_EndOfFrame;
        } else if (m_state == S_MainHeader) {
            // The marker comes before its packet's payload: that payload may hold a whole frame.
            m_markerPending = true;
        } else {
            reset();
            logWithState(LogLevel::Debug, nullptr, "unexpected RTP marker");
        }
        break;
    }
    case 1:
        reset();
        m_markerPending = false;
        m_frame.clear();
        break;
    default:
        break;
    }
}

} // namespace Utility
} // namespace Zelm
