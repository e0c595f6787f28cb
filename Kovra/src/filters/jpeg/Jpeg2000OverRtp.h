// Depacketiser of the RTP payload format for JPEG 2000 (RFC 5371): each payload is appended to the
// codestream at its fragment offset, the RTP marker ends the codestream, and a codestream that
// begins with SOC (FF 4F) and ends with EOC (FF D9) is handed on as a key frame. Errors are logged
// at DEBUG and make the filter wait for the next main header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/any.hpp>

#include "filters/FilterInfo.h"
#include "filters/FilterTraits.h"
#include "sdk/Logger.h"

namespace Zelm {
namespace Utility {

class Jpeg2000OverRtpFilter {
public:
    // The 8-byte payload header as received: tp, MHF, mh_id and T in byte 0, priority, tile
    // number, a reserved byte, and the 24-bit fragment offset.
    struct PayloadHeader {
        unsigned char bytes[8];
        unsigned int mainHeaderFlag() const { return (bytes[0] >> 4) & 3; }
        std::uint32_t fragmentOffset() const
        {
            return (std::uint32_t(bytes[5]) << 16) | (std::uint32_t(bytes[6]) << 8) | bytes[7];
        }
    };

    enum State : std::uint32_t { S_MainHeader = 0, S_FrameData = 1, S_EndOfFrame = 2 };
    enum MainHeaderState : std::uint32_t { MHS_NotSeen = 0, MHS_Whole = 1, MHS_Fragmented = 2 };

    Jpeg2000OverRtpFilter();
    virtual ~Jpeg2000OverRtpFilter();

    virtual void emitInfo(boost::any const& info) = 0;
    virtual ILogger* getLogger() const = 0;

    void reset();
    // The next link has taken the frame: the next one starts empty.
    void consume(ByteRange rest);
    // Takes one RTP payload whole (a payload that cannot be used is dropped, never left to lead
    // the next one); returns a complete codestream or an empty range.
    ByteRange process(ByteRange& in);
    void handleInfo(boost::any const& info);

    // Throw std::runtime_error with the texts the log lines give.
    void validateFrame() const;
    bool checkMainHeader(PayloadHeader const& header);
    void addFrameFragment(ByteRange const& data, unsigned int offset);
    void logWithState(unsigned int level, PayloadHeader const* header, std::string const& message);

    std::uint32_t state() const { return m_state; }
    std::uint32_t mainHeaderState() const { return m_mainHeaderState; }

private:
    ByteRange completeFrame();

    std::uint32_t m_state;
    std::uint32_t m_mainHeaderState;
    std::vector<char> m_frame;
    // The marker came while the main header was still awaited: the packet it belongs to may
    // carry the whole frame (a main header and its data in one payload).
    bool m_markerPending;
    FilterInfo::Reusable<FilterInfo::SetKeyFrame> m_keyFrameInfo;
};

} // namespace Utility
} // namespace Zelm
