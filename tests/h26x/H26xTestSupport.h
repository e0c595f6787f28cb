// Helpers of the H.264 and H.265 tests: a bit writer for hand-made NAL units and the real-encoder
// streams made by tests/peers/make-h26x-rtp.sh (the codec-neutral helpers are in support/).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/any.hpp>

#include "filters/FilterInfo.h"
#include "filters/FilterTraits.h"
#include "support/MediaTestSupport.h"

namespace H26xTest {

using KovraTest::Bytes;
using KovraTest::Capture;
using KovraTest::concat;
using KovraTest::decodeErrors;
using KovraTest::fromString;
using KovraTest::range;
using KovraTest::readFile;
using KovraTest::rtpPacket;
using KovraTest::toString;
using KovraTest::writeFile;

// Writes fields most significant bit first; nal() adds the header and emulation prevention.
class BitWriter {
public:
    BitWriter& bits(std::uint64_t value, unsigned int n);
    BitWriter& flag(bool value) { return bits(value ? 1 : 0, 1); }
    BitWriter& ue(std::uint64_t value);
    BitWriter& se(std::int64_t value);
    BitWriter& zeros(unsigned int n) { return bits(0, n); }
    // Stop bit and alignment.
    BitWriter& trailing();
    Bytes const& bytes() const { return m_bytes; }

private:
    Bytes m_bytes;
    unsigned int m_bitCount = 0;
};

// The RBSP behind header with emulation-prevention bytes inserted.
Bytes escape(Bytes const& header, Bytes const& rbsp);
Bytes annexB(Bytes const& nal, bool fourByteStartCode = true);

// H.264 units: SPS (profile 66 unless given), PPS, slices.
Bytes h264Sps(unsigned int id, bool frameMbsOnly = true, unsigned int profile = 66);
Bytes h264Pps(unsigned int ppsId, unsigned int spsId);
// sliceType: 0 P, 2 I (5 and 7 for the "all slices" forms); nal type 5 for IDR.
Bytes h264Slice(unsigned int nalType, unsigned int firstMb, unsigned int sliceType, unsigned int ppsId,
                std::size_t payload = 20, bool fieldPic = false, bool bottomField = false, bool frameMbsOnly = true);
Bytes h264Nal(unsigned int type, Bytes const& payload);

// H.265 units (profile Main, 4:2:0, one explicit short-term reference set {-1} in the SPS).
Bytes h265Nal(unsigned int type, Bytes const& rbsp, unsigned int temporalIdPlus1 = 1);
Bytes h265Vps();
Bytes h265Sps(unsigned int id = 0, unsigned int log2MaxPocLsbMinus4 = 4, unsigned int width = 64,
              unsigned int height = 64);
Bytes h265Pps(unsigned int ppsId = 0, unsigned int spsId = 0);
// A first slice segment of a picture: IDR types have no POC; others carry pocLsb and select the
// SPS's reference set ({-1}) unless explicitNegative gives a set of their own.
Bytes h265Slice(unsigned int nalType, unsigned int sliceType, std::uint32_t pocLsb, unsigned int ppsId = 0,
                std::size_t payload = 16, int explicitDelta = 0, unsigned int temporalIdPlus1 = 1);


// The NAL units of an Annex B stream (without their start codes).
std::vector<Bytes> splitAnnexB(Bytes const& stream);
unsigned int h264Type(Bytes const& nal);
unsigned int h265Type(Bytes const& nal);

// The real-encoder streams, made once per build tree (parallel test processes wait for the first).
std::string mediaDirectory();
// Datagrams of NAME.rtp.
std::vector<Bytes> readRtpDump(std::string const& name);
// The key flags of NAME.packets and the frame count of NAME.frames.
std::vector<bool> readKeyFlags(std::string const& name);
std::size_t readFrameCount(std::string const& name);
std::string temporaryPath(std::string const& name);

} // namespace H26xTest
