// Host doubles of the device model: a device handler and channel handlers (I/O device, video,
// audio, analytics) that record every report with its arguments and thread, and a journal in which
// handlers, loggers and a test's work functions write one ordered history.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/ChannelHandlers.h"
#include "sdk/DeviceModel.h"
#include "sdk/Logger.h"

namespace KovraTest {

// An ordered, thread-safe history of texts.
class Journal {
public:
    void add(std::string const& entry);
    std::vector<std::string> entries() const;
    std::size_t count(std::string const& entry) const;
    bool waitForCount(std::string const& entry, std::size_t n, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_entries;
};

// A logger that writes "log:<text>" into a journal (all levels).
class JournalLogger : public Zelm::ILogger {
public:
    explicit JournalLogger(Journal& journal) : m_journal(journal) {}
    void* QueryInterface(char const* name) override;
    unsigned int GetLogLevel() override { return 0; }
    void Log(unsigned int, char const* text) override { m_journal.add(std::string("log:") + text); }
    void Log(unsigned int, char const*, int, char const*, char const* text) override
    {
        m_journal.add(std::string("log:") + text);
    }

private:
    Journal& m_journal;
};

struct ChannelEvent {
    enum Kind { Failed, Started, Stopped, SignalLost, InputChanged } kind;
    Zelm::IContract* source;
    long code;          // Failed and SignalLost
    unsigned int index; // InputChanged
    bool on;            // InputChanged
    std::thread::id thread;
};

// Records the reports of one channel. With a journal it also writes "started", "stopped",
// "failed <code>", "signal lost <code>" and "input <index> on|off" there.
class ChannelEventRecorder {
public:
    explicit ChannelEventRecorder(Journal* journal = nullptr) : m_journal(journal) {}

    std::vector<ChannelEvent> events() const;
    std::size_t count(ChannelEvent::Kind kind) const;
    bool waitForCount(ChannelEvent::Kind kind, std::size_t n, std::chrono::milliseconds timeout) const;
    // The events of one kind, in order.
    std::vector<ChannelEvent> of(ChannelEvent::Kind kind) const;
    void clear();

protected:
    void record(ChannelEvent const& event);

private:
    Journal* m_journal;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<ChannelEvent> m_events;
};

template <class Interface>
class RecordingChannelHandlerOf : public Interface, public ChannelEventRecorder {
public:
    explicit RecordingChannelHandlerOf(Journal* journal = nullptr) : ChannelEventRecorder(journal) {}
    void* QueryInterface(char const* name) override
    {
        return Zelm::sdk::queryInterface<Interface, Zelm::GDRV::IAsyncDeviceChannelHandler, Zelm::IContract>(this,
                                                                                                            name);
    }
    void Failed(Zelm::IContract* source, Zelm::TErrorCode code) override
    {
        record({ChannelEvent::Failed, source, code, 0, false, std::this_thread::get_id()});
    }
    void Started(Zelm::IContract* source) override
    {
        record({ChannelEvent::Started, source, 0, 0, false, std::this_thread::get_id()});
    }
    void Stopped(Zelm::IContract* source) override
    {
        record({ChannelEvent::Stopped, source, 0, 0, false, std::this_thread::get_id()});
    }
    void SignalLost(Zelm::IContract* source, Zelm::TErrorCode code) override
    {
        record({ChannelEvent::SignalLost, source, code, 0, false, std::this_thread::get_id()});
    }
};

class RecordingIODeviceHandler : public RecordingChannelHandlerOf<Zelm::GDRV::IIODeviceHandler> {
public:
    explicit RecordingIODeviceHandler(Journal* journal = nullptr) : RecordingChannelHandlerOf(journal) {}
    void InputChanged(Zelm::IContract* source, unsigned int index, bool on) override
    {
        record({ChannelEvent::InputChanged, source, 0, index, on, std::this_thread::get_id()});
    }
};

class RecordingVideoAnalyticsHandler : public RecordingChannelHandlerOf<Zelm::GDRV::IVideoAnalyticsHandler> {
};

// A bare channel handler of none of the typed kinds.
class RecordingBareChannelHandler : public RecordingChannelHandlerOf<Zelm::GDRV::IAsyncDeviceChannelHandler> {
public:
    explicit RecordingBareChannelHandler(Journal* journal = nullptr) : RecordingChannelHandlerOf(journal) {}
};

struct DeviceEvent {
    enum Kind { Failed, Connected, StateChanged, Disconnected } kind;
    Zelm::GDRV::IDevice* device;
    long value; // the code of Failed, the state of StateChanged
    std::thread::id thread;
    std::chrono::steady_clock::time_point when;
};

class RecordingDeviceHandler : public Zelm::GDRV::IDeviceHandler {
public:
    void* QueryInterface(char const* name) override;
    void Failed(Zelm::GDRV::IDevice* device, Zelm::TErrorCode code) override;
    void Connected(Zelm::GDRV::IDevice* device) override;
    void StateChanged(Zelm::GDRV::IDevice* device, long state) override;
    void Disconnected(Zelm::GDRV::IDevice* device) override;

    std::vector<DeviceEvent> events() const;
    std::size_t count(DeviceEvent::Kind kind) const;
    std::vector<DeviceEvent> of(DeviceEvent::Kind kind) const;
    bool waitForCount(DeviceEvent::Kind kind, std::size_t n, std::chrono::milliseconds timeout) const;

private:
    void record(DeviceEvent::Kind kind, Zelm::GDRV::IDevice* device, long value);

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<DeviceEvent> m_events;
};

} // namespace KovraTest
