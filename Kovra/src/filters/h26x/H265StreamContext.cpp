// HEVC stream context: NAL unit parsing, picture order counts and the reference check (ITU-T
// H.265 7.3 and 8.3), and the stream errors.
#include "filters/h26x/H265StreamContext.h"

#include <algorithm>
#include <map>
#include <sstream>

#include "LoggerHelper.h"
#include "core/LoggerDaemon.h"

namespace Zelm {
namespace Utility {

namespace H265FilterException {

namespace {

// Built on the first call and shared afterwards; the language makes that first initialisation safe
// between threads.
std::map<int, std::string> const& errorTexts()
{
    static std::map<int, std::string> const texts = {
        {1, "Invalid sequence or parsing error.Forbidden zero bit isn't equal 0."},
        {2, "Invalid sequence or parsing error.Start bit and end bit equals 1."},
        {3, "General parsing error.Invalid pointer."},
        {4, "Forbidden zero bit violation."},
        {5, "TemporalID violation."},
        {6, "PPS id is out of range."},
        {7, "Invalid slice segment address."},
        {8, "Unknown slice type."},
        {9, "Inter slices in an IRAP frame."},
        {10, "Don't find Annex B header 0x000001 or 0x00000001."},
        {11, "Incorrect input offset."},
        {12, "Parsing error. Skip frame."},
        {13, "Invalid input sequence. Skip frames until got keyframe."},
        {14, "Invalid short_term_ref_pic_set_idx value! "},
        {15, "Invalid lt_idx_sps."},
        {16, "Too many refs in a short term RPS."},
        {17, "Invalid range."},
        {18, "Unknown NALU type"},
    };
    return texts;
}

} // namespace

// The message is put together once, here. The detail is added only for a code found in the table;
// an unknown code gives the general text alone.
StreamError::StreamError(int code, std::string const& function, int line, std::string const& detail) : m_code(code)
{
    m_message = "Function: " + function + "(line: " + std::to_string(line) + "). ";
    auto const text = errorTexts().find(code);
    if (text == errorTexts().end())
        m_message += "Unknown error.";
    else
        m_message += text->second + " " + detail;
}

StreamError::~StreamError() {}

// The pointer belongs to the exception object and is valid as long as that object lives.
char const* StreamError::what() const noexcept
{
    return m_message.c_str();
}

} // namespace H265FilterException

using H265FilterException::StreamError;

// Needs two readable bytes. The layer id spans both: its top bit is the lowest bit of the first
// byte, its other five lead the second. The bytes 40 01 give type 32, layer 0 and temporal id plus
// one of 1. The outputs are written before the checks, so after an exception they hold the
// rejected header's values.
void parseNALUHeader(unsigned char const* p, std::uint8_t& forbiddenZeroBit, std::uint8_t& nalUnitType,
                     std::uint8_t& nuhLayerId, std::uint8_t& nuhTemporalIdPlus1)
{
    if (!p)
        throw StreamError(3, "parseNALUHeader", 288, "");
    forbiddenZeroBit = static_cast<std::uint8_t>(p[0] >> 7);
    nalUnitType = static_cast<std::uint8_t>((p[0] >> 1) & 0x3F);
    nuhLayerId = static_cast<std::uint8_t>(((p[0] & 1) << 5) | (p[1] >> 3));
    nuhTemporalIdPlus1 = static_cast<std::uint8_t>(p[1] & 7);
    if (forbiddenZeroBit)
        throw StreamError(1, "parseNALUHeader", 295, "");
    if (nuhTemporalIdPlus1 == 0)
        throw StreamError(5, "parseNALUHeader", 303, "");
}

namespace H265Nal {

// Covers types 0 to 9 and 16 to 21, the ones with a defined slice syntax. The reserved types
// between and above them are excluded.
bool isSlice(unsigned int type)
{
    return type <= RASL_R || (type >= BLA_W_LP && type <= CRA_NUT);
}

// Wider than isSlice() at the top: the reserved types 22 and 23 count as IRAP, but doParse() drops
// them before they reach parseSlice().
bool isIrap(unsigned int type)
{
    return type >= BLA_W_LP && type <= RSV_IRAP_23;
}

bool isRasl(unsigned int type)
{
    return type == RASL_N || type == RASL_R;
}

// Units that open the next access unit when they follow the last slice of a picture. Suffix SEI
// (40), end of sequence (36), end of bitstream (37) and filler data (38) are left out because they
// belong to the picture before them.
bool beginsAccessUnit(unsigned int type)
{
    return (type >= VPS && type <= AUD) || type == PREFIX_SEI || (type >= 41 && type <= 44) || (type >= 48 && type <= 55);
}

// Accepts a bare RTP payload as well as a unit behind a three- or four-byte start code. VPS, AUD
// and aggregation packets are taken as a start by type alone, without a look at what follows. The
// type output is set as soon as one byte is left, even when the answer is false.
bool startsRandomAccess(unsigned char const* p, std::size_t size, unsigned int& type)
{
    if (size >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) {
        p += 4;
        size -= 4;
    } else if (size >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) {
        p += 3;
        size -= 3;
    }
    if (size < 1)
        return false;
    type = (p[0] >> 1) & 0x3F;
    bool const randomAccess = type >= BLA_W_LP && type <= CRA_NUT;
    if (randomAccess || type == VPS || type == AUD || type == AP)
        return true;
    // The FU header is the third byte, so a shorter fragment cannot be judged.
    if (type != FU || size < 3)
        return false;
    bool const start = (p[2] & 0x80) != 0;
    unsigned int const fuType = p[2] & 0x3F;
    // A start fragment with the end bit too carries a whole unit (cameras send them): it starts
    // the picture as well.
    if (!start || fuType < BLA_W_LP || fuType > CRA_NUT)
        return false;
    // The caller gets the type of the unit inside, for example 19, rather than 49 for the
    // fragment.
    type = fuType;
    return true;
}

} // namespace H265Nal

namespace {

// Levels 6.2 and below keep pictures within 16888 luma samples on a side.
std::uint32_t const MAX_PICTURE_SIDE = 16888;
// The syntax codes distances minus one, so this allows POC distances from 1 to 32768.
std::uint32_t const MAX_DELTA_POC_MINUS1 = 32767;
unsigned int const MAX_SPS_ID = 15;
unsigned int const MAX_PPS_ID = 63;
// Length of the per-slice arrays in parseSlice(), where the coded counts are checked against it
// before the arrays are filled.
unsigned int const MAX_LONG_TERM_ENTRIES = 32;

// The number of bits for an index below value: 1 needs 0 bits, 5 needs 3, 510 needs 9. Unless
// value is a power of two, the bits can also code numbers that are too large, so callers must
// still check what they read.
unsigned int ceilLog2(std::uint64_t value)
{
    unsigned int bits = 0;
    while ((std::uint64_t(1) << bits) < value)
        ++bits;
    return bits;
}

// An 8-bit integer would be printed as a character here; widen it before the call.
template <class T>
std::string text(T const& value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

// Runs one parse and turns the bit reader's failures into stream errors.
template <class Parse>
void guarded(char const* function, int line, Parse parse)
{
    // A StreamError thrown inside the parse passes through unchanged. The two reader failures are
    // turned into one, so callers have a single exception type to handle for bad syntax.
    try {
        parse();
    } catch (BitReader::EndOfData const&) {
        throw StreamError(12, function, line, "The unit ends inside its syntax.");
    } catch (BitReader::Invalid const&) {
        throw StreamError(17, function, line, "Exp-Golomb code longer than 32 bits.");
    }
}

// Nothing is kept, but the length varies and must be followed exactly, or each later SPS field
// would be read from the wrong bit. The caller has limited maxSubLayersMinus1 to 6, so the arrays
// of 8 suffice.
void skipProfileTierLevel(BitReader& reader, unsigned int maxSubLayersMinus1)
{
    reader.skipBits(96); // the general profile, tier and level
    bool profilePresent[8] = {};
    bool levelPresent[8] = {};
    // The flags of all sub-layers come before the first sub-layer's data, so they have to be
    // stored for the second loop.
    for (unsigned int i = 0; i < maxSubLayersMinus1; ++i) {
        profilePresent[i] = reader.readFlag();
        levelPresent[i] = reader.readFlag();
    }
    // The flag pairs are padded to eight entries. With maxSubLayersMinus1 of 2, 4 flag bits are
    // followed by 12 bits of padding, 16 in all.
    if (maxSubLayersMinus1 > 0)
        reader.skipBits(2 * (8 - maxSubLayersMinus1));
    for (unsigned int i = 0; i < maxSubLayersMinus1; ++i) {
        if (profilePresent[i])
            reader.skipBits(88);
        if (levelPresent[i])
            reader.skipBits(8);
    }
}

// Reads the lists just to get past them, since their codes have no fixed length.
void skipScalingListData(BitReader& reader)
{
    for (unsigned int sizeId = 0; sizeId < 4; ++sizeId) {
        // The largest size has two matrices, 0 and 3; the other sizes have six.
        for (unsigned int matrixId = 0; matrixId < 6; matrixId += sizeId == 3 ? 3 : 1) {
            // A cleared flag means the list is copied from another one, and a single code takes
            // the place of the coefficients.
            if (!reader.readFlag()) {
                reader.readUe(); // scaling_list_pred_matrix_id_delta
                continue;
            }
            // Gives 16 coefficients for size 0 and 64 for size 1. Sizes 2 and 3 are capped at 64
            // and carry one extra DC value in front.
            unsigned int const coefficients = std::min(64u, 1u << (4 + (sizeId << 1)));
            if (sizeId > 1)
                reader.readSe();
            for (unsigned int i = 0; i < coefficients; ++i)
                reader.readSe();
        }
    }
}

} // namespace

// m_rbsp is given the larger of the two parse limits once, which lets unescape() write without a
// bounds check. m_scratchSps must not be null, as parseSps() writes through it straight away.
H265StreamContext::H265StreamContext(LoggerDeamon* daemon)
    : m_daemon(daemon), m_scratchSps(new SPS()),
      m_rbsp(std::max(Limits::H265_SLICE_PARSE_SIZE, Limits::H265_PARAMETER_SET_PARSE_SIZE))
{
}

H265StreamContext::~H265StreamContext() {}

// Makes the next picture count as the first of a stream: the next IRAP picture starts a new order
// count and its RASL pictures are not checked. Stored parameter sets are kept, so slices can be
// parsed without waiting for new ones.
void H265StreamContext::restart()
{
    m_firstPicture = true;
    m_noRaslOutput = true;
    m_prevTid0Poc = 0;
    clearHistory();
}

// Copies the ring in order of arrival, oldest first.
std::vector<std::int32_t> H265StreamContext::pocHistory() const
{
    std::vector<std::int32_t> values;
    for (std::size_t i = 0; i < m_historyCount; ++i)
        values.push_back(m_history[(m_historyStart + i) % m_history.size()]);
    return values;
}

// m_history is a ring: m_historyStart is the oldest entry and m_historyCount the number in use.
// While there is room the value goes behind the newest entry and the start stays put. Once full,
// the value replaces the oldest and the start moves on by one.
void H265StreamContext::remember(std::int32_t poc)
{
    if (m_historyCount < m_history.size()) {
        m_history[(m_historyStart + m_historyCount) % m_history.size()] = poc;
        ++m_historyCount;
    } else {
        // Without IDR pictures the list would grow for ever; the oldest entry can no longer be
        // referenced once this many pictures followed it.
        m_history[m_historyStart] = poc;
        m_historyStart = (m_historyStart + 1) % m_history.size();
    }
}

// A mask of 0 asks for the exact picture order count. Otherwise only the low bits are compared,
// for long-term references sent without their high part: with a mask of 255, a known count of 300
// matches 44, as 300 & 255 is 44. Negative counts work too, since -1 & 255 is 255.
bool H265StreamContext::inHistory(std::int64_t poc, std::uint32_t lsbMask) const
{
    for (std::size_t i = 0; i < m_historyCount; ++i) {
        std::int64_t const known = m_history[(m_historyStart + i) % m_history.size()];
        if (lsbMask == 0 ? known == poc : (known & lsbMask) == (poc & lsbMask))
            return true;
    }
    return false;
}

// A context without a daemon stays silent. An empty answer from registerLog() means there is no
// line to print for this call.
void H265StreamContext::report(std::string const& line)
{
    if (!m_daemon || !LoggerDetail::levelPasses(m_daemon->logger(), LogLevel::Error))
        return;
    std::string const collapsed = m_daemon->registerLog(line, LogLevel::Error);
    if (!collapsed.empty())
        ZELM_ERROR(m_daemon->logger(), collapsed);
}

// The listener gets a pointer to a record this context goes on using. The next unit of the same
// kind may overwrite it, so anything needed later has to be copied during the call.
template <class Record>
void H265StreamContext::callback(Record* record)
{
    // Built only for a listener: a boost::any allocates, and this runs for every slice.
    if (parseCallback)
        parseCallback(boost::any(record));
}

// Removes the emulation prevention bytes, so that 00 00 03 01 becomes 00 00 01. The bit reader
// needs this, since an extra 03 would shift all the fields behind it. There is no bounds check:
// the caller limits the input to what m_rbsp can hold, and the output is not longer than the
// input.
void H265StreamContext::unescape(unsigned char const* from, unsigned char const* to)
{
    std::size_t length = 0;
    unsigned int zeros = 0;
    for (unsigned char const* p = from; p < to; ++p) {
        unsigned char const byte = *p;
        if (zeros >= 2 && byte == 3) {
            // The count starts again after a removed byte, so in 00 00 03 00 00 03 both 03 bytes
            // are taken out.
            zeros = 0;
            continue;
        }
        m_rbsp[length++] = byte;
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    m_rbspLength = length;
}

// Parses one unit and leaves the verdict in parseResult, with details in the other public fields.
// Bad input leaves by a StreamError. Parameter sets are stored by id on the way, so they must pass
// through here before the slices that use them.
void H265StreamContext::doParse(unsigned char const* unit, std::size_t size, std::size_t startCodeLength,
                                std::uint32_t parameter)
{
    // Set first as the default, because the branches and parsers below change it only for units
    // that are not simply placed.
    parseResult = PLACE;
    contextParameter = parameter;
    if (!unit)
        throw StreamError(3, "doParse", 282, "Null pointer");
    // At least the two header bytes must follow the start code.
    if (size <= startCodeLength + 1)
        throw StreamError(11, "doParse", 277, "Small size: " + text(size));
    unsigned char const* const header = unit + startCodeLength;
    parseNALUHeader(header, m_header.forbidden_zero_bit, m_header.nal_unit_type, m_header.nuh_layer_id,
                    m_header.nuh_temporal_id_plus1);
    unsigned int const type = m_header.nal_unit_type;
    bool const parameterSet = type >= H265Nal::VPS && type <= H265Nal::PPS;
    // Only the front of a long slice is unescaped, since its header is all that is read; the coded
    // picture data stays untouched. A header that runs past the limit fails as a unit ending
    // inside its syntax.
    std::size_t const limit =
        parameterSet ? Limits::H265_PARAMETER_SET_PARSE_SIZE : Limits::H265_SLICE_PARSE_SIZE;
    unescape(header + 2, unit + std::min(size, limit));

    switch (type) {
    case H265Nal::VPS:
        parseVps();
        return;
    case H265Nal::SPS:
        parseSps();
        return;
    case H265Nal::PPS:
        // Gets the raw unit, still escaped and without start code, because repetitions are found
        // by comparing bytes.
        parsePps(header, unit + size - header);
        return;
    case H265Nal::AUD:
        parseResult = DELIMITER;
        previousType = H265Nal::AUD;
        return;
    case H265Nal::PREFIX_SEI:
        parseResult = PREFIX_SEI;
        return;
    case H265Nal::EOS:
    case H265Nal::EOB:
        // The picture after the end of a sequence starts over as the first of a stream.
        m_afterEndOfSequence = true;
        return;
    case H265Nal::SUFFIX_SEI:
        return;
    // Filler data carries no picture content, so leaving it out loses nothing.
    case H265Nal::FD:
        parseResult = DROP;
        return;
    default:
        if (H265Nal::isSlice(type))
            parseSlice();
        else
            parseResult = DROP; // reserved and unspecified types: decoders ignore them
        return;
    }
}

// The id is the top four bits of the first byte: 0x10 gives 1. With an empty payload the id keeps
// the record's default and no error is raised.
void H265StreamContext::parseVps()
{
    m_vps = VPS();
    if (m_rbspLength > 0)
        m_vps.vps_video_parameter_set_id = static_cast<std::uint8_t>(m_rbsp[0] >> 4);
    parameterSetId = m_vps.vps_video_parameter_set_id;
    callback(&m_vps);
}

// Parses into m_scratchSps and not into the stored record, so an SPS that breaks off halfway
// leaves the earlier one usable. Many fields are read and thrown away: Exp-Golomb codes vary in
// length, and the position of each field depends on all those before it.
void H265StreamContext::parseSps()
{
    if (m_rbspLength == 0)
        throw StreamError(3, "parse", 503, "Data for SPS is invalid.");
    SPS& sps = *m_scratchSps;
    sps = SPS();
    guarded("parse", __LINE__, [&] {
        BitReader reader(m_rbsp.data(), m_rbspLength);
        reader.skipBits(4); // sps_video_parameter_set_id
        unsigned int const maxSubLayersMinus1 = reader.readBits(3);
        if (maxSubLayersMinus1 > 6)
            throw StreamError(17, "parse", __LINE__, "sps_max_sub_layers_minus1: " + text(maxSubLayersMinus1));
        reader.skipBits(1);
        skipProfileTierLevel(reader, maxSubLayersMinus1);
        std::uint32_t const id = reader.readUe();
        if (id > MAX_SPS_ID)
            throw StreamError(17, "parse", __LINE__, "sps_seq_parameter_set_id: " + text(id));
        sps.sps_seq_parameter_set_id = static_cast<std::uint8_t>(id);
        std::uint32_t const chromaFormat = reader.readUe();
        if (chromaFormat > 3)
            throw StreamError(17, "parse", __LINE__, "chroma_format_idc: " + text(chromaFormat));
        // The flag is coded for 4:4:4 (format 3) alone. Reading it for another format would take
        // the first bit of the width.
        sps.separate_colour_plane_flag = chromaFormat == 3 ? reader.readBits(1) : 0;
        std::uint32_t const width = reader.readUe();
        std::uint32_t const height = reader.readUe();
        // Besides refusing nonsense, the bound keeps the sums in the CTB rounding below within 32
        // bits.
        if (width == 0 || height == 0 || width > MAX_PICTURE_SIDE || height > MAX_PICTURE_SIDE)
            throw StreamError(17, "parse", __LINE__, "Picture size: " + text(width) + "x" + text(height));
        if (reader.readFlag()) {
            for (int i = 0; i < 4; ++i)
                reader.readUe(); // conformance window offsets
        }
        reader.readUe(); // bit_depth_luma_minus8
        reader.readUe(); // bit_depth_chroma_minus8
        std::uint32_t const log2MaxPocLsbMinus4 = reader.readUe();
        if (log2MaxPocLsbMinus4 > 12)
            throw StreamError(17, "parse", 538, "shall be in the range of 0 to 12, inclusive");
        // Between 4 and 16 bits. A coded 4 gives 8 bits, so the low part of the order count wraps
        // at 256. Slice headers are read with this width, so a wrong value would spoil all the
        // fields after it.
        sps.log2_max_pic_order_cnt_lsb = log2MaxPocLsbMinus4 + 4;
        bool const orderingInfoForAll = reader.readFlag();
        // With the flag clear, one group of three codes is sent for all sub-layers. For
        // maxSubLayersMinus1 of 2 the loop runs three times with the flag set and once without it.
        for (unsigned int i = orderingInfoForAll ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; ++i) {
            reader.readUe();
            reader.readUe();
            reader.readUe();
        }
        std::uint32_t const minCodingBlockMinus3 = reader.readUe();
        std::uint32_t const codingBlockDiff = reader.readUe();
        if (minCodingBlockMinus3 > 3 || minCodingBlockMinus3 + 3 + codingBlockDiff > 6)
            throw StreamError(17, "parse", __LINE__, "Coding tree block size out of range.");
        unsigned int const ctbLog2 = minCodingBlockMinus3 + 3 + codingBlockDiff;
        // Rounds up, because a partly covered block at the edge still counts. 1920x1080 with
        // 64-sample blocks gives 30 by 17, 510 in all, and this product sets the width of the
        // slice address.
        sps.PicWidthInCtbsY = (width + (1u << ctbLog2) - 1) >> ctbLog2;
        sps.PicHeightInCtbsY = (height + (1u << ctbLog2) - 1) >> ctbLog2;
        for (int i = 0; i < 4; ++i)
            reader.readUe(); // transform block sizes and hierarchy depths
        // The second flag exists only when the first is set, and the short-circuit keeps it from
        // being read otherwise.
        if (reader.readFlag() && reader.readFlag())
            skipScalingListData(reader);
        reader.skipBits(2); // amp_enabled_flag, sample_adaptive_offset_enabled_flag
        // PCM fields: two 4-bit depths, two codes for the block sizes and the loop filter flag,
        // present only when PCM is enabled.
        if (reader.readFlag()) {
            reader.skipBits(8);
            reader.readUe();
            reader.readUe();
            reader.skipBits(1);
        }
        std::uint32_t const sets = reader.readUe();
        if (sets > SPS::MAX_SHORT_TERM_SETS)
            throw StreamError(17, "parse", __LINE__, "num_short_term_ref_pic_sets: " + text(sets));
        // Must be set before the loop: parseShortTermRefPicSet() compares its index with this
        // count to tell an SPS set from one in a slice header.
        sps.num_short_term_ref_pic_sets = sets;
        // The order matters, as a set may be predicted from the one before it.
        for (unsigned int i = 0; i < sets; ++i)
            parseShortTermRefPicSet(reader, i, sps, sps.shortTermRefPicSets[i], sps.shortTermRefPicSets);
        sps.long_term_ref_pics_present_flag = reader.readFlag();
        if (sps.long_term_ref_pics_present_flag) {
            std::uint32_t const count = reader.readUe();
            if (count > SPS::MAX_LONG_TERM_SPS)
                throw StreamError(17, "parse", __LINE__, "num_long_term_ref_pics_sps: " + text(count));
            sps.num_long_term_ref_pics_sps = count;
            for (unsigned int i = 0; i < count; ++i) {
                // The width is the low-part length read earlier in this same SPS.
                sps.lt_ref_pic_poc_lsb_sps[i] = reader.readBits(sps.log2_max_pic_order_cnt_lsb);
                sps.used_by_curr_pic_lt_sps_flag[i] = static_cast<std::uint8_t>(reader.readBits(1));
            }
        }
    });
    // Only a whole SPS replaces the one stored under its id.
    std::unique_ptr<SPS>& slot = m_sps[sps.sps_seq_parameter_set_id];
    // The slot is filled before the swap so that m_scratchSps does not become null. Afterwards the
    // scratch record is the replaced SPS, or a blank one for a new id, and is reset at the next
    // call.
    if (!slot)
        slot.reset(new SPS());
    slot.swap(m_scratchSps);
    parameterSetId = slot->sps_seq_parameter_set_id;
    callback(static_cast<SPS*>(slot.get()));
}

// Reads one set, either listed directly or predicted from an earlier one. Both forms leave the
// same layout: NumNegativePics negative deltas first, then the positive ones, each group nearest
// picture first. The SPS calls it with an index below its set count; a slice header with its own
// set passes the count itself as index.
void H265StreamContext::parseShortTermRefPicSet(BitReader& reader, unsigned int index, SPS const& sps,
                                                ShortTermRefPicSet& set,
                                                std::array<ShortTermRefPicSet, SPS::MAX_SHORT_TERM_SETS + 1> const& sets)
{
    set = ShortTermRefPicSet();
    // Set 0 has nothing to be predicted from, so no flag is coded for it.
    bool const predicted = index != 0 && reader.readFlag();
    if (!predicted) {
        std::uint32_t const negative = reader.readUe();
        std::uint32_t const positive = reader.readUe();
        if (negative > 15 || positive > 15)
            throw StreamError(16, "st_ref_pic_set", 973,
                              "Negative pics count: " + text(negative) + ", positive pics count: " + text(positive));
        // Each code is the distance from the previous entry, minus one. Codes 0 and 1 give the
        // deltas -1 and -3.
        std::int32_t poc = 0;
        for (unsigned int i = 0; i < negative; ++i) {
            std::uint32_t const minus1 = reader.readUe();
            if (minus1 > MAX_DELTA_POC_MINUS1)
                throw StreamError(17, "st_ref_pic_set", 988,
                                  "Invalid value of delta poc: " + text(std::uint64_t(minus1) + 1)
                                      + " Correct range [1, 32768]");
            poc -= static_cast<std::int32_t>(minus1) + 1;
            set.deltaPoc[i] = poc;
            set.usedByCurrPic[i] = static_cast<std::uint8_t>(reader.readBits(1));
        }
        // The positive side counts from the current picture again, not from the last negative
        // entry.
        poc = 0;
        for (unsigned int i = 0; i < positive; ++i) {
            std::uint32_t const minus1 = reader.readUe();
            if (minus1 > MAX_DELTA_POC_MINUS1)
                throw StreamError(17, "st_ref_pic_set", 1001,
                                  "Invalid value of delta poc: " + text(std::uint64_t(minus1) + 1)
                                      + " Correct range [1, 32768]");
            poc += static_cast<std::int32_t>(minus1) + 1;
            set.deltaPoc[negative + i] = poc;
            set.usedByCurrPic[negative + i] = static_cast<std::uint8_t>(reader.readBits(1));
        }
        set.NumNegativePics = static_cast<std::uint16_t>(negative);
        set.NumDeltaPocs = static_cast<std::uint16_t>(negative + positive);
        return;
    }

    // Only a set in a slice header may choose how far back its reference lies; a set inside the
    // SPS uses the one directly before it.
    std::uint32_t deltaIdxMinus1 = 0;
    if (index == sps.num_short_term_ref_pic_sets)
        deltaIdxMinus1 = reader.readUe();
    // The addition is done in 64 bits so that a very large code cannot wrap to a small distance.
    // What passes leaves an index of 0 or more into sets.
    if (std::uint64_t(deltaIdxMinus1) + 1 > index)
        throw StreamError(14, "st_ref_pic_set", 923,
                          "Invalid value of reference index : "
                              + text(static_cast<std::uint32_t>(index - (std::uint64_t(deltaIdxMinus1) + 1))));
    ShortTermRefPicSet const& reference = sets[index - (deltaIdxMinus1 + 1)];
    bool const sign = reader.readFlag();
    std::uint32_t const absMinus1 = reader.readUe();
    if (absMinus1 > MAX_DELTA_POC_MINUS1)
        throw StreamError(17, "st_ref_pic_set", 940, "Invalid value of abs_delta_rps: " + text(std::uint64_t(absMinus1) + 1));
    // The shift between the two pictures' order counts: sign 1 with a code of 1 gives -2.
    std::int32_t const deltaRps = (sign ? -1 : 1) * (static_cast<std::int32_t>(absMinus1) + 1);

    unsigned int const referenceDeltas = reference.NumDeltaPocs;
    unsigned int const referenceNegative = reference.NumNegativePics;
    unsigned int const referencePositive = referenceDeltas - referenceNegative;
    std::uint8_t used[ShortTermRefPicSet::MAX_DELTAS + 1];
    std::uint8_t useDelta[ShortTermRefPicSet::MAX_DELTAS + 1];
    // Runs one step beyond the reference's deltas. That extra entry stands for the reference
    // picture itself, whose distance is deltaRps. A delta that is used is also kept, so its second
    // flag is not coded.
    for (unsigned int j = 0; j <= referenceDeltas; ++j) {
        used[j] = static_cast<std::uint8_t>(reader.readBits(1));
        useDelta[j] = used[j] ? 1 : static_cast<std::uint8_t>(reader.readBits(1));
    }
    // Equations 7-61 and 7-62: the new set's deltas from the reference set's, shifted by deltaRps.
    std::int32_t s0[ShortTermRefPicSet::MAX_DELTAS + 1];
    std::uint8_t u0[ShortTermRefPicSet::MAX_DELTAS + 1];
    std::int32_t s1[ShortTermRefPicSet::MAX_DELTAS + 1];
    std::uint8_t u1[ShortTermRefPicSet::MAX_DELTAS + 1];
    std::int32_t const* const refS0 = reference.deltaPoc.data();
    std::int32_t const* const refS1 = reference.deltaPoc.data() + referenceNegative;
    unsigned int negative = 0;
    // The three steps are in this order so that the result is sorted nearest first. With reference
    // deltas -1, -3 and +2, all kept, and deltaRps of -3, this loop gives 2 - 3 = -1, the next
    // step adds -3, and the last loop adds -4 and -6. A sum of 0 would be the current picture and
    // goes into neither list.
    for (int j = static_cast<int>(referencePositive) - 1; j >= 0; --j) {
        std::int32_t const dPoc = refS1[j] + deltaRps;
        if (dPoc < 0 && useDelta[referenceNegative + j]) {
            s0[negative] = dPoc;
            u0[negative++] = used[referenceNegative + j];
        }
    }
    if (deltaRps < 0 && useDelta[referenceDeltas]) {
        s0[negative] = deltaRps;
        u0[negative++] = used[referenceDeltas];
    }
    for (unsigned int j = 0; j < referenceNegative; ++j) {
        std::int32_t const dPoc = refS0[j] + deltaRps;
        if (dPoc < 0 && useDelta[j]) {
            s0[negative] = dPoc;
            u0[negative++] = used[j];
        }
    }
    // The mirror image for later pictures. With the same reference and deltaRps of +2, the loop
    // gives -1 + 2 = 1, then deltaRps itself adds 2, then 2 + 2 = 4; the remaining -3 + 2 = -1
    // belongs to the negative list.
    unsigned int positive = 0;
    for (int j = static_cast<int>(referenceNegative) - 1; j >= 0; --j) {
        std::int32_t const dPoc = refS0[j] + deltaRps;
        if (dPoc > 0 && useDelta[j]) {
            s1[positive] = dPoc;
            u1[positive++] = used[j];
        }
    }
    if (deltaRps > 0 && useDelta[referenceDeltas]) {
        s1[positive] = deltaRps;
        u1[positive++] = used[referenceDeltas];
    }
    for (unsigned int j = 0; j < referencePositive; ++j) {
        std::int32_t const dPoc = refS1[j] + deltaRps;
        if (dPoc > 0 && useDelta[referenceNegative + j]) {
            s1[positive] = dPoc;
            u1[positive++] = used[referenceNegative + j];
        }
    }
    // Each delta lands in at most one list, so a predicted set can be one entry larger than its
    // reference, and a chain of predictions could keep growing. The lists are copied into the set
    // only after this check.
    if (negative + positive > ShortTermRefPicSet::MAX_DELTAS)
        throw StreamError(16, "st_ref_pic_set", __LINE__,
                          "Negative pics count: " + text(negative) + ", positive pics count: " + text(positive));
    for (unsigned int i = 0; i < negative; ++i) {
        set.deltaPoc[i] = s0[i];
        set.usedByCurrPic[i] = u0[i];
    }
    for (unsigned int i = 0; i < positive; ++i) {
        set.deltaPoc[negative + i] = s1[i];
        set.usedByCurrPic[negative + i] = u1[i];
    }
    set.NumNegativePics = static_cast<std::uint16_t>(negative);
    set.NumDeltaPocs = static_cast<std::uint16_t>(negative + positive);
}

// Reads just the leading fields, the ones parseSlice() needs. They go into a local record first,
// so a PPS that fails to parse leaves the stored one as it was.
void H265StreamContext::parsePps(unsigned char const* unit, std::size_t size)
{
    PPS pps;
    guarded("parse", __LINE__, [&] {
        BitReader reader(m_rbsp.data(), m_rbspLength);
        std::uint32_t const ppsId = reader.readUe();
        if (ppsId > MAX_PPS_ID)
            throw StreamError(6, "parse", __LINE__, "Value: " + text(ppsId) + ", range [0, 63]");
        std::uint32_t const spsId = reader.readUe();
        if (spsId > MAX_SPS_ID)
            throw StreamError(17, "parse", __LINE__, "pps_seq_parameter_set_id: " + text(spsId));
        pps.pps_pic_parameter_set_id = static_cast<std::uint8_t>(ppsId);
        pps.pps_seq_parameter_set_id = static_cast<std::uint8_t>(spsId);
        pps.dependent_slice_segments_enabled_flag = static_cast<std::uint8_t>(reader.readBits(1));
        pps.output_flag_present_flag = static_cast<std::uint8_t>(reader.readBits(1));
        pps.num_extra_slice_header_bits = static_cast<std::uint8_t>(reader.readBits(3));
    });
    std::unique_ptr<PPS>& slot = m_pps[pps.pps_pic_parameter_set_id];
    if (!slot)
        slot.reset(new PPS());
    *slot = pps;
    // Kept apart from the parsed record, because two PPS that differ only in fields not read here
    // must still be told apart.
    RubberBuffer& bytes = m_ppsBytes[pps.pps_pic_parameter_set_id];
    bool const repeated = bytes.equals(unit, size);
    if (!repeated) {
        bytes.clear();
        // A PPS above the limit is not stored, so its next copy is not seen as a repetition and is
        // kept.
        if (size <= Limits::H265_PARAMETER_SET_PARSE_SIZE)
            bytes.append(unit, size);
    }
    // The id and the callback come before the repetition check, so a listener also hears of a PPS
    // that is then dropped.
    parameterSetId = slot->pps_pic_parameter_set_id;
    callback(static_cast<PPS*>(slot.get()));
    // Some cameras repeat their PPS in front of every picture; a repetition that does not come
    // with the SPS is left out. A changed PPS, or a second one of another id, is kept.
    if (repeated && previousType != H265Nal::SPS && previousType != H265Nal::PPS)
        parseResult = DROP;
}

// Reads a slice segment header as far as needed for the picture order count and the reference
// check. The returns inside the lambda end only the lambda, so the callback at the end also runs
// for dependent and later segments, whose records are filled in part. After an exception it does
// not run.
void H265StreamContext::parseSlice()
{
    unsigned int const type = m_header.nal_unit_type;
    Slice& slice = m_slice;
    slice = Slice();
    slice.context = this;
    guarded("parse", __LINE__, [&] {
        BitReader reader(m_rbsp.data(), m_rbspLength);
        bool const first = reader.readFlag();
        slice.first_slice_segment_in_pic_flag = first ? 1 : 0;
        // Only IRAP types carry this bit. Skipping it for another type would damage the PPS id
        // that follows.
        if (H265Nal::isIrap(type))
            reader.skipBits(1); // no_output_of_prior_pics_flag
        std::uint32_t const ppsId = reader.readUe();
        if (ppsId > MAX_PPS_ID)
            throw StreamError(6, "parse", 648, "Value: " + text(ppsId) + ", range [0, 63]");
        slice.slice_pic_parameter_set_id = static_cast<std::uint8_t>(ppsId);
        // Both sets are looked up anew for each segment: the slice names the PPS, and the PPS
        // names the SPS. A slice that comes before its parameter sets ends in an error.
        PPS const* const pps = m_pps[ppsId].get();
        SPS const* const sps = pps ? m_sps[pps->pps_seq_parameter_set_id].get() : nullptr;
        if (!pps || !sps)
            throw StreamError(3, "parse", 633,
                              std::string(" Don't have service info.") + (sps ? "" : " SPS pointer is invalid.")
                                  + (pps ? "" : " PPS pointer is invalid."));

        std::uint64_t const picSizeInCtbs = std::uint64_t(sps->PicWidthInCtbsY) * sps->PicHeightInCtbsY;
        if (first) {
            previousSliceAddress = 0;
        } else {
            bool const dependent = pps->dependent_slice_segments_enabled_flag && reader.readFlag();
            // For 510 blocks the address takes 9 bits, which can code up to 511, so the range is
            // checked after the read.
            std::uint32_t const address = reader.readBits(ceilLog2(picSizeInCtbs));
            if (address >= picSizeInCtbs)
                throw StreamError(7, "parse", 663, "Incorrect parameters");
            previousSliceAddress = address;
            // A dependent segment takes the rest of its header from the segment before it, so no
            // slice type follows and sliceKind keeps its value.
            if (dependent)
                return;
        }
        newPicture = first;
        reader.skipBits(pps->num_extra_slice_header_bits);
        std::uint32_t const sliceType = reader.readUe();
        if (sliceType > 2)
            throw StreamError(8, "parse", 698, "");
        slice.slice_type = static_cast<std::uint8_t>(sliceType);
        // Turns the coded types 2 (I), 1 (P) and 0 (B) into 1, 2 and 3.
        sliceKind = sliceType == 2 ? 1 : sliceType == 1 ? 2 : 3;
        // Limited to the base layer, because an IRAP picture of a higher layer may be predicted
        // from the layer below.
        if (H265Nal::isIrap(type) && m_header.nuh_layer_id == 0 && sliceType != 2)
            throw StreamError(9, "parse", 711, "");
        // Picture order count and references are those of the picture's first segment.
        if (!first)
            return;
        if (pps->output_flag_present_flag)
            reader.skipBits(1);
        if (sps->separate_colour_plane_flag)
            reader.skipBits(2);

        bool const irap = H265Nal::isIrap(type);
        if (irap) {
            // BLA and IDR types run from 16 to 20, and a CRA is 21. Within the IRAP range one
            // comparison is enough.
            bool const idrOrBla = type <= H265Nal::IDR_N_LP;
            // A CRA that starts the stream (or follows a loss or an end of sequence) is handled as
            // a BLA: its RASL pictures refer to pictures that were never received.
            m_noRaslOutput = idrOrBla || m_firstPicture || m_afterEndOfSequence;
            m_firstPicture = false;
            m_afterEndOfSequence = false;
            // Pictures from before such a start can no longer be referenced. A CRA in the middle
            // of a stream keeps the history, as its RASL pictures may refer to what came before
            // it.
            if (m_noRaslOutput)
                clearHistory();
        }
        // An IDR picture codes neither an order count nor reference sets: its count is 0 and there
        // is nothing to check. Reading on would take other fields for the order count.
        if (type == H265Nal::IDR_W_RADL || type == H265Nal::IDR_N_LP) {
            currentPoc = 0;
            m_prevTid0Poc = 0;
            remember(0);
            return;
        }

        unsigned int const log2MaxLsb = sps->log2_max_pic_order_cnt_lsb;
        std::uint32_t const maxLsb = std::uint32_t(1) << log2MaxLsb;
        std::uint32_t const lsb = reader.readBits(log2MaxLsb);
        slice.slice_pic_order_cnt_lsb = lsb;

        ShortTermRefPicSet const* set = nullptr;
        std::uint32_t const sets = sps->num_short_term_ref_pic_sets;
        // A cleared flag means the slice brings its own set. Passing the set count as index lets
        // that set choose any of the SPS sets as its reference. It is parsed into m_sliceSet, and
        // the SPS is not changed.
        if (!reader.readFlag()) {
            parseShortTermRefPicSet(reader, sets, *sps, m_sliceSet, sps->shortTermRefPicSets);
            set = &m_sliceSet;
        } else if (sets > 1) {
            // Five sets take 3 bits, which could also code 5 to 7; hence the check before the
            // array is indexed.
            std::uint32_t const index = reader.readBits(ceilLog2(sets));
            if (index >= sets) {
                ZELM_ERROR(m_daemon ? m_daemon->logger() : nullptr,
                           "The value of short_term_ref_pic_set_idx(" << index << ") shall be in range of 0 to "
                           "num_short_term_ref_pic_sets - 1 (" << sets - 1 << "), inclusive. But " << index << ">"
                           << sets);
                throw StreamError(14, "parse", 749, "");
            }
            set = &sps->shortTermRefPicSets[index];
        } else if (sets == 1) {
            set = &sps->shortTermRefPicSets[0]; // the index is inferred to be 0
        } else {
            throw StreamError(14, "parse", 749, "The SPS holds no short-term reference picture set.");
        }

        // Collected first and turned into order counts further down, because that needs the
        // current picture's own count, which is worked out after this loop.
        std::int64_t longTermPoc[MAX_LONG_TERM_ENTRIES];
        std::uint8_t longTermUsed[MAX_LONG_TERM_ENTRIES];
        bool longTermLsbOnly[MAX_LONG_TERM_ENTRIES];
        std::int64_t longTermMsbCycle[MAX_LONG_TERM_ENTRIES];
        std::uint32_t longTermLsb[MAX_LONG_TERM_ENTRIES];
        unsigned int longTermCount = 0;
        if (sps->long_term_ref_pics_present_flag) {
            // The count of entries taken from the SPS is coded only when the SPS lists candidates.
            std::uint32_t const fromSps = sps->num_long_term_ref_pics_sps > 0 ? reader.readUe() : 0;
            if (fromSps > sps->num_long_term_ref_pics_sps)
                throw StreamError(15, "parse", 786,
                                  "Value: " + text(fromSps) + ", m_spsSP->m_lt_ref_pic_poc_lsb_sps: "
                                      + text(sps->num_long_term_ref_pics_sps));
            std::uint32_t const pictures = reader.readUe();
            // Added in 64 bits so that a huge count cannot wrap and get past the limit of the
            // arrays.
            if (std::uint64_t(fromSps) + pictures > MAX_LONG_TERM_ENTRIES)
                throw StreamError(17, "parse", __LINE__, "num_long_term_pics: " + text(pictures));
            longTermCount = fromSps + pictures;
            std::int64_t cycle = 0;
            for (unsigned int i = 0; i < longTermCount; ++i) {
                if (i < fromSps) {
                    std::uint32_t index = 0;
                    // With a single candidate no index is coded, and it stays 0.
                    if (sps->num_long_term_ref_pics_sps > 1)
                        index = reader.readBits(ceilLog2(sps->num_long_term_ref_pics_sps));
                    if (index >= sps->num_long_term_ref_pics_sps)
                        throw StreamError(15, "parse", 786,
                                          "Value: " + text(index) + ", m_spsSP->m_lt_ref_pic_poc_lsb_sps: "
                                              + text(sps->num_long_term_ref_pics_sps));
                    longTermLsb[i] = sps->lt_ref_pic_poc_lsb_sps[index];
                    longTermUsed[i] = sps->used_by_curr_pic_lt_sps_flag[index];
                } else {
                    longTermLsb[i] = reader.readBits(log2MaxLsb);
                    longTermUsed[i] = static_cast<std::uint8_t>(reader.readBits(1));
                }
                bool const msbPresent = reader.readFlag();
                longTermLsbOnly[i] = !msbPresent;
                if (msbPresent) {
                    std::int64_t const delta = reader.readUe();
                    cycle = (i == 0 || i == fromSps) ? delta : cycle + delta; // equation 7-52
                }
                longTermMsbCycle[i] = cycle;
            }
        }

        // Picture order count, clause 8.3.1.
        std::int64_t msb = 0;
        // The header holds only the low part of the order count; the high part follows from the
        // last reference picture of temporal layer 0. With a wrap at 256 and a previous count of
        // 250, a low part of 4 is 246 lower, at least half the range, so the high part rises to
        // 256 and the count is 260. The other way round, 260 followed by a low part of 250 gives
        // 250. An IRAP picture that starts a sequence has a high part of 0.
        if (!(irap && m_noRaslOutput)) {
            std::int64_t const previousLsb = m_prevTid0Poc & std::int64_t(maxLsb - 1);
            std::int64_t const previousMsb = m_prevTid0Poc - previousLsb;
            if (lsb < previousLsb && previousLsb - lsb >= maxLsb / 2)
                msb = previousMsb + maxLsb;
            else if (lsb > previousLsb && lsb - previousLsb > maxLsb / 2)
                msb = previousMsb - maxLsb;
            else
                msb = previousMsb;
        }
        std::int64_t const poc = msb + lsb;
        // Worked out in 64 bits and checked before it is narrowed, so the cast below cannot change
        // the value.
        if (poc > INT32_MAX || poc < INT32_MIN)
            throw StreamError(17, "parse", 809, "Calculated poc is too big, range in32_t. Value: " + text(poc));
        currentPoc = static_cast<std::int32_t>(poc);
        // Even types up to 14 are not used as references within their own sub-layer, and types 6
        // to 9 are leading pictures. Such pictures can be left out of a stream, so the next order
        // count must not be built on them: a receiver without them would work out a different one.
        bool const subLayerNonReference = type <= 14 && type % 2 == 0;
        bool const leading = type >= 6 && type <= 9;
        if (m_header.nuh_temporal_id_plus1 == 1 && !leading && !subLayerNonReference)
            m_prevTid0Poc = currentPoc;
        for (unsigned int i = 0; i < longTermCount; ++i) {
            // Without the high part only the low bits are known, and checkReferences() compares
            // just those.
            if (longTermLsbOnly[i]) {
                longTermPoc[i] = longTermLsb[i];
                continue;
            }
            // Goes back the given number of full ranges and corrects for the low parts. For count
            // 260 with low part 4, a range of 256, a cycle of 1 and a long-term low part of 250,
            // this gives 260 - 256 - (4 - 250) = 250.
            std::int64_t const value =
                poc - longTermMsbCycle[i] * maxLsb - (std::int64_t(lsb) - std::int64_t(longTermLsb[i]));
            if (value > INT32_MAX || value < INT32_MIN)
                throw StreamError(17, "parse", 809, "Calculated poc is too big, range in32_t. Value: " + text(value));
            longTermPoc[i] = value;
        }
        // A random access picture the stream starts at may list pictures from before it, which its
        // own RASL pictures would have used; those are dropped, not checked.
        if (!((H265Nal::isRasl(type) || irap) && m_noRaslOutput))
            checkReferences(set, longTermPoc, longTermUsed, longTermLsbOnly, longTermCount, maxLsb);
        // Comes after the check, so a picture refused for missing references is not remembered,
        // and later pictures that refer to it are found to lack it as well.
        remember(currentPoc);
    });
    callback(&m_slice);
}

// Compares the picture's reference lists with the order counts remembered so far. Short-term
// entries are looked up whether or not this picture uses them itself; long-term entries only when
// marked as used. Needs currentPoc to be set already, as short-term deltas are relative to it.
void H265StreamContext::checkReferences(ShortTermRefPicSet const* set, std::int64_t const* longTerm,
                                        std::uint8_t const* longTermUsed, bool const* longTermLsbOnly,
                                        unsigned int longTermCount, std::uint32_t maxLsb)
{
    // Runs for every picture: the text is only built once a reference is known to be missing.
    auto visitMissing = [&](auto&& note) {
        if (set) {
            for (unsigned int i = 0; i < set->NumDeltaPocs; ++i) {
                std::int64_t const poc = std::int64_t(currentPoc) + set->deltaPoc[i];
                if (!inHistory(poc, 0))
                    note(poc);
            }
        }
        for (unsigned int i = 0; i < longTermCount; ++i) {
            // The mask is the range minus one, such as 255 for 256, when only the low bits are
            // known, and 0 for an exact comparison.
            if (longTermUsed[i] && !inHistory(longTerm[i], longTermLsbOnly[i] ? maxLsb - 1 : 0))
                note(longTerm[i]);
        }
    };
    bool anyMissing = false;
    // The first pass only finds out whether anything is missing; the second walks the same entries
    // again to list them.
    visitMissing([&](std::int64_t) { anyMissing = true; });
    if (!anyMissing)
        return;
    std::ostringstream missing;
    bool first = true;
    visitMissing([&](std::int64_t poc) {
        missing << (first ? "" : ", ") << poc;
        first = false;
    });
    std::string const line = "Could not found reference with POC: " + missing.str();
    // Logged before the decision below, so missing references are reported even when the picture
    // is let through.
    report(line);
    // The exception leaves parseSlice() before the picture is remembered and before its callback.
    // With the option off, parsing goes on as if all references were there.
    if (skipOnMissingReferences)
        throw StreamError(13, "parse", 884, line);
}

} // namespace Utility
} // namespace Zelm
