// AAC audio into host frames: the RFC 3640 "mpeg4-generic" depacketiser, which reads the
// AU-header section of each RTP payload and hands the access units on one at a time; the AAC
// sender, whose buffers carry the stream's AudioSpecificConfig (ISO/IEC 14496-3) as extra data;
// and the ADTS sender for AAC elementary streams framed with ADTS headers (ISO/IEC 13818-7), which
// derives the AudioSpecificConfig of every frame from its header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/any.hpp>
#include <boost/range/iterator_range.hpp>

#include "LoggerHelper.h"
#include "filters/BufferSender.h"
#include "filters/FilterInfo.h"
#include "rtp/Statistics.h"
#include "sdk/Frames.h"
#include "sdk/Logger.h"

namespace Zelm {
namespace Utility {

// Sampling rate of a sampling-frequency index, shared by the AudioSpecificConfig and ADTS readers:
// 0 96000 ... 11 8000, 12 7350; the reserved 13 and 14 and the escape 15 read as 96000.
std::uint32_t aacSamplingFrequency(unsigned int index);

class AACFilter {
public:
    AACFilter();

    virtual void emitInfo(boost::any const& info) = 0;
    virtual ILogger* getLogger() const = 0;

    // Field widths of the AU headers, in bits. A value the filter cannot read (a size above 13
    // bits, an index above 3) is logged and refused; the previous one stays. Each returns the
    // filter, so the three can be chained.
    AACFilter& sizeLength(unsigned int bits);
    AACFilter& indexLength(unsigned int bits);
    AACFilter& indexDeltaLength(unsigned int bits);
    unsigned int sizeLength() const { return m_sizeLength; }
    unsigned int indexLength() const { return m_indexLength; }
    unsigned int indexDeltaLength() const { return m_indexDeltaLength; }

    // At most one access unit per call; the chain calls again while the payload lasts. With all
    // three widths 0 every payload is passed on whole. A malformed payload is dropped whole. An
    // ADTS header at the start of a unit whose frame length is the unit's is removed; a unit with
    // a header of another length is dropped.
    ByteRange process(ByteRange& in);

protected:
    ~AACFilter() = default;

private:
    ByteRange fail(ByteRange& in, std::string const& message);
    ByteRange drop(ByteRange& in, char const* reason);
    ByteRange handOn(ByteRange& in);
    // Passes over empty units; true, with the payload's trailing bytes skipped, when none is left.
    bool endOfPayload(ByteRange& in);
    // The unit without the ADTS header some cameras put in front of it; a null range for a unit
    // that starts with one no decoder could be given (its length is not the unit's).
    ByteRange withoutAdtsHeader(ByteRange unit);

    unsigned int m_sizeLength;
    unsigned int m_indexLength;
    unsigned int m_indexDeltaLength;
    // Sizes of the access units of the current payload; those before m_nextSize are handed on.
    std::vector<std::uint64_t> m_sizes;
    std::size_t m_nextSize;
    // Bytes after the last access unit of the current payload (padding a device put there).
    std::size_t m_trailing;
    unsigned int m_growthDepth;
    unsigned int m_growthCounter;
    std::uint64_t m_lastInputSize;
    bool m_adtsReported;
    LoggerDetail::LogCollapserMaker m_collapser;
};

// Configures the filter from an fmtp value ("96 streamtype=5; mode=AAC-hbr; sizelength=13; ...")
// and takes its config bytes. False, with filter and config unchanged, when the text does not
// parse, or when its AU headers would carry an index but no size (sizeLength 0): no access unit
// could be found in such a stream.
bool parseMpeg4MIME(std::string const& fmtp, AACFilter& filter, std::string& config);

class AudioBufferAACSendingFilter
    : public detail::MultimediaBufferSendingFilter<AudioSinkParams, AudioBufferAACSendingFilter, MFF::IAudioBuffer> {
public:
    AudioBufferAACSendingFilter();

    std::string getAdditionalInfo() const override;

    // Sends the whole input as one access unit; the input is always taken.
    ByteRange process(ByteRange& in);
    // SetTimeStamp only.
    void handleInfo(boost::any const& info);

    // Channel configuration and sampling rate of an AudioSpecificConfig (its first two bytes).
    static bool parseAACExtradata(
        std::string const& extradata, unsigned short& channels, unsigned int& sampleRate, std::string& error);
    static std::string getAACExtradataParsedStr(std::string const& extradata);

    // The AudioSpecificConfig copied into every buffer's extra data.
    std::string config;

private:
    MFF::IMultimediaFrameFactory2* extendedFactory();

    MFF::IMultimediaFrameFactory* m_queriedFactory;
    MFF::IMultimediaFrameFactory2* m_extendedFactory;
};

// AAC with ADTS headers, delivered frame by frame (without the header) with the AudioSpecificConfig
// that the header describes. Used on its own by drivers, or as the last link of a chain.
class ADTSFilter : public detail::BasicSenderParams<AudioSinkParams>, public FramesStatistic {
public:
    ADTSFilter();

    std::string getAdditionalInfo() const override;

    // Sends every complete frame of the input and takes it; an incomplete frame at the end stays
    // in the input for the caller to come back with more. Bytes that are not a frame are skipped
    // up to the next sync word. Returns an empty range.
    ByteRange process(ByteRange& in);
    void consume(ByteRange) {}
    // A chain's SetTimeStamp becomes the time of the frames that follow; without one the frames
    // carry the wall-clock time of their allocation.
    void handleInfo(boost::any const& info);

    // The frame length of the header at the start of in (header included), 0 when in does not
    // start with a header; does not move in. Fills extradata, the profile, channels and rate.
    std::uint64_t parseADTS(ByteRange& in, std::string& extradata, bool& protectionAbsent);
    // The raw data of the next frame, in moved past it. A null range when in ends before the next
    // frame does (in then starts at that frame, or holds the start of a possible header);
    // an empty one at in's position for a frame without data.
    ByteRange parseHeaderAndAdvance(ByteRange& in, std::string& extradata);
    MFF::IAudioBuffer* allocateBuffer(unsigned long size, std::string const& extradata);

    std::uint64_t timestamp;
    std::string profile;
    std::uint32_t channels;
    std::uint32_t sampleRate;

private:
    bool m_streamTimestamps;
    std::string m_extradata;
};

} // namespace Utility
} // namespace Zelm
