// For drivers that write into the host's storage: the logger of the latest video and audio
// timestamps with its audio/video synchronisation watch, and the storage track descriptions.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "LoggerHelper.h"
#include "sdk/Storage.h"

namespace Zelm {
namespace Utility {

class StorageTSLogger : public LoggerOwner {
public:
    // allowedGap: the largest video-audio difference in milliseconds still counted as in sync.
    StorageTSLogger(ILogger* logger, int allowedGap);
    ~StorageTSLogger() override;

    void setTimestamp(std::uint64_t const& timestamp, GDRV::Storage::TTrackMediaType type);
    // One audio step of the synchronisation watch; logs a summary for every 1000 audio frames.
    void checkSynchronization();
    std::uint64_t getVideoTs() const { return m_videoTimestamp; }
    std::uint64_t getAudioTs() const { return m_audioTimestamp; }
    std::uint64_t getMaxTimestamp() const;

private:
    std::atomic<std::uint64_t> m_videoTimestamp;
    std::atomic<std::uint64_t> m_audioTimestamp;
    std::uint64_t m_maximalGap;
    std::uint64_t m_gapSum;
    std::uint16_t m_outOfSyncFrames;
    std::uint16_t m_audioFrames;
    std::int64_t const m_allowedGap;
};

class TrackInfo : public GDRV::Storage::ITrackInfo {
public:
    TrackInfo(std::string const& id, std::string const& name, GDRV::Storage::TTrackMediaType type);
    ~TrackInfo() override;

    void* QueryInterface(char const* name) override;
    char const* GetTrackId() const override;
    char const* GetTrackName() const override;
    GDRV::Storage::TTrackMediaType GetMediaType() const override;

private:
    std::string m_id;
    std::string m_name;
    GDRV::Storage::TTrackMediaType m_type;
};

extern std::string const VIDEO_TRACK_ID;
extern std::string const AUDIO_TRACK_ID;
extern TrackInfo const VIDEO_TRACK_INFO;
extern TrackInfo const AUDIO_TRACK_INFO;

} // namespace Utility
} // namespace Zelm
