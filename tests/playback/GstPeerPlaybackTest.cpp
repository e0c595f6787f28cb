// RTSP playback against GStreamer's RTSP server with ONVIF replay support, serving a recording
// made by ffmpeg at test time (10 s, 25 pictures a second, a key picture every second, no
// B-pictures): play, pause, seek, speed, the end of the recording and teardown, with every
// frame's time checked against the recording's clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "PlaybackTestSupport.h"
#include "core/Time.h"
#include "sdp/RangeAttribute.h"

using namespace PlaybackTest;

namespace {

struct Recording {
    Recording()
    {
        std::string pattern = std::string(KOVRA_BINARY_DIR) + "/playback-peer-XXXXXX";
        if (mkdtemp(&pattern[0]))
            dir = pattern;
        file = dir + "/rec.mp4";
        made = std::system(("ffmpeg -hide_banner -loglevel error -y -nostdin -f lavfi -i testsrc=size=320x240:rate=25 "
                            "-t 10 -c:v libx264 -preset ultrafast -bf 0 -g 25 -pix_fmt yuv420p '"
                            + file + "'")
                               .c_str())
            == 0;
    }
    ~Recording()
    {
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
    std::string dir;
    std::string file;
    bool made = false;
};

struct GstServer {
    explicit GstServer(std::string const& file)
        : process({"/usr/bin/python3", KovraTest::peerScript(KOVRA_SOURCE_DIR, "gst-rtsp-server.py"), "--port", "0",
                      "--bind", "127.0.0.1", "--onvif", "--log-requests", "--mount",
                      "/rec=( filesrc location=" + file
                          + " ! qtdemux ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 )"},
              "READY")
    {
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

// The server dates a file from 1900-01-01 00:00:00 on: the driver asks for recording times in
// that clock.
void serverClock(TestPlayer& player)
{
    player.rangeWriter = [](RTSPClient::Request& request, std::uint64_t time) {
        Zelm::Utility::SDP::RangeAttribute range;
        range.begin = boost::posix_time::ptime(boost::gregorian::date(1900, 1, 1))
            + boost::posix_time::milliseconds(static_cast<std::int64_t>(time - START));
        request.headers().set("Range", Zelm::Utility::SDP::toString(range));
    };
}

// A clock Range value of the server (its clock starts at 1900-01-01) as the library's time.
std::uint64_t serverTime(std::string const& value)
{
    Zelm::Utility::SDP::RangeAttribute range;
    if (!Zelm::Utility::SDP::parseRangeAttribute(value, range))
        return 0;
    auto const* start = boost::get<boost::posix_time::ptime>(&range.begin);
    if (!start)
        return 0;
    return START + (*start - boost::posix_time::ptime(boost::gregorian::date(1900, 1, 1))).total_milliseconds();
}

// The times of frames from `from` on, from the recording's start, key frames marked, for a
// failure's message.
std::string frameTimes(std::vector<KovraTest::PlaybackFrame> const& frames, std::size_t from)
{
    std::string out;
    for (std::size_t i = from; i < frames.size(); ++i)
        out += " " + std::to_string(frames[i].timestamp - START) + (frames[i].key ? "K" : "");
    return out;
}

// Frames of one play, from `from` on: the first at `first`, every next one 40 ms later.
void expectExactTimes(std::vector<KovraTest::PlaybackFrame> const& frames, std::size_t from, std::uint64_t first)
{
    ASSERT_LT(from, frames.size());
    EXPECT_EQ(first, frames[from].timestamp);
    EXPECT_TRUE(frames[from].key);
    for (std::size_t i = from + 1; i < frames.size(); ++i)
        ASSERT_EQ(frames[i - 1].timestamp + 40, frames[i].timestamp) << i;
}

// The recording, its server and a player that asks for the server's clock.
struct GstPeerPlayback : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(recording.made) << "ffmpeg with libx264 is needed (Debian package ffmpeg)";
        peer = std::make_unique<GstServer>(recording.file);
        ASSERT_TRUE(peer->process.ready()) << peer->process.output();
        h.player->port = peer->process.port();
        serverClock(*h.player);
    }

    Recording recording;
    std::unique_ptr<GstServer> peer;
    Harness h;
};

// Plays the last two seconds of the recording, until the host hears of its end.
void playToTheEnd(Harness& h, GstServer const& server)
{
    h.player->Seek(START + 8000, &h.action);
    ASSERT_TRUE(h.waitActions(1));
    h.player->Play(1, &h.action);
    ASSERT_TRUE(h.waitActions(2));
    EXPECT_EQ(0, h.lastCode());
    ASSERT_TRUE(h.host.waitForEndOfStream(1, std::chrono::seconds(60))) << server.process.output() << h.journal();
}

// Play, pause, a seek, a faster play and teardown, with every frame's time checked.
void playPauseSeekSpeedAndTeardown(GstServer& server, Harness& h)
{
    h.player->Play(1, &h.action);
    ASSERT_TRUE(h.waitActions(1));
    ASSERT_EQ(0, h.lastCode()) << server.process.output();
    ASSERT_TRUE(h.host.waitForFrames(25, KovraTest::SOON)) << h.host.frameCount();
    EXPECT_EQ("clock=19000101T000000Z-", server.values("PLAY-RANGE").at(0));

    h.player->Play(0, &h.action);
    ASSERT_TRUE(h.waitActions(2));
    EXPECT_EQ(0, h.lastCode());
    auto const played = h.host.frames();
    expectExactTimes(played, 0, START);
    std::this_thread::sleep_for(std::chrono::seconds(1)); // a pause must show nothing new
    EXPECT_EQ(played.size(), h.host.frameCount());

    // A seek to a key picture: the next play starts there, dated exactly.
    h.player->Seek(START + 4000, &h.action);
    ASSERT_TRUE(h.waitActions(3));
    EXPECT_EQ(0, h.lastCode());
    std::size_t const before = h.host.frameCount();
    h.player->Play(1, &h.action);
    ASSERT_TRUE(h.waitActions(4));
    EXPECT_EQ(0, h.lastCode());
    ASSERT_TRUE(h.host.waitForFrames(before + 25, KovraTest::SOON));
    EXPECT_EQ("clock=19000101T000004Z-", server.values("PLAY-RANGE").back());

    // Faster play goes on from where the stream is, and the frames keep the recording's clock.
    h.player->Play(2, &h.action);
    ASSERT_TRUE(h.waitActions(5));
    EXPECT_EQ(0, h.lastCode());
    std::size_t const atSpeed = h.host.frameCount();
    ASSERT_TRUE(h.host.waitForFrames(atSpeed + 25, KovraTest::SOON));
    h.player->Play(0, &h.action);
    ASSERT_TRUE(h.waitActions(6));
    auto const all = h.host.frames();
    // The faster play, asked to go on from the last picture converted, starts again at the key
    // picture at or before it (one a second) and says where in its answer. That picture, sent
    // again, keeps its time: the start the answer gives, which is the server's position as it
    // answers, a moment past the picture. On a loaded machine its packets and the next ones come
    // before the answer, and wait for it.
    std::uint64_t const asked = serverTime(server.values("PLAY-RANGE").at(2));
    std::uint64_t const keyPicture = START + (asked - START) / 1000 * 1000;
    auto const answers = h.player->records->answeredRanges();
    ASSERT_EQ(3u, answers.size());
    std::uint64_t const answered = serverTime(answers[2]);
    EXPECT_LE(keyPicture, answered) << answers[2];
    EXPECT_LT(answered, keyPicture + 20) << answers[2]; // within a picture interval at speed 2
    std::size_t again = all.size();
    for (std::size_t i = before; i < all.size(); ++i)
        if (all[i].key && all[i].timestamp == answered)
            again = i;
    ASSERT_LT(again + 10, all.size()) << frameTimes(all, before) << h.journal();
    // Until then, the seek's play: dated from the seek time on, exactly.
    EXPECT_GE(again - before, 25u);
    expectExactTimes(std::vector<KovraTest::PlaybackFrame>(all.begin() + before, all.begin() + again), 0, START + 4000);
    // This server dates its packets in its own running time, which at speed 2 advances half as
    // fast as the recording: from the picture sent again the steps are even, one RTP interval
    // each, and never rounded off.
    std::uint64_t const step = all[again + 1].timestamp - all[again].timestamp;
    EXPECT_TRUE(step == 20 || step == 40) << step;
    for (std::size_t i = again + 1; i < all.size(); ++i)
        ASSERT_EQ(all[i - 1].timestamp + step, all[i].timestamp) << i << frameTimes(all, before);

    h.teardownAndDestroy();
    EXPECT_TRUE(server.process.waitForLines("REQUEST TEARDOWN", 1, KovraTest::SOON));
}

} // namespace

TEST_F(GstPeerPlayback, PlayPauseSeekSpeedAndTeardown)
{
    {
        SCOPED_TRACE("tcp");
        playPauseSeekSpeedAndTeardown(*peer, h);
    }
    SCOPED_TRACE("udp");
    GstServer server(recording.file);
    ASSERT_TRUE(server.process.ready()) << server.process.output();
    Harness udp;
    udp.player->port = server.process.port();
    udp.player->transport = RTSPClient::UDP;
    serverClock(*udp.player);
    playPauseSeekSpeedAndTeardown(server, udp);
}

TEST_F(GstPeerPlayback, EndOfTheRecordingReachesTheHost)
{
    GstServer& server = *peer;
    // The driver knows where its recording ends.
    h.player->paramsResult = [](std::uint64_t seek) {
        return seek > START + 9000 ? RecordingPlaybackBase::END_OF_RECORDING : 0L;
    };
    // After the last picture the session ends, playback restores itself past it, and the
    // driver's answer ends the stream.
    playToTheEnd(h, server);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(KovraTest::waitFor([&] { return h.player->state() == RecordingPlaybackBase::STOPPED; }));
    auto const frames = h.host.frames();
    ASSERT_FALSE(frames.empty());
    expectExactTimes(frames, 0, START + 8000);
    EXPECT_GE(frames.back().timestamp, START + 9800);
    EXPECT_EQ(2u, h.action.count());
    h.teardownAndDestroy();
}

TEST_F(GstPeerPlayback, EndOfTheRecordingIsFoundWithoutTheDriversHelp)
{
    GstServer& server = *peer;
    // The server starts every PLAY at the key picture at or before the time asked for and says so
    // in its answer's Range. Asked to go on from just past the last picture, it sends the last
    // second again and ends again: the end of the recording, found once, with every frame dated
    // where it lies in the recording.
    playToTheEnd(h, server);
    if (HasFatalFailure())
        return;
    EXPECT_FALSE(server.process.waitForLines("REQUEST OPTIONS", 3,
        std::chrono::seconds(RecordingPlaybackBase::RESTORE_DELAY_SECONDS + 1)));
    EXPECT_EQ(std::vector<long>{264}, h.host.endsOfStream());
    EXPECT_EQ(RecordingPlaybackBase::STOPPED, h.player->state());
    EXPECT_EQ(2u, h.action.count());
    auto const ranges = server.values("PLAY-RANGE");
    ASSERT_EQ(2u, ranges.size()) << server.process.output();
    EXPECT_EQ("clock=19000101T000009.961Z-", ranges[1]);
    // The two seconds from the seek on, then the last second again from its key picture.
    auto const frames = h.host.frames();
    ASSERT_GE(frames.size(), 60u);
    std::size_t const replay = 50;
    expectExactTimes(std::vector<KovraTest::PlaybackFrame>(frames.begin(), frames.begin() + replay), 0, START + 8000);
    expectExactTimes(std::vector<KovraTest::PlaybackFrame>(frames.begin() + replay, frames.end()), 0, START + 9000);
    h.teardownAndDestroy();
}
