// The host's recording player as drivers derive from it: Play, Seek, Step and Teardown become
// named operations in one queue, run one at a time on the creator's io_context and reported once
// each to the host's action handler; playback restores itself after a media session ended or
// failed, and Destroy waits until nothing queued or posted can reach the object any more.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>

#include "LoggerHelper.h"
#include "sdk/Playback.h"

namespace Zelm {
namespace Utility {

// Text of a double as "%f" writes it in the C locale ("1.500000"), whatever the process locale:
// operation names and protocol headers must not turn into "1,500000".
std::string fixedDecimal(double value);

class RecordingPlaybackBase : public GDRV::IRecordingPlayback, public LoggerOwner {
public:
    enum EState : std::uint32_t {
        INITIAL = 0,
        STOPPED = 1,
        PLAYING = 2,
        PAUSED = 3,
        RESTORING = 4,
        TERMINATED = 5,
    };

    typedef std::function<void(long)> Done;
    typedef std::function<void(Done const&)> Action;

    struct OperationData {
        std::string name;
        IAsyncActionHandler* handler;
        EState target;
        Action action;
    };

    // The end of the recording, as a do-operation reports it (the host hears 264).
    static constexpr long END_OF_RECORDING = 0x10001;
    static constexpr long CANCELLED = 12;
    static constexpr long GENERAL_ERROR_CODE = 1;
    static constexpr long WRONG_STATE_CODE = 9;
    static constexpr long HOST_END_OF_STREAM = 264;
    // Delay of a restore after a failed session.
    static constexpr long RESTORE_DELAY_SECONDS = 3;

    RecordingPlaybackBase(std::string const& name, LoggerOwner* parent, boost::asio::io_context& io,
        MFF::IMultimediaFrameFactory* factory, GDRV::Storage::ITrackIdEnumerator& tracks,
        GDRV::IRecordingPlaybackHandler* handler);
    ~RecordingPlaybackBase() override;

    void* QueryInterface(char const* name) override;
    void Destroy() override;
    void Teardown() override;
    void Play(double speed, IAsyncActionHandler* handler) override;
    void Seek(std::uint64_t time, IAsyncActionHandler* handler) override;
    void Step(int count, IAsyncActionHandler* handler) override;

    virtual void doPlay(Done const& done) = 0;
    virtual void doSeek(Done const& done) = 0;
    virtual void doStep(Done const& done) = 0;
    virtual void doTeardown(Done const& done) = 0;

    void addOperation(std::string const& name, IAsyncActionHandler* handler, EState target, Action const& action);
    void addPlayOperation(std::string const& name, double speed, IAsyncActionHandler* handler);
    void addSeekOperation(std::string const& name, std::uint64_t time, IAsyncActionHandler* handler, EState target);
    void startOperation(std::unique_lock<std::mutex>& lock);
    void startTearndonwOperation(OperationData const& operation);
    void restorePlayback(long error, std::uint64_t time);
    void addRestorePlaybackOperations(std::uint64_t time);
    void cancelScheduledReconnect();
    bool setTerminated();
    bool isMediaRequested(std::string const& trackId) const;

    EState state() const { return m_state.load(); }
    std::string const& name() const { return m_playbackName; }
    std::vector<std::string> const& trackIds() const { return m_trackIds; }
    double speed() const { return m_speed; }
    std::uint64_t seekTime() const { return m_seekTime; }
    boost::asio::io_context& ioContext() const { return m_io; }

    // Liveness of the object for handlers that reach it by a plain pointer from outside the
    // queue (timers, media sessions): they run only while `alive` holds, under the mutex, and
    // Destroy clears it under the mutex before the object goes.
    struct Life {
        std::recursive_mutex mutex;
        bool alive = true;
    };
    std::shared_ptr<Life> const& life() const { return m_life; }

protected:
    // Marks the object gone for those handlers; every destructor of the hierarchy may call it.
    void endLife();
    // A change of state that never replaces terminated (a racing Teardown wins).
    bool changeState(EState state);
    bool isObjectThread() const;

    std::string m_playbackName;
    MFF::IMultimediaFrameFactory* m_factory;
    GDRV::IRecordingPlaybackHandler* m_handler;
    boost::asio::io_context& m_io;
    std::vector<std::string> m_trackIds;
    std::uint64_t m_seekTime = 0;
    double m_speed = 0;
    int m_stepCount = 0;

private:
    // Posts fn as a job counted in flight until it returns.
    template <class F>
    void postCounted(F fn);
    void complete(OperationData const& operation, long result);
    void completeTeardown(long result);
    // The last in-flight step of an object whose Destroy came on its own thread deletes it.
    void leaveFlight(std::unique_lock<std::mutex>& lock);
    void postDelete();

    std::atomic<EState> m_state{INITIAL};
    boost::asio::deadline_timer m_restoreTimer;
    std::atomic<std::thread::id> m_objectThread{std::thread::id()};
    std::list<OperationData> m_operations;
    mutable std::mutex m_queueMutex;
    std::condition_variable m_queueCondition;
    // Posted jobs and completion steps that still reach the object after the queue drained.
    unsigned m_inFlight = 0;
    bool m_deletePending = false;
    // Set once the object is certain to go: an operation added after that is dropped.
    bool m_closed = false;
    bool m_deletePosted = false;
    std::shared_ptr<Life> m_life;
};

} // namespace Utility
} // namespace Zelm
