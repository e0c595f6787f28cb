// Host doubles of the playback interfaces.
#include "support/PlaybackDoubles.h"

namespace KovraTest {

// Records what playback delivers so that a test thread can wait for it and inspect it. Each
// callback stores its event under m_mutex and signals m_changed; the wait methods sleep on that
// signal until their count is reached or the timeout passes. The getters return copies, so a test
// can examine them while further callbacks arrive.
void* RecordingPlaybackHandler::QueryInterface(char const* name)
{
    return Zelm::sdk::queryInterface<Zelm::GDRV::IRecordingPlaybackHandler, Zelm::GDRV::IRecordingMediaHandler,
        Zelm::IContract>(this, name);
}

void RecordingPlaybackHandler::MultimediaFrameReceived(
    Zelm::IContract* source, char const* sourceName, Zelm::MFF::IMultimediaBuffer* frame)
{
    PlaybackFrame record;
    record.source = source;
    // Null names are stored as empty strings, since building a std::string from a null pointer is
    // undefined.
    record.sourceName = sourceName ? sourceName : "";
    record.name = frame->GetName() ? frame->GetName() : "";
    record.type = frame->GetBufferType();
    record.timestamp = frame->GetTimeStamp();
    // Frames that are not compressed buffers keep the default key value, false.
    if (auto* compressed = dynamic_cast<Zelm::MFF::ICompressedBuffer*>(frame))
        record.key = compressed->IsKeyFrame();
    // The handler takes the frame over and must release it; everything needed is copied into
    // record first, as frame is not to be touched after this.
    frame->Destroy();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_frames.push_back(record);
    m_changed.notify_all();
}

void RecordingPlaybackHandler::EndOfStream(long result)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_endsOfStream.push_back(result);
    m_changed.notify_all();
}

void RecordingPlaybackHandler::Torndown()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_torndown;
    m_changed.notify_all();
}

std::vector<PlaybackFrame> RecordingPlaybackHandler::frames() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames;
}

std::size_t RecordingPlaybackHandler::frameCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames.size();
}

std::vector<long> RecordingPlaybackHandler::endsOfStream() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_endsOfStream;
}

int RecordingPlaybackHandler::torndown() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_torndown;
}

// Later waitForFrames calls count from zero again, while recorded ends of stream and teardowns are
// kept.
void RecordingPlaybackHandler::clearFrames()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_frames.clear();
}

bool RecordingPlaybackHandler::waitForFrames(std::size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The condition is checked before sleeping, so frames that have already arrived satisfy the
    // wait at once. The result is false if there are still fewer than n at the timeout.
    return m_changed.wait_for(lock, timeout, [&] { return m_frames.size() >= n; });
}

bool RecordingPlaybackHandler::waitForEndOfStream(std::size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_endsOfStream.size() >= n; });
}

bool RecordingPlaybackHandler::waitForTorndown(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_torndown > 0; });
}

} // namespace KovraTest
