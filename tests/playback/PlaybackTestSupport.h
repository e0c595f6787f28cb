// A driver's player for the RTSP playback tests: session parameters of a test server, a Range
// writer that a test may replace, and a harness with the object's io_context on its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include "playback/RecordingPlaybackRTSP.h"
#include "support/ActionHandlerDoubles.h"
#include "support/Eventually.h"
#include "support/FrameFactoryDouble.h"
#include "support/PeerProcess.h"
#include "support/PlaybackDoubles.h"
#include "support/RecordingLogger.h"

namespace PlaybackTest {

using Zelm::Utility::RecordingPlaybackBase;
using Zelm::Utility::RecordingPlaybackRTSP;
using Zelm::Utility::RTSPClient;

// 2024-01-31 12:34:56.789 UTC.
constexpr std::uint64_t START = 1706704496789ULL;

class TestPlayer : public RecordingPlaybackRTSP {
public:
    TestPlayer(Zelm::LoggerOwner* parent, boost::asio::io_context& io, Zelm::MFF::IMultimediaFrameFactory* factory,
        Zelm::GDRV::Storage::ITrackIdEnumerator& tracks, Zelm::GDRV::IRecordingPlaybackHandler* handler)
        : RecordingPlaybackRTSP("cam", parent, io, factory, tracks, handler)
    {
    }
    ~TestPlayer() override
    {
        if (gone)
            *gone = true;
    }

    void requestRTSPParams(ParamsDone const& done) override
    {
        ++paramRequests;
        if (paramsResult) {
            long const result = paramsResult(seekTime());
            if (result != 0) {
                done(result, RTSPParams());
                return;
            }
        }
        RTSPParams params;
        params.url = path;
        params.connectionInfo = boost::make_shared<Zelm::asio::ConnectionInfo>();
        params.connectionInfo->endpoint = boost::asio::ip::tcp::endpoint(
            boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
        params.transport = RTSPClient::TCP;
        params.time = seekTime() != 0 ? seekTime() : start;
        done(0, params);
    }
    void addPlayTimeToRequest(RTSPClient::Request& request, std::uint64_t time) override
    {
        if (rangeWriter)
            rangeWriter(request, time);
        else
            RecordingPlaybackRTSP::addPlayTimeToRequest(request, time);
    }

    int port = 0;
    std::string path = "/rec";
    std::uint64_t start = START;
    std::atomic<int> paramRequests{0};
    std::function<long(std::uint64_t)> paramsResult;
    std::function<void(RTSPClient::Request&, std::uint64_t)> rangeWriter;
    std::atomic<bool>* gone = nullptr;
};

// The player's io_context runs on a thread of its own, as a driver's does; the test is the host.
struct Harness {
    explicit Harness(std::vector<boost::optional<std::string>> ids = {std::string("video")})
        : root(&logger, "test"), tracks(std::move(ids)), guard(boost::asio::make_work_guard(io))
    {
        worker = std::thread([this] { io.run(); });
        player = new TestPlayer(&root, io, &factory, tracks, &host);
        player->gone = &gone;
    }
    ~Harness()
    {
        if (player && !gone)
            player->Destroy();
        guard.reset();
        worker.join();
    }
    // Runs fn on the object's thread and waits for it.
    template <class F>
    void onObjectThread(F fn)
    {
        std::atomic<bool> done{false};
        boost::asio::post(io, [&] {
            fn();
            done = true;
        });
        KovraTest::waitFor([&] { return done.load(); });
    }
    bool waitActions(std::size_t n, std::chrono::milliseconds limit = KovraTest::SOON)
    {
        return KovraTest::waitFor([&] { return action.count() >= n; }, limit);
    }
    // What the player logged, for a failure's message.
    std::string journal() const
    {
        std::string out;
        for (auto const& text : logger.texts())
            out += text + "\n";
        return out;
    }
    long lastCode() const
    {
        auto const reports = action.reports();
        return reports.empty() ? -1 : reports.back().code;
    }
    void teardownAndDestroy()
    {
        player->Teardown();
        EXPECT_TRUE(host.waitForTorndown(KovraTest::SOON));
        player->Destroy();
        EXPECT_TRUE(gone.load());
        player = nullptr;
    }

    KovraTest::RecordingLogger logger;
    Zelm::LoggerOwner root;
    KovraTest::TrackIdList tracks;
    KovraTest::FrameFactoryDouble factory;
    KovraTest::RecordingPlaybackHandler host;
    KovraTest::RecordingAsyncActionHandler action;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
    std::thread worker;
    std::atomic<bool> gone{false};
    TestPlayer* player = nullptr;
};

} // namespace PlaybackTest
