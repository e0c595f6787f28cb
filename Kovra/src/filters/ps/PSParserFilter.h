// Chain filter that reads an MPEG-2 program stream (ISO/IEC 13818-1) as a device sends it: it
// follows one video and one audio stream chosen by PES stream id, learns the stream types from the
// program stream map and reports them, hands each video PES payload down the chain announced by
// its timestamp, gives each audio payload to a callback and skips everything else. Timestamps are
// milliseconds made from the 90 kHz presentation time stamps.
#pragma once

#include <cstdint>
#include <map>

#include <boost/any.hpp>
#include <boost/function.hpp>

#include "filters/FilterInfo.h"
#include "filters/FilterTraits.h"
#include "sdk/Logger.h"

namespace Zelm {
namespace Utility {

class PSParserFilter {
public:
    enum State : std::uint32_t {
        BlockStart = 0,   // a pack header, or a PES packet of the video, audio or private stream 1
        AfterPack = 1,    // a system header, a program stream map, or a video or audio PES packet
        StreamMap = 2,    // a program stream map
        PesHeader = 3,    // a PES packet of the video stream, private stream 1 or the audio stream
        VideoPayload = 4,
        AudioPayload = 5,
        SkipPayload = 6,  // a private-stream-1 payload
        Resync = 7,       // anything; the next pack start code is searched for
    };

    // The timestamp state of one stream: lastTimestamp is 0 while unset; started tells whether
    // firstPtsMs holds the first PTS; lastPts counts on past a wrap of the 33-bit PTS, which
    // wrapOffset records.
    struct Clock {
        std::uint64_t firstPtsMs = 0;
        std::uint64_t previousTimestamp = 0;
        std::uint64_t lastPts = 0;
        std::uint64_t lastTimestamp = 0;
        std::uint64_t wrapOffset = 0;
        bool started = false;
    };

    static constexpr unsigned char DEFAULT_VIDEO_STREAM_ID = 0xE0;
    static constexpr unsigned char DEFAULT_AUDIO_STREAM_ID = 0xC0;

    // audioStreamId: the PES stream id of the audio stream followed. timestampBase (milliseconds)
    // is the timestamp of each stream's first PTS. allowPtsBackwards accepts a PTS below the
    // previous one of its stream.
    explicit PSParserFilter(unsigned char audioStreamId = DEFAULT_AUDIO_STREAM_ID, std::uint64_t timestampBase = 0,
                            bool allowPtsBackwards = false);
    virtual ~PSParserFilter();

    virtual ILogger* getLogger() const = 0;
    virtual void emitInfo(boost::any const& info) = 0;

    // Parses as far as the input allows. The result is the payload of one video PES packet (a
    // range of the input behind its new begin) or empty when more bytes are needed; what is left
    // waiting is one block at most (Limits::PS_LARGEST_BLOCK, and a byte after a stream map).
    ByteRange process(ByteRange& input);
    void consume(ByteRange) {}
    // A loss of sync returns the parser to a block start; types and clocks stay.
    void handleInfo(boost::any const& info);

    // Updates the video or audio clock with a 90 kHz PTS.
    void processTimestamp(unsigned long pts, bool video);

    void setVideoStreamNum(unsigned int number);
    void setOnVideoStreamCodecFound(boost::function<void(char)> callback);
    void setOnAudioStreamCodecFound(boost::function<void(char)> callback);
    void setOnAudioFrame(boost::function<void(char const*, unsigned long, unsigned long)> callback);
    void setOnStreamCodecChanged(boost::function<void()> callback);

    std::uint16_t payloadLength;
    State state;
    unsigned char videoStreamId;
    unsigned char videoStreamType;
    unsigned char audioStreamId;
    unsigned char audioStreamType;
    boost::function<void(char)> onVideoStreamCodecFound;
    boost::function<void(char)> onAudioStreamCodecFound;
    boost::function<void()> onStreamCodecChanged;
    boost::function<void(char const*, unsigned long, unsigned long)> onAudioFrame;
    std::map<char, char> streamTypes;
    bool allowPtsBackwards;
    std::uint64_t timestampBase;
    Clock videoClock;
    Clock audioClock;

private:
    enum Step { Continue, NeedMore, Output };
    Step acceptBlock(ByteRange& input);
    Step readPackHeader(ByteRange& input);
    Step readSystemHeader(ByteRange& input);
    Step readStreamMap(ByteRange& input);
    Step readPesHeader(ByteRange& input);
    void readStreamMapEntry(unsigned char const* entry, std::size_t size, unsigned char const* end);
    void unexpectedBlock(unsigned char id);

    FilterInfo::Reusable<FilterInfo::SetTimeStamp> m_timeStampInfo;
};

} // namespace Utility
} // namespace Zelm
