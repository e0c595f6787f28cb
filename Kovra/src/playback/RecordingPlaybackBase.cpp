// The playback operation queue: one operation at a time on the object's io_context, results to
// the host's action handler, automatic restore of playback, and the lifetime rules of Destroy.
#include "playback/RecordingPlaybackBase.h"

#include <charconv>
#include <sstream>

#include <boost/asio/post.hpp>

#include "core/Time.h"

namespace Zelm {
namespace Utility {

std::string fixedDecimal(double value)
{
    char text[400];
    auto const result = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, 6);
    if (result.ec != std::errc())
        return "nan";
    return std::string(text, result.ptr);
}

namespace {

std::string threadText(std::thread::id id)
{
    std::ostringstream text;
    text << id;
    return text.str();
}

} // namespace

RecordingPlaybackBase::RecordingPlaybackBase(std::string const& name, LoggerOwner* parent,
    boost::asio::io_context& io, MFF::IMultimediaFrameFactory* factory, GDRV::Storage::ITrackIdEnumerator& tracks,
    GDRV::IRecordingPlaybackHandler* handler)
    : LoggerOwner(parent, "rP " + name), m_playbackName(name), m_factory(factory), m_handler(handler), m_io(io),
      m_restoreTimer(io), m_life(std::make_shared<Life>())
{
    tracks.Reset();
    while (tracks.MoveNext()) {
        char const* id = tracks.GetCurrent();
        m_trackIds.emplace_back(id ? id : "");
    }
    if (LoggerDetail::levelPasses(logger(), LogLevel::Debug)) {
        std::string list;
        for (std::string const& id : m_trackIds)
            list += (list.empty() ? "" : ", ") + id;
        ZELM_DEBUG(logger(), " Creating storage for '" << name << "', tracks: {" << list << "}");
    }
}

RecordingPlaybackBase::~RecordingPlaybackBase()
{
    endLife();
    // Queued operations are dropped: their actions and handlers are never called.
    m_operations.clear();
    boost::system::error_code ignored;
    m_restoreTimer.cancel(ignored);
}

void RecordingPlaybackBase::endLife()
{
    std::lock_guard<std::recursive_mutex> lock(m_life->mutex);
    m_life->alive = false;
}

void* RecordingPlaybackBase::QueryInterface(char const* name)
{
    return sdk::queryInterface<IContract, IDestroyable, GDRV::IRecordingPlayback>(this, name);
}

bool RecordingPlaybackBase::changeState(EState state)
{
    EState current = m_state.load();
    while (current != TERMINATED) {
        if (m_state.compare_exchange_weak(current, state))
            return true;
    }
    return false;
}

bool RecordingPlaybackBase::setTerminated()
{
    return m_state.exchange(TERMINATED) == TERMINATED;
}

bool RecordingPlaybackBase::isObjectThread() const
{
    return m_objectThread.load() == std::this_thread::get_id();
}

bool RecordingPlaybackBase::isMediaRequested(std::string const& trackId) const
{
    for (std::string const& id : m_trackIds)
        if (id == trackId)
            return true;
    return false;
}

// ------------------------------------------------------------------------------------------------ host calls

void RecordingPlaybackBase::Destroy()
{
    std::unique_lock<std::mutex> lock(m_queueMutex);
    bool const busy = !m_operations.empty() || m_inFlight != 0;
    if (busy) {
        if (m_objectThread.load() == std::thread::id())
            ZELM_ERROR(logger(), " Destroy before start of first operation");
    }
    // On its own thread the object cannot wait for itself, and whoever called may still be inside
    // one of its handlers: it goes once that thread is back in the io_context and nothing reaches
    // it any more.
    if (m_objectThread.load() != std::thread::id() && isObjectThread()) {
        if (busy)
            ZELM_ERROR(logger(), " Destroy from object thread");
        m_deletePending = true;
        postDelete();
        return;
    }
    if (busy) {
        ZELM_DEBUG(logger(), " Waiting all operations are finished");
        m_queueCondition.wait(lock, [this] { return m_operations.empty() && m_inFlight == 0; });
    }
    ZELM_DEBUG(logger(), " Destroying");
    // A handler that still holds the life (a session end, the restore timer) may queue the next
    // fragment until endLife has it: closed now, the queue takes nothing that would run later.
    m_closed = true;
    lock.unlock();
    endLife();
    delete this;
}

void RecordingPlaybackBase::Teardown()
{
    if (setTerminated()) {
        ZELM_ERROR(logger(), " Already terminated");
        return;
    }
    addOperation("Terminating", nullptr, TERMINATED, Action());
}

void RecordingPlaybackBase::Play(double speed, IAsyncActionHandler* handler)
{
    addPlayOperation(speed == 0 ? std::string("Pause()") : "Play(" + fixedDecimal(speed) + ")", speed, handler);
}

void RecordingPlaybackBase::Seek(std::uint64_t time, IAsyncActionHandler* handler)
{
    addSeekOperation("Seek(" + timestampToString(time) + ")", time, handler, STOPPED);
}

void RecordingPlaybackBase::Step(int count, IAsyncActionHandler* handler)
{
    addOperation("Step(" + std::to_string(count) + ")", handler, PAUSED, [this, count](Done const& done) {
        cancelScheduledReconnect();
        m_stepCount = count;
        doStep(done);
    });
}

// ------------------------------------------------------------------------------------------------ queue

void RecordingPlaybackBase::addOperation(
    std::string const& name, IAsyncActionHandler* handler, EState target, Action const& action)
{
    if (target != TERMINATED && state() == TERMINATED) {
        ZELM_ERROR(logger(), " Cannot add operation '" << name << "' for terminated object");
        return;
    }
    std::unique_lock<std::mutex> lock(m_queueMutex);
    if (m_closed) {
        ZELM_DEBUG(logger(), " " << name << " dropped: the object is being destroyed");
        return;
    }
    bool const wasEmpty = m_operations.empty();
    m_operations.push_back(OperationData{name, handler, target, action});
    ZELM_DEBUG(logger(), " " << name << " scheduled");
    if (wasEmpty)
        startOperation(lock);
}

void RecordingPlaybackBase::addPlayOperation(std::string const& name, double speed, IAsyncActionHandler* handler)
{
    addOperation(name, handler, speed == 0 ? PAUSED : PLAYING, [this, speed](Done const& done) {
        cancelScheduledReconnect();
        if (speed == 0 && state() == PAUSED) {
            ZELM_DEBUG(logger(), " already paused, skip operation");
            done(0);
        } else if (speed == m_speed && state() == PLAYING) {
            ZELM_DEBUG(logger(), " already playing with " << speed << ", skip operation");
            done(0);
        } else {
            m_speed = speed;
            doPlay(done);
        }
    });
}

void RecordingPlaybackBase::addSeekOperation(
    std::string const& name, std::uint64_t time, IAsyncActionHandler* handler, EState target)
{
    addOperation(name, handler, target, [this, time](Done const& done) {
        cancelScheduledReconnect();
        m_seekTime = time;
        doSeek(done);
    });
}

template <class F>
void RecordingPlaybackBase::postCounted(F fn)
{
    // Called with the queue mutex held.
    ++m_inFlight;
    boost::asio::post(m_io, [this, fn]() mutable {
        fn();
        std::unique_lock<std::mutex> lock(m_queueMutex);
        leaveFlight(lock);
    });
}

void RecordingPlaybackBase::leaveFlight(std::unique_lock<std::mutex>& lock)
{
    --m_inFlight;
    if (!m_operations.empty() || m_inFlight != 0)
        return;
    m_queueCondition.notify_all();
    if (m_deletePending)
        postDelete();
    (void)lock;
}

void RecordingPlaybackBase::postDelete()
{
    // Called with the queue mutex held.
    if (m_deletePosted)
        return;
    m_deletePosted = true;
    boost::asio::post(m_io, [this] {
        std::unique_lock<std::mutex> reap(m_queueMutex);
        m_deletePosted = false;
        if (!m_operations.empty() || m_inFlight != 0)
            return; // the last step in flight posts again
        ZELM_DEBUG(logger(), " Destroying");
        m_closed = true;
        reap.unlock();
        endLife();
        delete this;
    });
}

void RecordingPlaybackBase::startOperation(std::unique_lock<std::mutex>& lock)
{
    (void)lock;
    OperationData const& front = m_operations.front();
    if (front.target == TERMINATED) {
        startTearndonwOperation(front);
        return;
    }
    OperationData operation = front;
    postCounted([this, operation] {
        if (m_objectThread.load() == std::thread::id()) {
            m_objectThread.store(std::this_thread::get_id());
            ZELM_DEBUG(logger(), " Object use thread " << std::this_thread::get_id());
        }
        if (state() == TERMINATED) {
            ZELM_DEBUG(logger(), " " << operation.name << " canceled");
            complete(operation, CANCELLED);
            return;
        }
        ZELM_DEBUG(logger(), " " << operation.name << " started");
        // The do-operations promise one call; a second one must not pop the next operation.
        auto called = std::make_shared<bool>(false);
        Done done = [this, operation, called](long result) {
            if (*called) {
                ZELM_ERROR(logger(), " " << operation.name << " reported twice, result " << result << " ignored");
                return;
            }
            *called = true;
            // The caller may drop this callback while the completion runs.
            OperationData const finished = operation;
            complete(finished, result);
        };
        if (operation.action)
            operation.action(done);
        else
            done(0);
    });
}

void RecordingPlaybackBase::complete(OperationData const& operation, long result)
{
    if (result == 0)
        changeState(operation.target);
    if (!isObjectThread())
        ZELM_ERROR(logger(), " Callback thread is not RecordingPlayback tread, " << " title=" << operation.name
                                 << " thread=" << std::this_thread::get_id()
                                 << " expected thread=" << threadText(m_objectThread.load()));
    {
        std::unique_lock<std::mutex> lock(m_queueMutex);
        ++m_inFlight; // the reports below still reach the object
        m_operations.pop_front();
        if (!m_operations.empty())
            startOperation(lock);
    }
    long const code = result == END_OF_RECORDING ? HOST_END_OF_STREAM : result;
    ZELM_DEBUG(logger(), " " << operation.name << " finished: " << code);
    if (operation.handler)
        operation.handler->Finished(this, code);
    if (code == HOST_END_OF_STREAM && m_handler)
        m_handler->EndOfStream(HOST_END_OF_STREAM);
    std::unique_lock<std::mutex> lock(m_queueMutex);
    leaveFlight(lock);
}

void RecordingPlaybackBase::startTearndonwOperation(OperationData const&)
{
    if (state() != TERMINATED)
        ZELM_ERROR(logger(), " Incorrect state before terminating");
    postCounted([this] {
        if (m_objectThread.load() == std::thread::id()) {
            m_objectThread.store(std::this_thread::get_id());
            ZELM_DEBUG(logger(), " Object use thread " << std::this_thread::get_id());
        }
        cancelScheduledReconnect();
        ZELM_DEBUG(logger(), " Terminating started");
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            if (m_operations.size() > 1)
                ZELM_ERROR(logger(), " " << m_operations.size() << " operations in queue when terminating");
        }
        auto called = std::make_shared<bool>(false);
        doTeardown([this, called](long result) {
            if (*called)
                return;
            *called = true;
            completeTeardown(result);
        });
    });
}

void RecordingPlaybackBase::completeTeardown(long result)
{
    ZELM_DEBUG(logger(), " Terminating finished. result=" << result);
    {
        std::unique_lock<std::mutex> lock(m_queueMutex);
        ++m_inFlight;
        m_operations.pop_front();
        if (!m_operations.empty()) {
            ZELM_ERROR(logger(), " " << m_operations.size() << " operations in queue after terminating");
            // Nothing runs after the teardown; left queued they would keep Destroy waiting.
            m_operations.clear();
        }
        m_queueCondition.notify_all();
    }
    if (m_handler)
        m_handler->Torndown();
    std::unique_lock<std::mutex> lock(m_queueMutex);
    leaveFlight(lock);
}

// ------------------------------------------------------------------------------------------------ restore

void RecordingPlaybackBase::restorePlayback(long error, std::uint64_t time)
{
    EState const current = state();
    if (current != PLAYING && current != RESTORING) {
        ZELM_DEBUG(logger(), " Do not restore playback, as state=" << static_cast<std::uint32_t>(current));
        return;
    }
    if (error == 0) {
        ZELM_DEBUG(logger(), " Restore playback(new fragment) from " << timestampToString(time));
        addRestorePlaybackOperations(time);
        return;
    }
    if (current == RESTORING
        && (error == GENERAL_ERROR_CODE || error == WRONG_STATE_CODE || error == CANCELLED
            || error == END_OF_RECORDING)) {
        ZELM_ERROR(logger(), " Cannot restore playback, report end of stream because of " << error);
        changeState(STOPPED);
        if (m_handler)
            m_handler->EndOfStream(error == END_OF_RECORDING ? 0 : error);
        return;
    }
    if (time == 0) {
        time = m_seekTime;
        ZELM_DEBUG(logger(), " Nothing received in last session, use seek time (" << timestampToString(time)
                                 << ") for restore");
    }
    ZELM_DEBUG(logger(), " Schedule restore playback after error " << error << " from " << timestampToString(time));
    boost::system::error_code ignored;
    m_restoreTimer.expires_from_now(boost::posix_time::seconds(RESTORE_DELAY_SECONDS), ignored);
    std::shared_ptr<Life> life = m_life;
    m_restoreTimer.async_wait([this, life, time](boost::system::error_code const& ec) {
        std::lock_guard<std::recursive_mutex> lock(life->mutex);
        if (!life->alive || ec == boost::asio::error::operation_aborted || state() == TERMINATED)
            return;
        addRestorePlaybackOperations(time);
    });
}

void RecordingPlaybackBase::addRestorePlaybackOperations(std::uint64_t time)
{
    if (!isObjectThread())
        ZELM_ERROR(logger(), " Thread is not RecordingPlayback tread when restoring" << " thread="
                                 << std::this_thread::get_id() << " expected thread="
                                 << threadText(m_objectThread.load()));
    std::unique_lock<std::mutex> lock(m_queueMutex);
    if (m_operations.empty()) {
        lock.unlock();
        changeState(RESTORING);
        m_seekTime = time;
        addPlayOperation("Play for restore from " + timestampToString(time) + " with " + fixedDecimal(m_speed),
            m_speed, nullptr);
        return;
    }
    ZELM_DEBUG(logger(), " Do not restore playback as some other operation is scheduled");
    changeState(STOPPED);
    lock.unlock();
    if (m_handler)
        m_handler->EndOfStream(CANCELLED);
}

void RecordingPlaybackBase::cancelScheduledReconnect()
{
    boost::system::error_code ignored;
    if (m_restoreTimer.cancel(ignored) > 0)
        ZELM_DEBUG(logger(), " Cancel scheduled playback restoring");
}

} // namespace Utility
} // namespace Zelm
