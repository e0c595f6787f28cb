// MPEG audio over RTP (RFC 2250).
#include "filters/mpeg/MpegAudioOverRtp.h"

#include "Limits.h"

namespace Zelm {
namespace Utility {

namespace {

// Bit rates in kbit/s by bit-rate index (1-14): ISO/IEC 11172-3 for MPEG-1, ISO/IEC 13818-3 for
// the lower sampling frequencies of MPEG-2 (and the unofficial MPEG-2.5, which uses the same).
std::uint16_t const MPEG1_LAYER1_KBPS[15] = {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448};
std::uint16_t const MPEG1_LAYER2_KBPS[15] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
std::uint16_t const LSF_LAYER1_KBPS[15] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256};
std::uint16_t const LSF_LAYER2_KBPS[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};

// Sampling frequencies by index (0-2) for the version field values 3 (MPEG-1), 2 (MPEG-2) and
// 0 (MPEG-2.5); value 1 is reserved.
std::uint32_t const MPEG1_RATES[3] = {44100, 48000, 32000};
std::uint32_t const MPEG2_RATES[3] = {22050, 24000, 16000};
std::uint32_t const MPEG25_RATES[3] = {11025, 12000, 8000};

std::size_t const AUDIO_HEADER_SIZE = 4; // RFC 2250: MBZ (16 bits), fragment offset (16 bits)

} // namespace

bool parseMpegAudioFrameHeader(unsigned char const* p, std::size_t n, MpegAudioFrameHeader& header)
{
    if (n < 4 || p[0] != 0xFF || (p[1] & 0xE0) != 0xE0)
        return false;
    unsigned int const version = (p[1] >> 3) & 3;
    unsigned int const layerField = (p[1] >> 1) & 3;
    unsigned int const bitrateIndex = p[2] >> 4;
    unsigned int const rateIndex = (p[2] >> 2) & 3;
    unsigned int const padding = (p[2] >> 1) & 1;
    unsigned int const mode = p[3] >> 6;
    if (version == 1 || (layerField != 3 && layerField != 2) || bitrateIndex == 0 || bitrateIndex == 15
        || rateIndex == 3)
        return false;
    bool const mpeg1 = version == 3;
    header.layer = layerField == 3 ? 1 : 2;
    header.lowSamplingFrequency = !mpeg1;
    std::uint16_t const* const kbps = header.layer == 1 ? (mpeg1 ? MPEG1_LAYER1_KBPS : LSF_LAYER1_KBPS)
                                                        : (mpeg1 ? MPEG1_LAYER2_KBPS : LSF_LAYER2_KBPS);
    header.bitrate = std::uint32_t(kbps[bitrateIndex]) * 1000;
    header.sampleRate = (mpeg1 ? MPEG1_RATES : version == 2 ? MPEG2_RATES : MPEG25_RATES)[rateIndex];
    header.channels = mode == 3 ? 1 : 2;
    if (header.layer == 1) {
        header.length = (12 * std::size_t(header.bitrate) / header.sampleRate + padding) * 4;
        header.samples = 384;
    } else {
        header.length = 144 * std::size_t(header.bitrate) / header.sampleRate + padding;
        header.samples = 1152;
    }
    return header.length >= 4 && header.length <= Limits::MPEG_AUDIO_FRAME_SIZE;
}

MP2OverRTPFilter::MP2OverRTPFilter()
    : m_next(nullptr), m_end(nullptr), m_framesInPacket(0), m_packetTime(0), m_packetTimeKnown(false),
      m_fragmentLength(0), m_fragmentHandedOn(false), m_bitrate(0), m_sampleRate(0), m_channels(0)
{
    m_fragment.reserve(Limits::MPEG_AUDIO_FRAME_SIZE);
}

MP2OverRTPFilter::~MP2OverRTPFilter() {}

ByteRange MP2OverRTPFilter::process(ByteRange& in)
{
    m_time.beginProcess();
    if (m_fragmentHandedOn) {
        m_fragment.clear();
        m_fragmentHandedOn = false;
    }
    if (m_next && in.begin() == m_next && in.end() == m_end)
        return nextFrame(in, in.begin());
    m_next = nullptr;

    // A new payload.
    m_framesInPacket = 0;
    m_packetTimeKnown = m_time.known();
    m_packetTime = m_time.current();
    char const* const p = in.begin();
    if (in.size() < AUDIO_HEADER_SIZE || p[0] != 0 || p[1] != 0)
        return resynchronise(in);
    std::size_t const offset = (std::size_t(static_cast<unsigned char>(p[2])) << 8) | static_cast<unsigned char>(p[3]);
    if (offset != 0)
        return continueFragment(in, p + AUDIO_HEADER_SIZE, offset);
    // A packet that begins a frame ends any fragmented frame still open: its tail was lost.
    m_fragment.clear();
    return nextFrame(in, p + AUDIO_HEADER_SIZE);
}

ByteRange MP2OverRTPFilter::nextFrame(ByteRange& in, char const* p)
{
    std::size_t const left = static_cast<std::size_t>(in.end() - p);
    MpegAudioFrameHeader header;
    if (!parseMpegAudioFrameHeader(reinterpret_cast<unsigned char const*>(p), left, header)) {
        // A payload without a first frame is broken; bytes behind the last frame of a payload
        // (a sender's stuffing) are only dropped.
        if (m_framesInPacket == 0)
            return resynchronise(in);
        in = ByteRange(in.end(), in.end());
        m_next = nullptr;
        return in;
    }
    announceFormat(header);
    std::uint64_t const offset = std::uint64_t(m_framesInPacket) * header.samples * 1000 / header.sampleRate;
    if (m_packetTimeKnown && m_framesInPacket > 0)
        m_time.announce([this](boost::any const& info) { emitInfo(info); }, m_packetTime + offset);
    if (header.length > left) {
        // The first fragment of a frame that the following packets complete.
        m_fragment.assign(p, in.end());
        m_fragmentLength = header.length;
        in = ByteRange(in.end(), in.end());
        m_next = nullptr;
        return in;
    }
    ++m_framesInPacket;
    return handOn(in, p + header.length, ByteRange(p, p + header.length));
}

ByteRange MP2OverRTPFilter::continueFragment(ByteRange& in, char const* p, std::size_t offset)
{
    ByteRange const nothing(in.end(), in.end());
    std::size_t const left = static_cast<std::size_t>(in.end() - p);
    if (m_fragment.empty() || offset != m_fragment.size()) {
        // The rest of a frame whose beginning never came (joined in the middle, or lost, which the
        // RTP filter has reported): nothing to put it to.
        m_fragment.clear();
        in = nothing;
        return in;
    }
    std::size_t const missing = m_fragmentLength - m_fragment.size();
    m_fragment.insert(m_fragment.end(), p, p + (left < missing ? left : missing));
    in = nothing;
    if (m_fragment.size() < m_fragmentLength)
        return in;
    m_fragmentHandedOn = true;
    ++m_framesInPacket;
    m_time.outputHandedOn();
    return ByteRange(m_fragment.data(), m_fragment.data() + m_fragment.size());
}

ByteRange MP2OverRTPFilter::handOn(ByteRange& in, char const* frameEnd, ByteRange frame)
{
    in = ByteRange(frameEnd, in.end());
    if (in.empty()) {
        m_next = nullptr;
    } else {
        m_next = in.begin();
        m_end = in.end();
    }
    m_time.outputHandedOn();
    return frame;
}

ByteRange MP2OverRTPFilter::resynchronise(ByteRange& in)
{
    m_next = nullptr;
    in = ByteRange(in.end(), in.end());
    emitInfo(m_outOfSyncInfo.any());
    return in;
}

void MP2OverRTPFilter::announceFormat(MpegAudioFrameHeader const& header)
{
    // Told once per change: the senders keep the values.
    if (header.bitrate != m_bitrate) {
        m_bitrate = header.bitrate;
        emitInfo(m_bitrateInfo.with(FilterInfo::SetBitrate{m_bitrate}));
    }
    if (header.sampleRate != m_sampleRate) {
        m_sampleRate = header.sampleRate;
        emitInfo(m_sampleRateInfo.with(FilterInfo::SetSampleRate{m_sampleRate}));
    }
    if (header.channels != m_channels) {
        m_channels = header.channels;
        emitInfo(m_channelsInfo.with(FilterInfo::SetChannels{m_channels}));
    }
}

void MP2OverRTPFilter::consume(ByteRange)
{
    m_time.outputConsumed();
}

void MP2OverRTPFilter::handleInfo(boost::any const& info)
{
    m_time.handleInfo(info);
    if (FilterInfo::is<FilterInfo::StreamOutOfSync>(info) && !m_fragmentHandedOn)
        m_fragment.clear();
}

} // namespace Utility
} // namespace Zelm
