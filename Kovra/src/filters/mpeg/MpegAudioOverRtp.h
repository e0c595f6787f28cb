// Depacketiser of the RTP payload format for MPEG audio (RFC 2250, "MPA"): strips the 4-byte
// MPEG audio-specific header, hands on every Layer I or Layer II frame of a packet one by one,
// puts frames fragmented over several packets together again, and announces the stream's bit
// rate, sample rate and channel count to the sender.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/any.hpp>

#include "filters/FilterInfo.h"
#include "filters/FilterTraits.h"
#include "filters/mpeg/InputTimestamp.h"

namespace Zelm {
namespace Utility {

// One MPEG audio frame header (ISO/IEC 11172-3, 13818-3). Layers I and II only: Layer III frames
// depend on the bytes of earlier frames and are not sent as whole frames by this library.
struct MpegAudioFrameHeader {
    unsigned int layer = 0;             // 1 or 2
    bool lowSamplingFrequency = false;  // MPEG-2 (or 2.5) half or quarter rates
    std::uint32_t bitrate = 0;          // bit/s
    std::uint32_t sampleRate = 0;       // Hz
    std::uint32_t channels = 0;         // 1 or 2
    std::size_t length = 0;             // bytes, header included
    std::uint32_t samples = 0;          // per channel
};

// Reads the header at p (n bytes readable); false when it is not a Layer I or II header of a
// known version, bit rate and sampling frequency (free format, bit-rate index 0, has no length).
bool parseMpegAudioFrameHeader(unsigned char const* p, std::size_t n, MpegAudioFrameHeader& header);

class MP2OverRTPFilter {
public:
    MP2OverRTPFilter();
    virtual ~MP2OverRTPFilter();

    // A broken payload tells the chain that the stream lost sync.
    virtual void emitInfo(boost::any const& info) = 0;

    // Returns the next frame of the payload in (empty when none is complete yet) and leaves in
    // after it, so that the chain asks again for the frames behind it.
    ByteRange process(ByteRange& in);
    void consume(ByteRange rest);
    void handleInfo(boost::any const& info);

private:
    ByteRange resynchronise(ByteRange& in);
    ByteRange nextFrame(ByteRange& in, char const* p);
    ByteRange continueFragment(ByteRange& in, char const* p, std::size_t offset);
    ByteRange handOn(ByteRange& in, char const* frameEnd, ByteRange frame);
    void announceFormat(MpegAudioFrameHeader const& header);

    // The payload being worked through: where the next frame starts and where the payload ends.
    char const* m_next;
    char const* m_end;
    unsigned int m_framesInPacket;
    std::uint64_t m_packetTime;
    bool m_packetTimeKnown;

    // A frame fragmented over packets (RFC 2250 fragment offsets), its full length and time.
    std::vector<char> m_fragment;
    std::size_t m_fragmentLength;
    bool m_fragmentHandedOn;

    std::uint32_t m_bitrate;
    std::uint32_t m_sampleRate;
    std::uint32_t m_channels;

    InputTimestamp m_time;
    FilterInfo::Reusable<FilterInfo::StreamOutOfSync> m_outOfSyncInfo;
    FilterInfo::Reusable<FilterInfo::SetBitrate> m_bitrateInfo;
    FilterInfo::Reusable<FilterInfo::SetSampleRate> m_sampleRateInfo;
    FilterInfo::Reusable<FilterInfo::SetChannels> m_channelsInfo;
};

} // namespace Utility
} // namespace Zelm
