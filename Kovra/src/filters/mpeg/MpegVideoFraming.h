// Framing of MPEG-4 Part 2 (ISO/IEC 14496-2) and MPEG-1/MPEG-2 video (ISO/IEC 11172-2,
// 13818-2) elementary streams: the byte stream is cut into start-code units, and a frame policy
// decides unit by unit what is kept as decoder configuration, what is dropped and what is handed
// on as a frame, with which key-frame flag and timestamp.
//
//   MPEG4PacketizingFilterBasic<waitForNext, Policy>  the cutter; with waitForNext the last unit of
//                                                     an input waits for the start code that ends it
//   FramePolicyDefault    MPEG-4: each VOP is a frame; intra VOPs get the video-object and layer
//                         headers (and the SDP configuration) in front, so each decodes on its own
//   FramePolicyUserData   the same, and user-data units are announced as FilterInfo::UserData
//   Mpeg2FramePolicy      MPEG-1/2: the units of one coded frame (a frame picture or two field
//                         pictures) as one frame, I-frames behind the sequence header and extension
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/any.hpp>

#include "LoggerHelper.h"
#include "filters/FilterInfo.h"
#include "filters/FilterTraits.h"
#include "filters/mpeg/InputTimestamp.h"

namespace Zelm {
namespace Utility {

namespace detail {

// The times a policy works with. The cutter sets the unit's (the time of the input its first byte
// came in) before each unit; a policy that hands a frame on sets the frame's (its first unit's).
struct FramingTimes {
    std::uint64_t unitTime = 0;
    bool unitTimeKnown = false;
    std::uint64_t frameTime = 0;
    bool frameTimeKnown = false;
};

} // namespace detail

class FramePolicyDefault : public LoggerDetail::LogCollapserMaker {
public:
    FramePolicyDefault();
    virtual ~FramePolicyDefault();

    virtual void emitInfo(boost::any const& info) = 0;
    // User data (start-code value 0xB2), start code included; dropped here.
    virtual void processUserData(boost::iterator_range<char const*> const& unit);
    virtual ILogger* getLogger() const = 0;

    // Empties unit, or leaves it (possibly replaced by a range of the policy's own) as a frame.
    void checkFrame(boost::iterator_range<char const*>& unit);
    // The decoder configuration from the SDP (fmtp config), put in front of every intra VOP.
    void setConfig(std::string const& bytes);
    // A loss of sync forgets the stream's headers; the SDP configuration stays, since cameras
    // send the video object layer only there.
    void handleInfo(boost::any const& info);

protected:
    detail::FramingTimes m_times;
    std::vector<char> m_videoObject;      // its start-code value set to 0x00
    std::vector<char> m_videoObjectLayer;
    std::vector<char> m_keyFrame;
    std::vector<char> m_config;
    FilterInfo::Reusable<FilterInfo::SetKeyFrame> m_keyFrameInfo;
};

class FramePolicyUserData : public FramePolicyDefault {
public:
    // Announces the user data without its 4-byte start code.
    void processUserData(boost::iterator_range<char const*> const& unit) override;

private:
    FilterInfo::Reusable<FilterInfo::UserData> m_userDataInfo;
};

class Mpeg2FramePolicy : public LoggerDetail::LogCollapserMaker {
public:
    Mpeg2FramePolicy();
    virtual ~Mpeg2FramePolicy();

    virtual void emitInfo(boost::any const& info) = 0;
    virtual ILogger* getLogger() const = 0;

    // A frame is handed on when the header of the next picture arrives: output runs one picture
    // behind input.
    void checkFrame(boost::iterator_range<char const*>& unit);
    // A loss of sync drops the frame being gathered and waits for the next I-picture.
    void handleInfo(boost::any const& info);

protected:
    void picture(ByteRange unit, ByteRange& out);
    bool codingExtension(ByteRange unit);
    void gather(ByteRange unit);
    bool append(std::vector<char>& to, ByteRange unit);
    void dropPicture(bool waitForIFrame);

    detail::FramingTimes m_times;
    std::vector<char> m_sequenceHeader;
    std::vector<char> m_sequenceExtension;
    // Units between a sequence header or group-of-pictures header and the next picture (the
    // group-of-pictures header, the sequence display extension): they go in front of that picture.
    std::vector<char> m_headerUnits;
    std::vector<char> m_picture; // the frame being gathered
    std::vector<char> m_frame;   // the frame handed on last
    bool m_waitForIFrame;
    bool m_inHeaders;            // since a sequence or group-of-pictures header, before a picture
    bool m_gathering;            // m_picture holds a picture header
    bool m_secondField;          // the picture being gathered is the second field of m_picture
    std::uint32_t m_temporalReference;
    std::uint32_t m_pictureStructure; // fields gathered: 1 top, 2 bottom, 3 complete
    bool m_pendingKeyFrame;      // the frame being gathered begins with an I-picture
    std::uint64_t m_pictureTime;
    bool m_pictureTimeKnown;
    FilterInfo::Reusable<FilterInfo::SetKeyFrame> m_keyFrameInfo;
};

template <bool waitForNext, class Policy>
class MPEG4PacketizingFilterBasic : public Policy {
public:
    MPEG4PacketizingFilterBasic();

    // Hands on at most one frame per call; the chain asks again while input remains.
    ByteRange process(ByteRange& in);
    // Frames point into the input or into the policy's buffers: nothing to release.
    void consume(ByteRange rest);
    void handleInfo(boost::any const& info);
    // The SDP configuration for the MPEG-4 policies; nothing for MPEG-2.
    void config(std::string const& bytes);

private:
    bool finishHeldUnit(ByteRange& in, ByteRange& unit);
    bool hold(char const* begin, char const* end);
    ByteRange offer(ByteRange unit, std::uint64_t time, bool timeKnown);
    void dropHeld();

    // The unit at the end of an earlier input, waiting for the start code that ends it. The link
    // before drops what this one leaves of its input, so the bytes are kept here.
    std::vector<char> m_held;
    std::uint64_t m_heldTime;
    bool m_heldTimeKnown;
    bool m_heldHandedOn;
    bool m_startCodeOwed; // a start code began in the held unit and ended in the next input
    InputTimestamp m_time;
    FilterInfo::Reusable<FilterInfo::StreamOutOfSync> m_outOfSyncInfo;
};

extern template class MPEG4PacketizingFilterBasic<true, FramePolicyDefault>;
extern template class MPEG4PacketizingFilterBasic<false, FramePolicyDefault>;
extern template class MPEG4PacketizingFilterBasic<true, FramePolicyUserData>;
extern template class MPEG4PacketizingFilterBasic<false, FramePolicyUserData>;
extern template class MPEG4PacketizingFilterBasic<true, Mpeg2FramePolicy>;
extern template class MPEG4PacketizingFilterBasic<false, Mpeg2FramePolicy>;

} // namespace Utility
} // namespace Zelm
