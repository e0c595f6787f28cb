// The handler wrapper between a playback's media tracks and the host, and the action wrapper.
#include "playback/RecordingHandlerWrapper.h"

#include <utility>

namespace Zelm {
namespace Utility {

namespace {

bool isVideo(MFF::IMultimediaBuffer* frame)
{
    return frame->GetBufferType() == MFF::BT_COMPRESSED_VIDEO;
}

bool isKeyVideo(MFF::IMultimediaBuffer* frame)
{
    if (!isVideo(frame))
        return false;
    auto* compressed = dynamic_cast<MFF::ICompressedBuffer*>(frame);
    return compressed && compressed->IsKeyFrame();
}

std::set<MFF::BufferTypes> const& videoTypes()
{
    static std::set<MFF::BufferTypes> const types{MFF::BT_COMPRESSED_VIDEO};
    return types;
}

std::set<MFF::BufferTypes> const& audioTypes()
{
    static std::set<MFF::BufferTypes> const types{MFF::BT_COMPRESSED_AUDIO, MFF::BT_PCM_AUDIO, MFF::BT_G7XX_AUDIO};
    return types;
}

} // namespace

RecordingHandlerWrapper::RecordingHandlerWrapper(GDRV::IRecordingPlaybackHandler* handler) : m_handler(handler) {}

RecordingHandlerWrapper::~RecordingHandlerWrapper()
{
    clearBuffer();
    m_videoFrameHandler.clear();
}

void* RecordingHandlerWrapper::QueryInterface(char const* name)
{
    return sdk::queryInterface<GDRV::IRecordingPlaybackHandler, GDRV::IRecordingMediaHandler, IContract>(this, name);
}

void RecordingHandlerWrapper::handOn(MFF::IMultimediaBuffer* frame, IContract* source, char const* sourceName)
{
    if (m_handler)
        m_handler->MultimediaFrameReceived(source, sourceName, frame);
    else
        frame->Destroy();
}

void RecordingHandlerWrapper::MultimediaFrameReceived(
    IContract* source, char const* sourceName, MFF::IMultimediaBuffer* frame)
{
    // The media filters never deliver a null frame; a caller that does gets nothing done.
    if (!frame)
        return;
    if (!m_source) {
        m_source = source;
        m_sourceName = sourceName ? sourceName : "";
    }
    if (m_waitingForStep) {
        m_buffer.push_back(frame);
        if (m_videoSeen || !isVideo(frame))
            return;
        m_videoSeen = true;
        if (m_videoFrameHandler) {
            boost::function<void()> handler = std::move(m_videoFrameHandler);
            m_videoFrameHandler.clear();
            handler();
        }
        return;
    }
    switch (m_state) {
    case PLAYING_FORWARD: {
        if (m_prevState == SEEKING)
            clearBuffer();
        // Frames held back while paused go first; video can only be decoded from a key frame on.
        std::list<MFF::IMultimediaBuffer*> held;
        held.swap(m_buffer);
        bool keySeen = false;
        for (MFF::IMultimediaBuffer* old : held) {
            if (isVideo(old) && !keySeen) {
                if (!isKeyVideo(old)) {
                    old->Destroy();
                    continue;
                }
                keySeen = true;
            }
            handOn(old, source, sourceName);
        }
        handOn(frame, source, sourceName);
        break;
    }
    case PLAYING_BACKWARD: {
        if (m_prevState == SEEKING)
            clearBuffer();
        std::list<MFF::IMultimediaBuffer*> held;
        held.swap(m_buffer);
        for (MFF::IMultimediaBuffer* old : held) {
            if (isKeyVideo(old))
                handOn(old, source, sourceName);
            else
                old->Destroy();
        }
        if (isKeyVideo(frame))
            handOn(frame, source, sourceName);
        else
            frame->Destroy();
        break;
    }
    case PAUSED:
        m_buffer.push_back(frame);
        break;
    default:
        frame->Destroy();
        break;
    }
}

IContract* RecordingHandlerWrapper::BeginOccasionalEventRaising(
    IContract*, char const*, char const*, std::uint64_t, std::uint32_t)
{
    return nullptr;
}

IContract* RecordingHandlerWrapper::BeginPeriodicalEventRaising(IContract*, char const*, char const*, std::uint64_t)
{
    return nullptr;
}

void RecordingHandlerWrapper::EndOfStream(long result)
{
    if (m_handler)
        m_handler->EndOfStream(result);
}

void RecordingHandlerWrapper::Torndown()
{
    clearBuffer();
    if (m_handler)
        m_handler->Torndown();
}

void RecordingHandlerWrapper::setState(std::int32_t state)
{
    m_prevState = m_state;
    m_state = state;
}

void RecordingHandlerWrapper::play(double speed)
{
    setState(speed == 0 ? PAUSED : speed > 0 ? PLAYING_FORWARD : PLAYING_BACKWARD);
    m_keyFrameReached = false;
}

void RecordingHandlerWrapper::seek()
{
    setState(SEEKING);
    clearBuffer();
}

void RecordingHandlerWrapper::step(int)
{
    setState(STEPPING);
}

void RecordingHandlerWrapper::waitStepAction(bool wait)
{
    m_waitingForStep = wait;
    m_keyFrameReached = false;
}

void RecordingHandlerWrapper::setVideoFrameHandler(boost::function<void()> handler)
{
    m_videoFrameHandler = std::move(handler);
}

void RecordingHandlerWrapper::clearVideoFrameHandler()
{
    m_videoFrameHandler.clear();
}

void RecordingHandlerWrapper::clearBuffer()
{
    std::list<MFF::IMultimediaBuffer*> held;
    held.swap(m_buffer);
    for (MFF::IMultimediaBuffer* frame : held)
        if (frame)
            frame->Destroy();
}

bool RecordingHandlerWrapper::reportFrame()
{
    if (!reportOneFrame(videoTypes()))
        return false;
    m_videoSeen = false;
    reportOneFrame(audioTypes());
    return true;
}

bool RecordingHandlerWrapper::reportOneFrame(std::set<MFF::BufferTypes> const& types)
{
    if (m_buffer.empty())
        return false;
    bool keyReached = m_keyFrameReached;
    auto chosen = m_buffer.end();
    for (auto it = m_buffer.begin(); it != m_buffer.end(); ++it) {
        MFF::IMultimediaBuffer* frame = *it;
        if (!frame)
            continue;
        if (!keyReached && isVideo(frame)) {
            if (!isKeyVideo(frame))
                continue;
            keyReached = true;
        }
        if (types.count(frame->GetBufferType())) {
            chosen = it;
            break;
        }
    }
    m_keyFrameReached = keyReached;
    if (chosen == m_buffer.end())
        return false;
    MFF::IMultimediaBuffer* frame = *chosen;
    for (auto it = m_buffer.begin(); it != chosen;) {
        if (*it)
            (*it)->Destroy();
        it = m_buffer.erase(it);
    }
    m_buffer.erase(chosen);
    if (!m_source) {
        frame->Destroy();
        return false;
    }
    handOn(frame, m_source, m_sourceName.c_str());
    return true;
}

AsyncActionWrapper::AsyncActionWrapper(IAsyncActionHandler* handler, Callback callback)
    : m_handler(handler), m_callback(std::move(callback))
{
}

void* AsyncActionWrapper::QueryInterface(char const* name)
{
    return sdk::queryInterface<IContract>(this, name);
}

void AsyncActionWrapper::Finished(IContract* source, long result)
{
    Callback callback = std::move(m_callback);
    m_callback.clear();
    if (callback)
        callback(result);
    IAsyncActionHandler* handler = m_handler;
    m_handler = nullptr;
    if (handler)
        handler->Finished(source, result);
}

} // namespace Utility
} // namespace Zelm
