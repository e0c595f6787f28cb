// RFC 3640 access units, the AAC sender and ADTS framing.
#include "filters/audio/Aac.h"

#include <cctype>
#include <algorithm>
#include <cstring>
#include <limits>

#include <boost/format.hpp>

#include "core/StringUtils.h"
#include "filters/MediaClock.h"
#include "filters/audio/AudioSenders.h"
#include "sdp/MediaFormat.h"

namespace Zelm {
namespace Utility {

namespace {

unsigned int const COLLAPSE_PERIOD = 500;

// AU headers of the usual layouts are 16 bits (13 + 3, AAC-hbr) or 8 bits (6 + 2, AAC-lbr) and
// need no more than a few dozen of them per packet; the queue is reused from packet to packet. It
// never holds more than 65535 sizes: the section's length field has 16 bits, a header at least one.
std::size_t const RESERVED_AU_SIZES = 64;

std::uint32_t const SAMPLING_FREQUENCIES[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
    16000, 12000, 11025, 8000, 7350, 96000, 96000, 96000};

char const* const PROFILE_NAMES[4] = {"MAIN", "LC", "SSR", "reserved"};

// Reads fields most significant bit first from a byte range; the caller keeps every read inside it.
class BitReader {
public:
    explicit BitReader(unsigned char const* data) : m_data(data) {}
    std::uint64_t read(std::size_t position, unsigned int bits) const
    {
        std::uint64_t value = 0;
        for (unsigned int i = 0; i < bits; ++i) {
            std::size_t const bit = position + i;
            value = (value << 1) | ((m_data[bit / 8] >> (7 - bit % 8)) & 1);
        }
        return value;
    }

private:
    unsigned char const* m_data;
};

// The payload type in front of an fmtp value, when it has one.
bool leadingPayloadType(std::string const& text, std::uint32_t& payloadType)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    std::size_t const start = i;
    std::uint64_t value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && value <= 0xFFFFFFFFu)
        value = value * 10 + static_cast<unsigned>(text[i++] - '0');
    if (i == start || value > 0xFFFFFFFFu)
        return false;
    payloadType = static_cast<std::uint32_t>(value);
    return true;
}

} // namespace

std::uint32_t aacSamplingFrequency(unsigned int index)
{
    return SAMPLING_FREQUENCIES[index & 15];
}

// ------------------------------------------------------------------------------------ AACFilter

AACFilter::AACFilter()
    : m_sizeLength(0), m_indexLength(0), m_indexDeltaLength(0), m_nextSize(0), m_trailing(0), m_growthDepth(25),
      m_growthCounter(0), m_lastInputSize(0), m_adtsReported(false)
{
    m_sizes.reserve(RESERVED_AU_SIZES);
}

AACFilter& AACFilter::sizeLength(unsigned int bits)
{
    if (bits > 13) {
        ZELM_ERROR(getLogger(), " Size length value '" << bits << "' is unknown.");
        return *this;
    }
    if (bits != 6 && bits != 10 && bits != 13)
        ZELM_WARNING(getLogger(), " Size length value '" << bits << "' is extraordinary.");
    m_sizeLength = bits;
    return *this;
}

AACFilter& AACFilter::indexLength(unsigned int bits)
{
    if (bits > 3) {
        ZELM_ERROR(getLogger(), " Index length value '" << bits << "' is unknown.");
        return *this;
    }
    if (bits < 2)
        ZELM_WARNING(getLogger(), " Index length value '" << bits << "' is extraordinary.");
    m_indexLength = bits;
    return *this;
}

AACFilter& AACFilter::indexDeltaLength(unsigned int bits)
{
    if (bits > 3) {
        ZELM_ERROR(getLogger(), " Index delta length value '" << bits << "' is unknown.");
        return *this;
    }
    if (bits < 2)
        ZELM_WARNING(getLogger(), " Index delta length value '" << bits << "' is extraordinary.");
    m_indexDeltaLength = bits;
    return *this;
}

ByteRange AACFilter::fail(ByteRange& in, std::string const& message)
{
    ZELM_LOG_COLLAPSED(m_collapser, getLogger(), LogLevel::Error, COLLAPSE_PERIOD, " runtime_error: " << message);
    in = ByteRange(in.end(), in.end());
    m_sizes.clear();
    m_nextSize = 0;
    emitInfo(boost::any(FilterInfo::StreamOutOfSync()));
    return in;
}

ByteRange AACFilter::drop(ByteRange& in, char const* reason)
{
    // A datagram's payload is one unit: what cannot be read of it is dropped with it, never read
    // again as the start of another payload.
    ZELM_LOG_COLLAPSED(m_collapser, getLogger(), LogLevel::Warning, COLLAPSE_PERIOD,
        " AAC payload of " << in.size() << " bytes dropped: " << reason);
    in = ByteRange(in.end(), in.end());
    m_sizes.clear();
    m_nextSize = 0;
    return in;
}

bool AACFilter::endOfPayload(ByteRange& in)
{
    // An access unit of 0 bytes would end the chain's pass over the payload: it is passed over.
    while (m_nextSize < m_sizes.size() && m_sizes[m_nextSize] == 0)
        ++m_nextSize;
    if (m_nextSize < m_sizes.size())
        return false;
    m_sizes.clear();
    m_nextSize = 0;
    std::size_t const skip = std::min(m_trailing, in.size());
    in = ByteRange(in.begin() + skip, in.end());
    m_trailing = 0;
    return true;
}

ByteRange AACFilter::withoutAdtsHeader(ByteRange unit)
{
    // Cameras that keep the encoder's ADTS framing put the 7-byte header (9 with its CRC) in front
    // of every access unit and count it in the AU size. A raw unit cannot start with the 12-bit
    // sync word: its first element would be the end marker.
    unsigned char const* const u = reinterpret_cast<unsigned char const*>(unit.begin());
    std::size_t const n = unit.size();
    if (n < 7 || u[0] != 0xFF || (u[1] & 0xF6) != 0xF0)
        return unit;
    std::size_t const header = (u[1] & 1) ? 7 : 9;
    std::size_t const length = (std::size_t(u[3] & 3) << 11) | (std::size_t(u[4]) << 3) | (u[5] >> 5);
    if (length == n && n >= header && (u[6] & 3) == 0) {
        if (!m_adtsReported) {
            m_adtsReported = true;
            ZELM_WARNING(getLogger(), " AAC access units carry ADTS headers; the headers are removed");
        }
        return ByteRange(unit.begin() + header, unit.end());
    }
    ZELM_LOG_COLLAPSED(m_collapser, getLogger(), LogLevel::Error, COLLAPSE_PERIOD,
        " AAC access unit of " << n << " bytes starts with an ADTS header of frame length " << length
                                << " and " << ((u[6] & 3) + 1)
                                << " raw blocks: no decoder can read it; the track's audio is dropped");
    return ByteRange();
}

ByteRange AACFilter::handOn(ByteRange& in)
{
    while (!endOfPayload(in)) {
        std::uint64_t const size = m_sizes[m_nextSize];
        if (size > in.size())
            return ByteRange(in.begin(), in.begin()); // kept for a caller that brings more of the stream
        ++m_nextSize;
        ByteRange const unit(in.begin(), in.begin() + size);
        in = ByteRange(unit.end(), in.end());
        ByteRange const audio = withoutAdtsHeader(unit);
        // Done with the payload as soon as no unit with bytes is left: the next input is a new one.
        endOfPayload(in);
        if (audio.begin() != nullptr && !audio.empty())
            return audio;
    }
    return ByteRange(in.begin(), in.begin());
}

ByteRange AACFilter::process(ByteRange& in)
{
    std::size_t const n = in.size();
    if (m_sizeLength == 0 && m_indexLength == 0 && m_indexDeltaLength == 0) {
        ByteRange const out = withoutAdtsHeader(in);
        in = ByteRange(in.end(), in.end());
        return out.begin() != nullptr ? out : in;
    }

    if (n > m_lastInputSize)
        ++m_growthCounter;
    else
        m_growthCounter = 0;
    m_lastInputSize = n;
    if (m_growthCounter == m_growthDepth)
        return fail(in, "Input frame sizes constantly growing. Analyzing depth:" + std::to_string(m_growthCounter));

    if (m_nextSize < m_sizes.size())
        return handOn(in);

    if (n < 3)
        return drop(in, "shorter than an AU-header section");
    unsigned char const* const p = reinterpret_cast<unsigned char const*>(in.begin());
    std::size_t const headersBits = (std::size_t(p[0]) << 8) | p[1];
    std::size_t const sectionBytes = (headersBits + 7) / 8 + 2;
    if (sectionBytes > n)
        return fail(in, "Input size less than commonHeadersByteSize. " + std::to_string(n) + "<"
                            + std::to_string(sectionBytes)
                            + ". This may mean that parsing data is incorrect or parsing process crashed.");
    if (sectionBytes == n)
        return drop(in, "AU headers without access units");
    if (m_sizeLength == 0)
        return drop(in, "the AU headers carry no size (sizeLength=0)");

    // The headers follow each other without gaps (RFC 3640 3.2.1); a header is read only when its
    // size field lies within the announced section.
    BitReader const bits(p + 2);
    std::size_t offset = 0;
    std::uint64_t total = 0;
    m_sizes.clear();
    m_nextSize = 0;
    bool first = true;
    while (offset + m_sizeLength <= headersBits) {
        std::uint64_t const size = bits.read(offset, m_sizeLength);
        m_sizes.push_back(size);
        total += size;
        offset += m_sizeLength + (first ? m_indexLength : m_indexDeltaLength);
        first = false;
    }
    if (m_sizes.empty())
        return drop(in, "no AU header");
    if (sectionBytes + total > n) {
        // An access unit fragmented over packets, or a broken header: nothing in the packet can
        // be trusted to start where its header says.
        ByteRange const out = drop(in, "the AU sizes run past its end");
        return out;
    }
    m_trailing = static_cast<std::size_t>(n - sectionBytes - total);
    in = ByteRange(in.begin() + sectionBytes, in.end());
    return handOn(in);
}

bool parseMpeg4MIME(std::string const& fmtp, AACFilter& filter, std::string& config)
{
    SDP::MediaFormat format;
    // A fresh format takes the value's own payload type, so that the grammar's check passes.
    leadingPayloadType(fmtp, format.payloadType);
    if (!SDP::parseFMTP(fmtp, format))
        return false;
    if (format.sizeLength == 0 && (format.indexLength != 0 || format.indexDeltaLength != 0))
        return false;
    filter.sizeLength(format.sizeLength).indexLength(format.indexLength).indexDeltaLength(format.indexDeltaLength);
    config = format.config;
    return true;
}

// ------------------------------------------------------------------- AudioBufferAACSendingFilter

AudioBufferAACSendingFilter::AudioBufferAACSendingFilter()
    : MultimediaBufferSendingFilter("audioAAC"), m_queriedFactory(nullptr), m_extendedFactory(nullptr)
{
}

bool AudioBufferAACSendingFilter::parseAACExtradata(
    std::string const& extradata, unsigned short& channels, unsigned int& sampleRate, std::string& error)
{
    if (extradata.empty()) {
        error = "error: extradata is empty!";
        return false;
    }
    if (extradata.size() < 2) {
        error = "error: extradata size is too small (less than 2)!";
        return false;
    }
    unsigned int const b0 = static_cast<unsigned char>(extradata[0]);
    unsigned int const b1 = static_cast<unsigned char>(extradata[1]);
    channels = static_cast<unsigned short>((b1 >> 3) & 15);
    sampleRate = aacSamplingFrequency(((b0 & 7) << 1) | (b1 >> 7));
    return true;
}

std::string AudioBufferAACSendingFilter::getAACExtradataParsedStr(std::string const& extradata)
{
    unsigned short channels = 0;
    unsigned int sampleRate = 0;
    std::string error;
    if (!parseAACExtradata(extradata, channels, sampleRate, error))
        return error;
    return (boost::format("not error, channels: %1%, sample_rate : %2%") % channels % sampleRate).str();
}

std::string AudioBufferAACSendingFilter::getAdditionalInfo() const
{
    std::string const bytes = config.empty()
        ? std::string("empty")
        : bytesToHex(reinterpret_cast<unsigned char const*>(config.data()), config.size());
    return "AAC stream parameters. Extradata_size: " + std::to_string(config.size()) + ", extradata: " + bytes
           + ", parsing result: " + getAACExtradataParsedStr(config);
}

MFF::IMultimediaFrameFactory2* AudioBufferAACSendingFilter::extendedFactory()
{
    // The query compares type names as text: asked once per factory, not once per frame.
    MFF::IMultimediaFrameFactory* const factory = frameFactory();
    if (factory != m_queriedFactory) {
        m_queriedFactory = factory;
        m_extendedFactory = factory ? static_cast<MFF::IMultimediaFrameFactory2*>(
                                          factory->QueryInterface(typeid(MFF::IMultimediaFrameFactory2).name()))
                                    : nullptr;
    }
    return m_extendedFactory;
}

ByteRange AudioBufferAACSendingFilter::process(ByteRange& in)
{
    if (in.empty())
        return in;
    ByteRange const unit = in;
    in = ByteRange(in.end(), in.end());
    markFrame();
    MFF::IMultimediaFrameFactory2* const factory = extendedFactory();
    if (!factory || unit.size() > std::numeric_limits<std::uint32_t>::max())
        return in;
    std::uint32_t const size = static_cast<std::uint32_t>(unit.size());
    MFF::IAudioBuffer* const buffer = factory->AllocateAudioBufferWithExtraData(
        codecName, size, currentTimestamp(), static_cast<std::uint32_t>(config.size()));
    if (!buffer)
        return in;
    unsigned char* const data = buffer->GetData();
    if (!data) {
        buffer->Destroy();
        return in;
    }
    if (buffer->GetExtraDataSize() != 0 && !config.empty()) {
        if (unsigned char* const extra = buffer->GetExtraData())
            std::memcpy(extra, config.data(), std::min<std::size_t>(config.size(), buffer->GetExtraDataSize()));
    }
    bool const key = detail::audioKeyFlag(buffer);
    std::memcpy(data, unit.begin(), size);
    deliver(buffer);
    onFrame(size, key);
    return in;
}

void AudioBufferAACSendingFilter::handleInfo(boost::any const& info)
{
    if (FilterInfo::SetTimeStamp const* record = FilterInfo::get<FilterInfo::SetTimeStamp>(info))
        setCurrentTimestamp(record->timestamp);
}

// ------------------------------------------------------------------------------------ ADTSFilter

ADTSFilter::ADTSFilter()
    : FramesStatistic("audioAdts"), timestamp(MediaClock::now()), channels(0), sampleRate(0),
      m_streamTimestamps(false)
{
    sink = AudioSinkParams();
    codecName = "AAC";
}

std::string ADTSFilter::getAdditionalInfo() const
{
    return "Audio stream parameters. profile: " + profile + ", sample_rate: " + detail::definedOrUndefined(sampleRate)
           + ", channels: " + detail::definedOrUndefined(channels);
}

std::uint64_t ADTSFilter::parseADTS(ByteRange& in, std::string& extradata, bool& protectionAbsent)
{
    unsigned char const* const p = reinterpret_cast<unsigned char const*>(in.begin());
    if (in.size() < 7 || p[0] != 0xFF || (p[1] & 0xF0) != 0xF0)
        return 0;
    unsigned int const profileIndex = p[2] >> 6;
    unsigned int const frequencyIndex = (p[2] >> 2) & 15;
    unsigned int const channelConfiguration = ((p[2] & 1) << 2) | (p[3] >> 6);
    profile = PROFILE_NAMES[profileIndex];
    sampleRate = aacSamplingFrequency(frequencyIndex);
    channels = channelConfiguration;
    protectionAbsent = (p[1] & 1) != 0;
    unsigned int const objectType = profileIndex + 1;
    char const config[2] = {static_cast<char>((objectType << 3) | (frequencyIndex >> 1)),
        static_cast<char>(((frequencyIndex & 1) << 7) | (channelConfiguration << 3))};
    extradata.assign(config, 2);
    return (std::uint64_t(p[3] & 3) << 11) | (std::uint64_t(p[4]) << 3) | (p[5] >> 5);
}

ByteRange ADTSFilter::parseHeaderAndAdvance(ByteRange& in, std::string& extradata)
{
    ByteRange const none;
    for (;;) {
        bool protectionAbsent = true;
        std::uint64_t const length = parseADTS(in, extradata, protectionAbsent);
        if (length == 0) {
            unsigned char const* const p = reinterpret_cast<unsigned char const*>(in.begin());
            std::size_t const size = in.size();
            // The start of a header cut off by the end of the input is kept for the next call.
            if (size < 7 && (size == 0 || (p[0] == 0xFF && (size == 1 || (p[1] & 0xF0) == 0xF0))))
                return none;
            // Lost sync: skip to the next sync word (0xFFF), or keep a last 0xFF that may start one.
            std::size_t next = 1;
            while (next < size && !(p[next] == 0xFF && (next + 1 == size || (p[next + 1] & 0xF0) == 0xF0)))
                ++next;
            streamOutOfSync();
            in = ByteRange(in.begin() + next, in.end());
            continue;
        }
        std::size_t const header = protectionAbsent ? 7 : 9;
        if (length < header) {
            // A length that does not even cover its header (0 included) is no frame: a sync word
            // that happened to be in the data. Searching goes on behind it.
            streamOutOfSync();
            in = ByteRange(in.begin() + 1, in.end());
            continue;
        }
        if (in.size() < length)
            return none;
        ByteRange const data(in.begin() + header, in.begin() + length);
        in = ByteRange(data.end(), in.end());
        return data;
    }
}

MFF::IAudioBuffer* ADTSFilter::allocateBuffer(unsigned long size, std::string const& extradata)
{
    MFF::IMultimediaFrameFactory* const factory = sinkFactory(sink);
    if (!factory || size > std::numeric_limits<std::uint32_t>::max())
        return nullptr;
    auto* extended = static_cast<MFF::IMultimediaFrameFactory2*>(
        factory->QueryInterface(typeid(MFF::IMultimediaFrameFactory2).name()));
    if (!extended)
        return nullptr;
    if (!m_streamTimestamps)
        timestamp = MediaClock::now();
    MFF::IAudioBuffer* const buffer = extended->AllocateAudioBufferWithExtraData(
        codecName, static_cast<std::uint32_t>(size), timestamp, static_cast<std::uint32_t>(extradata.size()));
    if (buffer && buffer->GetExtraDataSize() != 0) {
        if (unsigned char* const extra = buffer->GetExtraData())
            std::memcpy(extra, extradata.data(), std::min<std::size_t>(extradata.size(), buffer->GetExtraDataSize()));
    }
    return buffer;
}

ByteRange ADTSFilter::process(ByteRange& in)
{
    while (!in.empty()) {
        ByteRange const data = parseHeaderAndAdvance(in, m_extradata);
        if (data.begin() == nullptr)
            break;
        if (data.empty())
            continue;
        MFF::IAudioBuffer* const buffer = allocateBuffer(data.size(), m_extradata);
        if (!buffer)
            continue;
        unsigned char* const target = buffer->GetData();
        if (!target) {
            buffer->Destroy();
            continue;
        }
        if (bool* mark = sinkFrameMark(sink))
            *mark = true;
        std::memcpy(target, data.begin(), data.size());
        reportMediaFrame(sink, buffer);
        onFrame(data.size(), false);
    }
    return ByteRange(in.begin(), in.begin());
}

void ADTSFilter::handleInfo(boost::any const& info)
{
    if (FilterInfo::SetTimeStamp const* record = FilterInfo::get<FilterInfo::SetTimeStamp>(info)) {
        m_streamTimestamps = true;
        timestamp = record->timestamp;
        setCurrentTimestamp(record->timestamp);
    }
}

} // namespace Utility
} // namespace Zelm
