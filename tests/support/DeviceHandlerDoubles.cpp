#include "support/DeviceHandlerDoubles.h"

#include <algorithm>

namespace KovraTest {

// Notified under the lock: a waiter that returns may destroy the object at once, and the thread
// that reported (a detached one, say) must not touch it after that.
void Journal::add(std::string const& entry)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.push_back(entry);
    m_changed.notify_all();
}

std::vector<std::string> Journal::entries() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries;
}

std::size_t Journal::count(std::string const& entry) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::count(m_entries.begin(), m_entries.end(), entry);
}

bool Journal::waitForCount(std::string const& entry, std::size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count(m_entries.begin(), m_entries.end(), entry)) >= n;
    });
}

void* JournalLogger::QueryInterface(char const* name)
{
    return Zelm::sdk::queryInterface<Zelm::IContract>(this, name);
}

void ChannelEventRecorder::record(ChannelEvent const& event)
{
    Journal* journal = m_journal;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(event);
        m_changed.notify_all();
    }
    // The journal entry comes last: a test that waited for it may destroy this recorder at once.
    if (journal) {
        switch (event.kind) {
        case ChannelEvent::Failed: journal->add("failed " + std::to_string(event.code)); break;
        case ChannelEvent::Started: journal->add("started"); break;
        case ChannelEvent::Stopped: journal->add("stopped"); break;
        case ChannelEvent::SignalLost: journal->add("signal lost " + std::to_string(event.code)); break;
        case ChannelEvent::InputChanged:
            journal->add("input " + std::to_string(event.index) + (event.on ? " on" : " off"));
            break;
        }
    }
}

std::vector<ChannelEvent> ChannelEventRecorder::events() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

std::size_t ChannelEventRecorder::count(ChannelEvent::Kind kind) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::count_if(m_events.begin(), m_events.end(), [kind](ChannelEvent const& e) { return e.kind == kind; });
}

std::vector<ChannelEvent> ChannelEventRecorder::of(ChannelEvent::Kind kind) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<ChannelEvent> found;
    for (auto const& e : m_events)
        if (e.kind == kind)
            found.push_back(e);
    return found;
}

bool ChannelEventRecorder::waitForCount(ChannelEvent::Kind kind, std::size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(m_events.begin(), m_events.end(),
                                                      [kind](ChannelEvent const& e) { return e.kind == kind; }))
               >= n;
    });
}

void ChannelEventRecorder::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
}

void* RecordingDeviceHandler::QueryInterface(char const* name)
{
    return Zelm::sdk::queryInterface<Zelm::GDRV::IDeviceHandler, Zelm::IContract>(this, name);
}

void RecordingDeviceHandler::record(DeviceEvent::Kind kind, Zelm::GDRV::IDevice* device, long value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back({kind, device, value, std::this_thread::get_id(), std::chrono::steady_clock::now()});
    m_changed.notify_all();
}

void RecordingDeviceHandler::Failed(Zelm::GDRV::IDevice* device, Zelm::TErrorCode code)
{
    record(DeviceEvent::Failed, device, code);
}

void RecordingDeviceHandler::Connected(Zelm::GDRV::IDevice* device) { record(DeviceEvent::Connected, device, 0); }

void RecordingDeviceHandler::StateChanged(Zelm::GDRV::IDevice* device, long state)
{
    record(DeviceEvent::StateChanged, device, state);
}

void RecordingDeviceHandler::Disconnected(Zelm::GDRV::IDevice* device)
{
    record(DeviceEvent::Disconnected, device, 0);
}

std::vector<DeviceEvent> RecordingDeviceHandler::events() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

std::size_t RecordingDeviceHandler::count(DeviceEvent::Kind kind) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::count_if(m_events.begin(), m_events.end(), [kind](DeviceEvent const& e) { return e.kind == kind; });
}

std::vector<DeviceEvent> RecordingDeviceHandler::of(DeviceEvent::Kind kind) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<DeviceEvent> found;
    for (auto const& e : m_events)
        if (e.kind == kind)
            found.push_back(e);
    return found;
}

bool RecordingDeviceHandler::waitForCount(DeviceEvent::Kind kind, std::size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(m_events.begin(), m_events.end(),
                                                      [kind](DeviceEvent const& e) { return e.kind == kind; }))
               >= n;
    });
}

} // namespace KovraTest
