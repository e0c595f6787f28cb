// Frame senders, the last links of media chains: the sink records (live video or audio handler,
// or a storage handler with its track), the sender pattern every sender shares, and the video
// sender, which copies each frame into a host buffer stamped with the announced timestamp and
// key flag and hands it to the sink.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/any.hpp>
#include <boost/function.hpp>
#include <boost/variant.hpp>

#include "LoggerHelper.h"
#include "filters/FilterInfo.h"
#include "filters/FilterTraits.h"
#include "rtp/Statistics.h"
#include "sdk/ChannelHandlers.h"
#include "sdk/Frames.h"
#include "sdk/Storage.h"

namespace Zelm {
namespace Utility {

// Sink records are copied by value; their pointers are borrowed from the host, which keeps the
// objects alive while the chain runs.
struct VideoSinkParams {
    IContract* sender = nullptr;                  // the object the host is told the frames come from
    GDRV::IVideoSourceHandler* handler = nullptr; // receives every frame; may be null
    MFF::IMultimediaFrameFactory* factory = nullptr;
    bool* frameMark = nullptr; // may be null; set to true whenever a frame passes the drop checks
};

struct AudioSinkParams {
    IContract* sender = nullptr;
    GDRV::IAudioSourceHandler* handler = nullptr;
    MFF::IMultimediaFrameFactory* factory = nullptr;
    bool* frameMark = nullptr;
};

struct StorageSinkParams {
    IContract* sender = nullptr;
    GDRV::IRecordingMediaHandler* handler = nullptr;
    std::string track; // handed to the handler with every frame
    MFF::IMultimediaFrameFactory* factory = nullptr;
    bool* frameMark = nullptr;
};

typedef boost::variant<VideoSinkParams, AudioSinkParams, StorageSinkParams> SenderSink;
typedef boost::variant<VideoSinkParams, StorageSinkParams> VideoSink;
typedef boost::variant<AudioSinkParams, StorageSinkParams> AudioSink;

// The sink a chain builder receives, as the sender holds it.
SenderSink toSenderSink(VideoSink const& sink);
SenderSink toSenderSink(AudioSink const& sink);

MFF::IMultimediaFrameFactory* sinkFactory(SenderSink const& sink);
bool* sinkFrameMark(SenderSink const& sink);

// Hands a buffer to the sink's handler, which takes it over; without a handler the buffer is
// released at once. A null buffer is never delivered.
void reportMediaFrame(SenderSink const& sink, MFF::IMultimediaBuffer* buffer);

namespace detail {

template <class Sink>
struct BasicSenderParams {
    BasicSenderParams() : sink(Sink()), codecName(nullptr) {}

    SenderSink sink;
    char const* codecName; // frame name given to the host with every buffer; not owned
};

// Base of every sender. Derived chooses the factory operation; Buffer is the interface it fills.
template <class Sink, class Derived, class Buffer>
class MultimediaBufferSendingFilter : public BasicSenderParams<Sink>, public FramesStatistic {
public:
    explicit MultimediaBufferSendingFilter(std::string const& name) : FramesStatistic(name) {}

protected:
    MFF::IMultimediaFrameFactory* frameFactory() const { return sinkFactory(this->sink); }
    void markFrame() const
    {
        if (bool* mark = sinkFrameMark(this->sink))
            *mark = true;
    }
    void deliver(Buffer* buffer) const { reportMediaFrame(this->sink, buffer); }
};

} // namespace detail

class VideoBufferSendingFilter
    : public LoggerDetail::LogCollapserMaker,
      public detail::MultimediaBufferSendingFilter<VideoSinkParams, VideoBufferSendingFilter, MFF::ICompressedBuffer> {
public:
    typedef std::vector<std::vector<char>> UserDataPackets;
    typedef boost::function<void(UserDataPackets&, std::uint64_t)> UserDataHandler;

    VideoBufferSendingFilter();

    // Takes its whole input as one frame; its output is always empty.
    ByteRange process(ByteRange& input);
    void handleInfo(boost::any const& info);

    bool isWaitingForKeyFrame() const { return m_waitingForKeyFrame; }
    std::size_t userDataPackets() const { return m_packets.size(); }

    // When set, frames not announced as key frames are dropped.
    bool keyFramesOnly;
    // Receives the user data collected since the last frame, with the frame's timestamp.
    UserDataHandler userDataHandler;

protected:
    void handleUserData(ByteRange packet);

    bool m_keyFrame;
    bool m_waitingForKeyFrame;
    UserDataPackets m_packets;
    std::size_t m_userDataBytes;
};

} // namespace Utility
} // namespace Zelm
