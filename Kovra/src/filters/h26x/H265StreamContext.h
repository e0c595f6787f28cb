// What the H.265 filter knows of an HEVC stream (ITU-T H.265): NAL unit headers (7.3.1.2), the
// parameter sets as far as framing needs them (7.3.2.2, 7.3.2.3), slice segment headers (7.3.6.1)
// with their reference picture sets (7.3.7), picture order counts (8.3.1) and the reference
// check, and the stream errors every failure is reported with.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/any.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Limits.h"
#include "filters/h26x/NalScanner.h"

namespace Zelm {

class LoggerDeamon;

namespace Utility {

namespace H265FilterException {

// A malformed HEVC stream. The message reads "Function: <function>(line: <line>). " followed by
// the code's text, a blank and the detail.
class StreamError : public std::exception {
public:
    StreamError(int code, std::string const& function, int line, std::string const& detail);
    ~StreamError() override;
    char const* what() const noexcept override;
    int code() const { return m_code; }

private:
    int m_code;
    std::string m_message;
};

} // namespace H265FilterException

// Reads the 2-byte NAL unit header at p. Throws StreamError 3 for a null pointer, 1 for a set
// forbidden_zero_bit, 5 for a nuh_temporal_id_plus1 of 0.
void parseNALUHeader(unsigned char const* p, std::uint8_t& forbiddenZeroBit, std::uint8_t& nalUnitType,
                     std::uint8_t& nuhLayerId, std::uint8_t& nuhTemporalIdPlus1);

namespace H265Nal {
enum Type : std::uint8_t {
    TRAIL_N = 0,
    TRAIL_R = 1,
    RASL_N = 8,
    RASL_R = 9,
    BLA_W_LP = 16,
    BLA_N_LP = 18,
    IDR_W_RADL = 19,
    IDR_N_LP = 20,
    CRA_NUT = 21,
    RSV_IRAP_23 = 23,
    VPS = 32,
    SPS = 33,
    PPS = 34,
    AUD = 35,
    EOS = 36,
    EOB = 37,
    FD = 38,
    PREFIX_SEI = 39,
    SUFFIX_SEI = 40,
    AP = 48,
    FU = 49,
};
// Coded slice segments of the types the standard defines (reserved VCL types are not).
bool isSlice(unsigned int type);
bool isIrap(unsigned int type);
bool isRasl(unsigned int type);
// Units that, after a picture's slices, begin the next access unit (7.4.2.4.4).
bool beginsAccessUnit(unsigned int type);
// Whether a packet or unit (with or without its start code) can begin the stream again: a random
// access picture (IDR, CRA, BLA), a VPS or delimiter in front of one, an aggregation packet, or
// the first fragment of a random access picture. type receives the type that decided it.
bool startsRandomAccess(unsigned char const* p, std::size_t size, unsigned int& type);
} // namespace H265Nal

class H265StreamContext {
public:
    enum ParseResult : std::uint8_t {
        PLACE = 0,        // goes into the access unit
        DELIMITER = 35,   // access unit delimiter: dropped
        PREFIX_SEI = 39,  // prefix SEI: passed on as user data
        DROP = 64,        // a repeated PPS, filler data, reserved and unspecified units
    };

    struct NALUHeader {
        std::uint8_t forbidden_zero_bit = 0;
        std::uint8_t nal_unit_type = 0;
        std::uint8_t nuh_layer_id = 0;
        std::uint8_t nuh_temporal_id_plus1 = 0;
    };
    struct VPS {
        std::uint8_t vps_video_parameter_set_id = 0;
    };
    struct PPS {
        std::uint8_t pps_pic_parameter_set_id = 0;
        std::uint8_t pps_seq_parameter_set_id = 0;
        std::uint8_t dependent_slice_segments_enabled_flag = 0;
        std::uint8_t output_flag_present_flag = 0;
        std::uint8_t num_extra_slice_header_bits = 0;
    };
    struct profileTierLevel {
    };
    // Delta POCs: the negative ones first, then the positive ones.
    struct ShortTermRefPicSet {
        static constexpr unsigned int MAX_DELTAS = 32;
        std::uint16_t NumNegativePics = 0;
        std::uint16_t NumDeltaPocs = 0;
        std::uint16_t reserved = 0;
        std::array<std::int32_t, MAX_DELTAS> deltaPoc{};
        std::array<std::uint8_t, MAX_DELTAS> usedByCurrPic{};
    };
    struct SPS {
        static constexpr unsigned int MAX_SHORT_TERM_SETS = 64;
        static constexpr unsigned int MAX_LONG_TERM_SPS = 32;
        std::uint8_t sps_seq_parameter_set_id = 0;
        std::uint32_t log2_max_pic_order_cnt_lsb = 4;
        std::uint32_t separate_colour_plane_flag = 0;
        std::uint32_t PicWidthInCtbsY = 0;
        std::uint32_t PicHeightInCtbsY = 0;
        std::uint32_t num_short_term_ref_pic_sets = 0;
        bool long_term_ref_pics_present_flag = false;
        std::uint32_t num_long_term_ref_pics_sps = 0;
        std::array<std::uint32_t, MAX_LONG_TERM_SPS> lt_ref_pic_poc_lsb_sps{};
        std::array<std::uint8_t, MAX_LONG_TERM_SPS> used_by_curr_pic_lt_sps_flag{};
        profileTierLevel profile;
        // One more than the SPS may hold: the set a slice header carries itself goes last.
        std::array<ShortTermRefPicSet, MAX_SHORT_TERM_SETS + 1> shortTermRefPicSets{};
    };
    struct Slice {
        std::uint32_t slice_pic_order_cnt_lsb = 0;
        std::uint8_t first_slice_segment_in_pic_flag = 0;
        std::uint8_t slice_pic_parameter_set_id = 0;
        std::uint8_t slice_type = 0;
        H265StreamContext* context = nullptr;
    };

    explicit H265StreamContext(LoggerDeamon* daemon);
    ~H265StreamContext();

    // Parses one NAL unit, given with its start code; sets parseResult. Throws StreamError.
    void doParse(unsigned char const* unit, std::size_t size, std::size_t startCodeLength, std::uint32_t parameter);

    // The stream starts again (after a loss): the next CRA is handled as the stream's first
    // picture, and the pictures decoded so far are forgotten.
    void restart();
    // A RASL picture of the last IRAP picture cannot be decoded (the stream started at that IRAP
    // picture, or it is a BLA): RASL units are to be dropped.
    bool raslSkipped() const { return m_noRaslOutput; }

    std::uint8_t previousType = 0;
    bool irapFlag = false;
    std::uint8_t parseResult = PLACE;
    std::int32_t currentPoc = 0;
    std::uint32_t contextParameter = 0;
    std::uint32_t previousSliceAddress = 0;
    bool newPicture = false;
    std::uint8_t sliceKind = 0; // of the last slice: 1 I, 2 P, 3 B
    // The id of the VPS, SPS or PPS parsed last.
    unsigned int parameterSetId = 0;

    bool skipOnMissingReferences = false;
    boost::function<void(boost::any const&)> parseCallback;

    NALUHeader const& naluHeader() const { return m_header; }
    Slice const& slice() const { return m_slice; }
    SPS const* sps(unsigned int id) const { return id < m_sps.size() ? m_sps[id].get() : nullptr; }
    PPS const* pps(unsigned int id) const { return id < m_pps.size() ? m_pps[id].get() : nullptr; }
    // Picture order counts remembered for the reference check, oldest first.
    std::vector<std::int32_t> pocHistory() const;

private:
    void unescape(unsigned char const* from, unsigned char const* to);
    void parseVps();
    void parseSps();
    void parsePps(unsigned char const* unit, std::size_t size);
    void parseSlice();
    void parseShortTermRefPicSet(BitReader& reader, unsigned int index, SPS const& sps, ShortTermRefPicSet& set,
                                 std::array<ShortTermRefPicSet, SPS::MAX_SHORT_TERM_SETS + 1> const& sets);
    void checkReferences(ShortTermRefPicSet const* set, std::int64_t const* longTerm, std::uint8_t const* longTermUsed,
                         bool const* longTermLsbOnly, unsigned int longTermCount, std::uint32_t maxLsb);
    bool inHistory(std::int64_t poc, std::uint32_t lsbMask) const;
    void remember(std::int32_t poc);
    void clearHistory() { m_historyCount = 0; }
    void report(std::string const& text);
    template <class Record>
    void callback(Record* record);

    LoggerDeamon* m_daemon;
    NALUHeader m_header;
    VPS m_vps;
    Slice m_slice;
    std::array<std::unique_ptr<SPS>, 16> m_sps;
    std::array<std::unique_ptr<PPS>, 64> m_pps;
    std::array<RubberBuffer, 64> m_ppsBytes; // each PPS as sent, to tell a repetition from a change
    std::unique_ptr<SPS> m_scratchSps;
    ShortTermRefPicSet m_sliceSet; // the set a slice header carries itself
    std::vector<unsigned char> m_rbsp;
    std::size_t m_rbspLength = 0;

    // Picture order count state (8.3.1) and the reference history.
    std::int32_t m_prevTid0Poc = 0;
    bool m_firstPicture = true;
    bool m_afterEndOfSequence = false;
    bool m_noRaslOutput = false;
    std::array<std::int32_t, Limits::H265_POC_HISTORY> m_history{};
    std::size_t m_historyStart = 0;
    std::size_t m_historyCount = 0;
};

} // namespace Utility
} // namespace Zelm
