// Host handler doubles: live video and audio handlers and a storage handler that record every
// frame they receive (bytes, timestamp, key flag, thread) and take the buffer over, and a channel
// handler with IChannelStatistic that records the statistic reports.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/ChannelHandlers.h"
#include "sdk/Frames.h"
#include "sdk/Storage.h"

namespace KovraTest {

struct FrameRecord {
    Zelm::IContract* sender = nullptr;
    std::string track; // storage handler only
    std::string name;
    Zelm::MFF::BufferTypes type = Zelm::MFF::BT_COMPRESSED_VIDEO;
    std::vector<std::uint8_t> bytes; // frame bytes (plane 0 of a planar buffer)
    std::uint64_t timestamp = 0;
    bool key = false;
    std::thread::id thread;
    std::uint64_t received = 0; // wall clock when the handler got it, milliseconds since 1970
};

class FrameRecorder {
public:
    // Records the frame and releases the buffer, as a host that has taken it over does.
    void record(Zelm::IContract* sender, char const* track, Zelm::MFF::IMultimediaBuffer* buffer);
    std::vector<FrameRecord> frames() const;
    std::size_t count() const;
    // Waits until at least n frames arrived (false on timeout).
    bool waitFor(std::size_t n, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<FrameRecord> m_frames;
};

// Counts the channel reports every handler of a channel receives.
struct ChannelReports {
    int failed = 0;
    int started = 0;
    int stopped = 0;
    int signalLost = 0;
};

class RecordingVideoHandler : public Zelm::GDRV::IVideoSourceHandler, public FrameRecorder {
public:
    void* QueryInterface(char const* name) override;
    void Failed(Zelm::IContract*, Zelm::TErrorCode) override { ++reports.failed; }
    void Started(Zelm::IContract*) override { ++reports.started; }
    void Stopped(Zelm::IContract*) override { ++reports.stopped; }
    void SignalLost(Zelm::IContract*, Zelm::TErrorCode) override { ++reports.signalLost; }
    void MultimediaFrameReceived(Zelm::IContract* sender, Zelm::MFF::IMultimediaBuffer* buffer) override
    {
        record(sender, nullptr, buffer);
    }
    ChannelReports reports;
};

class RecordingAudioHandler : public Zelm::GDRV::IAudioSourceHandler, public FrameRecorder {
public:
    void* QueryInterface(char const* name) override;
    void Failed(Zelm::IContract*, Zelm::TErrorCode) override { ++reports.failed; }
    void Started(Zelm::IContract*) override { ++reports.started; }
    void Stopped(Zelm::IContract*) override { ++reports.stopped; }
    void SignalLost(Zelm::IContract*, Zelm::TErrorCode) override { ++reports.signalLost; }
    void MultimediaFrameReceived(Zelm::IContract* sender, Zelm::MFF::IMultimediaBuffer* buffer) override
    {
        record(sender, nullptr, buffer);
    }
    ChannelReports reports;
};

class RecordingStorageHandler : public Zelm::GDRV::IRecordingMediaHandler, public FrameRecorder {
public:
    void* QueryInterface(char const* name) override;
    void MultimediaFrameReceived(Zelm::IContract* source, char const* sourceName,
                                 Zelm::MFF::IMultimediaBuffer* frame) override
    {
        record(source, sourceName, frame);
    }
};

// A live video handler that only counts the frames and releases them: for benchmarks.
class CountingVideoHandler : public Zelm::GDRV::IVideoSourceHandler {
public:
    void* QueryInterface(char const*) override { return nullptr; }
    void Failed(Zelm::IContract*, Zelm::TErrorCode) override {}
    void Started(Zelm::IContract*) override {}
    void Stopped(Zelm::IContract*) override {}
    void SignalLost(Zelm::IContract*, Zelm::TErrorCode) override {}
    void MultimediaFrameReceived(Zelm::IContract*, Zelm::MFF::IMultimediaBuffer* buffer) override
    {
        ++frames;
        buffer->Destroy();
    }
    std::uint64_t frames = 0;
};

// A live audio handler that only counts the frames and releases them: for benchmarks.
class CountingAudioHandler : public Zelm::GDRV::IAudioSourceHandler {
public:
    void* QueryInterface(char const*) override { return nullptr; }
    void Failed(Zelm::IContract*, Zelm::TErrorCode) override {}
    void Started(Zelm::IContract*) override {}
    void Stopped(Zelm::IContract*) override {}
    void SignalLost(Zelm::IContract*, Zelm::TErrorCode) override {}
    void MultimediaFrameReceived(Zelm::IContract*, Zelm::MFF::IMultimediaBuffer* buffer) override
    {
        ++frames;
        buffer->Destroy();
    }
    std::uint64_t frames = 0;
};

// A channel handler that implements IChannelStatistic (unless told not to) and keeps every report.
class RecordingChannelHandler : public Zelm::GDRV::IAsyncDeviceChannelHandler, public Zelm::GDRV::IChannelStatistic {
public:
    explicit RecordingChannelHandler(bool offerStatistic = true) : m_offerStatistic(offerStatistic) {}

    void* QueryInterface(char const* name) override;
    void Failed(Zelm::IContract*, Zelm::TErrorCode) override { ++reports.failed; }
    void Started(Zelm::IContract*) override { ++reports.started; }
    void Stopped(Zelm::IContract*) override { ++reports.stopped; }
    void SignalLost(Zelm::IContract*, Zelm::TErrorCode) override { ++reports.signalLost; }
    Zelm::TErrorCode ReportStatistic(Zelm::IContract* source, char const* text, std::size_t length) override;

    struct Report {
        Zelm::IContract* source;
        std::string text;
        std::thread::id thread;
    };
    std::vector<Report> statisticReports() const;
    bool waitForReports(std::size_t n, std::chrono::milliseconds timeout) const;

    ChannelReports reports;

private:
    bool const m_offerStatistic;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Report> m_reports;
};

} // namespace KovraTest
