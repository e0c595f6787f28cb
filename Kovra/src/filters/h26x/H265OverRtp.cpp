// HEVC over RTP (RFC 7798).
#include "filters/h26x/H265OverRtp.h"

#include <stdexcept>
#include <vector>

#include "Limits.h"
#include "LoggerHelper.h"
#include "core/Base64.h"
#include "core/LoggerDaemon.h"
#include "core/StringUtils.h"
#include "filters/h26x/H265StreamContext.h"

namespace Zelm {
namespace Utility {

using H265FilterException::StreamError;

namespace {

// Goes in front of every unit written here, including the decoded SDP parameter sets, so later
// filters can find the unit boundaries.
unsigned char const START_CODE[4] = {0, 0, 0, 1};
// The packet kinds use the same six header bits as ordinary NAL unit types, which is why nalType()
// serves for both.
unsigned int const PACKET_AP = 48;
unsigned int const PACKET_FU = 49;
// RFC 7798 7.1: sprop-max-don-diff is an integer from 0 to 32767.
std::uint32_t const MAX_DON_DIFF = 32767;

// The type sits between the forbidden bit and the top bit of the layer id: 0x62 >> 1 is 49, a
// fragmentation unit, and 0x42 >> 1 is 33, an SPS.
inline unsigned int nalType(unsigned char byte)
{
    return (byte >> 1) & 0x3F;
}

// The caller must have checked that two bytes are left. The bytes 01 2C give 300.
inline std::size_t readBe16(unsigned char const* p)
{
    return (std::size_t(p[0]) << 8) | p[1];
}

} // namespace

void H265OverRTPFilter::AU::parse(unsigned char const* p)
{
    parseNALUHeader(p, forbiddenZeroBit, nalUnitType, nuhLayerId, nuhTemporalIdPlus1);
}

// Needs three readable bytes. A third byte of 0x93 gives start bit 1, end bit 0 and type 19. The
// base call comes first and throws on a bad payload header, leaving the FU fields as they were.
void H265OverRTPFilter::FU::parse(unsigned char const* p)
{
    AU::parse(p);
    startBit = static_cast<std::uint8_t>(p[2] >> 7);
    endBit = static_cast<std::uint8_t>((p[2] >> 6) & 1);
    fuType = static_cast<std::uint8_t>(p[2] & 0x3F);
}

H265OverRTPFilter::H265OverRTPFilter()
    : m_output(Limits::H265_RTP_OUTPUT_SIZE), m_outOfSync(false), m_donDiff(0), m_fuInProgress(false),
      m_overflow(false)
{
}

H265OverRTPFilter::~H265OverRTPFilter() {}

// An empty range, but one that lies at the start of the held output, so a fragmented unit under
// way can stay in the buffer while the caller is told there is nothing to read yet.
ByteRange H265OverRTPFilter::nothing() const
{
    ByteRange const offered = m_output.readable();
    return ByteRange(offered.begin(), offered.begin());
}

// The level is tested first so that a filtered message costs no registration. registerLog() may
// answer with an empty line, and then nothing is printed.
void H265OverRTPFilter::report(std::string const& text)
{
    if (!m_logDeamon || !LoggerDetail::levelPasses(m_logDeamon->logger(), LogLevel::Error))
        return;
    std::string const line = m_logDeamon->registerLog(text, LogLevel::Error);
    if (!line.empty())
        ZELM_ERROR(m_logDeamon->logger(), line);
}

// Resets just the two flags. The held bytes are released and m_outOfSync is set in handleInfo(),
// when a StreamOutOfSync record arrives there.
void H265OverRTPFilter::loseSync()
{
    m_fuInProgress = false;
    m_overflow = false;
    emitInfo(m_outOfSyncInfo.any());
}

// A failed append leaves m_overflow set until loseSync(), so callers may make several writes and
// test the flag once at the end.
bool H265OverRTPFilter::write(void const* bytes, std::size_t n)
{
    if (m_output.append(bytes, n))
        return true;
    m_overflow = true;
    return false;
}

// When the start code does not fit, the unit is not tried either; otherwise a shorter unit could
// land in the output without its start code.
void H265OverRTPFilter::writeUnit(unsigned char const* unit, std::size_t size)
{
    if (write(START_CODE, 4))
        write(unit, size);
}

// Takes one RTP payload per call and uses it up whole on each path, errors included, so a bad
// packet is not offered again. Failures end in loseSync() and an empty range; a StreamError does
// not leave this method.
ByteRange H265OverRTPFilter::process(ByteRange& in)
{
    if (in.empty())
        return nothing();
    // Made on first use because getLogger() is pure virtual and cannot be called from the
    // constructor.
    if (!m_logDeamon)
        m_logDeamon = std::make_shared<LoggerDeamon>(getLogger(), 25u, 0.9f);
    unsigned char const* const p = reinterpret_cast<unsigned char const*>(in.begin());
    std::size_t const size = in.size();
    ByteRange const taken(in.end(), in.end());

    if (!m_outOfSync && m_fuInProgress) {
        // The size test guards the read of p[2]. With p[0] = 0x62, a third byte of 0x13 continues
        // the unit, while 0x93 has the start bit set and so means the end of the earlier unit was
        // lost.
        bool const continuation = nalType(p[0]) == PACKET_FU && size >= 3 && (p[2] & 0x80) == 0;
        if (!continuation) {
            // A fragmented unit whose end never came is lost: it is never handed on cut short.
            if (nalType(p[0]) == PACKET_AP)
                report("The aggregation packet was received before the fragmentation units did not end. The "
                       "internal buffer will be consumed.");
            else
                report("The fragmentation unit did not end before the next NAL unit. The unfinished unit is "
                       "dropped.");
            loseSync();
        }
    }

    // Tested after the check above, because the loss found there may already have brought a
    // StreamOutOfSync record back to handleInfo(); this same packet is then judged as a possible
    // restart.
    if (m_outOfSync) {
        if (size <= 2) {
            in = taken;
            return m_output.readable();
        }
        unsigned int type = 0;
        // A middle fragment of a key picture does not count: its head is gone, so decoding could
        // not begin there.
        bool const key = H265Nal::startsRandomAccess(p, size, type);
        m_output.releaseAll();
        if (!key) {
            in = taken;
            return nothing();
        }
        // The packet that ends the wait is not used up here; it goes on through the normal
        // handling below.
        m_outOfSync = false;
        ZELM_INFO(getLogger(), "Got keyframe (nalu type: " << type << "). Stream will be restored.");
    }

    if (size < 2) {
        report("Insufficient input size." + std::to_string(size));
        loseSync();
        in = taken;
        return nothing();
    }
    unsigned int const type = nalType(p[0]);
    try {
        if (type == PACKET_FU) {
            // Two bytes of payload header, one of FU header and at least one of payload.
            if (size <= 3) {
                report("Insufficient input size: " + std::to_string(size));
                loseSync();
                in = taken;
                return nothing();
            }
            unsigned long offset = 2;
            accumulateBuffer(p, size, offset);
            in = taken;
            // Tested before the end bit, so a unit with a hole in it is not handed on even if its
            // last fragment did fit.
            if (m_overflow) {
                report("The fragmented NAL unit outgrew " + std::to_string(m_output.maximum())
                       + " bytes. It is dropped.");
                loseSync();
                return nothing();
            }
            // Earlier fragments return an empty range, so the next filter sees the unit in one
            // piece.
            if (m_fu.endBit) {
                m_fuInProgress = false;
                return m_output.readable();
            }
            return nothing();
        }
        if (type == PACKET_AP) {
            if (size <= 3) {
                report("Insufficient input size." + std::to_string(size));
                loseSync();
                in = taken;
                return nothing();
            }
            unsigned long offset = 2;
            trimBuffer(p, size, offset);
            in = taken;
            if (m_overflow) {
                loseSync();
                return nothing();
            }
            return m_output.readable();
        }
        // A single NAL unit packet (also PACI and the reserved types, passed on whole). With
        // decoding order numbers the DONL field sits between the payload header and the payload.
        in = taken;
        // The header is not checked here: some cameras send Annex B inside RTP, a start code in
        // front of each unit, and the filter after this one reads that as it is.
        if (m_donDiff != 0) {
            // Two header bytes plus the two bytes of DONL must be there before size - 4 is
            // computed, or the subtraction would wrap.
            if (size < 4) {
                report("Insufficient input size." + std::to_string(size));
                loseSync();
                return nothing();
            }
            // The two DONL bytes are left out: a 10-byte packet becomes 4 + 2 + 6 = 12 bytes of
            // output.
            if (write(START_CODE, 4) && write(p, 2))
                write(p + 4, size - 4);
        } else {
            writeUnit(p, size);
        }
        if (m_overflow) {
            report("The output outgrew " + std::to_string(m_output.maximum()) + " bytes. It is dropped.");
            loseSync();
            return nothing();
        }
        return m_output.readable();
    } catch (StreamError const& error) {
        report(error.what());
        loseSync();
        in = taken;
        return nothing();
    }
}

// Appends one fragment to the unit in m_output. The write results are not looked at here;
// process() reads m_overflow and the end bit afterwards.
void H265OverRTPFilter::accumulateBuffer(unsigned char const* data, unsigned long size, unsigned long& offset)
{
    m_fu = FU();
    m_fu.parse(data);
    if (m_fu.startBit) {
        m_fuInProgress = true;
        // An unfinished earlier unit is dropped with whatever else is held.
        m_output.releaseAll();
        // Puts the original NAL header together from the FU type and the payload header's layer
        // and temporal ids. Type 19, layer 0 and temporal id plus one of 1 give 0x2601, the bytes
        // 26 01.
        std::uint16_t const header =
            static_cast<std::uint16_t>((m_fu.fuType << 9) | (m_fu.nuhLayerId << 3) | m_fu.nuhTemporalIdPlus1);
        unsigned char const rebuilt[2] = {static_cast<unsigned char>(header >> 8), static_cast<unsigned char>(header)};
        write(START_CODE, 4);
        write(rebuilt, 2);
        offset += 1;
        if (m_donDiff != 0)
            offset += 2; // DONL
    } else {
        if (!m_fuInProgress)
            throw StreamError(12, "accumulateBuffer", __LINE__, "A fragmentation unit without its start fragment.");
        // The unit's type is its start fragment's: cameras write other types into the later
        // fragments' headers, which carry nothing the rebuilt unit needs.
        offset += 1;
    }
    // A four-byte start fragment with DONL moves offset to 5, past the end; without this test size
    // - offset would wrap to a huge length.
    if (offset < size)
        write(data + offset, size - offset);
    offset = size;
}

// Two walks over the same layout: the first checks lengths and unit headers and throws before any
// byte is written, the second copies. Both must step over DONL, lengths and DOND in the same way.
void H265OverRTPFilter::trimBuffer(unsigned char const* data, unsigned long size, unsigned long& offset)
{
    m_output.releaseAll();
    m_au = AU();
    m_au.parse(data);
    // Walk the units first: a packet with a unit that reaches past its end is dropped whole.
    unsigned long const first = offset;
    unsigned long position = offset + (m_donDiff != 0 ? 2 : 0); // DONL of the first unit
    bool any = false;
    // Without DONL, a 14-byte packet holding units of 3 and 5 bytes moves position from 2 to 7 to
    // 14. A single leftover byte cannot hold a length and is ignored.
    while (position + 2 <= size) {
        std::size_t const unit = readBe16(data + position);
        position += 2;
        // A unit needs its two-byte header. The right-hand side cannot wrap, since the loop
        // condition leaves position at or below size after the length is read.
        if (unit < 2 || unit > size - position)
            throw StreamError(11, "trimBuffer", __LINE__,
                              "Aggregation unit of " + std::to_string(unit) + " bytes in a packet of "
                                  + std::to_string(size) + " bytes.");
        m_au = AU();
        m_au.parse(data + position);
        position += unit;
        any = true;
        if (m_donDiff != 0 && position < size)
            position += 1; // DOND of the next unit
    }
    if (!any)
        throw StreamError(11, "trimBuffer", __LINE__, "Aggregation packet without a unit.");
    // The lengths were checked by the first walk, so none is tested again here.
    position = first + (m_donDiff != 0 ? 2 : 0);
    while (position + 2 <= size) {
        std::size_t const unit = readBe16(data + position);
        position += 2;
        writeUnit(data + position, unit);
        position += unit;
        if (m_donDiff != 0 && position < size)
            position += 1;
    }
    offset = size;
}

void H265OverRTPFilter::consume(ByteRange rest)
{
    m_output.releaseTo(rest.begin());
}

// A nonzero m_donDiff survives a loss, as it describes the session and not the packets.
void H265OverRTPFilter::handleInfo(boost::any const& info)
{
    if (FilterInfo::is<FilterInfo::StreamOutOfSync>(info)) {
        m_output.releaseAll();
        m_outOfSync = true;
        m_fuInProgress = false;
    }
}

void H265OverRTPFilter::addSpropParameterSets(std::string const& text)
{
    static std::string const KEY = "sprop-max-don-diff=";
    for (std::size_t found = text.find(KEY); found != std::string::npos; found = text.find(KEY, found + 1)) {
        std::size_t const digits = found + KEY.size();
        std::size_t stop = digits;
        while (stop < text.size() && text[stop] >= '0' && text[stop] <= '9')
            ++stop;
        // The number must run up to a comma, a semicolon or the end of the text. "=2;" gives 2,
        // while "=2a" is passed over and the search goes on.
        if (stop == digits || (stop < text.size() && text[stop] != ',' && text[stop] != ';'))
            continue;
        std::string const value = text.substr(digits, stop - digits);
        std::uint64_t number = 0;
        for (char c : value) {
            number = number * 10 + static_cast<unsigned>(c - '0');
            // Stopping at the first value above the limit keeps number at 327679 or less, so a
            // long run of digits cannot overflow it.
            if (number > MAX_DON_DIFF)
                break;
        }
        if (number > MAX_DON_DIFF) {
            ZELM_ERROR(getLogger(), "Cannot parse sprop-max-don-diff from SDP: " << value << " is out of range [0, "
                                                                                   << MAX_DON_DIFF << "]");
            return;
        }
        // From here on any value but 0 makes packets be read as carrying DONL and DOND fields,
        // whatever the size of the number.
        m_donDiff = static_cast<std::int32_t>(number);
        return;
    }
    ZELM_INFO(getLogger(), "RTP SDP not contains sprop-max-don-diff.");

    std::vector<std::string> parts;
    std::size_t start = 0;
    // Runs one step past the last character so that the final piece, which has no separator behind
    // it, is stored too.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ':' || text[i] == ',') {
            parts.emplace_back(text, start, i - start);
            // Blanks around a separator are no Base64.
            cleanupStringFromSpaces(parts.back());
            start = i + 1;
        }
    }
    // VPS, SPS and PPS, each of which may be a list of its own.
    if (parts.size() < 2) {
        ZELM_ERROR(getLogger(), "SpropParameterSets doesn't include VPS, SPS and PPS.");
        return;
    }
    try {
        std::string collected;
        for (std::string const& part : parts) {
            std::vector<char> const bytes = Base64::Decoder::decode(part.data(), static_cast<long>(part.size()));
            // One bad piece gives up the whole list: nothing is emitted until all the pieces are
            // decoded.
            if (bytes.empty())
                throw std::runtime_error("Could not write full decoded string");
            collected.append(reinterpret_cast<char const*>(START_CODE), 4);
            collected.append(bytes.data(), bytes.size());
        }
        if (collected.size() > 4 * parts.size())
            emitInfo(boost::any(SpropParameters{collected}));
    } catch (std::runtime_error const& error) {
        ZELM_ERROR(getLogger(), "Cannot parse sprop-max-don-diff from SDP: " << error.what());
    }
}

} // namespace Utility
} // namespace Zelm
