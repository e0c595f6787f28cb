// Adapters between a playback object and the host's callbacks: the handler wrapper that every
// frame of a played recording passes on its way to the host (holding frames back while paused or
// while a step is awaited, handing on exactly those a step needs), and a wrapper of the host's
// action handler that runs a driver's callback first.
#pragma once

#include <cstdint>
#include <list>
#include <set>
#include <string>

#include <boost/function.hpp>

#include "sdk/ActionHandlers.h"
#include "sdk/Playback.h"

namespace Zelm {
namespace Utility {

class RecordingHandlerWrapper : public GDRV::IRecordingPlaybackHandler {
public:
    enum State : std::int32_t {
        NONE = 0,
        PLAYING_FORWARD = 1,
        PLAYING_BACKWARD = 2,
        PAUSED = 3,
        SEEKING = 4,
        STEPPING = 5,
    };

    explicit RecordingHandlerWrapper(GDRV::IRecordingPlaybackHandler* handler);
    ~RecordingHandlerWrapper() override;
    RecordingHandlerWrapper(RecordingHandlerWrapper const&) = delete;
    RecordingHandlerWrapper& operator=(RecordingHandlerWrapper const&) = delete;

    void* QueryInterface(char const* name) override;
    void MultimediaFrameReceived(IContract* source, char const* sourceName, MFF::IMultimediaBuffer* frame) override;
    IContract* BeginOccasionalEventRaising(IContract*, char const*, char const*, std::uint64_t, std::uint32_t) override;
    IContract* BeginPeriodicalEventRaising(IContract*, char const*, char const*, std::uint64_t) override;
    void EndOfStream(long result) override;
    void Torndown() override;

    // Control by the playback session, on the playback's object thread.
    void play(double speed);
    void seek();
    void step(int count);
    void waitStepAction(bool wait);
    void setVideoFrameHandler(boost::function<void()> handler);
    void clearVideoFrameHandler();
    void clearBuffer();
    // One video frame (from a key frame on), then one audio frame if one is buffered.
    bool reportFrame();
    bool reportOneFrame(std::set<MFF::BufferTypes> const& types);

    std::int32_t getState() const { return m_state; }
    std::int32_t getPrevState() const { return m_prevState; }
    std::size_t bufferedFrames() const { return m_buffer.size(); }

private:
    void setState(std::int32_t state);
    void handOn(MFF::IMultimediaBuffer* frame, IContract* source, char const* sourceName);

    GDRV::IRecordingPlaybackHandler* m_handler;
    IContract* m_source = nullptr;
    std::string m_sourceName;
    std::list<MFF::IMultimediaBuffer*> m_buffer;
    std::int32_t m_state = NONE;
    std::int32_t m_prevState = NONE;
    bool m_waitingForStep = false;
    boost::function<void()> m_videoFrameHandler;
    bool m_videoSeen = false;
    bool m_keyFrameReached = false;
};

// Reports an action's result to a driver's callback first, then to the host's handler, once.
class AsyncActionWrapper : public IAsyncActionHandler {
public:
    typedef boost::function<void(long)> Callback;

    AsyncActionWrapper(IAsyncActionHandler* handler, Callback callback);
    void* QueryInterface(char const* name) override;
    void Finished(IContract* source, long result) override;

private:
    IAsyncActionHandler* m_handler;
    Callback m_callback;
};

} // namespace Utility
} // namespace Zelm
