// A driver's player for the RTSP playback tests: session parameters of a test server, a Range
// writer that a test may replace, what the PLAY answers said and, for a recorder that sends the
// replay header extension, each packet's time beside the time the recorder sent it for; and a
// harness with the object's io_context on its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include "filters/DynamicStreamFilter.h"
#include "playback/RecordingPlaybackRTSP.h"
#include "rtp/RTP.h"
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

// One video packet: the time the player gave it and, from the ONVIF replay header extension
// (profile 0xABAC: NTP time, flags, CSeq byte), the time in the recording it was sent for and the
// low byte of the CSeq of the PLAY that sent it.
struct PacketDating {
    std::uint64_t given = 0;
    std::uint64_t recorded = 0;
    unsigned play = 0;
};

// What the player's chains and answers report, shared with them: they may outlive the player.
struct PlayerRecords {
    void dated(std::uint64_t given, Zelm::Utility::RTPHeaderExtension const& extension)
    {
        if (extension.profile != 0xABAC || extension.data.size() < 12)
            return;
        auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(extension.data[i])); };
        std::uint64_t const seconds = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
        std::uint64_t const fraction = byte(4) << 24 | byte(5) << 16 | byte(6) << 8 | byte(7);
        PacketDating d;
        d.given = given;
        d.recorded = (seconds - 2208988800ULL) * 1000 + (fraction * 1000 + (1ULL << 31)) / (1ULL << 32);
        d.play = static_cast<unsigned>(byte(9));
        std::lock_guard<std::mutex> lock(mutex);
        packets.push_back(d);
    }
    void answered(Zelm::http::HeaderMultimap const& headers)
    {
        auto const range = headers.find("Range");
        std::lock_guard<std::mutex> lock(mutex);
        ranges.push_back(range == headers.end() ? std::string() : range->second);
    }
    std::vector<PacketDating> datings() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return packets;
    }
    std::vector<std::string> answeredRanges() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ranges;
    }

    mutable std::mutex mutex;
    std::vector<PacketDating> packets;
    std::vector<std::string> ranges; // of every PLAY answered without an error
};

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
        params.transport = transport;
        params.time = seekTime() != 0 ? seekTime() : start;
        done(0, params);
    }
    void rtspClientPlay(std::uint64_t time, double speed, ResponseHandler handler) override
    {
        std::shared_ptr<PlayerRecords> const log = records;
        RecordingPlaybackRTSP::rtspClientPlay(time, speed,
            [log, handler](boost::system::error_code const& error, Zelm::http::HeaderMultimap const& headers,
                boost::iterator_range<char const*> body) {
                if (!error)
                    log->answered(headers);
                handler(error, headers, body);
            });
    }
    void rtspClientAddTrack(Zelm::Utility::SDP::MediaTrack const& track, RTSPClient::TrackInitializer&& initializer) override
    {
        if (auto* rtp = initializer.filter().find<Zelm::Utility::RTPFilter>()) {
            if (track.media == "video" && rtp->timestampConverter) {
                auto const given = std::make_shared<std::uint64_t>(0);
                std::shared_ptr<PlayerRecords> const log = records;
                rtp->timestampConverter = [inner = rtp->timestampConverter, given](std::uint32_t rtpTime) {
                    boost::optional<std::uint64_t> const time = inner(rtpTime);
                    *given = time ? *time : 0;
                    return time;
                };
                rtp->headerExtensionHandler(
                    [log, given](Zelm::Utility::RTPHeaderExtension const& extension) { log->dated(*given, extension); });
            }
        }
        RecordingPlaybackRTSP::rtspClientAddTrack(track, std::move(initializer));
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
    RTSPClient::TransportProtocol transport = RTSPClient::TCP;
    std::shared_ptr<PlayerRecords> const records = std::make_shared<PlayerRecords>();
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
