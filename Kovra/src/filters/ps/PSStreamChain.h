// The links behind a program-stream parser: builders that append the framing and sender of a
// video or audio elementary stream by its program-stream-map stream type, the filter that gathers
// the PES payload pieces of a video stream into frames, and the filter that cuts RFC 4571 framing
// (a 16-bit length before every packet on a byte stream).
#pragma once

#include <cstddef>
#include <vector>

#include "LoggerHelper.h"
#include "filters/BufferSender.h"
#include "filters/DynamicStreamFilter.h"
#include "filters/FilterTraits.h"
#include "sdk/Logger.h"

namespace Zelm {
namespace Utility {

namespace PSStreamType {
enum : unsigned char {
    MPEG4_VISUAL = 0x10,
    H264 = 0x1B,
    H265 = 0x24,
    G711_ALAW = 0x90,
    G711_ULAW = 0x91,
    G726 = 0x96,
};
} // namespace PSStreamType

// Appends the links that turn the payloads of a video stream of this type into host frames and
// returns the sender among them; null (nothing appended) for a type without framing here.
VideoBufferSendingFilter* updateVideoFilterForPSStrem(DynamicStreamFilter& chain, char streamType,
    SenderSink const& sink, ILogger* logger);
// Appends the G.711 or G.726 sender of an audio stream of this type; nothing for other types.
void updateAudioFilterForPSStrem(DynamicStreamFilter& chain, char streamType, SenderSink const& sink,
    ILogger* logger);

// Gathers the payload pieces of a video elementary stream and hands them on as one frame when a
// piece beginning with a start code arrives. After a loss of sync, or past the frame limit, the
// gathered bytes and the rest of their frame are dropped up to the next start code.
class StreamOverPS : public LoggerDetail::LogCollapserMaker {
public:
    StreamOverPS();
    virtual ~StreamOverPS();

    virtual ILogger* getLogger() const = 0;

    ByteRange process(ByteRange& input);
    // Releases the part of the gathered frame that the next link has taken.
    void consume(ByteRange rest);
    void handleInfo(boost::any const& info);

    std::size_t gathered() const { return m_buffer.size(); }

private:
    void drop();

    std::vector<char> m_buffer;
    bool m_dropping; // the frame being gathered lost bytes: wait for the next frame start
};

// RFC 4571: each packet behind its 16-bit big-endian length; one packet per call.
class RFC4571Filter {
public:
    ByteRange process(ByteRange& input);
    void consume(ByteRange) {}
    void handleInfo(boost::any const&) {}
};

} // namespace Utility
} // namespace Zelm
