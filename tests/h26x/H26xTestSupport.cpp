// Helpers of the H.264 and H.265 tests.
#include "H26xTestSupport.h"

#include "support/RtpStreamFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace H26xTest {

using Zelm::Utility::ByteRange;

// Appends the low n bits of value, highest first. A new zero byte is opened whenever the count
// reaches a byte boundary, so only set bits need writing. On an empty writer, bits(5, 3) leaves
// the single byte 0xA0. n must not exceed 64.
BitWriter& BitWriter::bits(std::uint64_t value, unsigned int n)
{
    for (unsigned int i = n; i-- > 0;) {
        if (m_bitCount % 8 == 0)
            m_bytes.push_back(0);
        if ((value >> i) & 1)
            m_bytes.back() |= static_cast<unsigned char>(0x80 >> (m_bitCount % 8));
        ++m_bitCount;
    }
    return *this;
}

// Writes an unsigned Exp-Golomb code: value + 1 in binary, with one leading zero for each bit
// after its first. For 3 the code is 4, binary 100, so the output is 00100; 0 becomes a single 1
// bit.
BitWriter& BitWriter::ue(std::uint64_t value)
{
    std::uint64_t const code = value + 1;
    unsigned int length = 0;
    while ((code >> length) > 1)
        ++length;
    zeros(length);
    return bits(code, length + 1);
}

// Maps signed values onto unsigned ones, positives to odd and the rest to even numbers: 0, 1, -1,
// 2 become 0, 1, 2, 3.
BitWriter& BitWriter::se(std::int64_t value)
{
    return ue(value > 0 ? std::uint64_t(2 * value - 1) : std::uint64_t(-2 * value));
}

// Ends the payload with a 1 bit and pads with zeros to a whole byte. If the writer is already
// aligned, this adds a full byte of 0x80.
BitWriter& BitWriter::trailing()
{
    bits(1, 1);
    while (m_bitCount % 8 != 0)
        bits(0, 1);
    return *this;
}

// Puts a 3 in front of any byte from 0 to 3 that follows two zeros, so that no start code can
// appear inside a unit. The inserted byte restarts the count: 0 0 0 1 becomes 0 0 3 0 1. The
// header is copied as it is and does not count towards the zeros.
Bytes escape(Bytes const& header, Bytes const& rbsp)
{
    Bytes out = header;
    unsigned int zeros = 0;
    for (unsigned char b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

Bytes annexB(Bytes const& nal, bool fourByteStartCode)
{
    Bytes out = fourByteStartCode ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
    out.insert(out.end(), nal.begin(), nal.end());
    return out;
}

// Copies the payload unescaped, unlike h265Nal, so callers have to pass bytes that already are in
// their final form.
Bytes h264Nal(unsigned int type, Bytes const& payload)
{
    Bytes out{static_cast<unsigned char>(0x60 | type)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes h264Sps(unsigned int id, bool frameMbsOnly, unsigned int profile)
{
    BitWriter w;
    w.bits(profile, 8).bits(0, 8).bits(30, 8).ue(id);
    // Profile 100 has extra fields here: chroma format 4:2:0, 8-bit samples and no scaling lists.
    // For any other profile passed in, they are not written.
    if (profile == 100)
        w.ue(1).ue(0).ue(0).flag(false).flag(false);
    w.ue(0);       // log2_max_frame_num_minus4
    w.ue(2);       // pic_order_cnt_type
    w.ue(1);       // max_num_ref_frames
    w.flag(false); // gaps
    // Four macroblocks each way. Without frameMbsOnly the second value counts pairs of rows, so
    // the coded frame is 128 lines high.
    w.ue(3).ue(3); // 64x64
    w.flag(frameMbsOnly);
    if (!frameMbsOnly)
        w.flag(false);
    w.flag(true).flag(false).flag(false).trailing();
    return escape({0x67}, w.bytes());
}

Bytes h264Pps(unsigned int ppsId, unsigned int spsId)
{
    BitWriter w;
    w.ue(ppsId).ue(spsId).flag(false).flag(false).ue(0).ue(0).ue(0).flag(false).bits(0, 2).se(0).se(0).se(0);
    w.flag(true).flag(false).flag(false).trailing();
    return escape({0x68}, w.bytes());
}

// The slice must match the SPS it is used with. The frame number takes 4 bits because h264Sps
// writes 0 for log2_max_frame_num_minus4, and frameMbsOnly must have the same value in both, or
// the field flags shift everything after them.
Bytes h264Slice(unsigned int nalType, unsigned int firstMb, unsigned int sliceType, unsigned int ppsId,
                std::size_t payload, bool fieldPic, bool bottomField, bool frameMbsOnly)
{
    BitWriter w;
    w.ue(firstMb).ue(sliceType).ue(ppsId).bits(1, 4);
    if (!frameMbsOnly) {
        w.flag(fieldPic);
        if (fieldPic)
            w.flag(bottomField);
    }
    if (nalType == 5)
        w.ue(0);
    w.trailing();
    Bytes rbsp = w.bytes();
    // The filler stands in for slice data and needs no escaping, as it contains no zeros.
    rbsp.insert(rbsp.end(), payload, 0xAA);
    return escape({static_cast<unsigned char>(0x60 | nalType)}, rbsp);
}

Bytes h265Nal(unsigned int type, Bytes const& rbsp, unsigned int temporalIdPlus1)
{
    return escape({static_cast<unsigned char>(type << 1), static_cast<unsigned char>(temporalIdPlus1)}, rbsp);
}

Bytes h265Vps()
{
    return h265Nal(32, {0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00});
}

Bytes h265Sps(unsigned int id, unsigned int log2MaxPocLsbMinus4, unsigned int width, unsigned int height)
{
    BitWriter w;
    w.bits(0, 4).bits(0, 3).flag(true);
    // profile_tier_level: Main profile, level 3.1
    w.bits(0, 2).flag(false).bits(1, 5).bits(0x60000000, 32).bits(0x9, 4).bits(0, 43).bits(0, 1).bits(93, 8);
    // The ue(1) after the id selects 4:2:0 chroma. Width and height are written in luma samples,
    // unlike the macroblock counts of h264Sps.
    w.ue(id).ue(1).ue(width).ue(height).flag(false).ue(0).ue(0).ue(log2MaxPocLsbMinus4);
    w.flag(true).ue(4).ue(0).ue(0);
    // The first two values give coding blocks from 8 samples up to coding tree blocks of 8 << 1 =
    // 16.
    w.ue(0).ue(1).ue(0).ue(2).ue(1).ue(1);
    w.flag(false).flag(false).flag(false).flag(false);
    w.ue(1).ue(1).ue(0).ue(0).flag(true); // one set: a single reference at -1
    w.flag(false);                        // no long-term pictures
    w.flag(false).flag(false).flag(false).flag(false).trailing();
    return h265Nal(33, w.bytes());
}

Bytes h265Pps(unsigned int ppsId, unsigned int spsId)
{
    BitWriter w;
    // The flags for dependent slices and picture output and the count of extra slice header bits
    // are all 0. That lets h265Slice go straight from the PPS id to the slice type and on to the
    // order count.
    w.ue(ppsId).ue(spsId).flag(false).flag(false).bits(0, 3).flag(false).flag(false).ue(0).ue(0).se(0);
    w.flag(false).flag(false).flag(false).flag(false).flag(false).flag(false).flag(false).flag(false).trailing();
    return h265Nal(34, w.bytes());
}

// Writes the start of a slice header for the sets built above. pocLsb is cut to 8 bits, which fits
// only an SPS with log2MaxPocLsbMinus4 of 4. explicitDelta is either 0, for the reference set in
// the SPS, or negative: -2 is coded as 1.
Bytes h265Slice(unsigned int nalType, unsigned int sliceType, std::uint32_t pocLsb, unsigned int ppsId,
                std::size_t payload, int explicitDelta, unsigned int temporalIdPlus1)
{
    BitWriter w;
    w.flag(true);
    if (nalType >= 16 && nalType <= 23)
        w.flag(false);
    w.ue(ppsId).ue(sliceType);
    if (nalType != 19 && nalType != 20) {
        w.bits(pocLsb, 8);
        if (explicitDelta != 0) {
            // The slice's own set: not predicted, one negative picture at explicitDelta.
            w.flag(false).flag(false).ue(1).ue(0).ue(static_cast<unsigned int>(-explicitDelta - 1)).flag(true);
        } else {
            // The SPS holds a single reference set, so no index follows this flag.
            w.flag(true);
        }
    }
    w.trailing();
    Bytes rbsp = w.bytes();
    rbsp.insert(rbsp.end(), payload, 0xAA);
    return h265Nal(nalType, rbsp, temporalIdPlus1);
}

// Cuts a stream at its start codes and returns the units without them, still escaped. A zero ahead
// of 0 0 1 counts as part of the code, so 0 0 0 1 A 0 0 1 B gives A and B. Bytes ahead of the
// first code are dropped.
std::vector<Bytes> splitAnnexB(Bytes const& stream)
{
    std::vector<std::size_t> starts;  // first byte of each unit
    std::vector<std::size_t> codes;   // first byte of its start code
    for (std::size_t i = 0; i + 2 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            codes.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
            starts.push_back(i + 3);
            i += 2;
        }
    }
    std::vector<Bytes> units;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        std::size_t const end = k + 1 < starts.size() ? codes[k + 1] : stream.size();
        units.emplace_back(stream.begin() + static_cast<long>(starts[k]), stream.begin() + static_cast<long>(end));
    }
    return units;
}

unsigned int h264Type(Bytes const& nal)
{
    return nal.empty() ? 0 : nal[0] & 0x1F;
}

unsigned int h265Type(Bytes const& nal)
{
    return nal.empty() ? 0 : (nal[0] >> 1) & 0x3F;
}

std::string mediaDirectory()
{
    return KovraTest::h26xMediaDirectory(KOVRA_BINARY_DIR);
}

// An empty dump throws, since a test that loops over no packets would pass without checking
// anything.
std::vector<Bytes> readRtpDump(std::string const& name)
{
    std::vector<Bytes> packets;
    for (std::vector<char> const& packet : KovraTest::readRfc4571File(mediaDirectory() + "/" + name + ".rtp"))
        packets.emplace_back(packet.begin(), packet.end());
    if (packets.empty())
        throw std::runtime_error(name + ".rtp holds no packets");
    return packets;
}

// Gives one flag per non-empty line, true for lines that begin with K. A file that can't be opened
// yields an empty list, not an error.
std::vector<bool> readKeyFlags(std::string const& name)
{
    std::ifstream in(mediaDirectory() + "/" + name + ".packets");
    std::vector<bool> flags;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty())
            flags.push_back(line[0] == 'K');
    }
    return flags;
}

// Returns 0 if the file is missing or doesn't start with a number.
std::size_t readFrameCount(std::string const& name)
{
    std::ifstream in(mediaDirectory() + "/" + name + ".frames");
    std::size_t count = 0;
    in >> count;
    return count;
}

std::string temporaryPath(std::string const& name)
{
    // The result of mkdir is ignored because the directory usually exists from an earlier call.
    // The process id in the name keeps test processes that run side by side from writing to the
    // same file.
    std::string const dir = std::string(KOVRA_BINARY_DIR) + "/h26x-out";
    ::mkdir(dir.c_str(), 0755);
    return dir + "/" + std::to_string(::getpid()) + "-" + name;
}

} // namespace H26xTest
