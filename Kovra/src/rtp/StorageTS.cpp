// Storage timestamp logger and storage track descriptions.
#include "rtp/StorageTS.h"

#include <algorithm>
#include <cstdlib>

#include "sdp/SdpConstants.h"

namespace Zelm {
namespace Utility {

// Watches how far audio and video timestamps drift apart while a stream is stored, and describes
// the two storage tracks. Each timestamp goes in through setTimestamp; a video one is just
// remembered, an audio one is compared with the latest video. Gaps beyond the allowed one are
// summed over a window of 1000 audio frames, then logged and cleared. The track ids are defined
// ahead of the track descriptions because these copy them during initialisation.
std::string const VIDEO_TRACK_ID = SDP::VIDEO_MEDIA_DESCRIPTION;
std::string const AUDIO_TRACK_ID = SDP::AUDIO_MEDIA_DESCRIPTION;
TrackInfo const VIDEO_TRACK_INFO(VIDEO_TRACK_ID, "Video track", GDRV::Storage::TMT_VIDEO);
TrackInfo const AUDIO_TRACK_INFO(AUDIO_TRACK_ID, "Audio track", GDRV::Storage::TMT_AUDIO);

namespace {
std::uint16_t const WINDOW_FRAMES = 1000;
}

StorageTSLogger::StorageTSLogger(ILogger* logger, int allowedGap)
    : LoggerOwner(logger, "TSlog"), m_videoTimestamp(0), m_audioTimestamp(0), m_maximalGap(0), m_gapSum(0),
      m_outOfSyncFrames(0), m_audioFrames(0), m_allowedGap(allowedGap)
{
}

StorageTSLogger::~StorageTSLogger()
{
    // Reports the unfinished window, since full ones have been logged and cleared. The test also
    // keeps the average from dividing by zero.
    if (m_outOfSyncFrames != 0)
        ZELM_DEBUG(logger(), " "
                                 << "Received " << m_audioFrames << "audio frames," << m_outOfSyncFrames
                                 << " of them out of sync. "
                                 << "Avegare gap is " << double(m_gapSum) / double(m_outOfSyncFrames) << " ms. "
                                 << "Maximal (absolute) gap is " << m_maximalGap << " ms.");
}

void StorageTSLogger::setTimestamp(std::uint64_t const& timestamp, GDRV::Storage::TTrackMediaType type)
{
    if (type == GDRV::Storage::TMT_VIDEO) {
        m_videoTimestamp = timestamp;
    } else if (type == GDRV::Storage::TMT_AUDIO) {
        m_audioTimestamp = timestamp;
        checkSynchronization();
    } else {
        ZELM_DEBUG(logger(), " Unknown track type");
    }
}

void StorageTSLogger::checkSynchronization()
{
    // Each timestamp is read once, so the zero test and the difference use the same values even if
    // another thread stores a new one.
    std::uint64_t const video = m_videoTimestamp;
    std::uint64_t const audio = m_audioTimestamp;
    // Until both kinds have arrived there is nothing to compare, and the audio frame does not
    // count towards the window.
    if (video == 0 || audio == 0)
        return;
    ++m_audioFrames;
    // The unsigned difference wraps and the cast restores its sign: video 1000 and audio 1040 give
    // -40, which is in sync when the allowed gap is 50.
    std::int64_t const difference = static_cast<std::int64_t>(video - audio);
    if (difference < -m_allowedGap || difference > m_allowedGap) {
        std::uint64_t const gap = static_cast<std::uint64_t>(difference < 0 ? -difference : difference);
        ++m_outOfSyncFrames;
        m_gapSum += gap;
        m_maximalGap = std::max(m_maximalGap, gap);
    }
    if (m_audioFrames != WINDOW_FRAMES)
        return;
    // A window without a gap beyond the limit passes silently.
    if (m_outOfSyncFrames != 0)
        ZELM_DEBUG(logger(), " "
                                 << "Received 1000 audio frames," << m_outOfSyncFrames << " of them out of sync. "
                                 << "Avegare gap is " << double(m_gapSum) / double(m_outOfSyncFrames) << " ms. "
                                 << "Maximal (absolute) gap is " << m_maximalGap << " ms.");
    m_maximalGap = 0;
    m_gapSum = 0;
    m_outOfSyncFrames = 0;
    m_audioFrames = 0;
}

std::uint64_t StorageTSLogger::getMaxTimestamp() const
{
    // The explicit type makes max compare plain values loaded from the two atomics.
    return std::max<std::uint64_t>(m_videoTimestamp, m_audioTimestamp);
}

TrackInfo::TrackInfo(std::string const& id, std::string const& name, GDRV::Storage::TTrackMediaType type)
    : m_id(id), m_name(name), m_type(type)
{
}

TrackInfo::~TrackInfo() {}

void* TrackInfo::QueryInterface(char const* name)
{
    return sdk::queryInterface<GDRV::Storage::ITrackInfo, IContract>(this, name);
}

char const* TrackInfo::GetTrackId() const
{
    // The pointer goes into this object's own string and is valid as long as the object lives.
    return m_id.c_str();
}

char const* TrackInfo::GetTrackName() const
{
    return m_name.c_str();
}

GDRV::Storage::TTrackMediaType TrackInfo::GetMediaType() const
{
    return m_type;
}

} // namespace Utility
} // namespace Zelm
