// The senders that end the audio chains whose payloads need no depacketising: G.711 and G.726
// (with the repacking of RFC 3551 G.726 code words into the AAL2 order of ITU-T I.366.2), linear
// PCM (RFC 3551 L8 and L16) and MPEG audio frames. Each asks the host's frame factory for an audio
// buffer of its kind, copies the bytes into it once, hands it to the sink and counts it. The AAC
// sender is in Aac.h.
#pragma once

#include <cstdint>
#include <string>

#include <boost/any.hpp>
#include <boost/range/iterator_range.hpp>

#include "filters/BufferSender.h"
#include "filters/FilterInfo.h"
#include "sdk/Frames.h"

namespace Zelm {
namespace Utility {

// Which way convertG7xxBitOrder repacks G.726 code words.
enum CoversionDirection : std::int32_t {
    CONVERT_AAL2_TO_RTP = 0, // from the AAL2 packing (first code word in the high bits) to RFC 3551's
    CONVERT_RTP_TO_AAL2 = 1, // from RFC 3551's packing (first code word in the low bits) to AAL2
};

// Writes in's G.726 code words to out (in.size() bytes) in the other packing. k = bitRate / 8000
// bits per code word; a group of k bytes holds eight words. 16000 and 32000 reorder the words of
// each byte (the same both ways); 24000 and 40000 repack 3- and 5-byte groups. A trailing part of
// a group is copied as it is, so every output byte is written and nothing outside in or out is
// touched. Other bit rates write nothing; nor does a null out or an empty in.
void convertG7xxBitOrder(boost::iterator_range<char const*> in, unsigned char* out, unsigned int bitRate,
    CoversionDirection direction);

// G.711 and G.726: frames cut to whole groups of code words, into G.7xx audio buffers that carry
// bit rate and encoding.
class AudioBufferG7xxSendingFilter
    : public detail::MultimediaBufferSendingFilter<AudioSinkParams, AudioBufferG7xxSendingFilter, MFF::IAudioBuffer> {
public:
    AudioBufferG7xxSendingFilter();

    std::string getAdditionalInfo() const override;
    // The host buffer of one frame of size bytes, or null.
    virtual MFF::IAudioBuffer* allocateBuffer(unsigned long size);

    // Sends the largest whole number of groups of the input as one frame and takes those bytes;
    // a shorter rest stays in the input. Returns an empty range.
    ByteRange process(ByteRange& in);
    // SetTimeStamp, SetBitrate and G7xxInfoPlain; other records are ignored.
    void handleInfo(boost::any const& info);
    // Hands the buffer to the sink (a null buffer is neither delivered nor released).
    void reportMediaFrame(MFF::IAudioBuffer* buffer);

    // Bytes that hold a whole number of code words at the bit rate: 3 at 24000, 5 at 40000, else 1.
    static int getMultiplicityForBitrate(unsigned int bitrate);
    static std::string getAudioEncodingStr(MFF::AudioEncoding encoding);

    std::uint32_t bitrate;
    MFF::AudioEncoding encoding;
    // Repack RFC 3551 G.726 into the AAL2 packing while copying.
    bool convertLEToBE;
    std::int32_t multiplicity;

private:
    void setBitrate(std::uint32_t value);
};

// Linear PCM: frames of whole sample frames (one sample of every channel), into PCM audio buffers
// that carry sample rate, sample width and channel count.
class AudioBufferPcmSendingFilter
    : public detail::MultimediaBufferSendingFilter<AudioSinkParams, AudioBufferPcmSendingFilter, MFF::IAudioBuffer> {
public:
    AudioBufferPcmSendingFilter();

    std::string getAdditionalInfo() const override;
    // Sends the whole sample frames of the input as one frame and takes those bytes; nothing while
    // the sample width is below 8 bits. Returns an empty range.
    ByteRange process(ByteRange& in);
    // SetTimeStamp, SetSampleRate, SetBitPerSample, SetChannels; other records are ignored.
    void handleInfo(boost::any const& info);

    std::uint32_t sampleRate;
    std::uint32_t bitPerSample;
    std::uint32_t channels;
    // Exchange the two bytes of every 16-bit unit while copying: network-order L16 samples become
    // the host's little-endian ones.
    bool convertBEToLE;
};

// MPEG audio (and any audio whose framing the link before decides): each input range is one frame
// in a plain audio buffer. The format records only feed the statistics text.
class AudioCompressedBufferSendingFilter
    : public detail::MultimediaBufferSendingFilter<AudioSinkParams, AudioCompressedBufferSendingFilter,
          MFF::IAudioBuffer> {
public:
    AudioCompressedBufferSendingFilter();

    std::string getAdditionalInfo() const override;
    ByteRange process(ByteRange& in);
    void handleInfo(boost::any const& info);

    std::uint32_t bitrate;
    std::uint32_t sampleRate;
    std::uint32_t bitPerSample;
    std::uint32_t channels;
    std::uint32_t avgBytesPerSecond;
    std::uint32_t blockAlign;
};

namespace detail {
// The key flag of an audio buffer: the host's ICompressedBuffer flag when the buffer is one too.
bool audioKeyFlag(MFF::IAudioBuffer* buffer);
// A count for a statistics text: the number, or "undefined" for 0.
std::string definedOrUndefined(std::uint64_t value);
} // namespace detail

} // namespace Utility
} // namespace Zelm
