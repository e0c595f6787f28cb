// H.264 over RTP (RFC 6184).
#include "filters/h26x/H264OverRtp.h"

#include <utility>

#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include "Limits.h"
#include "core/Base64.h"
#include "core/StringUtils.h"
#include "filters/FilterInfo.h"

namespace Zelm {
namespace Utility {

namespace {

char const START_CODE[4] = {0, 0, 0, 1};
// Start code and access unit delimiter (primary_pic_type 7: any slice type).
char const ACCESS_UNIT_DELIMITER_UNIT[6] = {0, 0, 0, 1, 0x09, static_cast<char>(0xF0)};
unsigned int const COLLAPSE_PERIOD = 500;
std::size_t const BASE64_BLOCK = 128;

enum PayloadType : unsigned int {
    UNDEFINED = 0,
    ACCESS_UNIT_DELIMITER = 9,
    STAP_A = 24,
    FU_A = 28,
    FU_B = 29,
};

inline std::size_t readBe16(char const* p)
{
    return (std::size_t(static_cast<unsigned char>(p[0])) << 8) | static_cast<unsigned char>(p[1]);
}

// One Base64 parameter set decoded whole; empty when any part of it is rejected.
std::vector<char> decodeParameterSet(std::string const& piece)
{
    std::vector<char> bytes;
    {
        boost::iostreams::filtering_ostream decoder;
        decoder.push(Base64::Decoder(), BASE64_BLOCK);
        decoder.push(boost::iostreams::back_inserter(bytes));
        decoder.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        // The decoder sees the text in blocks: the last one goes with the flush, whose failure
        // leaves the stream bad rather than throwing.
        decoder.flush();
        if (!decoder.good())
            bytes.clear();
    }
    return bytes;
}

// The comma-separated Base64 parameter sets of text; false when the list is malformed (a ';',
// an empty entry other than after a single trailing comma).
bool splitParameterSets(std::string const& text, std::vector<std::string>& pieces)
{
    if (text.empty())
        return true;
    if (text.find(';') != std::string::npos)
        return false;
    std::size_t start = 0;
    while (true) {
        std::size_t const comma = text.find(',', start);
        std::size_t const stop = comma == std::string::npos ? text.size() : comma;
        std::string piece(text, start, stop - start);
        // Blanks around a comma (cameras write "Z0IAH5Y, aM4G") are no Base64.
        cleanupStringFromSpaces(piece);
        if (piece.empty()) {
            // Only a single trailing comma may leave an empty entry.
            return comma == std::string::npos && start > 0;
        }
        pieces.push_back(std::move(piece));
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

// Appends one parameter set of sprop-parameter-sets to the output: the start code, then the
// decoded bytes. A set that is not all there would break every frame, so nothing is kept of one
// that does not decode whole (false then) or does not fit.
struct ParameterSetProcessor {
    bool operator()(FilterOutputBuffer& output, std::string const& piece) const
    {
        std::vector<char> const bytes = decodeParameterSet(piece);
        if (bytes.empty() || !output.append(START_CODE, 4))
            return false;
        if (!output.append(bytes.data(), bytes.size()))
            output.truncate(output.size() - 4);
        return true;
    }
};

} // namespace

H264OverRTPFilter::H264OverRTPFilter()
    : m_output(Limits::H264_RTP_OUTPUT_SIZE), m_fragmentStarted(false), m_fragmentOpen(false),
      m_packet(Packet::None), m_bodyNext(false), m_body(nullptr), m_lastUnit(nullptr), m_startCode{0, 0, 0, 1, 0},
      m_startCodeSize(4), m_handedOutFromBuffer(false)
{
}

H264OverRTPFilter::~H264OverRTPFilter() {}

ByteRange H264OverRTPFilter::process(ByteRange& in)
{
    if (in.empty()) {
        ByteRange const offered = m_output.readable();
        return ByteRange(offered.begin(), offered.begin());
    }
    char const* const entry = in.begin();
    if (m_packet == Packet::None && !beginPacket(in))
        return dropPacket(in);
    if (!m_output.empty())
        return copyRemainingPieces(in);
    m_handedOut = nextPiece(in);
    m_handedOutFromBuffer = false;
    m_packetUntouched = in.begin() == entry && !in.empty();
    return m_handedOut;
}

bool H264OverRTPFilter::beginPacket(ByteRange& in)
{
    char const* const p = in.begin();
    std::size_t const size = in.size();
    unsigned int const type = static_cast<unsigned char>(p[0]) & 0x1F;
    switch (type) {
    case ACCESS_UNIT_DELIMITER:
        // Frame boundaries come from the slice headers; delimiters only cost the host bytes.
        return false;
    case FU_A:
    case FU_B: {
        std::size_t const headerSize = type == FU_A ? 2 : 4;
        if (size < headerSize) {
            // Part of some unit is lost with it, as with a lost packet.
            loseSync(" H.264 fragmentation unit shorter than its header dropped.");
            return false;
        }
        unsigned char const fuHeader = static_cast<unsigned char>(p[1]);
        bool const start = (fuHeader & 0x80) != 0;
        bool const end = (fuHeader & 0x40) != 0;
        unsigned char const nalType = fuHeader & 0x1F;
        m_body = p + headerSize;
        if (start) {
            if (m_fragmentOpen)
                loseSync(" H.264 fragmented NAL unit without its end fragment dropped: the next unit began.");
            // Some encoders send a whole unit as one fragment with both bits set; it is whole.
            m_fragmentStarted = true;
            m_fragmentOpen = !end;
            m_startCode[4] = static_cast<char>((static_cast<unsigned char>(p[0]) & 0xE0) | nalType);
            m_startCodeSize = 5;
            m_bodyNext = false;
            m_packet = Packet::Fragment;
            return true;
        }
        if (!m_fragmentOpen) {
            // Its start fragment was lost. After a loss of sync that is expected; in sync the
            // unit it belongs to is lost, and with it the picture.
            if (m_fragmentStarted)
                loseSync(" H.264 fragment without its start fragment dropped.");
            return false;
        }
        // The unit's type is its start fragment's: cameras write other types into the later
        // fragments' headers, which carry nothing the rebuilt unit needs.
        if (end)
            m_fragmentOpen = false;
        if (m_body == in.end())
            return false;
        m_bodyNext = true;
        m_packet = Packet::Fragment;
        return true;
    }
    case STAP_A: {
        char const* position = p + 1;
        char const* const stop = in.end();
        char const* first = nullptr;
        char const* last = nullptr;
        while (stop - position >= 2) {
            std::size_t const unit = readBe16(position);
            if (unit > static_cast<std::size_t>(stop - position - 2)) {
                loseSync(" H.264 aggregation packet with a unit that reaches past its end dropped.");
                return false;
            }
            // Empty units carry nothing; a byte left over after the last unit is padding.
            if (unit != 0) {
                if (!first)
                    first = position;
                last = position;
            }
            position += 2 + unit;
        }
        if (!first)
            return false;
        if (m_fragmentOpen)
            loseSync(" H.264 fragmented NAL unit without its end fragment dropped: an aggregation packet came.");
        in = ByteRange(first, in.end());
        m_lastUnit = last;
        m_bodyNext = false;
        m_packet = Packet::Aggregation;
        return true;
    }
    case UNDEFINED:
        // Continues whatever was written before, without a start code of its own.
        m_packet = Packet::Raw;
        return true;
    default:
        // A single NAL unit; STAP-B and MTAP are passed as such too.
        if (m_fragmentOpen)
            loseSync(" H.264 fragmented NAL unit without its end fragment dropped: a single unit came.");
        m_startCodeSize = 4;
        m_bodyNext = false;
        m_packet = Packet::Single;
        return true;
    }
}

ByteRange H264OverRTPFilter::nextPiece(ByteRange& in)
{
    ByteRange piece;
    switch (m_packet) {
    case Packet::Single:
        if (!m_bodyNext) {
            m_bodyNext = true;
            return ByteRange(START_CODE, START_CODE + 4);
        }
        piece = in;
        break;
    case Packet::Raw:
        piece = in;
        break;
    case Packet::Fragment:
        if (!m_bodyNext) {
            m_bodyNext = true;
            if (m_body == in.end()) {
                in = ByteRange(in.end(), in.end());
                m_packet = Packet::None;
            }
            return ByteRange(m_startCode, m_startCode + m_startCodeSize);
        }
        piece = ByteRange(m_body, in.end());
        break;
    case Packet::Aggregation: {
        if (!m_bodyNext) {
            m_bodyNext = true;
            return ByteRange(START_CODE, START_CODE + 4);
        }
        char const* const sizeField = in.begin();
        char const* const unit = sizeField + 2;
        piece = ByteRange(unit, unit + readBe16(sizeField));
        if (sizeField != m_lastUnit) {
            char const* next = piece.end();
            while (readBe16(next) == 0)
                next += 2;
            in = ByteRange(next, in.end());
            m_bodyNext = false;
            return piece;
        }
        break;
    }
    case Packet::None:
        break;
    }
    in = ByteRange(in.end(), in.end());
    m_packet = Packet::None;
    return piece;
}

ByteRange H264OverRTPFilter::copyRemainingPieces(ByteRange& in)
{
    while (m_packet != Packet::None) {
        ByteRange const piece = nextPiece(in);
        if (!m_output.append(piece.begin(), piece.size())) {
            m_output.releaseAll();
            in = ByteRange(in.end(), in.end());
            m_packet = Packet::None;
            loseSync(" H.264 depacketiser output outgrew its limit: the next filter does not take it.");
            break;
        }
    }
    m_handedOut = m_output.readable();
    m_handedOutFromBuffer = true;
    return m_handedOut;
}

ByteRange H264OverRTPFilter::dropPacket(ByteRange& in)
{
    in = ByteRange(in.end(), in.end());
    m_packet = Packet::None;
    m_handedOut = m_output.readable();
    m_handedOutFromBuffer = true;
    return m_handedOut;
}

void H264OverRTPFilter::consume(ByteRange rest)
{
    if (!m_handedOutFromBuffer && m_packetUntouched && m_packet != Packet::None && !rest.empty()
        && rest.begin() == m_handedOut.begin()) {
        // The next link took none of a piece, and none of the packet was taken by this call: the
        // pass ends there, and the link before (the RTP filter) drops the rest of the payload.
        // Nothing of the packet may stay, or the next datagram would be read as its rest.
        if (m_packet == Packet::Fragment && !m_bodyNext)
            m_fragmentOpen = false; // its later fragments have no start to go behind
        m_packet = Packet::None;
        m_bodyNext = false;
        m_handedOut = ByteRange();
        loseSync(" H.264 packet dropped: the next filter took none of it.");
        return;
    }
    if (m_handedOutFromBuffer) {
        m_output.releaseTo(rest.begin());
    } else if (!rest.empty() && rest.begin() >= m_handedOut.begin() && rest.end() <= m_handedOut.end()) {
        // The next link left part of a range that points into the packet: keep it, so that it is
        // offered again, as bytes the filter holds itself are.
        if (!m_output.append(rest.begin(), rest.size()))
            loseSync(" H.264 depacketiser output outgrew its limit: the next filter does not take it.");
    }
    m_handedOut = ByteRange();
    m_handedOutFromBuffer = false;
}

void H264OverRTPFilter::handleInfo(boost::any const& info)
{
    if (FilterInfo::is<FilterInfo::StreamOutOfSync>(info)) {
        m_output.releaseAll();
        m_fragmentStarted = false;
        m_fragmentOpen = false;
    }
}

void H264OverRTPFilter::loseSync(char const* reason)
{
    ZELM_LOG_COLLAPSED(*this, getLogger(), LogLevel::Warning, COLLAPSE_PERIOD, reason);
    emitInfo(m_outOfSyncInfo.any());
}

void H264OverRTPFilter::addParameterSets(std::vector<std::string> const& pieces)
{
    std::size_t const before = m_output.size();
    ParameterSetProcessor const append;
    for (std::string const& piece : pieces) {
        if (!append(m_output, piece))
            ZELM_WARNING(getLogger(), " Parameter set '" << piece << "' of sprop-parameter-sets is not valid Base64 "
                                                            "and is not used.");
    }
    // A unit ends only where the next start code begins. A delimiter behind the parameter sets
    // ends the last of them now, so that a loss before the first packet's start code cannot
    // take it; the splitter drops delimiters.
    if (m_output.size() != before)
        m_output.append(ACCESS_UNIT_DELIMITER_UNIT, sizeof ACCESS_UNIT_DELIMITER_UNIT);
}

void H264OverRTPFilter::addSpropParameterSets(std::string const& text)
{
    std::vector<std::string> pieces;
    if (!splitParameterSets(text, pieces)) {
        ZELM_WARNING(getLogger(), " sprop-parameter-sets '" << text << "' is not a list of parameter sets; none is used.");
        return;
    }
    addParameterSets(pieces);
}

void H264OverRTPFilter::addSdp(std::vector<SDP::SessionDescription> const& sessions)
{
    if (sessions.size() != 1)
        return;
    for (SDP::MediaDescription const& media : sessions.front().mediaDescriptions) {
        if (media.announcement.media != "video")
            continue;
        if (!media.fields)
            return;
        for (SDP::Attribute const& attribute : media.fields->attributes) {
            if (attribute.name != "fmtp")
                continue;
            if (!attribute.value)
                return;
            std::string const& value = *attribute.value;
            static char const KEY[] = "sprop-parameter-sets=";
            std::size_t const found = value.find(KEY);
            if (found == std::string::npos)
                return;
            // The list runs up to a ';', the first of two commas in a row, or the end of the value.
            std::vector<std::string> pieces;
            std::size_t start = found + sizeof(KEY) - 1;
            for (std::size_t i = start;; ++i) {
                bool const atEnd = i == value.size() || value[i] == ';';
                if (atEnd || value[i] == ',') {
                    if (i == start)
                        break;
                    pieces.emplace_back(value, start, i - start);
                    start = i + 1;
                    if (atEnd)
                        break;
                }
            }
            addParameterSets(pieces);
            return;
        }
        return;
    }
}

} // namespace Utility
} // namespace Zelm
