/*
 * Turns the frames and reports that the library hands to a host into copies a test can inspect
 * from its own thread. The video, audio and storage handlers pass each frame to record, which
 * copies the data, destroys the buffer and appends the copy under a mutex; that wakes waitFor, and
 * frames returns a snapshot. RecordingChannelHandler keeps statistic reports the same way, with
 * its own mutex and list. The QueryInterface methods decide which interfaces can be reached
 * through each handler.
 */
#include "support/MediaHandlersDouble.h"

#include <cstring>

namespace KovraTest {

using namespace Zelm;

namespace {

template <class Interface>
Interface* query(MFF::IMultimediaBuffer* buffer)
{
    // The untyped pointer is cast straight to Interface, so the name asked for must be that of
    // exactly this type.
    return static_cast<Interface*>(buffer->QueryInterface(typeid(Interface).name()));
}

} // namespace

void FrameRecorder::record(IContract* sender, char const* track, MFF::IMultimediaBuffer* buffer)
{
    FrameRecord frame;
    frame.sender = sender;
    frame.track = track ? track : "";
    frame.thread = std::this_thread::get_id();
    frame.received = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count());
    // A null buffer still adds a record, with no bytes and the default type.
    if (buffer) {
        frame.name = buffer->GetName() ? buffer->GetName() : "";
        frame.type = buffer->GetBufferType();
        frame.timestamp = buffer->GetTimeStamp();
        // The first interface that answers decides what is copied. Only compressed buffers set the
        // key flag; a buffer with none of the three leaves the bytes empty.
        if (auto* compressed = query<MFF::ICompressedBuffer>(buffer)) {
            frame.bytes.assign(compressed->GetData(), compressed->GetData() + compressed->GetDataSize());
            frame.key = compressed->IsKeyFrame();
        } else if (auto* audio = query<MFF::IAudioBuffer>(buffer)) {
            frame.bytes.assign(audio->GetData(), audio->GetData() + audio->GetDataSize());
        } else if (auto* planar = query<MFF::IPlanarBuffer>(buffer)) {
            frame.bytes.assign(planar->GetPlane0(), planar->GetPlane0() + planar->GetPlane0Size());
        }
        // The data pointers belong to the buffer, so it is destroyed only after copying.
        buffer->Destroy();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_frames.push_back(std::move(frame));
    m_changed.notify_all();
}

std::vector<FrameRecord> FrameRecorder::frames() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames;
}

std::size_t FrameRecorder::count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames.size();
}

bool FrameRecorder::waitFor(std::size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_frames.size() >= n; });
}

void* RecordingVideoHandler::QueryInterface(char const* name)
{
    return sdk::queryInterface<GDRV::IVideoSourceHandler, GDRV::IAsyncDeviceChannelHandler, IContract>(this, name);
}

void* RecordingAudioHandler::QueryInterface(char const* name)
{
    return sdk::queryInterface<GDRV::IAudioSourceHandler, GDRV::IAsyncDeviceChannelHandler, IContract>(this, name);
}

void* RecordingStorageHandler::QueryInterface(char const* name)
{
    return sdk::queryInterface<GDRV::IRecordingMediaHandler, IContract>(this, name);
}

void* RecordingChannelHandler::QueryInterface(char const* name)
{
    // With m_offerStatistic false the answer is null, and the double acts as a host without
    // statistics.
    if (name && std::strcmp(name, typeid(GDRV::IChannelStatistic).name()) == 0)
        return m_offerStatistic ? static_cast<GDRV::IChannelStatistic*>(this) : nullptr;
    // The cast names the base to go through, so a query for IContract gives the channel handler's
    // one.
    if (name && std::strcmp(name, typeid(IContract).name()) == 0)
        return static_cast<IContract*>(static_cast<GDRV::IAsyncDeviceChannelHandler*>(this));
    return sdk::queryInterface<GDRV::IAsyncDeviceChannelHandler>(this, name);
}

TErrorCode RecordingChannelHandler::ReportStatistic(IContract* source, char const* text, std::size_t length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The text is copied by its length and needs no terminator.
    m_reports.push_back({source, std::string(text, length), std::this_thread::get_id()});
    m_changed.notify_all();
    return 0;
}

std::vector<RecordingChannelHandler::Report> RecordingChannelHandler::statisticReports() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports;
}

bool RecordingChannelHandler::waitForReports(std::size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_reports.size() >= n; });
}

} // namespace KovraTest
