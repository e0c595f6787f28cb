// Sink delivery and the video sender.
#include "filters/BufferSender.h"

#include <cstring>
#include <limits>

#include "Limits.h"

namespace Zelm {
namespace Utility {

namespace {

struct ToSenderSink : boost::static_visitor<SenderSink> {
    template <class T>
    SenderSink operator()(T const& sink) const
    {
        return SenderSink(sink);
    }
};

struct FactoryOf : boost::static_visitor<MFF::IMultimediaFrameFactory*> {
    template <class T>
    MFF::IMultimediaFrameFactory* operator()(T const& sink) const
    {
        return sink.factory;
    }
};

struct FrameMarkOf : boost::static_visitor<bool*> {
    template <class T>
    bool* operator()(T const& sink) const
    {
        return sink.frameMark;
    }
};

struct Deliver : boost::static_visitor<void> {
    explicit Deliver(MFF::IMultimediaBuffer* frame) : buffer(frame) {}

    template <class Live>
    void operator()(Live const& sink) const
    {
        if (sink.handler)
            sink.handler->MultimediaFrameReceived(sink.sender, buffer);
        else
            buffer->Destroy();
    }
    void operator()(StorageSinkParams const& sink) const
    {
        if (sink.handler)
            sink.handler->MultimediaFrameReceived(sink.sender, sink.track.c_str(), buffer);
        else
            buffer->Destroy();
    }

    MFF::IMultimediaBuffer* buffer;
};

unsigned int const OUT_OF_SYNC_COLLAPSE_PERIOD = 1000;

} // namespace

SenderSink toSenderSink(VideoSink const& sink)
{
    return boost::apply_visitor(ToSenderSink(), sink);
}

SenderSink toSenderSink(AudioSink const& sink)
{
    return boost::apply_visitor(ToSenderSink(), sink);
}

MFF::IMultimediaFrameFactory* sinkFactory(SenderSink const& sink)
{
    return boost::apply_visitor(FactoryOf(), sink);
}

bool* sinkFrameMark(SenderSink const& sink)
{
    return boost::apply_visitor(FrameMarkOf(), sink);
}

void reportMediaFrame(SenderSink const& sink, MFF::IMultimediaBuffer* buffer)
{
    if (buffer)
        boost::apply_visitor(Deliver(buffer), sink);
}

VideoBufferSendingFilter::VideoBufferSendingFilter()
    : MultimediaBufferSendingFilter("video"), keyFramesOnly(false), m_keyFrame(false), m_waitingForKeyFrame(true),
      m_userDataBytes(0)
{
}

ByteRange VideoBufferSendingFilter::process(ByteRange& input)
{
    ByteRange const frame = input;
    input = ByteRange(input.end(), input.end());
    ByteRange const nothing = input;

    if (m_waitingForKeyFrame)
        return nothing;
    if (keyFramesOnly && !m_keyFrame)
        return nothing;
    markFrame();
    if (frame.empty())
        return nothing;

    if (userDataHandler && !m_packets.empty()) {
        userDataHandler(m_packets, currentTimestamp());
        m_packets.clear();
        m_userDataBytes = 0;
    }

    MFF::IMultimediaFrameFactory* const factory = frameFactory();
    if (!factory || frame.size() > std::numeric_limits<std::uint32_t>::max()) {
        ZELM_LOG_COLLAPSED(*this, getLogger(), LogLevel::Error, OUT_OF_SYNC_COLLAPSE_PERIOD,
                           "Frame of " << frame.size() << " bytes dropped: "
                                       << (factory ? "too large for a host buffer" : "the sink has no frame factory"));
        return nothing;
    }
    std::uint32_t const size = static_cast<std::uint32_t>(frame.size());
    MFF::ICompressedBuffer* const buffer = factory->AllocateCompressedBuffer(codecName, size, currentTimestamp(), m_keyFrame);
    if (!buffer)
        return nothing;
    // The host's factory may hand out a buffer without memory behind it: the frame is lost, the
    // buffer goes back.
    unsigned char* const data = buffer->GetData();
    if (!data) {
        buffer->Destroy();
        return nothing;
    }
    bool const key = buffer->IsKeyFrame();
    std::memcpy(data, frame.begin(), size);
    deliver(buffer);
    onFrame(size, key);
    return nothing;
}

void VideoBufferSendingFilter::handleInfo(boost::any const& info)
{
    using namespace FilterInfo;
    // One look at the record's type for all the records this sender knows.
    switch (indexOf<SetTimeStamp, SetKeyFrame, StreamOutOfSync, UserData>(info)) {
    case 0:
        setCurrentTimestamp(boost::unsafe_any_cast<SetTimeStamp>(&info)->timestamp);
        break;
    case 1: {
        bool const isKeyFrame = boost::unsafe_any_cast<SetKeyFrame>(&info)->isKeyFrame;
        m_keyFrame = isKeyFrame;
        if (isKeyFrame)
            m_waitingForKeyFrame = false;
        break;
    }
    case 2:
        ZELM_LOG_COLLAPSED(*this, getLogger(), LogLevel::Debug, OUT_OF_SYNC_COLLAPSE_PERIOD, "Stream out of sync.");
        m_waitingForKeyFrame = true;
        streamOutOfSync();
        break;
    case 3:
        if (UserData const* data = boost::unsafe_any_cast<UserData>(&info); data->data)
            handleUserData(*data->data);
        break;
    default:
        break;
    }
}

void VideoBufferSendingFilter::handleUserData(ByteRange packet)
{
    std::size_t const size = packet.size();
    std::size_t const count = m_packets.size();
    if (size <= Limits::USER_DATA_PACKET_SIZE && count <= Limits::USER_DATA_PACKETS
        && m_userDataBytes + size <= Limits::USER_DATA_TOTAL_SIZE) {
        if (userDataHandler && size != 0) {
            m_packets.emplace_back(packet.begin(), packet.end());
            m_userDataBytes += size;
        }
        return;
    }
    ZELM_LOG_COLLAPSED(*this, getLogger(), LogLevel::Warning, OUT_OF_SYNC_COLLAPSE_PERIOD,
                       "User data packet dropped due packet or container size limitations. Passed packet size = "
                           << size << " container size = " << count);
}

} // namespace Utility
} // namespace Zelm
