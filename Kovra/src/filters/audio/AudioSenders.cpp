// G.711, G.726, linear PCM and MPEG audio senders, and the G.726 repacking between the RFC 3551
// and the AAL2 (ITU-T I.366.2) order of code words.
#include "filters/audio/AudioSenders.h"

#include <array>
#include <cstring>
#include <limits>
#include <map>

#include <boost/format.hpp>
#include <boost/lexical_cast.hpp>

namespace Zelm {
namespace Utility {

namespace {

// 2-bit code words: the four words of a byte in reverse order (0x1B <-> 0xE4).
constexpr std::array<unsigned char, 256> makeReversedPairs()
{
    std::array<unsigned char, 256> table{};
    for (unsigned int x = 0; x < 256; ++x)
        table[x] =
            static_cast<unsigned char>(((x & 3) << 6) | (((x >> 2) & 3) << 4) | (((x >> 4) & 3) << 2) | (x >> 6));
    return table;
}
constexpr std::array<unsigned char, 256> REVERSED_PAIRS = makeReversedPairs();

// One group of k bytes holding eight k-bit code words. RFC 3551 reads the group as a
// little-endian number with the first word in its low bits; AAL2 as a big-endian number with the
// first word in its high bits.
void repackGroup(unsigned char const* in, unsigned char* out, unsigned int k, CoversionDirection direction)
{
    // k is 3 or 5 here, so the mask is 7 or 31. A group has 8 * k bits, up to 40 at k = 5, which
    // is why source and target are 64 bits wide.
    std::uint64_t const mask = (std::uint64_t(1) << k) - 1;
    std::uint64_t source = 0;
    std::uint64_t target = 0;
    // Worked for k = 3 with the words 0 to 7: the bytes 88 C6 FA read little-endian give 0xFAC688,
    // whose lowest three bits are word 0. The target becomes 0x053977, with word 0 on top, and is
    // written as 05 39 77.
    if (direction == CONVERT_RTP_TO_AAL2) {
        for (unsigned int j = 0; j < k; ++j)
            source |= std::uint64_t(in[j]) << (8 * j);
        // Word i moves from bit k * i to bit 8 * k - k * (i + 1): for k = 3, word 0 goes from bit
        // 0 to bit 21 and word 7 from bit 21 to bit 0.
        for (unsigned int i = 0; i < 8; ++i)
            target |= ((source >> (k * i)) & mask) << (8 * k - k * (i + 1));
        for (unsigned int j = 0; j < k; ++j)
            out[j] = static_cast<unsigned char>(target >> (8 * (k - 1 - j)));
    } else {
        // The mirror of the branch above, with both the byte order and the word order exchanged,
        // so 05 39 77 turns back into 88 C6 FA.
        for (unsigned int j = 0; j < k; ++j)
            source = (source << 8) | in[j];
        for (unsigned int i = 0; i < 8; ++i)
            target |= ((source >> (8 * k - k * (i + 1))) & mask) << (k * i);
        for (unsigned int j = 0; j < k; ++j)
            out[j] = static_cast<unsigned char>(target >> (8 * j));
    }
}

bool convertsAt(unsigned int bitRate)
{
    // The G.726 rates. G.711's 64000 is not among them, so process copies such a frame instead of
    // converting it.
    return bitRate == 16000 || bitRate == 24000 || bitRate == 32000 || bitRate == 40000;
}

char const* boolText(bool value)
{
    return value ? "true" : "false";
}

} // namespace

void convertG7xxBitOrder(boost::iterator_range<char const*> in, unsigned char* out, unsigned int bitRate,
    CoversionDirection direction)
{
    // out is left untouched on this path, so a caller that needs the bytes at another bit rate has
    // to copy them itself, as process does.
    if (!out || in.empty() || !convertsAt(bitRate))
        return;
    unsigned char const* const source = reinterpret_cast<unsigned char const*>(in.begin());
    std::size_t const size = in.size();
    if (bitRate == 16000) {
        // Reversing the four words twice restores the byte, so one table serves both directions
        // and direction is not looked at.
        for (std::size_t i = 0; i < size; ++i)
            out[i] = REVERSED_PAIRS[source[i]];
        return;
    }
    if (bitRate == 32000) {
        // Exchanges the two 4-bit words of a byte: 0x21 gives 0x210 | 0x02 = 0x212, and the cast
        // keeps 0x12. This too is its own inverse.
        for (std::size_t i = 0; i < size; ++i)
            out[i] = static_cast<unsigned char>((source[i] << 4) | (source[i] >> 4));
        return;
    }
    // Only 24000 and 40000 get this far, so k is 3 or 5. With 10 bytes at 24000, whole is 9: three
    // groups are repacked and one byte is left for the copy at the end.
    unsigned int const k = bitRate / 8000;
    std::size_t const whole = size / k * k;
    if (direction == CONVERT_RTP_TO_AAL2 || direction == CONVERT_AAL2_TO_RTP) {
        for (std::size_t i = 0; i < whole; i += k)
            repackGroup(source + i, out + i, k, direction);
    }
    // A group cut short has no defined packing; its bytes are passed on as they came.
    std::memcpy(out + whole, source + whole, size - whole);
}

namespace detail {

bool audioKeyFlag(MFF::IAudioBuffer* buffer)
{
    // The interface is looked up by its typeid name, a text the compiler chooses, so the host must
    // use the same spelling for the lookup to succeed. A null answer counts as "not a key frame".
    auto* compressed =
        static_cast<MFF::ICompressedBuffer*>(buffer->QueryInterface(typeid(MFF::ICompressedBuffer).name()));
    return compressed && (static_cast<unsigned char>(compressed->IsKeyFrame()) != 0);
}

std::string definedOrUndefined(std::uint64_t value)
{
    // Zero doubles as "not set yet", the state the constructors give most of these fields, so a
    // real value of 0 can't be told apart in the text.
    return value == 0 ? std::string("undefined") : boost::lexical_cast<std::string>(value);
}

} // namespace detail

// ------------------------------------------------------------------------------------------ G.7xx

AudioBufferG7xxSendingFilter::AudioBufferG7xxSendingFilter()
    : MultimediaBufferSendingFilter("audioG7x"), bitrate(0), encoding(MFF::AE_ALAW), convertLEToBE(false),
      multiplicity(1)
{
}

int AudioBufferG7xxSendingFilter::getMultiplicityForBitrate(unsigned int bitrate)
{
    // Eight 3-bit code words take 3 bytes, eight 5-bit ones 5; 2- and 4-bit words and G.711's
    // bytes end on every byte.
    static std::map<unsigned int, int> const BITRATE_TO_MULTIPLICITY_MAP
        = {{16000, 1}, {24000, 3}, {32000, 1}, {40000, 5}, {64000, 1}};
    // A rate outside the map, including the initial 0, gets 1, so process then accepts any number
    // of bytes.
    auto const found = BITRATE_TO_MULTIPLICITY_MAP.find(bitrate);
    return found == BITRATE_TO_MULTIPLICITY_MAP.end() ? 1 : found->second;
}

std::string AudioBufferG7xxSendingFilter::getAudioEncodingStr(MFF::AudioEncoding encoding)
{
    static std::map<MFF::AudioEncoding, std::string> const AUDIO_ENCODING_STR_MAP = {
        {MFF::AE_ALAW, "AUDIO_G7XX_ENCODING_ALAW"},
        {MFF::AE_ULAW, "AUDIO_G7XX_ENCODING_ULAW"},
        {MFF::AE_LINEAR, "AUDIO_G7XX_ENCODING_LINEAR"},
    };
    // A value outside the enumeration can arrive, because handleInfo casts the record's number
    // without checking it. It is printed as its number, so 7 gives "Unknown audio encoding
    // value:7!".
    auto const found = AUDIO_ENCODING_STR_MAP.find(encoding);
    if (found != AUDIO_ENCODING_STR_MAP.end())
        return found->second;
    return (boost::format("Unknown audio encoding value:%1%!") % static_cast<std::int32_t>(encoding)).str();
}

std::string AudioBufferG7xxSendingFilter::getAdditionalInfo() const
{
    // multiplicity is signed and is tested here directly: definedOrUndefined takes an unsigned
    // value and would print -1 as a huge number.
    return "G7xx stream parameters. bit_rate: " + detail::definedOrUndefined(bitrate) + ", multiplicity: "
           + (multiplicity == 0 ? std::string("undefined") : boost::lexical_cast<std::string>(multiplicity))
           + ", encoding: " + getAudioEncodingStr(encoding) + ", convertLEToBE: " + boolText(convertLEToBE);
}

MFF::IAudioBuffer* AudioBufferG7xxSendingFilter::allocateBuffer(unsigned long size)
{
    // The factory takes a 32-bit size. Without the limit the cast would shorten a larger one, and
    // process would then copy more bytes than the buffer was requested for.
    MFF::IMultimediaFrameFactory* const factory = frameFactory();
    if (!factory || size > std::numeric_limits<std::uint32_t>::max())
        return nullptr;
    return factory->AllocateG7xxAudioBuffer(
        codecName, static_cast<std::uint32_t>(size), currentTimestamp(), bitrate, encoding);
}

void AudioBufferG7xxSendingFilter::reportMediaFrame(MFF::IAudioBuffer* buffer)
{
    deliver(buffer);
}

void AudioBufferG7xxSendingFilter::setBitrate(std::uint32_t value)
{
    // Both records that carry a bit rate come through here. Code that writes the public bitrate
    // field directly leaves multiplicity at its old value, and frames may then end inside a group.
    bitrate = value;
    // The group size follows the bit rate, so a frame never ends inside a group of code words.
    multiplicity = getMultiplicityForBitrate(value);
}

ByteRange AudioBufferG7xxSendingFilter::process(ByteRange& in)
{
    // A multiplicity of 0 or less becomes group 0 and so size 0, which avoids the division.
    // Otherwise the size is rounded down: 100 bytes at 24000 give a frame of 99 and leave 1 byte
    // in the input.
    std::size_t const group = multiplicity > 0 ? static_cast<std::size_t>(multiplicity) : 0;
    std::size_t const size = group ? in.size() / group * group : 0;
    // Nothing to send: no frame of 0 bytes reaches the host or the count.
    if (size == 0)
        return ByteRange(in.begin(), in.begin());
    ByteRange const frame(in.begin(), in.begin() + size);
    in = ByteRange(frame.end(), in.end());
    // The input has already moved past the frame, so a frame that gets no buffer is dropped, not
    // tried again. markFrame runs for such a frame too, whereas onFrame runs only after the buffer
    // was handed on.
    markFrame();
    if (MFF::IAudioBuffer* const buffer = allocateBuffer(size)) {
        unsigned char* const data = buffer->GetData();
        // A buffer without memory never reaches the sink, so it is released here. Once
        // reportMediaFrame has been called, this method neither touches nor destroys the buffer.
        if (!data) {
            buffer->Destroy();
            return ByteRange(in.begin(), in.begin());
        }
        // The rate is checked as well as the flag because convertG7xxBitOrder writes nothing at
        // other rates; a G.711 frame with the flag set would otherwise go out with its data never
        // filled in.
        if (convertLEToBE && convertsAt(bitrate))
            convertG7xxBitOrder(frame, data, bitrate, CONVERT_RTP_TO_AAL2);
        else
            std::memcpy(data, frame.begin(), size);
        reportMediaFrame(buffer);
        onFrame(size, false);
    }
    return ByteRange(in.begin(), in.begin());
}

void AudioBufferG7xxSendingFilter::handleInfo(boost::any const& info)
{
    using namespace FilterInfo;
    // The case numbers are the positions in this type list, and unsafe_any_cast does not check the
    // type. Reordering the list without the cases would read a record as the wrong type.
    switch (indexOf<SetTimeStamp, SetBitrate, G7xxInfoPlain>(info)) {
    case 0:
        setCurrentTimestamp(boost::unsafe_any_cast<SetTimeStamp>(&info)->timestamp);
        break;
    case 1:
        setBitrate(boost::unsafe_any_cast<SetBitrate>(&info)->bitrate);
        break;
    case 2: {
        // The same type as the info column of the codec table, so one record sets name, encoding
        // and bit rate together. It goes through setBitrate to keep the group size in step: 24000
        // also sets multiplicity to 3.
        G7xxInfoPlain const& format = *boost::unsafe_any_cast<G7xxInfoPlain>(&info);
        codecName = format.codecName;
        encoding = static_cast<MFF::AudioEncoding>(format.encoding);
        setBitrate(format.bitrate);
        break;
    }
    default:
        break;
    }
}

// -------------------------------------------------------------------------------------------- PCM

AudioBufferPcmSendingFilter::AudioBufferPcmSendingFilter()
    : MultimediaBufferSendingFilter("audioPCM"), sampleRate(0), bitPerSample(0), channels(1), convertBEToLE(false)
{
}

std::string AudioBufferPcmSendingFilter::getAdditionalInfo() const
{
    return "PCM stream parameters. sample_rate: " + detail::definedOrUndefined(sampleRate)
           + ", channels: " + detail::definedOrUndefined(channels)
           + ", bit_per_sample: " + detail::definedOrUndefined(bitPerSample) + ", convertBEToLE: "
           + boolText(convertBEToLE);
}

ByteRange AudioBufferPcmSendingFilter::process(ByteRange& in)
{
    // A frame ends on a whole sample of every channel, so the host never gets the channels of one
    // instant split over two frames.
    std::size_t const unit = std::size_t(bitPerSample / 8) * (channels ? channels : 1);
    // With 16-bit stereo the unit is 2 * 2 = 4 bytes, so 10 input bytes give a frame of 8 and
    // leave 2 for the next call. A channel count of 0 is treated as 1.
    std::size_t const size = unit ? in.size() / unit * unit : 0;
    if (size == 0)
        return ByteRange(in.begin(), in.begin());
    ByteRange const frame(in.begin(), in.begin() + size);
    in = ByteRange(frame.end(), in.end());
    markFrame();
    MFF::IMultimediaFrameFactory* const factory = frameFactory();
    // The frame has already been taken from the input, so it is lost when there is no factory or
    // no buffer; the stream goes on with the bytes after it.
    if (!factory || size > std::numeric_limits<std::uint32_t>::max())
        return ByteRange(in.begin(), in.begin());
    MFF::IAudioBuffer* const buffer = factory->AllocatePcmAudioBuffer(
        codecName, static_cast<std::uint32_t>(size), currentTimestamp(), sampleRate, bitPerSample, channels);
    if (!buffer)
        return ByteRange(in.begin(), in.begin());
    unsigned char* const data = buffer->GetData();
    if (!data) {
        buffer->Destroy();
        return ByteRange(in.begin(), in.begin());
    }
    // The swap goes by byte pairs and does not look at bitPerSample, so the flag suits 16-bit
    // samples only: 12 34 becomes 34 12.
    if (convertBEToLE) {
        unsigned char const* const source = reinterpret_cast<unsigned char const*>(frame.begin());
        std::size_t const pairs = size / 2;
        for (std::size_t i = 0; i < pairs; ++i) {
            data[2 * i] = source[2 * i + 1];
            data[2 * i + 1] = source[2 * i];
        }
        // An odd size, such as 8-bit mono can give, leaves one byte without a partner. It is
        // copied as it is, so no byte of the buffer stays unwritten.
        if (size % 2)
            data[size - 1] = source[size - 1];
    } else {
        std::memcpy(data, frame.begin(), size);
    }
    deliver(buffer);
    onFrame(size, false);
    return ByteRange(in.begin(), in.begin());
}

void AudioBufferPcmSendingFilter::handleInfo(boost::any const& info)
{
    using namespace FilterInfo;
    // As in the G.7xx sender, the cases follow the order of the type list. The values apply from
    // the next process call on; a new width or channel count also changes where frames are cut.
    switch (indexOf<SetTimeStamp, SetSampleRate, SetBitPerSample, SetChannels>(info)) {
    case 0:
        setCurrentTimestamp(boost::unsafe_any_cast<SetTimeStamp>(&info)->timestamp);
        break;
    case 1:
        sampleRate = boost::unsafe_any_cast<SetSampleRate>(&info)->sampleRate;
        break;
    case 2:
        bitPerSample = boost::unsafe_any_cast<SetBitPerSample>(&info)->bitPerSample;
        break;
    case 3:
        channels = boost::unsafe_any_cast<SetChannels>(&info)->channels;
        break;
    default:
        break;
    }
}

// ------------------------------------------------------------------------------------- compressed

AudioCompressedBufferSendingFilter::AudioCompressedBufferSendingFilter()
    : MultimediaBufferSendingFilter("audio"), bitrate(0), sampleRate(0), bitPerSample(0), channels(0),
      avgBytesPerSecond(0), blockAlign(0)
{
}

std::string AudioCompressedBufferSendingFilter::getAdditionalInfo() const
{
    return "Audio stream parameters. bit_rate: " + detail::definedOrUndefined(bitrate)
           + ", sample_rate: " + detail::definedOrUndefined(sampleRate)
           + ", bit_per_sample: " + detail::definedOrUndefined(bitPerSample)
           + ", channels: " + detail::definedOrUndefined(channels)
           + ", average_bytes_per_second: " + detail::definedOrUndefined(avgBytesPerSecond)
           + ", block_align: " + detail::definedOrUndefined(blockAlign);
}

ByteRange AudioCompressedBufferSendingFilter::process(ByteRange& in)
{
    if (in.empty())
        return in;
    // frame keeps the bytes in view while in is moved to its own end. Every later return of in
    // therefore gives an empty range, and a frame that fails below is dropped.
    ByteRange const frame = in;
    in = ByteRange(in.end(), in.end());
    markFrame();
    MFF::IMultimediaFrameFactory* const factory = frameFactory();
    if (!factory || frame.size() > std::numeric_limits<std::uint32_t>::max())
        return in;
    std::uint32_t const size = static_cast<std::uint32_t>(frame.size());
    // The buffer gets only codec name, size and timestamp; unlike the PCM and G.7xx buffers it
    // carries no format values.
    MFF::IAudioBuffer* const buffer = factory->AllocateAudioBuffer(codecName, size, currentTimestamp());
    if (!buffer)
        return in;
    unsigned char* const data = buffer->GetData();
    if (!data) {
        buffer->Destroy();
        return in;
    }
    // Read before deliver, after which the buffer is no longer touched here; onFrame gets the
    // saved flag.
    bool const key = detail::audioKeyFlag(buffer);
    std::memcpy(data, frame.begin(), size);
    deliver(buffer);
    onFrame(size, key);
    return in;
}

void AudioCompressedBufferSendingFilter::handleInfo(boost::any const& info)
{
    using namespace FilterInfo;
    // Seven types, cases 0 to 6 in the same order. SetBitrate is simply stored here, since no
    // frame size depends on it.
    switch (indexOf<SetTimeStamp, SetBitrate, SetSampleRate, SetBitPerSample, SetChannels, SetAvgBytesPerSecond,
        SetBlockAlign>(info)) {
    case 0:
        setCurrentTimestamp(boost::unsafe_any_cast<SetTimeStamp>(&info)->timestamp);
        break;
    case 1:
        bitrate = boost::unsafe_any_cast<SetBitrate>(&info)->bitrate;
        break;
    case 2:
        sampleRate = boost::unsafe_any_cast<SetSampleRate>(&info)->sampleRate;
        break;
    case 3:
        bitPerSample = boost::unsafe_any_cast<SetBitPerSample>(&info)->bitPerSample;
        break;
    case 4:
        channels = boost::unsafe_any_cast<SetChannels>(&info)->channels;
        break;
    case 5:
        avgBytesPerSecond = boost::unsafe_any_cast<SetAvgBytesPerSecond>(&info)->avgBytesPerSecond;
        break;
    case 6:
        blockAlign = boost::unsafe_any_cast<SetBlockAlign>(&info)->blockAlign;
        break;
    default:
        break;
    }
}

} // namespace Utility
} // namespace Zelm
