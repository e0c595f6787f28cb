// The storage timestamp logger's synchronisation watch and the storage track descriptions.
#include <gtest/gtest.h>

#include "rtp/StorageTS.h"
#include "support/RecordingLogger.h"

using namespace Zelm::Utility;
using Zelm::GDRV::Storage::TMT_AUDIO;
using Zelm::GDRV::Storage::TMT_VIDEO;
using Zelm::GDRV::Storage::TTrackMediaType;

namespace {

void audio(StorageTSLogger& log, std::uint64_t t)
{
    log.setTimestamp(t, TMT_AUDIO);
}

} // namespace

TEST(StorageTSLogger, AudioIsComparedWithVideoOnlyOnceBothExist)
{
    KovraTest::RecordingLogger logger;
    StorageTSLogger log(&logger, 40);
    for (int i = 0; i < 1500; ++i)
        audio(log, 1000000 + i); // no video yet: not counted
    EXPECT_EQ(log.getAudioTs(), 1001499u);
    EXPECT_EQ(log.getMaxTimestamp(), 1001499u);
    log.setTimestamp(2000000, TMT_VIDEO);
    EXPECT_EQ(log.getMaxTimestamp(), 2000000u);
    // 998 in sync (40 ms apart counts as in sync), then 41 ms ahead and behind.
    for (int i = 0; i < 998; ++i)
        audio(log, i % 2 ? 2000040 : 1999960);
    audio(log, 2000041);
    EXPECT_EQ(logger.countContaining("Received 1000"), 0u);
    audio(log, 1999930);
    ASSERT_EQ(logger.countContaining("Received 1000 audio frames,"), 1u);
    EXPECT_TRUE(logger.contains(" Received 1000 audio frames,2 of them out of sync. Avegare gap is 55.5 ms. Maximal "
                                "(absolute) gap is 70 ms."));
    // A window of frames in sync logs nothing.
    for (int i = 0; i < 1000; ++i)
        audio(log, 2000000);
    EXPECT_EQ(logger.countContaining("Received"), 1u);
}

TEST(StorageTSLogger, UnfinishedWindowIsLoggedOnDestructionAndUnknownTypesChangeNothing)
{
    KovraTest::RecordingLogger logger;
    {
        StorageTSLogger log(&logger, 40);
        log.setTimestamp(5000, TMT_VIDEO);
        audio(log, 4990);
        audio(log, 5030); // 30 ms ahead: in sync
        audio(log, 4930); // 70 behind
        audio(log, 5050); // 50 ahead
        log.setTimestamp(1, static_cast<TTrackMediaType>(0));
        log.setTimestamp(1, static_cast<TTrackMediaType>(3));
        EXPECT_EQ(log.getVideoTs(), 5000u);
        EXPECT_EQ(log.getAudioTs(), 5050u);
        EXPECT_EQ(logger.countContaining(" Unknown track type"), 2u);
    }
    EXPECT_TRUE(logger.contains(
        " Received 4audio frames,2 of them out of sync. Avegare gap is 60 ms. Maximal (absolute) gap is 70 ms."));

    KovraTest::RecordingLogger strictLogger;
    StorageTSLogger strict(&strictLogger, -1);
    strict.setTimestamp(100, TMT_VIDEO);
    for (int i = 0; i < 1000; ++i)
        audio(strict, 100);
    EXPECT_TRUE(strictLogger.contains("Received 1000 audio frames,1000 of them out of sync."));
}

TEST(TrackInfo, StandardTracksDescribeThemselves)
{
    TrackInfo const& video = VIDEO_TRACK_INFO;
    EXPECT_STREQ(video.GetTrackId(), "video");
    EXPECT_STREQ(video.GetTrackName(), "Video track");
    EXPECT_EQ(video.GetMediaType(), TMT_VIDEO);
    EXPECT_STREQ(AUDIO_TRACK_INFO.GetTrackId(), "audio");
    EXPECT_STREQ(AUDIO_TRACK_INFO.GetTrackName(), "Audio track");
    EXPECT_EQ(AUDIO_TRACK_INFO.GetMediaType(), TMT_AUDIO);
    EXPECT_EQ(VIDEO_TRACK_ID, "video");
    EXPECT_EQ(AUDIO_TRACK_ID, "audio");

    Zelm::IContract const& contract = video;
    EXPECT_EQ(contract.QueryInterface("N4Zelm4GDRV7Storage10ITrackInfoE"),
              static_cast<Zelm::GDRV::Storage::ITrackInfo const*>(&video));
    EXPECT_EQ(contract.QueryInterface("N4Zelm9IContractE"), static_cast<Zelm::IContract const*>(&video));
    EXPECT_EQ(contract.QueryInterface("N4Zelm3MFF17IMultimediaBufferE"), nullptr);
    EXPECT_EQ(contract.QueryInterface(nullptr), nullptr);
}
