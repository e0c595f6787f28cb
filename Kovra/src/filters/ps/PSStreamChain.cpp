// Chain builders of program-stream elementary streams, and the program-stream framing filters.
#include "filters/ps/PSStreamChain.h"

#include <iomanip>

#include "Limits.h"
#include "filters/audio/AudioSenders.h"
#include "filters/h26x/H264Filter.h"
#include "filters/h26x/H265Filter.h"
#include "filters/mpeg/MpegVideoFraming.h"

namespace Zelm {
namespace Utility {

namespace {

struct Hex2 {
    unsigned char value;
};
std::ostream& operator<<(std::ostream& out, Hex2 hex)
{
    std::ios_base::fmtflags const flags = out.flags();
    char const fill = out.fill('0');
    out << std::uppercase << std::hex << std::setw(2) << unsigned(hex.value);
    out.flags(flags);
    out.fill(fill);
    return out;
}

struct AudioRow {
    unsigned char type;
    char const* codecName;
    std::uint32_t bitrate;
    MFF::AudioEncoding encoding;
    char const* message;
};
AudioRow const AUDIO_ROWS[] = {
    {PSStreamType::G711_ALAW, "G.711", 64000, MFF::AE_ALAW, " Receiving audio in G711a"},
    {PSStreamType::G711_ULAW, "G.711", 64000, MFF::AE_ULAW, " Receiving audio in G711u"},
    // As the AAL2 G.726 rows: the code words need no repacking.
    {PSStreamType::G726, "G.726", 16000, MFF::AE_ALAW, " Receiving audio in G726a"},
};

// A piece that begins with a start code (00 00 01 or 00 00 00 01) begins a new frame.
bool beginsWithStartCode(ByteRange const& piece)
{
    unsigned char const* p = reinterpret_cast<unsigned char const*>(piece.begin());
    return p[0] == 0 && p[1] == 0 && (p[2] == 1 || (p[2] == 0 && p[3] == 1));
}

unsigned int const COLLAPSE_PERIOD = 100;

} // namespace

VideoBufferSendingFilter* updateVideoFilterForPSStrem(DynamicStreamFilter& chain, char streamType,
    SenderSink const& sink, ILogger* logger)
{
    unsigned char const type = static_cast<unsigned char>(streamType);
    VideoBufferSendingFilter* sender = nullptr;
    char const* codecName = nullptr;
    switch (type) {
    case PSStreamType::H264:
        ZELM_DEBUG(logger, " Receiving H264 video stream");
        sender = &chain.append<H264Filter>();
        codecName = "H264";
        break;
    case PSStreamType::H265:
        ZELM_DEBUG(logger, " Receiving H265 video stream");
        chain.append<StreamOverPS>();
        chain.append<H265Filter>();
        sender = &chain.append<VideoBufferSendingFilter>();
        codecName = "H265";
        break;
    case PSStreamType::MPEG4_VISUAL:
        ZELM_DEBUG(logger, " Receiving MPEG4 video stream");
        chain.append<StreamOverPS>();
        chain.append<MPEG4PacketizingFilterBasic<false, FramePolicyDefault>>();
        sender = &chain.append<VideoBufferSendingFilter>();
        codecName = "MPEG4";
        break;
    default:
        ZELM_ERROR(logger, " Unsupported stream ID = 0x" << Hex2{type});
        return nullptr;
    }
    sender->codecName = codecName;
    sender->sink = sink;
    return sender;
}

void updateAudioFilterForPSStrem(DynamicStreamFilter& chain, char streamType, SenderSink const& sink,
    ILogger* logger)
{
    unsigned char const type = static_cast<unsigned char>(streamType);
    for (AudioRow const& row : AUDIO_ROWS) {
        if (row.type != type)
            continue;
        AudioBufferG7xxSendingFilter& sender = chain.append<AudioBufferG7xxSendingFilter>();
        sender.sink = sink;
        sender.codecName = row.codecName;
        sender.bitrate = row.bitrate;
        sender.encoding = row.encoding;
        sender.multiplicity = AudioBufferG7xxSendingFilter::getMultiplicityForBitrate(row.bitrate);
        ZELM_DEBUG(logger, row.message);
        return;
    }
    ZELM_ERROR(logger, " Unsupported audio stream codec type 0x" << Hex2{type});
}

StreamOverPS::StreamOverPS() : m_dropping(false) {}

StreamOverPS::~StreamOverPS() {}

ByteRange StreamOverPS::process(ByteRange& input)
{
    if (input.size() < 4)
        return ByteRange(input.end(), input.end());
    bool const frameStart = beginsWithStartCode(input);
    if (frameStart && !m_buffer.empty())
        return ByteRange(m_buffer.data(), m_buffer.data() + m_buffer.size());
    if (frameStart)
        m_dropping = false;
    if (!m_dropping) {
        if (m_buffer.size() + std::size_t(input.size()) > Limits::PS_VIDEO_FRAME_SIZE) {
            ZELM_LOG_COLLAPSED(*this, getLogger(), LogLevel::Warning, COLLAPSE_PERIOD,
                " Program-stream video frame above " << Limits::PS_VIDEO_FRAME_SIZE
                                                     << " bytes dropped up to the next start code");
            drop();
        } else {
            m_buffer.insert(m_buffer.end(), input.begin(), input.end());
        }
    }
    input = ByteRange(input.end(), input.end());
    return input;
}

void StreamOverPS::consume(ByteRange rest)
{
    char const* const begin = m_buffer.data();
    char const* const end = begin + m_buffer.size();
    if (rest.begin() < begin || rest.begin() >= end) {
        m_buffer.clear();
        return;
    }
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + (rest.begin() - begin));
}

void StreamOverPS::handleInfo(boost::any const& info)
{
    // The frame being gathered has lost bytes: handing it on would give the decoder a damaged one.
    if (FilterInfo::is<FilterInfo::StreamOutOfSync>(info))
        drop();
}

void StreamOverPS::drop()
{
    m_buffer.clear();
    m_dropping = true;
}

ByteRange RFC4571Filter::process(ByteRange& input)
{
    if (input.size() < 2)
        return ByteRange(input.end(), input.end());
    unsigned char const* p = reinterpret_cast<unsigned char const*>(input.begin());
    std::size_t const length = (std::size_t(p[0]) << 8) | p[1];
    if (std::size_t(input.size()) < length + 2)
        return ByteRange(input.end(), input.end());
    ByteRange const packet(input.begin() + 2, input.begin() + 2 + length);
    input.advance_begin(static_cast<std::ptrdiff_t>(length + 2));
    return packet;
}

} // namespace Utility
} // namespace Zelm
