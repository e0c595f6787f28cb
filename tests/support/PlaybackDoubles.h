// Host doubles of the playback interfaces: a playback handler that records frames (and takes
// them over), ends of stream and teardowns, and a track-id enumerator over a fixed list.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "sdk/Playback.h"

namespace KovraTest {

struct PlaybackFrame {
    Zelm::IContract* source = nullptr;
    std::string sourceName;
    std::string name;
    Zelm::MFF::BufferTypes type = Zelm::MFF::BT_COMPRESSED_VIDEO;
    std::uint64_t timestamp = 0;
    bool key = false;
};

class RecordingPlaybackHandler : public Zelm::GDRV::IRecordingPlaybackHandler {
public:
    void* QueryInterface(char const* name) override;
    void MultimediaFrameReceived(Zelm::IContract* source, char const* sourceName,
                                 Zelm::MFF::IMultimediaBuffer* frame) override;
    Zelm::IContract* BeginOccasionalEventRaising(Zelm::IContract*, char const*, char const*, std::uint64_t,
                                                 std::uint32_t) override
    {
        return nullptr;
    }
    Zelm::IContract* BeginPeriodicalEventRaising(Zelm::IContract*, char const*, char const*, std::uint64_t) override
    {
        return nullptr;
    }
    void EndOfStream(long result) override;
    void Torndown() override;

    std::vector<PlaybackFrame> frames() const;
    std::size_t frameCount() const;
    std::vector<long> endsOfStream() const;
    int torndown() const;
    void clearFrames();
    // Waits for at least n frames, n ends of stream, a teardown.
    bool waitForFrames(std::size_t n, std::chrono::milliseconds timeout) const;
    bool waitForEndOfStream(std::size_t n, std::chrono::milliseconds timeout) const;
    bool waitForTorndown(std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<PlaybackFrame> m_frames;
    std::vector<long> m_endsOfStream;
    int m_torndown = 0;
};

// Hands out the given ids; a null entry (boost::none) is given as a null C string.
class TrackIdList : public Zelm::GDRV::Storage::ITrackIdEnumerator {
public:
    explicit TrackIdList(std::vector<boost::optional<std::string>> ids) : m_ids(std::move(ids)) {}
    void* QueryInterface(char const*) override { return nullptr; }
    bool MoveNext() override { return ++m_position < static_cast<long>(m_ids.size()); }
    void Reset() override { m_position = -1; }
    char const* GetCurrent() override
    {
        auto const& id = m_ids.at(static_cast<std::size_t>(m_position));
        return id ? id->c_str() : nullptr;
    }

private:
    std::vector<boost::optional<std::string>> m_ids;
    long m_position = 5; // a host need not reset its enumerator before handing it over
};

} // namespace KovraTest
