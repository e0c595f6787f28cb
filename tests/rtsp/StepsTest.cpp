// The RTSP client's default steps on an in-memory socket: the step machine and its handler, the
// OPTIONS keep-alive choice, DESCRIBE with Content-Base and the SDP fallback, PLAY, PAUSE,
// TEARDOWN and the keep-alive timer.
#include <gtest/gtest.h>

#include "RtspTestSupport.h"
#include "core/Errors.h"

using namespace RtspTest;
using Zelm::Utility::RTSPClient;

namespace {

// Errors go into a vector, not a single slot, so a test can tell a handler that was called twice
// from one that was called once, and an empty vector means it has not been called yet.
struct StepsOutcome {
    std::vector<boost::system::error_code> errors;
    std::size_t mediaDescriptions = 0;
    bool gotDescription = false;
};

// The handler shares ownership of the outcome with the test, so a late call still writes to live
// memory. Tests wait on errors becoming non-empty, which works for success too, since a success
// pushes an error code of zero.
RTSPClient::StepsHandler stepsHandler(std::shared_ptr<StepsOutcome> outcome)
{
    return [outcome](boost::system::error_code const& ec, RTSPClient::StepsResult const& result) {
        outcome->errors.push_back(ec);
        // The pointer form of boost::get gives null when the variant holds something else, so a
        // result without a description leaves gotDescription false instead of throwing.
        if (auto description = boost::get<Zelm::Utility::SDP::SessionDescription&>(&result)) {
            outcome->gotDescription = true;
            outcome->mediaDescriptions = description->mediaDescriptions.size();
        }
    };
}

boost::system::error_code generic(int value)
{
    // Error codes compare equal only when both value and category match, so the category has to be
    // chosen here as well as the number.
    return boost::system::error_code(value, boost::system::generic_category());
}

// Keeps the order in which the requests were received, so one comparison checks which methods were
// sent, how often and in what sequence.
std::vector<std::string> methods(ClientFixture const& f)
{
    std::vector<std::string> out;
    for (auto const& r : f.requests)
        out.push_back(r.method);
    return out;
}

TEST(RtspSteps, AllFourStepsInOrderWithOneAnswer)
{
    ClientFixture f;
    f.serveDefaultSteps(twoTrackSdp());
    f.recordTracks();
    f.startWithoutSteps();
    auto outcome = std::make_shared<StepsOutcome>();
    // The steps argument is a bit mask: 1 is OPTIONS, 2 DESCRIBE, 4 SETUP and 8 PLAY, so 15 asks
    // for all four. SETUP is sent once per track, which gives five requests for two tracks.
    f.client.performDefaultSteps(15, stepsHandler(outcome));
    ASSERT_TRUE(f.runUntil([&] { return !outcome->errors.empty(); }));
    // The predicate is never true, so this runs the loop for the full 20 ms. A second call of the
    // handler would show up in that time and break the count of one below.
    f.runUntil([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_EQ((std::vector<std::string>{"OPTIONS", "DESCRIBE", "SETUP", "SETUP", "PLAY"}), methods(f));
    ASSERT_EQ(1u, outcome->errors.size());
    EXPECT_FALSE(outcome->errors[0]);
    // The description is handed over when DESCRIBE is the last step asked for; here SETUP and PLAY
    // follow and use it up inside the client.
    EXPECT_FALSE(outcome->gotDescription);
    EXPECT_EQ("application/sdp", f.requests[1].header("Accept"));
    EXPECT_EQ("rtsp://127.0.0.1:554/live/trackID=1", f.requests[2].uri);
    // Each track takes a pair of interleaved channels, the even one first: track 0 gets 0-1 and
    // track 1 gets 2-3.
    EXPECT_EQ("RTP/AVP/TCP;unicast;interleaved=0-1", f.requests[2].header("Transport"));
    EXPECT_EQ("RTP/AVP/TCP;unicast;interleaved=2-3", f.requests[3].header("Transport"));
    // The session identifier goes with every request after the first SETUP, without its parameters.
    EXPECT_EQ("", f.requests[2].header("Session"));
    EXPECT_EQ("12345678", f.requests[3].header("Session"));
    EXPECT_EQ("12345678", f.requests[4].header("Session"));
    EXPECT_EQ("npt=now-", f.requests[4].header("Range"));
    EXPECT_FALSE(f.result);
}

TEST(RtspSteps, DescribeThenSetupInTwoSequences)
{
    ClientFixture f;
    f.serveDefaultSteps(twoTrackSdp());
    f.recordTracks();
    f.startWithoutSteps();
    auto described = std::make_shared<StepsOutcome>();
    // 3 is OPTIONS plus DESCRIBE. The sequence stops there, and the parsed SDP comes back through
    // the handler.
    f.client.performDefaultSteps(3, stepsHandler(described));
    ASSERT_TRUE(f.runUntil([&] { return !described->errors.empty(); }));
    EXPECT_FALSE(described->errors[0]);
    EXPECT_TRUE(described->gotDescription);
    EXPECT_EQ(2u, described->mediaDescriptions);
    // DESCRIBE alone builds no track: the caller chooses.
    EXPECT_TRUE(f.session()->m_tracks.empty());
    // The SDP offered two tracks but only this one is added, so the SETUP sequence below must send
    // a single request. The track is in the session as soon as addTrack returns.
    f.client.addTrack(Zelm::Utility::SDP::MediaTrack());
    ASSERT_EQ(1u, f.session()->m_tracks.size());

    auto setUp = std::make_shared<StepsOutcome>();
    // 4 is SETUP alone. It works on the tracks the session already holds, so no second DESCRIBE is
    // sent.
    f.client.performDefaultSteps(4, stepsHandler(setUp));
    ASSERT_TRUE(f.runUntil([&] { return !setUp->errors.empty(); }));
    EXPECT_FALSE(setUp->errors[0]);
    EXPECT_EQ((std::vector<std::string>{"OPTIONS", "DESCRIBE", "SETUP"}), methods(f));
}

TEST(RtspSteps, EveryCallHearsBackAndAFailedStepFreesTheSession)
{
    ClientFixture f;
    auto noSession = std::make_shared<StepsOutcome>();
    // No session has been started yet. The call still has to answer through its handler, with
    // EINVAL, rather than drop it silently.
    f.client.performDefaultSteps(15, stepsHandler(noSession));
    f.runUntil([&] { return !noSession->errors.empty(); });
    ASSERT_EQ(1u, noSession->errors.size());
    EXPECT_EQ(generic(EINVAL), noSession->errors[0]);

    f.respond = [&](WrittenRequest const& r) { f.feed(answer(r.cseq, "404 Not Found")); };
    f.startWithoutSteps();
    auto none = std::make_shared<StepsOutcome>();
    // A mask of 0 names no step, and 32 below has none of the bits 1, 2, 4 and 8. Both are refused
    // with EINVAL and must not occupy the session, or the valid sequence after them would be
    // turned away as busy.
    f.client.performDefaultSteps(0, stepsHandler(none));
    auto onlyUnknownBits = std::make_shared<StepsOutcome>();
    f.client.performDefaultSteps(32, stepsHandler(onlyUnknownBits));
    auto failing = std::make_shared<StepsOutcome>();
    f.client.performDefaultSteps(3, stepsHandler(failing));
    auto busy = std::make_shared<StepsOutcome>();
    // The sequence started just above is still waiting for its OPTIONS answer, so this one is
    // refused with EINPROGRESS. It is not queued: no DESCRIBE may appear later on its behalf.
    f.client.performDefaultSteps(2, stepsHandler(busy));
    // The wait covers only the last two handlers. The two EINVAL answers are read with at(0),
    // which throws if nothing was recorded, so a missing call fails the test instead of reading
    // past the end.
    ASSERT_TRUE(f.runUntil([&] { return !failing->errors.empty() && !busy->errors.empty(); }));
    EXPECT_EQ(generic(EINVAL), none->errors.at(0));
    EXPECT_EQ(generic(EINVAL), onlyUnknownBits->errors.at(0));
    EXPECT_EQ(generic(EINPROGRESS), busy->errors.at(0));
    EXPECT_EQ(Zelm::http::makeHttpError(404), failing->errors.at(0));
    // The failed OPTIONS dropped the DESCRIBE behind it: a new sequence is taken.
    EXPECT_EQ(1u, f.count("OPTIONS"));
    EXPECT_EQ(0u, f.count("DESCRIBE"));
    // The 404 ended the earlier sequence, so the busy state must be gone. This DESCRIBE reaches
    // the server and fails with its own 404, not with EINPROGRESS.
    auto again = std::make_shared<StepsOutcome>();
    f.client.performDefaultSteps(2, stepsHandler(again));
    ASSERT_TRUE(f.runUntil([&] { return !again->errors.empty(); }));
    EXPECT_EQ(Zelm::http::makeHttpError(404), again->errors.at(0));
    EXPECT_EQ(1u, f.count("DESCRIBE"));
    EXPECT_FALSE(f.result); // with a steps handler, a failed step leaves the session up
}

// Over UDP a track's sockets are opened before its SETUP goes out. A refused SETUP must leave the
// track not set up: a retried sequence sets it up again instead of skipping it and reporting
// success (the session then died of the first-RTP time-out).
TEST(RtspSteps, ARetriedSequenceSetsUpTheTrackWhoseUdpSetupFailed)
{
    ClientFixture f;
    f.serveDefaultSteps(twoTrackSdp());
    // The default responder is copied before f.respond is replaced. Calling f.respond from inside
    // the new lambda would call the lambda itself without end.
    auto const serve = f.respond;
    // Captured by reference, so clearing it later makes the same responder accept SETUP without
    // being installed again.
    bool refuse = true;
    f.respond = [&](WrittenRequest const& r) {
        if (r.method != "SETUP")
            return serve(r);
        if (refuse)
            return f.feed(answer(r.cseq, "461 Unsupported Transport"));
        // Echoes the Transport header the client sent, with its client ports, and adds the
        // server's pair, as a UDP SETUP answer needs both.
        f.feed(answer(r.cseq, "200 OK",
            "Session: 12345678\r\nTransport: " + r.header("Transport") + ";server_port=6970-6971\r\n"));
    };
    f.recordTracks();
    f.client.transportProtocol = RTSPClient::UDP;
    f.startWithoutSteps();
    auto refused = std::make_shared<StepsOutcome>();
    // 7 is OPTIONS, DESCRIBE and SETUP, so PLAY stays out of the picture.
    f.client.performDefaultSteps(7, stepsHandler(refused));
    ASSERT_TRUE(f.runUntil([&] { return !refused->errors.empty(); }));
    EXPECT_EQ(Zelm::http::makeHttpError(461), refused->errors[0]);
    // The first refusal stops the sequence: the second track's SETUP is not attempted.
    ASSERT_EQ(1u, f.count("SETUP"));

    refuse = false;
    auto retried = std::make_shared<StepsOutcome>();
    // The tracks from the earlier DESCRIBE are still in the session, so SETUP alone is enough for
    // the retry.
    f.client.performDefaultSteps(4, stepsHandler(retried));
    ASSERT_TRUE(f.runUntil([&] { return !retried->errors.empty(); }));
    EXPECT_FALSE(retried->errors[0]) << retried->errors[0].message();
    std::vector<std::string> setups;
    for (auto const& r : f.requests)
        if (r.method == "SETUP")
            setups.push_back(r.uri);
    // The first entry is the refused SETUP. The retry then starts again from the first track and
    // goes on to the second, which makes three in total.
    EXPECT_EQ((std::vector<std::string>{"rtsp://127.0.0.1:554/live/trackID=1", "rtsp://127.0.0.1:554/live/trackID=1",
                  "rtsp://127.0.0.1:554/live/trackID=2"}),
        setups);
}

TEST(RtspSteps, PublicHeaderChoosesTheKeepAlive)
{
    // A configured method stays if the server lists it. Otherwise GET_PARAMETER is preferred to
    // OPTIONS, as the fourth row shows with both on offer. If neither is listed, or there is no
    // Public header, the configured one stays. The third row mixes a bare comma and a bare space
    // as separators.
    struct Case {
        char const* configured;
        char const* publicHeader; // null: no Public header
        char const* chosen;
    } const cases[] = {
        {"OPTIONS", "OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN", "OPTIONS"},
        {"GET_PARAMETER", "OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN", "OPTIONS"},
        {"OPTIONS", "DESCRIBE,GET_PARAMETER OPTIONS", "OPTIONS"},
        {"SET_PARAMETER", "DESCRIBE, GET_PARAMETER, OPTIONS", "GET_PARAMETER"},
        {"SET_PARAMETER", "DESCRIBE, PLAY", "SET_PARAMETER"},
        {"GET_PARAMETER", nullptr, "GET_PARAMETER"},
    };
    for (auto const& c : cases) {
        ClientFixture f;
        f.client.keepAliveCommand = c.configured;
        std::string const header = c.publicHeader ? std::string("Public: ") + c.publicHeader + "\r\n" : "";
        f.respond = [&](WrittenRequest const& r) { f.feed(answer(r.cseq, "200 OK", header)); };
        f.startWithoutSteps();
        auto outcome = std::make_shared<StepsOutcome>();
        f.client.performDefaultSteps(1, stepsHandler(outcome));
        ASSERT_TRUE(f.runUntil([&] { return !outcome->errors.empty(); }));
        EXPECT_FALSE(outcome->errors[0]);
        // The choice is written back into the client's own setting, so after OPTIONS
        // keepAliveCommand may no longer hold what the caller configured.
        EXPECT_EQ(c.chosen, f.client.keepAliveCommand)
            << c.configured << " / " << (c.publicHeader ? c.publicHeader : "-");
        if (!c.publicHeader) {
            EXPECT_TRUE(f.logger.contains(" Can't find Public header in OPTIONS response "));
        }
    }
}

TEST(RtspSteps, ContentBaseAndControlsMakeTheTrackUrls)
{
    // An asterisk counts as no base, and the request URL is used. An absolute control replaces the
    // base altogether. A control with a leading slash is still appended to the path, with one
    // slash between: /live and /stream=0 give /live/stream=0.
    struct Case {
        char const* contentBase; // null: none
        char const* control;
        char const* setupUri;
    } const cases[] = {
        {"*", "trackID=1", "rtsp://127.0.0.1:554/live/trackID=1"},
        {"rtsp://cam/live/", "trackID=1", "rtsp://cam/live/trackID=1"},
        {"rtsp://cam/live/", "rtsp://other/abs/track", "rtsp://other/abs/track"},
        {nullptr, "/stream=0", "rtsp://127.0.0.1:554/live/stream=0"},
        {"rtsps://cam:322/live/", "trackID=1", "rtsps://cam:322/live/trackID=1"},
        // A base written as a path of the same server, and one that is no URL at all.
        {"/media/", "trackID=1", "rtsp://127.0.0.1:554/media/trackID=1"},
        {"video1", "trackID=1", "rtsp://127.0.0.1:554/live/trackID=1"},
    };
    for (auto const& c : cases) {
        ClientFixture f;
        f.recordTracks();
        std::string const sdp = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
                                "a=rtpmap:96 H264/90000\r\na=control:"
            + std::string(c.control) + "\r\n";
        f.serveDefaultSteps(sdp);
        // The responder is copied into the lambda by value, because f.respond is overwritten in
        // the same statement that needs the old one. Requests other than a DESCRIBE with a base to
        // send fall through to it.
        auto serve = f.respond;
        f.respond = [&, serve](WrittenRequest const& r) {
            if (r.method == "DESCRIBE" && c.contentBase)
                f.feed(answer(r.cseq, "200 OK", std::string("Content-Base: ") + c.contentBase + "\r\n", sdp));
            else
                serve(r);
        };
        f.startWithoutSteps();
        auto outcome = std::make_shared<StepsOutcome>();
        // 6 is DESCRIBE plus SETUP. With a single track that means exactly two requests, so index
        // 1 below is the SETUP.
        f.client.performDefaultSteps(6, stepsHandler(outcome));
        ASSERT_TRUE(f.runUntil([&] { return !outcome->errors.empty(); }));
        EXPECT_FALSE(outcome->errors[0]);
        ASSERT_EQ(2u, f.requests.size());
        EXPECT_EQ(c.setupUri, f.requests[1].uri);
    }
}

TEST(RtspSteps, RtspErrorAnswersAreLoggedWithTheirRtspReason)
{
    // The reason in the log comes from the code and not from the status line: the third server
    // says "Stream Not Found", yet the log must read "Not Found". 551 and 454 are RTSP codes that
    // a table of HTTP reasons alone would not know.
    for (auto const& status : {std::make_pair("551 Option not supported", " (code 551): Option not supported:"),
             std::make_pair("454 Session Not Found", " (code 454): Session Not Found:"),
             std::make_pair("404 Stream Not Found", " (code 404): Not Found:")}) {
        ClientFixture f;
        f.recordTracks();
        f.serveDefaultSteps(h264Sdp());
        auto serve = f.respond;
        f.respond = [&, serve](WrittenRequest const& r) {
            if (r.method == "PLAY")
                f.feed(answer(r.cseq, status.first));
            else
                serve(r);
        };
        // Here the session runs the default steps itself. Without a steps handler to report to, a
        // failed PLAY ends the session, unlike the failures in the tests that pass a handler.
        f.start();
        ASSERT_TRUE(f.ended()) << status.first;
        EXPECT_TRUE(f.logger.contains(std::string(" Ending RTSP session with error") + status.second))
            << status.first;
        EXPECT_FALSE(f.logger.contains("Unknown HTTP error")) << status.first;
    }
}

TEST(RtspSteps, SdpFallbackAndItsFailures)
{
    // No version line: the session part does not parse, the media sections still give tracks.
    ClientFixture f;
    f.recordTracks();
    f.serveDefaultSteps("o=- 1 1 IN IP4 0.0.0.0\r\ns=broken\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                        "a=control:trackID=7\r\n");
    f.startWithoutSteps();
    auto outcome = std::make_shared<StepsOutcome>();
    f.client.performDefaultSteps(6, stepsHandler(outcome));
    ASSERT_TRUE(f.runUntil([&] { return !outcome->errors.empty(); }));
    EXPECT_FALSE(outcome->errors[0]);
    EXPECT_TRUE(f.logger.contains("Couldn't parse SDP. Parsed part:"));
    // The sequence ends with SETUP, so the last request carries the URL built from the control
    // line that the fallback found.
    EXPECT_EQ("rtsp://127.0.0.1:554/live/trackID=7", f.requests.back().uri);

    ClientFixture g;
    // No m= section at all: the fallback has nothing to build a track from, and the sequence fails
    // with EINVAL.
    g.serveDefaultSteps("o=- 1 1 IN IP4 0.0.0.0\r\ns=no media\r\n");
    g.startWithoutSteps();
    auto noMedia = std::make_shared<StepsOutcome>();
    g.client.performDefaultSteps(6, stepsHandler(noMedia));
    ASSERT_TRUE(g.runUntil([&] { return !noMedia->errors.empty(); }));
    EXPECT_EQ(generic(EINVAL), noMedia->errors[0]);
    EXPECT_TRUE(g.logger.contains("Couldn't find media description in SDP. SDP body:"));
}

TEST(RtspSteps, DescribeWithoutUsableTrackEndsTheSession)
{
    ClientFixture f; // no sink and no initialiser: nothing takes the tracks
    f.serveDefaultSteps(h264Sdp());
    f.startWithoutSteps();
    auto outcome = std::make_shared<StepsOutcome>();
    f.client.performDefaultSteps(15, stepsHandler(outcome));
    ASSERT_TRUE(f.ended());
    EXPECT_EQ(boost::asio::error::eof, *f.result);
    // The session's end and the steps handler are separate callbacks, so the handler gets its own
    // wait. It must receive the same eof although SETUP and PLAY were never reached.
    ASSERT_TRUE(f.runUntil([&] { return !outcome->errors.empty(); }));
    EXPECT_EQ(boost::asio::error::eof, outcome->errors[0]);
    EXPECT_TRUE(f.logger.contains("No tracks to play. Ending session."));
}

TEST(RtspSteps, KeepAlivePeriodFollowsTheSessionTimeout)
{
    // Long time-outs lose five seconds: 30 s gives 25 s, and a missing value counts as RTSP's
    // default of 60 s, giving 55 s. Short ones are halved, 5 s to 2.5 s, but not below one second,
    // so 1 s stays 1 s. Zero switches the keep-alive off.
    struct Case {
        char const* session;
        long long periodMs; // 0: no keep-alive
    } const cases[] = {
        {"abc;timeout=30", 25000},
        {"abc", 55000},
        {"abc;timeout=5", 2500},
        {"abc;timeout=1", 1000},
        {"abc;timeout=0", 0},
    };
    for (auto const& c : cases) {
        ClientFixture f;
        f.recordTracks();
        f.serveDefaultSteps(h264Sdp(), c.session);
        f.startWithoutSteps();
        auto outcome = std::make_shared<StepsOutcome>();
        f.client.performDefaultSteps(15, stepsHandler(outcome));
        ASSERT_TRUE(f.runUntil([&] { return !outcome->errors.empty(); }));
        auto session = f.session();
        // The idle flag is 1 while no keep-alive is scheduled and 0 once the timer has been
        // charged.
        EXPECT_EQ(c.periodMs == 0 ? 1u : 0u, session->m_keepAliveTimerIdle.load()) << c.session;
        if (c.periodMs) {
            EXPECT_EQ(c.periodMs, session->m_keepAlivePeriod.count()) << c.session;
        }
        // A second PLAY answer leaves a running keep-alive and its period alone.
        auto const before = session->m_keepAlivePeriod;
        // Stands in for a later answer with a longer time-out by charging the timer directly. If
        // the running timer were charged anew, the period would move away from the saved one. With
        // time-out 0 no timer was running, so that row has nothing to compare.
        session->m_sessionTimeout = 100;
        session->chargeKeepAliveTimer();
        if (c.periodMs) {
            EXPECT_EQ(before, session->m_keepAlivePeriod);
        }
    }
}

TEST(RtspSteps, KeepAliveGoesOutAndOnlyAsAMethodToken)
{
    ClientFixture f;
    f.recordTracks();
    f.client.keepAliveCommand = "GET_PARAMETER";
    // The test feeds no RTP, so the first-RTP time-out is set far beyond the test's length.
    // Otherwise it could end the session before the keep-alives are seen.
    f.client.defaultRtpTimeout = boost::posix_time::seconds(60);
    f.serveDefaultSteps(h264Sdp(), "abc;timeout=2");
    f.startWithoutSteps();
    auto outcome = std::make_shared<StepsOutcome>();
    f.client.performDefaultSteps(15, stepsHandler(outcome));
    // A time-out of 2 s gives a period of about one second. Two requests prove that the timer is
    // charged again after the first.
    ASSERT_TRUE(f.runUntil([&] { return f.count("GET_PARAMETER") >= 2; }, std::chrono::seconds(10)));
    EXPECT_EQ("abc", f.requests.back().header("Session"));

    ClientFixture g;
    g.recordTracks();
    g.client.keepAliveCommand = "OPTIONS"; // kept by OPTIONS, then changed by the settings
    g.client.defaultRtpTimeout = boost::posix_time::seconds(60);
    g.serveDefaultSteps(h264Sdp(), "abc;timeout=2");
    g.startWithoutSteps();
    auto second = std::make_shared<StepsOutcome>();
    // 14 leaves out OPTIONS, so no Public header can replace the configured method.
    g.client.performDefaultSteps(14, stepsHandler(second));
    ASSERT_TRUE(g.runUntil([&] { return !second->errors.empty(); }));
    // Changed after PLAY, with the timer already running: the check has to be made when the
    // keep-alive is sent, not only when the sequence starts. Written out as it stands, the line
    // break in this value would add a header line to the request.
    g.client.keepAliveCommand = "OPTIONS rtsp://x RTSP/1.0\r\nX-Injected: 1";
    g.runUntil([] { return false; }, std::chrono::milliseconds(2500));
    EXPECT_TRUE(g.logger.contains(" Keep-alive command is not an RTSP method; no keep-alive is sent"));
    // Looks at the raw bytes written, not at parsed requests, so the text is found wherever in the
    // stream it might land.
    for (auto const& w : g.state->writes)
        EXPECT_EQ(std::string::npos, w.find("X-Injected"));
}

TEST(RtspSteps, UnansweredKeepAlivesGoThroughTheCollapser)
{
    ClientFixture f;
    f.recordTracks();
    f.client.keepAliveCommand = "GET_PARAMETER";
    f.client.defaultRtpTimeout = boost::posix_time::seconds(60);
    // Shorter than the one-second keep-alive period, so each unanswered request times out before
    // the next one is sent.
    f.client.requestTimeout = boost::posix_time::milliseconds(300);
    f.serveDefaultSteps(h264Sdp(), "abc;timeout=1");
    auto serve = f.respond;
    f.respond = [&, serve](WrittenRequest const& r) {
        if (r.method != "GET_PARAMETER")
            serve(r);
    };
    f.start();
    ASSERT_TRUE(f.runUntil([&] { return f.count("GET_PARAMETER") >= 4; }, std::chrono::seconds(15)));
    // The fourth request has just gone out. 400 ms lets its 300 ms time-out pass too, so the count
    // below is taken after four time-outs, not three.
    f.runUntil([] { return false; }, std::chrono::milliseconds(400));
    // One line for the first, the rest counted by the collapser; the session goes on.
    EXPECT_EQ(1u, f.logger.countContaining(" Timeout of request GET_PARAMETER"));
    EXPECT_FALSE(f.result);
}

TEST(RtspSteps, PauseStopsTheRtpTimeoutAndAFailedPauseEndsTheSession)
{
    ClientFixture f;
    f.recordTracks();
    f.client.defaultRtpTimeout = boost::posix_time::milliseconds(800);
    f.serveDefaultSteps(h264Sdp());
    f.startWithoutSteps();
    auto outcome = std::make_shared<StepsOutcome>();
    f.client.performDefaultSteps(15, stepsHandler(outcome));
    ASSERT_TRUE(f.runUntil([&] { return !outcome->errors.empty(); }));
    boost::optional<boost::system::error_code> paused;
    f.client.pause([&](boost::system::error_code const& ec, Zelm::http::HeaderMultimap const&,
                       boost::iterator_range<char const*>) { paused = ec; });
    ASSERT_TRUE(f.runUntil([&] { return paused.has_value(); }));
    EXPECT_FALSE(*paused);
    EXPECT_TRUE(f.logger.contains("Process PAUSE response"));
    // Longer than the 800 ms RTP time-out, so a timer left running by PAUSE would have ended the
    // session within this wait.
    f.runUntil([] { return false; }, std::chrono::milliseconds(1300));
    EXPECT_FALSE(f.result) << "a paused session is not ended for lack of RTP";

    // Replaces the responder for the second PAUSE only. The session is already paused, and this
    // refusal must end it, with the same error for handler and session.
    f.respond = [&](WrittenRequest const& r) { f.feed(answer(r.cseq, "455 Method Not Valid In This State")); };
    boost::optional<boost::system::error_code> refused;
    f.client.pause([&](boost::system::error_code const& ec, Zelm::http::HeaderMultimap const&,
                       boost::iterator_range<char const*>) { refused = ec; });
    ASSERT_TRUE(f.ended());
    // There is no separate wait for the handler, so it must have run by the time the session is
    // seen to have ended.
    EXPECT_EQ(Zelm::http::makeHttpError(455), *refused);
    EXPECT_EQ(Zelm::http::makeHttpError(455), *f.result);
}

TEST(RtspSteps, NoRtpAfterPlayEndsTheSession)
{
    ClientFixture f;
    f.recordTracks();
    // Time-outs are stored under the track's control name and can be set before the track exists.
    // A name without an entry falls back to defaultRtpTimeout.
    f.client.setTrackRtpTimeout("trackID=1", boost::posix_time::milliseconds(200));
    f.serveDefaultSteps(h264Sdp());
    f.start(); // steps run by the session itself
    ASSERT_TRUE(f.ended());
    EXPECT_EQ(generic(ETIMEDOUT), *f.result);
    EXPECT_TRUE(f.logger.contains(" Reason : first rtp timeout"));
    EXPECT_EQ(boost::posix_time::milliseconds(200), f.client.getTrackRtpTimeout("trackID=1"));
    EXPECT_EQ(f.client.defaultRtpTimeout, f.client.getTrackRtpTimeout("other"));
}

// Mends a session that set up a back channel beside its video: the first RTP time-out was armed
// on the back channel too, where nothing ever comes, and ended the session while the video flowed.
TEST(RtspSteps, TheFirstRtpTimeoutWatchesOnlyTracksTheServerSendsOn)
{
    struct Case {
        char const* direction;
        bool watched;
    } const cases[] = {
        {"", true},
        {"a=recvonly\r\n", true},
        {"a=sendrecv\r\n", true},
        {"a=sendonly\r\n", false}, // the back channel
    };
    for (Case const& k : cases) {
        ClientFixture f;
        f.recordTracks();
        // The video track gets 60 s and the audio track 200 ms, so if the session ends quickly,
        // only the audio track's timer can be the cause.
        f.client.defaultRtpTimeout = boost::posix_time::seconds(60);
        f.client.setTrackRtpTimeout("back", boost::posix_time::milliseconds(200));
        // The audio section is appended after the video, so it becomes the second track. Its
        // control name "back" matches the time-out set above. A section with no direction line is
        // watched like one that says sendrecv.
        f.serveDefaultSteps(h264Sdp() + "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n" + k.direction
            + "a=control:back\r\n");
        f.start();
        ASSERT_TRUE(f.runUntil([&] { return f.count("PLAY") == 1; })) << k.direction;
        if (k.watched) {
            ASSERT_TRUE(f.ended()) << k.direction;
            EXPECT_EQ(generic(ETIMEDOUT), *f.result) << k.direction;
            EXPECT_TRUE(f.logger.contains(" Reason : first rtp timeout")) << k.direction;
            continue;
        }
        // Stops early if the session ends, and otherwise waits five times the 200 ms that would
        // have ended it.
        f.runUntil([&] { return f.result.has_value(); }, std::chrono::milliseconds(1000));
        EXPECT_FALSE(f.result) << k.direction;
        auto const session = f.session();
        ASSERT_TRUE(session);
        ASSERT_EQ(2u, session->m_tracks.size());
        // A track that is not watched is still set up: it keeps its direction, stored as 1 for
        // a=sendonly, and the second channel pair, which starts at 2.
        EXPECT_EQ(1u, session->m_tracks[1]->direction);
        EXPECT_EQ(2, session->m_tracks[1]->channel);
    }
}

TEST(RtspSteps, PauseAndTeardownAroundTheConnection)
{
    {
        // Without a session: the handler hears of it.
        ClientFixture f;
        boost::optional<boost::system::error_code> paused;
        f.client.pause([&](boost::system::error_code const& ec, Zelm::http::HeaderMultimap const&,
                           boost::iterator_range<char const*>) { paused = ec; });
        ASSERT_TRUE(f.runUntil([&] { return paused.has_value(); }));
        EXPECT_EQ(Zelm::Utility::makeSystemError(EINVAL), *paused);
        // teardown takes no handler, so its return value is the only sign that there was no
        // session to end.
        EXPECT_FALSE(f.client.teardown(boost::system::error_code()));
    }
    {
        // Before the connection is up: the session ends, and the PAUSE handler is told why.
        ClientFixture f;
        f.startWithoutSteps();
        boost::optional<boost::system::error_code> paused;
        // Called before the event loop has run, so the connection cannot be up yet and no PAUSE
        // can be written.
        f.client.pause([&](boost::system::error_code const& ec, Zelm::http::HeaderMultimap const&,
                           boost::iterator_range<char const*>) { paused = ec; });
        ASSERT_TRUE(f.ended());
        ASSERT_TRUE(f.runUntil([&] { return paused.has_value(); }));
        EXPECT_EQ(Zelm::Utility::makeSystemError(ENOTCONN), *paused);
    }
    {
        // An answered TEARDOWN ends the session with the reason given.
        ClientFixture f;
        f.respond = [&](WrittenRequest const& r) { f.feed(answer(r.cseq)); };
        f.startWithoutSteps();
        // The session exists before its connection does, hence both checks. A TEARDOWN asked for
        // too early could not be sent and answered as this case needs.
        ASSERT_TRUE(f.runUntil([&] { return f.session() && f.session()->m_connected; }));
        // An error that nothing else in this exchange would produce, so finding it in the result
        // shows that it came from the teardown call and not from the server's 200 answer.
        auto const reason = Zelm::Utility::makeZelmError(Zelm::Utility::WRONG_STATE);
        EXPECT_TRUE(f.client.teardown(reason));
        ASSERT_TRUE(f.ended());
        EXPECT_EQ(reason, *f.result);
        EXPECT_EQ("TEARDOWN", f.requests.back().method);
    }
}

TEST(RtspSteps, PauseSentAsACallerRequestStopsTheRtpTimeout)
{
    ClientFixture f;
    f.recordTracks();
    f.client.defaultRtpTimeout = boost::posix_time::milliseconds(800);
    f.serveDefaultSteps(h264Sdp());
    f.startWithoutSteps();
    auto outcome = std::make_shared<StepsOutcome>();
    f.client.performDefaultSteps(15, stepsHandler(outcome));
    ASSERT_TRUE(f.runUntil([&] { return !outcome->errors.empty(); }));
    boost::optional<boost::system::error_code> paused;
    // The request is built by the caller and does not go through pause(), so the session has to
    // recognise PAUSE by its method name and stop the RTP time-out all the same.
    f.client.sendRequest(RTSPClient::Request(
        "PAUSE",
        [&](boost::system::error_code const& ec, Zelm::http::HeaderMultimap const&,
            boost::iterator_range<char const*>) { paused = ec; },
        f.client));
    ASSERT_TRUE(f.runUntil([&] { return paused.has_value(); }));
    // Again well past the 800 ms time-out, which would have ended the session if it were still
    // armed.
    f.runUntil([] { return false; }, std::chrono::milliseconds(1300));
    EXPECT_FALSE(f.result);
}

} // namespace
