// RTSP playback against a scripted server of recordings, for what real servers do not show on
// demand: broken PLAY answers, failed and refused requests, the end of a fragment by RTCP BYE, a
// connection closed in the middle of a play, and a recorder that starts at key pictures, tells
// the end of its recording in its own ways, and answers PLAY with RTP-Info or without, with its
// whole range, before or after the first pictures, over TCP and UDP, every picture's time checked
// against its time in the recording. The H.264 stream crosses the wrap of the RTP clock.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>

#include "PlaybackTestSupport.h"
#include "core/Time.h"
#include "sdp/RangeAttribute.h"
#include "support/RtpStreamFixture.h"

using namespace PlaybackTest;

namespace {

struct ScriptedServer {
    explicit ScriptedServer(std::string const& scenario, std::vector<std::string> const& options = {})
        : process(arguments(scenario, options), "READY")
    {
    }
    static std::vector<std::string> arguments(std::string const& scenario, std::vector<std::string> const& options)
    {
        std::vector<std::string> argv{"/usr/bin/python3",
            KovraTest::peerScript(KOVRA_SOURCE_DIR, "scripted-playback-server.py"), scenario, "--media",
            KovraTest::h26xMediaDirectory(KOVRA_BINARY_DIR) + "/h264-fua"};
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }
    std::vector<std::string> values(std::string const& key) const
    {
        std::vector<std::string> out;
        for (auto const& line : process.lines())
            if (line.rfind(key + " ", 0) == 0)
                out.push_back(line.substr(key.size() + 1));
        return out;
    }
    KovraTest::PeerProcess process;
};

// The stream holds 60 pictures, 3600 ticks (40 ms) apart; the chain hands a picture on when the
// next one begins, so the last one of a stream that stops stays behind.
constexpr std::size_t PICTURES = 60;
constexpr std::size_t DELIVERED = PICTURES - 1;

std::string clockRange(std::uint64_t time)
{
    Zelm::Utility::SDP::RangeAttribute range;
    range.begin = Zelm::Utility::absoluteTimestampToPtime(time);
    return Zelm::Utility::SDP::toString(range);
}

// The recorder's key pictures: every tenth.
constexpr std::uint64_t KEY_INTERVAL_MS = 400;
// The last picture of the recording.
constexpr std::uint64_t LAST_PICTURE = START + 40 * (PICTURES - 1);
// Longer than a restore after a failure waits.
constexpr std::chrono::seconds PAST_A_RESTORE{RecordingPlaybackBase::RESTORE_DELAY_SECONDS + 1};

} // namespace

TEST(ScriptedServerPlayback, FirstPlayOpensTheSessionAndDatesEveryFrameExactly)
{
    for (char const* scenario : {"plain", "broken-range"}) {
        SCOPED_TRACE(scenario);
        ScriptedServer server(scenario);
        ASSERT_TRUE(server.process.ready()) << server.process.output();
        Harness h;
        h.player->port = server.process.port();
        h.onObjectThread([&] {
            EXPECT_EQ(5242880u, h.player->client().udpReceiveBufferSize);
            EXPECT_EQ(5242880u, h.player->client().tcpReceiveBufferSize);
        });
        h.player->Play(1, &h.action);
        ASSERT_TRUE(h.waitActions(1));
        EXPECT_EQ(0, h.lastCode());
        ASSERT_TRUE(h.host.waitForFrames(DELIVERED, KovraTest::SOON)) << h.host.frameCount();
        auto const frames = h.host.frames();
        ASSERT_EQ(DELIVERED, frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(START + 40 * i, frames[i].timestamp) << i;
            EXPECT_EQ("cam", frames[i].sourceName);
            EXPECT_EQ(static_cast<Zelm::IContract*>(static_cast<Zelm::GDRV::IRecordingPlayback*>(h.player)),
                frames[i].source);
        }
        EXPECT_TRUE(frames[0].key);
        ASSERT_TRUE(server.process.waitForLines("SPEED", 1, KovraTest::SOON));
        EXPECT_EQ((std::vector<std::string>{"OPTIONS", "DESCRIBE", "SETUP", "PLAY"}), server.values("REQUEST"));
        EXPECT_EQ((std::vector<std::string>{"clock=20240131T123456.789Z-"}), server.values("RANGE"));
        EXPECT_EQ((std::vector<std::string>{"1.000000"}), server.values("SPEED"));
        EXPECT_TRUE(server.values("SCALE").empty());
        EXPECT_TRUE(h.logger.contains(" Ignoring track because it is not listed in playback tracks list. Track:audio"));
        EXPECT_TRUE(h.logger.contains(" Start rtsp by url: '/rec', time to play: 2024-Jan-31 12:34:56.789000, using transport tcp"));
        h.onObjectThread([&] {
            EXPECT_EQ(boost::posix_time::seconds(10), h.player->client().defaultRtpTimeout);
            EXPECT_EQ(START + 40 * (PICTURES - 1), h.player->lastVideoTime());
        });

        // Pause, then play on from the last converted packet at another speed.
        h.player->Play(0, &h.action);
        ASSERT_TRUE(h.waitActions(2));
        EXPECT_EQ(0, h.lastCode());
        h.onObjectThread([&] { EXPECT_TRUE(h.player->client().defaultRtpTimeout.is_pos_infinity()); });
        h.player->Play(2, &h.action);
        ASSERT_TRUE(h.waitActions(3));
        EXPECT_EQ(0, h.lastCode());
        ASSERT_TRUE(server.process.waitForLines("SPEED", 2, KovraTest::SOON));
        EXPECT_EQ((std::vector<std::string>{"OPTIONS", "DESCRIBE", "SETUP", "PLAY", "PAUSE", "PLAY"}),
            server.values("REQUEST"));
        EXPECT_EQ(clockRange(START + 40 * (PICTURES - 1)), server.values("RANGE").at(1));
        EXPECT_EQ("2.000000", server.values("SPEED").at(1));
        h.onObjectThread([&] { EXPECT_EQ(boost::posix_time::seconds(10), h.player->client().defaultRtpTimeout); });

        h.teardownAndDestroy();
        EXPECT_TRUE(server.process.waitForLines("REQUEST TEARDOWN", 1, KovraTest::SOON));
        EXPECT_EQ(3u, h.action.count());
    }
}

TEST(ScriptedServerPlayback, SeekOpensANewSessionAndItsFramesStartAtTheSeekTime)
{
    ScriptedServer server("plain");
    ASSERT_TRUE(server.process.ready()) << server.process.output();
    Harness h;
    h.player->port = server.process.port();
    h.player->Play(1, &h.action);
    ASSERT_TRUE(h.host.waitForFrames(DELIVERED, KovraTest::SOON));
    std::uint64_t const target = START + 3600000 + 5;
    h.player->Seek(target, &h.action);
    ASSERT_TRUE(h.waitActions(2));
    EXPECT_EQ(0, h.lastCode());
    EXPECT_EQ(RecordingPlaybackBase::STOPPED, h.player->state());
    EXPECT_TRUE(server.process.waitForLines("CONNECTION 2", 1, KovraTest::SOON));
    h.host.clearFrames();
    h.player->Play(1, &h.action);
    ASSERT_TRUE(h.waitActions(3));
    ASSERT_TRUE(h.host.waitForFrames(DELIVERED, KovraTest::SOON));
    auto const frames = h.host.frames();
    for (std::size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(target + 40 * i, frames[i].timestamp) << i;
    ASSERT_TRUE(server.process.waitForLines("SPEED", 2, KovraTest::SOON));
    EXPECT_EQ((std::vector<std::string>{"OPTIONS", "DESCRIBE", "SETUP", "PLAY", "TEARDOWN", "OPTIONS", "DESCRIBE",
                  "SETUP", "PLAY"}),
        server.values("REQUEST"))
        << server.process.output() << h.journal();
    EXPECT_EQ(clockRange(target), server.values("RANGE").at(1));
    EXPECT_EQ("clock=20240131T133456.794Z-", server.values("RANGE").at(1));
    h.teardownAndDestroy();
}

TEST(ScriptedServerPlayback, PlayFromATimeDatesTheDevicesFreshRtpTimesFromThatTime)
{
    // The device starts its RTP times afresh at every PLAY with a Range: the pictures of the
    // second play are dated from the Range's time, not frozen behind the first play's last one.
    ScriptedServer server("restart-on-play");
    ASSERT_TRUE(server.process.ready()) << server.process.output();
    Harness h;
    h.player->port = server.process.port();
    h.player->Play(1, &h.action);
    ASSERT_TRUE(h.host.waitForFrames(DELIVERED, KovraTest::SOON));
    ASSERT_TRUE(server.process.waitForLines("SENT", 1, KovraTest::SOON));
    h.player->Play(0, &h.action);
    h.player->Play(1, &h.action);
    ASSERT_TRUE(h.waitActions(3));
    EXPECT_EQ((std::vector<long>{0, 0, 0}), [&] {
        std::vector<long> codes;
        for (auto const& r : h.action.reports())
            codes.push_back(r.code);
        return codes;
    }());
    std::uint64_t const resumedAt = START + 40 * (PICTURES - 1);
    ASSERT_TRUE(server.process.waitForLines("RANGE", 2, KovraTest::SOON));
    EXPECT_EQ(clockRange(resumedAt), server.values("RANGE").at(1));
    ASSERT_TRUE(h.host.waitForFrames(2 * DELIVERED + 1, KovraTest::SOON)) << h.host.frameCount();
    auto const frames = h.host.frames();
    // The picture held back at the pause comes first, at its own time; the second play starts
    // again at the Range, with the same picture.
    EXPECT_EQ(resumedAt, frames[DELIVERED].timestamp);
    std::size_t const second = DELIVERED + 1;
    for (std::size_t i = 0; i < DELIVERED; ++i)
        EXPECT_EQ(resumedAt + 40 * i, frames[second + i].timestamp) << i;
    h.teardownAndDestroy();
}

TEST(ScriptedServerPlayback, StepsReportOnePictureEach)
{
    ScriptedServer server("paced"); // RTP keeps coming while a step collects pictures
    ASSERT_TRUE(server.process.ready()) << server.process.output();
    Harness h;
    h.player->port = server.process.port();
    h.player->Step(0, &h.action);
    ASSERT_TRUE(h.waitActions(1));
    EXPECT_EQ(8, h.lastCode());
    // Paused without a session: one is opened and paused, nothing is played.
    h.player->Play(0, &h.action);
    ASSERT_TRUE(h.waitActions(2));
    EXPECT_EQ(0, h.lastCode());
    ASSERT_TRUE(server.process.waitForLines("REQUEST PAUSE", 1, KovraTest::SOON));
    EXPECT_EQ((std::vector<std::string>{"OPTIONS", "DESCRIBE", "SETUP", "PAUSE"}), server.values("REQUEST"));
    // Nothing held back: the step plays for ten seconds to collect pictures, then pauses and
    // reports the first decodable one.
    auto const started = std::chrono::steady_clock::now();
    h.player->Step(1, &h.action);
    ASSERT_TRUE(h.waitActions(3, std::chrono::seconds(40)));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(9900));
    EXPECT_EQ(0, h.lastCode());
    ASSERT_TRUE(server.process.waitForLines("REQUEST PAUSE", 2, KovraTest::SOON));
    EXPECT_EQ((std::vector<std::string>{"OPTIONS", "DESCRIBE", "SETUP", "PAUSE", "PLAY", "PAUSE"}),
        server.values("REQUEST"));
    EXPECT_EQ("1.000000", server.values("SPEED").at(0));
    auto frames = h.host.frames();
    ASSERT_EQ(1u, frames.size());
    EXPECT_TRUE(frames[0].key);
    EXPECT_EQ(START, frames[0].timestamp);
    // The next step reports the next picture from what was held back, at once and without a request.
    h.player->Step(1, &h.action);
    ASSERT_TRUE(h.waitActions(4));
    EXPECT_EQ(0, h.lastCode());
    frames = h.host.frames();
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(START + 40, frames[1].timestamp);
    EXPECT_EQ(6u, server.values("REQUEST").size());
    // A step while playing only pauses.
    h.player->Play(1, &h.action);
    ASSERT_TRUE(h.waitActions(5));
    h.player->Step(1, &h.action);
    ASSERT_TRUE(h.waitActions(6));
    EXPECT_EQ(0, h.lastCode());
    EXPECT_EQ(RecordingPlaybackBase::PAUSED, h.player->state());
    ASSERT_TRUE(server.process.waitForLines("REQUEST PAUSE", 3, KovraTest::SOON));
    EXPECT_EQ("PAUSE", server.values("REQUEST").back());
    EXPECT_TRUE(h.logger.contains(" Step during play, just make pause instead"));
    h.teardownAndDestroy();
}

TEST(ScriptedServerPlayback, DescribeAnsweredAfterTeardownSetsNothingUp)
{
    ScriptedServer server("slow-describe");
    ASSERT_TRUE(server.process.ready()) << server.process.output();
    Harness h;
    h.player->port = server.process.port();
    h.player->Play(1, &h.action);
    ASSERT_TRUE(server.process.waitForLines("REQUEST DESCRIBE", 1, KovraTest::SOON));
    h.player->Teardown();
    ASSERT_TRUE(h.host.waitForTorndown(KovraTest::SOON));
    ASSERT_EQ(1u, h.action.count());
    EXPECT_EQ(12, h.lastCode());
    EXPECT_TRUE(h.logger.contains(" Canceled"));
    EXPECT_EQ(0u, server.process.countLines("REQUEST SETUP"));
    h.player->Destroy();
    h.player = nullptr;
}

TEST(ScriptedServerPlayback, TeardownDoesNotWaitForAStepCollectingPictures)
{
    ScriptedServer server("plain");
    ASSERT_TRUE(server.process.ready()) << server.process.output();
    Harness h;
    h.player->port = server.process.port();
    h.player->Play(0, &h.action);
    ASSERT_TRUE(h.waitActions(1));
    h.player->Step(1, &h.action);
    ASSERT_TRUE(server.process.waitForLines("REQUEST PLAY", 1, KovraTest::SOON));
    auto const torn = std::chrono::steady_clock::now();
    h.player->Teardown();
    ASSERT_TRUE(h.host.waitForTorndown(KovraTest::SOON));
    EXPECT_LT(std::chrono::steady_clock::now() - torn, std::chrono::seconds(8));
    ASSERT_EQ(2u, h.action.count());
    EXPECT_EQ(12, h.lastCode());
    h.player->Destroy();
    h.player = nullptr;
}

TEST(ScriptedServerPlayback, TeardownWhileASeekWaitsForItsNewSessionCancelsTheSeek)
{
    ScriptedServer server("slow-teardown");
    ASSERT_TRUE(server.process.ready()) << server.process.output();
    Harness h;
    h.player->port = server.process.port();
    h.player->Play(1, &h.action);
    ASSERT_TRUE(h.waitActions(1));
    ASSERT_EQ(0, h.lastCode()) << h.journal();
    h.player->Seek(START + 1000, &h.action);
    ASSERT_TRUE(server.process.waitForLines("REQUEST TEARDOWN", 1, KovraTest::SOON))
        << server.process.output() << h.journal();
    // The seek's session is still ending when the host tears down.
    h.player->Teardown();
    ASSERT_TRUE(h.host.waitForTorndown(KovraTest::SOON));
    ASSERT_EQ(2u, h.action.count());
    EXPECT_EQ(12, h.lastCode());
    EXPECT_FALSE(server.process.waitForLines("CONNECTION 2", 1, std::chrono::milliseconds(500)));
    h.player->Destroy();
    h.player = nullptr;
}

TEST(ScriptedServerPlayback, FailuresOfPlayAndPauseAreReported)
{
    {
        ScriptedServer server("play-error");
        ASSERT_TRUE(server.process.ready()) << server.process.output();
        Harness h;
        h.player->port = server.process.port();
        h.player->Play(1, &h.action);
        ASSERT_TRUE(h.waitActions(1));
        EXPECT_NE(0, h.lastCode());
        EXPECT_TRUE(h.logger.contains(" RTSP Play request returns error: "));
        EXPECT_TRUE(KovraTest::waitFor([&] { return h.logger.contains(" Do not restore playback, as state=0"); }));
        h.teardownAndDestroy();
    }
    {
        ScriptedServer server("pause-error");
        ASSERT_TRUE(server.process.ready()) << server.process.output();
        Harness h;
        h.player->port = server.process.port();
        h.player->Play(1, &h.action);
        ASSERT_TRUE(h.waitActions(1));
        EXPECT_EQ(0, h.lastCode());
        h.player->Play(0, &h.action);
        ASSERT_TRUE(h.waitActions(2));
        EXPECT_NE(0, h.lastCode());
        EXPECT_TRUE(h.logger.contains(" Cancel RTSP session because of error during sending Pause: "));
        EXPECT_EQ(RecordingPlaybackBase::PLAYING, h.player->state());
        h.teardownAndDestroy();
    }
    {
        // Backward play is refused before anything is sent.
        Harness h;
        h.player->port = 1;
        h.player->Play(-1, &h.action);
        ASSERT_TRUE(h.waitActions(1));
        EXPECT_EQ(9, h.lastCode());
        EXPECT_EQ(0, h.player->paramRequests.load());
        EXPECT_TRUE(h.logger.contains(
            " Couldn't process backward play request with speed = -1. Backward playback is not supported."));
        h.teardownAndDestroy();
    }
}

TEST(ScriptedServerPlayback, EndOfAFragmentPlaysTheNextOneAtOnce)
{
    ScriptedServer server("bye");
    ASSERT_TRUE(server.process.ready()) << server.process.output();
    Harness h;
    h.player->port = server.process.port();
    h.player->Play(1, &h.action);
    ASSERT_TRUE(server.process.waitForLines("CONNECTION 2", 1, KovraTest::SOON)) << server.process.output();
    ASSERT_TRUE(KovraTest::waitFor([&] { return server.values("RANGE").size() >= 2; }));
    // The next fragment starts one millisecond after the last picture of the one that ended.
    EXPECT_EQ(clockRange(START + 40 * (PICTURES - 1) + 1), server.values("RANGE").at(1));
    EXPECT_TRUE(h.logger.contains(" Restore playback(new fragment) from "));
    EXPECT_EQ(1u, h.action.count()); // the restore reports to nobody
    h.teardownAndDestroy();
}

TEST(ScriptedServerPlayback, SessionClosedInTheMiddleIsRestoredFromTheLastPicture)
{
    ScriptedServer server("close-mid-play");
    ASSERT_TRUE(server.process.ready()) << server.process.output();
    Harness h;
    h.player->port = server.process.port();
    h.player->Play(1, &h.action);
    ASSERT_TRUE(server.process.waitForLines("SENT", 1, KovraTest::SOON));
    ASSERT_TRUE(KovraTest::waitFor([&] { return h.logger.contains(" Session finished with error"); }));
    std::uint64_t last = 0;
    h.onObjectThread([&] { last = h.player->lastVideoTime(); });
    auto const frames = h.host.frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(h.logger.contains(" Schedule restore playback after error "));
    ASSERT_TRUE(server.process.waitForLines("CONNECTION 2", 1, std::chrono::seconds(30)));
    ASSERT_TRUE(KovraTest::waitFor([&] { return server.values("RANGE").size() >= 2; }));
    // From the last packet converted: the picture after the last one delivered, still in the chain.
    EXPECT_EQ(clockRange(frames.back().timestamp + 40), server.values("RANGE").at(1));
    EXPECT_EQ(frames.back().timestamp + 40, last);
    h.teardownAndDestroy();
}

TEST(ScriptedServerPlayback, DestroyWithoutTeardownEndsTheSession)
{
    ScriptedServer server("plain");
    ASSERT_TRUE(server.process.ready()) << server.process.output();
    Harness h;
    h.player->port = server.process.port();
    h.player->path = "/rec?user=admin&password=secret";
    h.player->Play(1, &h.action);
    ASSERT_TRUE(h.waitActions(1));
    // The recording's URL reaches the log without its password.
    EXPECT_TRUE(h.logger.contains(" Start rtsp by url: '/rec?user=admin&password=***'"));
    for (auto const& t : h.logger.texts()) {
        if (t.find("Start rtsp by url") != std::string::npos) {
            EXPECT_EQ(std::string::npos, t.find("secret")) << t;
        }
    }
    h.player->Destroy();
    EXPECT_TRUE(h.gone.load());
    h.player = nullptr;
    EXPECT_TRUE(server.process.waitForLines("REQUEST TEARDOWN", 1, KovraTest::SOON)) << server.process.output();
    EXPECT_EQ(0, h.host.torndown()); // Destroy tells the host nothing
}

TEST(ScriptedServerPlayback, FramesAreDatedFromWhereTheRecorderStarts)
{
    // The recorder starts at the key picture at or before the time asked for and says so in its
    // answer's Range; the frames were dated from the time asked for, up to a key-picture interval
    // late. A driver may write the Range in a clock of the device's (here a day behind): the
    // answer is read in that clock too.
    constexpr std::uint64_t DAY = 86400000;
    for (std::uint64_t const behind : {std::uint64_t(0), DAY}) {
        SCOPED_TRACE(behind);
        ScriptedServer server("recorder", {"--recording", std::to_string(START - behind)});
        ASSERT_TRUE(server.process.ready()) << server.process.output();
        Harness h;
        h.player->port = server.process.port();
        h.player->start = START + 150;
        if (behind != 0)
            h.player->rangeWriter = [behind](RTSPClient::Request& request, std::uint64_t time) {
                request.headers().set("Range", clockRange(time - behind));
            };
        h.player->Play(1, &h.action);
        ASSERT_TRUE(h.host.waitForFrames(DELIVERED, KovraTest::SOON)) << h.host.frameCount() << h.journal();
        auto frames = h.host.frames();
        for (std::size_t i = 0; i < DELIVERED; ++i)
            ASSERT_EQ(START + 40 * i, frames[i].timestamp) << i << h.journal();
        EXPECT_EQ(clockRange(START + 150 - behind), server.values("RANGE").at(0));
        EXPECT_EQ(clockRange(START - behind), "clock=" + server.values("STARTS").at(0) + "-");

        // After the end of the recording, a seek between two key pictures.
        ASSERT_TRUE(h.host.waitForEndOfStream(1, KovraTest::SOON)) << h.journal();
        h.host.clearFrames();
        std::uint64_t const target = START + 3 * KEY_INTERVAL_MS + 34;
        h.player->Seek(target, &h.action);
        h.player->Play(1, &h.action);
        ASSERT_TRUE(h.waitActions(3));
        EXPECT_EQ(0, h.lastCode());
        std::size_t const rest = PICTURES - 30 - 1;
        ASSERT_TRUE(h.host.waitForFrames(rest, KovraTest::SOON)) << h.host.frameCount() << h.journal();
        frames = h.host.frames();
        for (std::size_t i = 0; i < rest; ++i)
            ASSERT_EQ(START + 3 * KEY_INTERVAL_MS + 40 * i, frames[i].timestamp) << i;
        EXPECT_TRUE(frames[0].key);
        EXPECT_EQ(clockRange(target - behind), server.values("RANGE").at(2)); // after the first play and its restore
        h.teardownAndDestroy();
    }
}

TEST(ScriptedServerPlayback, TheEndOfTheRecordingIsReportedOnceAndPlaybackStops)
{
    // The first session plays the whole recording and ends with an RTCP BYE; the restore that
    // follows from just past the last picture finds the end, in whichever way the recorder shows
    // it. Without this the restores went round for ever and the host never heard of the end.
    std::string const past = clockRange(LAST_PICTURE + 1);
    struct Case {
        char const* name;
        std::vector<std::string> options;
        bool driverKnows;
        std::vector<std::string> ranges; // of every PLAY sent
        std::size_t connections;
    } const cases[] = {
        // The range ends 20 ms after the last picture, so the restore lies inside it; the
        // recorder sends its last key-picture interval again and says BYE again.
        {"replay", {}, false, {clockRange(START), past}, 2},
        {"refused with 457", {"--past-end", "refuse"}, false, {clockRange(START), past}, 2},
        // The description's range ends right after the last picture: no PLAY for the restore.
        {"position at the range's end", {"--range-end", "1"}, false, {clockRange(START)}, 2},
        {"position past the range's end", {"--range-end", "0"}, false, {clockRange(START)}, 2},
        // The driver knows: reported once, not once as the end and again as the restore's failure.
        {"driver", {}, true, {clockRange(START)}, 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options{"--recording", std::to_string(START)};
        options.insert(options.end(), c.options.begin(), c.options.end());
        ScriptedServer server("recorder", options);
        ASSERT_TRUE(server.process.ready()) << server.process.output();
        Harness h;
        h.player->port = server.process.port();
        if (c.driverKnows)
            h.player->paramsResult = [](std::uint64_t seek) {
                return seek > LAST_PICTURE ? RecordingPlaybackBase::END_OF_RECORDING : 0L;
            };
        h.player->Play(1, &h.action);
        ASSERT_TRUE(h.host.waitForEndOfStream(1, KovraTest::SOON)) << server.process.output() << h.journal();
        EXPECT_FALSE(server.process.waitForLines("CONNECTION " + std::to_string(c.connections + 1), 1, PAST_A_RESTORE))
            << server.process.output();
        EXPECT_EQ(std::vector<long>{264}, h.host.endsOfStream());
        EXPECT_EQ(RecordingPlaybackBase::STOPPED, h.player->state());
        ASSERT_EQ(1u, h.action.count());
        EXPECT_EQ(0, h.lastCode());
        EXPECT_EQ(c.ranges, server.values("RANGE")) << server.process.output();
        EXPECT_TRUE(h.logger.contains(" End of the recording at "));
        // The frames of the recording, the last ones again when it replayed them: none past its end.
        for (auto const& frame : h.host.frames())
            ASSERT_LE(frame.timestamp, LAST_PICTURE);
        h.teardownAndDestroy();
    }
}

TEST(ScriptedServerPlayback, RefusalsAreLoggedWithTheirRtspReason)
{
    struct Case {
        char const* refuse;
        bool pause; // the refusal comes to the pause that follows a play
        char const* line;
    } const cases[] = {
        {"DESCRIBE=451", false, " Describe result: 451.Parameter Not Understood"},
        {"SETUP=461", false, " Setup result: 461.Unsupported transport"},
        {"PLAY=551", false, " RTSP Play request returns error: 551.Option not supported"},
        {"PAUSE=455", true, " Cancel RTSP session because of error during sending Pause: 455.Method Not Valid in This State"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.refuse);
        ScriptedServer server("plain", {"--refuse", c.refuse});
        ASSERT_TRUE(server.process.ready()) << server.process.output();
        Harness h;
        h.player->port = server.process.port();
        h.player->Play(1, &h.action);
        ASSERT_TRUE(h.waitActions(1));
        if (c.pause) {
            EXPECT_EQ(0, h.lastCode());
            h.player->Play(0, &h.action);
            ASSERT_TRUE(h.waitActions(2));
        }
        // The host's code stays the one for any refusal but an authorisation one.
        EXPECT_EQ(256, h.lastCode());
        EXPECT_TRUE(KovraTest::waitFor([&] { return h.logger.contains(c.line); })) << h.journal();
        h.teardownAndDestroy();
    }
}

namespace {

// Checks what the player gave every video packet against the time in the recording that the
// recorder sent it for (its replay header extension), and that within one PLAY (told by the
// extension's CSeq byte) the times never go back. Returns the PLAYs seen.
std::set<unsigned> expectRecordingTimes(std::vector<PacketDating> const& packets)
{
    std::set<unsigned> plays;
    std::map<unsigned, std::uint64_t> last;
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        PacketDating const& p = packets[i];
        plays.insert(p.play);
        if (p.given != p.recorded && wrong++ < 5)
            ADD_FAILURE() << "packet " << i << " of PLAY " << p.play << " recorded at +" << p.recorded - START
                          << " ms dated at +" << static_cast<std::int64_t>(p.given - START) << " ms";
        auto const previous = last.find(p.play);
        if (previous != last.end() && p.given < previous->second && wrong++ < 5)
            ADD_FAILURE() << "packet " << i << " of PLAY " << p.play << " goes back to +" << p.given - START;
        last[p.play] = p.given;
    }
    EXPECT_EQ(0u, wrong) << "of " << packets.size() << " packets";
    return plays;
}

} // namespace

TEST(ScriptedServerPlayback, EveryPictureKeepsItsRecordingTimeThroughSpeedPauseResumeAndSeek)
{
    // A recorder that starts every PLAY from a time at the key picture at or before it, its RTP
    // times afresh there, and paces the stream at four times real time (times the speed). Its
    // first pictures may come before its answer, and pictures of the play before may still be
    // under way (UDP); the answer's RTP-Info (when it has one) names the new stream's first
    // packet. The pictures that came before the answer were dated by the mapping of the play
    // before, and the ones after it from the answered start: a key picture came up to a second
    // late and the rest of the play 40 to 200 ms early.
    struct Case {
        char const* name;
        RTSPClient::TransportProtocol transport;
        std::vector<std::string> options;
    } const cases[] = {
        {"tcp, media before the answer", RTSPClient::TCP, {"--rtp-info", "full", "--early", "3"}},
        {"udp, media before the answer", RTSPClient::UDP, {"--rtp-info", "full", "--early", "3"}},
        {"udp, absolute url", RTSPClient::UDP, {"--rtp-info", "full", "--rtp-info-url", "absolute"}},
        {"tcp, no rtptime, url of another host", RTSPClient::TCP,
            {"--rtp-info", "no-rtptime", "--rtp-info-url", "other-host", "--early", "2"}},
        {"udp, no seq", RTSPClient::UDP, {"--rtp-info", "no-seq", "--early", "3"}},
        // The stream goes on for half a second before the answer comes.
        {"tcp, slow answer", RTSPClient::TCP, {"--rtp-info", "full", "--answer-delay", "500"}},
        {"udp, slow answer", RTSPClient::UDP, {"--rtp-info", "full", "--answer-delay", "500"}},
        // Without RTP-Info nothing tells the pictures before the answer apart: they are dated as
        // before, which is right when the answer comes first.
        {"tcp, no RTP-Info", RTSPClient::TCP, {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options{"--recording", std::to_string(START), "--loops", "40", "--pace", "100",
            "--replay-extension"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        ScriptedServer server("recorder", options);
        ASSERT_TRUE(server.process.ready()) << server.process.output();
        Harness h;
        h.player->port = server.process.port();
        h.player->transport = c.transport;
        h.player->start = START + 150; // between two key pictures
        auto playFor = [&](double speed, std::size_t actions) {
            std::size_t const frames = h.host.frameCount();
            h.player->Play(speed, &h.action);
            ASSERT_TRUE(h.waitActions(actions));
            ASSERT_EQ(0, h.lastCode()) << h.journal();
            if (speed != 0) {
                ASSERT_TRUE(h.host.waitForFrames(frames + 20, KovraTest::SOON)) << h.journal();
            }
        };
        ASSERT_NO_FATAL_FAILURE(playFor(1, 1));
        ASSERT_NO_FATAL_FAILURE(playFor(2, 2)); // a speed switch while playing
        ASSERT_NO_FATAL_FAILURE(playFor(0, 3));
        ASSERT_NO_FATAL_FAILURE(playFor(1, 4)); // resumed
        h.player->Seek(START + 6034, &h.action);
        ASSERT_TRUE(h.waitActions(5));
        ASSERT_NO_FATAL_FAILURE(playFor(1, 6));
        std::shared_ptr<PlayerRecords> const records = h.player->records;
        h.teardownAndDestroy();
        // The PLAYs of both sessions, told by their CSeq: the seek's session numbers its PLAY as
        // the first session did.
        EXPECT_EQ((std::set<unsigned>{4, 5, 7}), expectRecordingTimes(records->datings()));
        EXPECT_EQ(4u, server.values("STARTS").size());
        EXPECT_FALSE(h.logger.contains(" incorrect RTP time ")) << h.journal();
    }
}

TEST(ScriptedServerPlayback, AnAnsweredStartFarBeforeTheTimeAskedForIsNotTrusted)
{
    // A recorder of 48 s answers every PLAY with its whole range: dated from that start, every
    // frame was early by the time asked for, and a play to the end restored from far back in the
    // recording and showed most of it again before its end came. A start no more than a
    // key-picture interval before the time asked for, or after it, is where the stream starts.
    constexpr std::uint64_t LENGTH = 20 * 40 * PICTURES; // 20 loops of the stream
    struct Case {
        char const* name;
        std::uint64_t asked;
        std::vector<std::string> options;
        std::uint64_t first; // the time of the first frame
        bool warned;
    } const cases[] = {
        {"whole range", START + 10500, {"--whole-range"}, START + 10500, true},
        {"whole range and RTP-Info", START + 10500, {"--whole-range", "--rtp-info", "full"}, START + 10500, true},
        {"the key picture before", START + 10500, {"--rtp-info", "full"}, START + 10400, false},
        {"a start after the time asked for", START - 3000, {"--rtp-info", "full"}, START, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options{"--recording", std::to_string(START), "--loops", "20"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        ScriptedServer server("recorder", options);
        ASSERT_TRUE(server.process.ready()) << server.process.output();
        Harness h;
        h.player->port = server.process.port();
        h.player->start = c.asked;
        h.player->Play(1, &h.action);
        ASSERT_TRUE(h.host.waitForFrames(50, KovraTest::SOON)) << h.journal();
        auto const frames = h.host.frames();
        for (std::size_t i = 0; i < 50; ++i)
            ASSERT_EQ(c.first + 40 * i, frames[i].timestamp) << i;
        std::string const warning = " PLAY from " + Zelm::Utility::timestampToString(c.asked)
            + " was answered with a start 10500 ms before it, at " + Zelm::Utility::timestampToString(START)
            + ": the frames are dated from the time asked for";
        EXPECT_EQ(c.warned, h.logger.contains(warning)) << h.journal();
        h.teardownAndDestroy();
    }
    // Played to the end from 4.5 s before it: the end is reported once, soon, after the
    // pictures from there on (the restore after the last one lies past the recording's range).
    ScriptedServer server("recorder", {"--recording", std::to_string(START), "--loops", "20", "--whole-range"});
    ASSERT_TRUE(server.process.ready()) << server.process.output();
    Harness h;
    h.player->port = server.process.port();
    std::uint64_t const from = START + LENGTH - 4500;
    h.player->start = from;
    h.player->Play(1, &h.action);
    ASSERT_TRUE(h.host.waitForEndOfStream(1, KovraTest::SOON)) << h.journal();
    EXPECT_FALSE(server.process.waitForLines("CONNECTION 3", 1, PAST_A_RESTORE)) << server.process.output();
    EXPECT_EQ(std::vector<long>{264}, h.host.endsOfStream());
    auto const frames = h.host.frames();
    // From the key picture at or before the time asked for, dated from that time.
    EXPECT_GE(frames.size(), 4500 / 40 - 1);
    EXPECT_LE(frames.size(), (4500 + KEY_INTERVAL_MS) / 40 + 1);
    for (auto const& frame : frames) {
        ASSERT_GE(frame.timestamp, from);
        ASSERT_LE(frame.timestamp, from + 4500 + KEY_INTERVAL_MS);
    }
    h.teardownAndDestroy();
}
