// MPEG-4 Part 2 and MPEG-1/2 video framing.
#include "filters/mpeg/MpegVideoFraming.h"

#include <type_traits>

#include "Limits.h"
#include "filters/h26x/NalScanner.h"

namespace Zelm {
namespace Utility {

namespace {

// Cuts an elementary stream into start-code units and lets a policy turn them into frames. The
// cutter's process() takes each unit from the input, or from m_held when it spans inputs, and
// passes it through offer() to the policy's checkFrame(), which empties the range or leaves a
// frame in it. Both sides share m_times: the cutter writes the unit's time, the policy the
// frame's. A returned frame may point into m_held or a policy buffer, so it must be used before
// the next process(). StreamOutOfSync resets the cutter first, then the policy.
char const START_CODE[3] = {0, 0, 1};
unsigned int const COLLAPSE_PERIOD = 500;

// Where char is signed, 0xB6 would read as a negative number and never equal MPEG4_VOP, hence the
// cast. The caller checks that i is within the unit.
inline unsigned char byteAt(ByteRange unit, std::size_t i)
{
    return static_cast<unsigned char>(unit.begin()[i]);
}

// The first start code 00 00 01 in [in.begin() + from, in.end()), as an offset; in.size() when none.
inline std::size_t findStartCode(ByteRange in, std::size_t from)
{
    // Written as a sum because in.size() - 3 would wrap around for inputs shorter than three
    // bytes.
    if (in.size() < from + 3)
        return in.size();
    return findStartCodeTriple(reinterpret_cast<unsigned char const*>(in.begin()), from, in.size());
}

inline bool beginsWithStartCode(ByteRange in)
{
    return in.size() >= 3 && in[0] == 0 && in[1] == 0 && in[2] == 1;
}

// The range borrows the vector's memory: growing or reassigning the vector leaves it dangling.
inline ByteRange rangeOf(std::vector<char> const& bytes)
{
    return ByteRange(bytes.data(), bytes.data() + bytes.size());
}

// Keeps a copy of a header unit; a unit too long to be a header is not kept.
inline void storeHeader(std::vector<char>& to, ByteRange unit)
{
    // An oversized unit leaves the previously stored header in place.
    if (unit.size() <= Limits::MPEG_VIDEO_HEADER_SIZE)
        to.assign(unit.begin(), unit.end());
}

unsigned char const MPEG4_VOP = 0xB6;
unsigned char const MPEG4_USER_DATA = 0xB2;
unsigned char const MPEG4_LAST_VIDEO_OBJECT = 0x1F;
unsigned char const MPEG4_FIRST_VIDEO_OBJECT_LAYER = 0x20;
unsigned char const MPEG4_LAST_VIDEO_OBJECT_LAYER = 0x2F;

unsigned char const MPEG2_PICTURE = 0x00;
unsigned char const MPEG2_USER_DATA = 0xB2;
unsigned char const MPEG2_SEQUENCE_HEADER = 0xB3;
unsigned char const MPEG2_EXTENSION = 0xB5;
unsigned char const MPEG2_GROUP_OF_PICTURES = 0xB8;
unsigned int const SEQUENCE_EXTENSION_ID = 1;
unsigned int const PICTURE_CODING_EXTENSION_ID = 8;
unsigned int const I_PICTURE = 1;
unsigned int const FRAME_PICTURE = 3;
// The fixed parts: a shorter one is cut off and not kept.
std::size_t const SEQUENCE_HEADER_SIZE = 12;
// Both sizes count from the first byte of the start code, as they are compared with the size of
// the whole unit.
std::size_t const SEQUENCE_EXTENSION_SIZE = 10;

} // namespace

// ------------------------------------------------------------------------------------------------ MPEG-4

FramePolicyDefault::FramePolicyDefault() {}

FramePolicyDefault::~FramePolicyDefault() {}

void FramePolicyDefault::processUserData(boost::iterator_range<char const*> const&) {}

void FramePolicyDefault::checkFrame(ByteRange& unit)
{
    ByteRange const u = unit;
    // Emptied up front, so that each early return below drops the unit; only the VOP branch fills
    // it again.
    unit = ByteRange(u.end(), u.end());
    if (u.size() < 4)
        return;
    unsigned char const value = byteAt(u, 3);
    if (value == MPEG4_VOP) {
        // A VOP without its coding type says nothing that could be decoded.
        if (u.size() < 5)
            return;
        // The coding type is the top two bits after the start code, 0 being intra: 0x10 & 0xC0
        // gives 0, a key frame, while 0x50 & 0xC0 gives 0x40, a predicted one.
        bool const intra = (byteAt(u, 4) & 0xC0) == 0;
        emitInfo(m_keyFrameInfo.with(FilterInfo::SetKeyFrame{intra}));
        m_times.frameTime = m_times.unitTime;
        m_times.frameTimeKnown = m_times.unitTimeKnown;
        if (!intra) {
            // Goes out uncopied, as a range of the bytes that came in.
            unit = u;
            return;
        }
        // Headers must precede the VOP that needs them. The result lives in a member because the
        // returned range points into it; it holds until the next intra VOP.
        m_keyFrame.clear();
        m_keyFrame.insert(m_keyFrame.end(), m_videoObject.begin(), m_videoObject.end());
        m_keyFrame.insert(m_keyFrame.end(), m_config.begin(), m_config.end());
        m_keyFrame.insert(m_keyFrame.end(), m_videoObjectLayer.begin(), m_videoObjectLayer.end());
        m_keyFrame.insert(m_keyFrame.end(), u.begin(), u.end());
        unit = rangeOf(m_keyFrame);
    } else if (value <= MPEG4_LAST_VIDEO_OBJECT) {
        storeHeader(m_videoObject, u);
        // Empty when the only video object so far was too long to keep. Otherwise index 3 exists,
        // since units under four bytes were turned away above. 00 00 01 05 is thus stored as 00 00
        // 01 00.
        if (!m_videoObject.empty())
            m_videoObject[3] = 0x00;
    } else if (value >= MPEG4_FIRST_VIDEO_OBJECT_LAYER && value <= MPEG4_LAST_VIDEO_OBJECT_LAYER) {
        storeHeader(m_videoObjectLayer, u);
    } else if (value == MPEG4_USER_DATA) {
        processUserData(u);
    }
    // Anything else (visual object sequence, visual object, group of VOPs) is not handed on.
}

void FramePolicyDefault::setConfig(std::string const& bytes)
{
    m_config.assign(bytes.begin(), bytes.end());
}

// m_keyFrame is not touched here, as a frame handed on earlier may still point into it.
void FramePolicyDefault::handleInfo(boost::any const& info)
{
    if (FilterInfo::is<FilterInfo::StreamOutOfSync>(info)) {
        m_videoObject.clear();
        m_videoObjectLayer.clear();
    }
}

void FramePolicyUserData::processUserData(boost::iterator_range<char const*> const& unit)
{
    // Relies on checkFrame() having turned away units under four bytes; exactly four give an empty
    // range.
    ByteRange const data(unit.begin() + 4, unit.end());
    // The info carries the address of a local, so a receiver may use it only during this call.
    emitInfo(m_userDataInfo.with(FilterInfo::UserData{&data}));
}

// ------------------------------------------------------------------------------------------------ MPEG-2

Mpeg2FramePolicy::Mpeg2FramePolicy()
    : m_waitForIFrame(true), m_inHeaders(false), m_gathering(false), m_secondField(false), m_temporalReference(0),
      m_pictureStructure(FRAME_PICTURE), m_pendingKeyFrame(false), m_pictureTime(0), m_pictureTimeKnown(false)
{
}

Mpeg2FramePolicy::~Mpeg2FramePolicy() {}

// Only picture() can put a frame into unit; the other branches store or drop what they get and
// leave it empty.
void Mpeg2FramePolicy::checkFrame(ByteRange& unit)
{
    ByteRange const u = unit;
    unit = ByteRange(u.end(), u.end());
    if (u.size() < 4)
        return;
    switch (byteAt(u, 3)) {
    case MPEG2_PICTURE:
        picture(u, unit);
        return;
    case MPEG2_SEQUENCE_HEADER:
        if (u.size() >= SEQUENCE_HEADER_SIZE)
            storeHeader(m_sequenceHeader, u);
        // Set even when the header was too short to store: what follows still belongs in front of
        // the next picture.
        m_inHeaders = true;
        return;
    case MPEG2_EXTENSION: {
        if (u.size() < 5)
            return;
        // The identifier is the upper half of the byte: 0x14 gives 1, a sequence extension, and
        // 0x8F gives 8, a picture coding extension.
        unsigned int const id = byteAt(u, 4) >> 4;
        // Recognised by its identifier, whatever the profile and level byte that shares it says.
        if (id == SEQUENCE_EXTENSION_ID) {
            if (u.size() >= SEQUENCE_EXTENSION_SIZE)
                storeHeader(m_sequenceExtension, u);
            return;
        }
        if (id == PICTURE_CODING_EXTENSION_ID) {
            // Checked before appending, because an extension that breaks a field pair drops the
            // whole picture.
            if (codingExtension(u))
                append(m_picture, u);
            return;
        }
        break;
    }
    case MPEG2_GROUP_OF_PICTURES:
        // Set before gather() runs, so that the group header itself lands in m_headerUnits and not
        // at the end of the picture before it.
        m_inHeaders = true;
        break;
    case MPEG2_USER_DATA:
        return;
    default:
        break;
    }
    gather(u);
}

// Either adds a second field to the gathered frame, or closes that frame into out and starts a new
// one with this picture.
void Mpeg2FramePolicy::picture(ByteRange u, ByteRange& out)
{
    // Too short for its temporal reference and coding type.
    if (u.size() < 6)
        return;
    m_inHeaders = false;
    // Ten bits across two bytes. With 0x01 0x4F this is (1 << 2) | 1 = 5, and the coding type
    // below is (0x4F >> 3) & 7 = 1, an I-picture.
    std::uint32_t const temporalReference = (std::uint32_t(byteAt(u, 4)) << 2) | (byteAt(u, 5) >> 6);
    bool const intra = ((byteAt(u, 5) >> 3) & 7) == I_PICTURE;

    // Without a coding extension, as in MPEG-1, the structure stays FRAME_PICTURE, so each picture
    // is a frame by itself.
    if (m_gathering && m_pictureStructure != FRAME_PICTURE && !m_secondField) {
        // One field is gathered: this picture must be the other field of the same frame.
        if (temporalReference == m_temporalReference) {
            m_secondField = true;
            if (!append(m_picture, rangeOf(m_headerUnits)) || !append(m_picture, u))
                return;
            m_headerUnits.clear();
            return;
        }
        // Clears m_gathering, so the lone field is not handed on below, and this picture starts a
        // frame only if it is an I-picture.
        dropPicture(true);
    }

    if (m_gathering) {
        // The gathered frame is complete: it goes out, and this picture begins the next one.
        m_picture.swap(m_frame);
        // The flag and time saved for the finished frame, not those of the picture that has just
        // closed it.
        emitInfo(m_keyFrameInfo.with(FilterInfo::SetKeyFrame{m_pendingKeyFrame}));
        m_times.frameTime = m_pictureTime;
        m_times.frameTimeKnown = m_pictureTimeKnown;
        // m_frame stays untouched while m_picture is refilled; even a failing append() below
        // clears only m_picture.
        out = rangeOf(m_frame);
    }
    // After the swap this buffer holds the bytes of the frame before.
    m_picture.clear();
    m_gathering = false;
    m_secondField = false;
    m_pictureStructure = FRAME_PICTURE;
    if (!intra && m_waitForIFrame) {
        // These headers belonged to the picture being skipped.
        m_headerUnits.clear();
        return;
    }
    if (intra) {
        m_waitForIFrame = false;
        // Stream order: sequence header, its extension, then the group header and other units kept
        // in m_headerUnits.
        append(m_picture, rangeOf(m_sequenceHeader));
        append(m_picture, rangeOf(m_sequenceExtension));
    }
    append(m_picture, rangeOf(m_headerUnits));
    m_headerUnits.clear();
    // A failed append() has already reset the state, so m_gathering must stay false.
    if (!append(m_picture, u))
        return;
    m_gathering = true;
    m_pendingKeyFrame = intra;
    m_temporalReference = temporalReference;
    m_pictureTime = m_times.unitTime;
    m_pictureTimeKnown = m_times.unitTimeKnown;
}

// Tells whether the extension may be appended, and tracks which fields of the frame are present.
bool Mpeg2FramePolicy::codingExtension(ByteRange u)
{
    // Too short for its picture structure, or no picture to belong to.
    if (u.size() < 7 || !m_gathering)
        return false;
    std::uint32_t structure = byteAt(u, 6) & 3;
    if (structure == 0) // reserved: taken as a frame picture
        structure = FRAME_PICTURE;
    if (!m_secondField) {
        // A value of 1 or 2 makes picture() expect the other field next; 3 lets the next picture
        // close the frame.
        m_pictureStructure = structure;
        return true;
    }
    // A first field of 1 needs a second of 2, and the reverse; 1 followed by 1 ends up here.
    if (structure == FRAME_PICTURE || structure == m_pictureStructure) {
        // Not the other parity: the pair is broken and nothing of it can be decoded on its own.
        dropPicture(true);
        return false;
    }
    m_pictureStructure = FRAME_PICTURE;
    return true;
}

void Mpeg2FramePolicy::gather(ByteRange u)
{
    if (m_inHeaders) {
        // Kept for the next picture; a run of header units longer than any real one is not.
        if (m_headerUnits.size() + u.size() <= Limits::MPEG_VIDEO_HEADER_SIZE)
            m_headerUnits.insert(m_headerUnits.end(), u.begin(), u.end());
        return;
    }
    // With nothing gathered the unit is dropped, such as the slices of a picture skipped while
    // waiting for an I-picture.
    if (m_gathering)
        append(m_picture, u);
}

// On false the gathered picture is already dropped and the wait for an I-picture set, so callers
// have nothing to undo.
bool Mpeg2FramePolicy::append(std::vector<char>& to, ByteRange unit)
{
    if (to.size() + unit.size() <= Limits::MPEG_VIDEO_FRAME_SIZE) {
        to.insert(to.end(), unit.begin(), unit.end());
        return true;
    }
    ZELM_LOG_COLLAPSED(*this, getLogger(), LogLevel::Error, COLLAPSE_PERIOD,
                       " MPEG video frame outgrew "
                           << Limits::MPEG_VIDEO_FRAME_SIZE
                           << " bytes: it is dropped and the stream resumes at the next I-picture.");
    dropPicture(true);
    return false;
}

// Leaves m_frame, which may still be in use downstream, and the stored sequence headers, which the
// next I-picture needs.
void Mpeg2FramePolicy::dropPicture(bool waitForIFrame)
{
    m_picture.clear();
    m_gathering = false;
    m_secondField = false;
    m_pictureStructure = FRAME_PICTURE;
    if (waitForIFrame)
        m_waitForIFrame = true;
}

void Mpeg2FramePolicy::handleInfo(boost::any const& info)
{
    if (FilterInfo::is<FilterInfo::StreamOutOfSync>(info)) {
        dropPicture(true);
        m_headerUnits.clear();
        m_inHeaders = false;
    }
}

// ------------------------------------------------------------------------------------------------ cutter

template <bool waitForNext, class Policy>
MPEG4PacketizingFilterBasic<waitForNext, Policy>::MPEG4PacketizingFilterBasic()
    : m_heldTime(0), m_heldTimeKnown(false), m_heldHandedOn(false), m_startCodeOwed(false)
{
}

// Each round tries an owed start code first, then the held unit, then fresh input. On return, in
// begins after the last byte used; an empty result means that the input is used up.
template <bool waitForNext, class Policy>
ByteRange MPEG4PacketizingFilterBasic<waitForNext, Policy>::process(ByteRange& in)
{
    m_time.beginProcess();
    // The last output may have pointed into m_held, so it could not be cleared before this call.
    if (m_heldHandedOn) {
        m_held.clear();
        m_heldHandedOn = false;
    }
    for (;;) {
        // Puts back the start code that finishHeldUnit() took apart. It waits until here because
        // m_held still carried the finished unit.
        if (waitForNext && m_startCodeOwed && !in.empty()) {
            m_startCodeOwed = false;
            m_held.assign(START_CODE, START_CODE + 3);
            m_heldTime = m_time.current();
            m_heldTimeKnown = m_time.known();
        }
        if (waitForNext && !m_held.empty()) {
            ByteRange unit;
            // False means that the unit is still open or was dropped as too long; the input is
            // spent in both cases.
            if (!finishHeldUnit(in, unit))
                return ByteRange(in.end(), in.end());
            // A start code alone (the next began at once) is no unit.
            ByteRange const out
                = unit.size() < 4 ? ByteRange(unit.end(), unit.end()) : offer(unit, m_heldTime, m_heldTimeKnown);
            if (!out.empty()) {
                m_heldHandedOn = true;
                return out;
            }
            m_held.clear();
            continue;
        }
        if (in.size() < 4) {
            // A start code at the very end begins the next input's unit (a DVD pack ends where it
            // falls); anything else this short is no unit, and there is nothing to put it to.
            if (waitForNext && in.size() == 3 && beginsWithStartCode(in))
                hold(in.begin(), in.end());
            in = ByteRange(in.end(), in.end());
            return in;
        }
        if (!beginsWithStartCode(in)) {
            // Bytes in front of the first start code belong to no unit that can be named (the tail
            // of a unit whose beginning was lost).
            in = ByteRange(in.begin() + findStartCode(in, 0), in.end());
            // Goes round again because fewer than four bytes may be left after the skip.
            continue;
        }
        // Starting at 3 steps over the unit's own start code.
        std::size_t const next = findStartCode(in, 3);
        ByteRange unit(in.begin(), in.begin() + next);
        // With waitForNext an end of input proves nothing, so the unit is held; without it, the
        // end of input ends the unit.
        if (next == in.size() && waitForNext) {
            hold(in.begin(), in.end());
            in = ByteRange(in.end(), in.end());
            return in;
        }
        in = ByteRange(in.begin() + next, in.end());
        // Two start codes back to back give next = 3, a unit without a value byte.
        if (unit.size() < 4)
            continue;
        ByteRange const out = offer(unit, m_time.current(), m_time.known());
        if (!out.empty())
            return out;
    }
}

// Extends m_held up to the next start code. On true, unit is a range of m_held, so nothing may be
// added there until it has been offered.
template <bool waitForNext, class Policy>
bool MPEG4PacketizingFilterBasic<waitForNext, Policy>::finishHeldUnit(ByteRange& in, ByteRange& unit)
{
    std::size_t const held = m_held.size();
    if (!in.empty()) {
        // A start code split between the held unit and this input ends the unit too.
        std::size_t split = 0;
        // Held bytes ending in 00 00 with input 01 B6 give split = 2: two zeros leave m_held and
        // one byte leaves the input. Ending in a single 00 with input 00 01 B6 gives split = 1,
        // and two input bytes go.
        if (held >= 2 && m_held[held - 2] == 0 && m_held[held - 1] == 0 && in[0] == 1)
            split = 2;
        else if (held >= 1 && m_held[held - 1] == 0 && in.size() >= 2 && in[0] == 0 && in[1] == 1)
            split = 1;
        if (split != 0) {
            m_held.resize(held - split);
            in = ByteRange(in.begin() + (3 - split), in.end());
            m_startCodeOwed = true;
            unit = rangeOf(m_held);
            return true;
        }
    }
    // Searches from 0, since a start code at the very front of this input ends the held unit
    // without adding to it.
    std::size_t const next = findStartCode(in, 0);
    if (!hold(in.begin(), in.begin() + next)) {
        in = ByteRange(in.end(), in.end());
        return false;
    }
    bool const found = next != in.size();
    in = ByteRange(in.begin() + next, in.end());
    if (!found)
        return false;
    unit = rangeOf(m_held);
    return true;
}

template <bool waitForNext, class Policy>
bool MPEG4PacketizingFilterBasic<waitForNext, Policy>::hold(char const* begin, char const* end)
{
    std::size_t const n = static_cast<std::size_t>(end - begin);
    // A unit takes the time of the input its first byte came in; later pieces do not change it.
    if (m_held.empty()) {
        m_heldTime = m_time.current();
        m_heldTimeKnown = m_time.known();
    }
    if (m_held.size() + n <= Limits::MPEG_VIDEO_FRAME_SIZE) {
        m_held.insert(m_held.end(), begin, end);
        return true;
    }
    ZELM_LOG_COLLAPSED(*this, this->getLogger(), LogLevel::Error, COLLAPSE_PERIOD,
                       " MPEG video unit without an end outgrew " << Limits::MPEG_VIDEO_FRAME_SIZE
                                                                  << " bytes: it is dropped.");
    dropHeld();
    this->emitInfo(m_outOfSyncInfo.any());
    return false;
}

template <bool waitForNext, class Policy>
ByteRange MPEG4PacketizingFilterBasic<waitForNext, Policy>::offer(ByteRange unit, std::uint64_t time, bool timeKnown)
{
    this->m_times.unitTime = time;
    this->m_times.unitTimeKnown = timeKnown;
    // Cleared for each unit, so that a policy that sets no frame time does not get the previous
    // one announced.
    this->m_times.frameTimeKnown = false;
    Policy::checkFrame(unit);
    if (unit.empty())
        return unit;
    // For MPEG-2 this is the time of the gathered frame, not of the picture header that completed
    // it. It is announced before the frame is returned.
    if (this->m_times.frameTimeKnown)
        m_time.announce([this](boost::any const& info) { this->emitInfo(info); }, this->m_times.frameTime);
    m_time.outputHandedOn();
    return unit;
}

template <bool waitForNext, class Policy>
void MPEG4PacketizingFilterBasic<waitForNext, Policy>::dropHeld()
{
    // A unit already handed on may still be read downstream; process() clears it on its next call.
    if (!m_heldHandedOn)
        m_held.clear();
    // Otherwise a start code from before the loss would be put in front of the bytes that follow
    // it.
    m_startCodeOwed = false;
}

template <bool waitForNext, class Policy>
void MPEG4PacketizingFilterBasic<waitForNext, Policy>::consume(ByteRange)
{
    m_time.outputConsumed();
}

template <bool waitForNext, class Policy>
void MPEG4PacketizingFilterBasic<waitForNext, Policy>::handleInfo(boost::any const& info)
{
    m_time.handleInfo(info);
    if (FilterInfo::is<FilterInfo::StreamOutOfSync>(info))
        dropHeld();
    // Called by qualified name because this method hides the policy's, which is not virtual.
    Policy::handleInfo(info);
}

template <bool waitForNext, class Policy>
void MPEG4PacketizingFilterBasic<waitForNext, Policy>::config(std::string const& bytes)
{
    // Has to be if constexpr: Mpeg2FramePolicy has no setConfig(), so an ordinary if would not
    // compile for it.
    if constexpr (std::is_base_of<FramePolicyDefault, Policy>::value)
        Policy::setConfig(bytes);
    else
        (void)bytes;
}

// The member bodies are visible only in this source file, so a new combination needs a line here
// and its extern counterpart in the header to link.
template class MPEG4PacketizingFilterBasic<true, FramePolicyDefault>;
template class MPEG4PacketizingFilterBasic<false, FramePolicyDefault>;
template class MPEG4PacketizingFilterBasic<true, FramePolicyUserData>;
template class MPEG4PacketizingFilterBasic<false, FramePolicyUserData>;
template class MPEG4PacketizingFilterBasic<true, Mpeg2FramePolicy>;
template class MPEG4PacketizingFilterBasic<false, Mpeg2FramePolicy>;

} // namespace Utility
} // namespace Zelm
