// Frame, packet and connection statistics, and the periodic statistic reporter.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "rtp/StatisticReporter.h"
#include "rtp/Statistics.h"
#include "support/FakeMediaClock.h"
#include "support/MediaHandlersDouble.h"
#include "support/RecordingLogger.h"

using namespace Zelm::Utility;

namespace {

std::uint64_t const START = 1704067200000; // 2024-01-01 00:00:00 UTC
std::uint64_t const RELATIVE = std::uint64_t(1) << 56;

class Statistic : public FramesStatistic {
public:
    explicit Statistic(Zelm::ILogger* logger = nullptr) : FramesStatistic("video"), m_logger(logger) {}
    Zelm::ILogger* getLogger() const override { return m_logger; }
    std::string getAdditionalInfo() const override { return additional; }
    std::string additional;

private:
    Zelm::ILogger* m_logger;
};

struct Published {
    void operator()(std::string const& key, std::string const& value) { values.emplace_back(key, value); }
    std::vector<std::pair<std::string, std::string>> values;
};

} // namespace

TEST(StatisticKeys, HaveTheirPublishedNames)
{
    EXPECT_EQ(STATISTIC_KEY_FPS, "drv_fps");
    EXPECT_EQ(STATISTIC_KEY_LOST_PACKETS, "drv_lost_packets");
    EXPECT_EQ(STATISTIC_KEY_RECONNECTS, "drv_reconects");
}

TEST(FramesStatistic, FirstFrameIsReportedAtOnceWithoutIntervalPieces)
{
    KovraTest::FakeMediaClock clock(START + 40);
    KovraTest::RecordingLogger logger;
    Statistic statistic(&logger);
    Published published;
    statistic.statisticHandler = std::ref(published);
    statistic.setCurrentTimestamp(START);
    statistic.additional = "extra";
    statistic.onFrame(100, true);
    ASSERT_EQ(logger.count(), 1u);
    EXPECT_EQ(logger.records()[0].level, 0u);
    EXPECT_EQ(logger.records()[0].text, "Reported 1 video frames. t=2024-Jan-01 00:00:00/1704067200000 tT=0.040 size=100 "
                                        "key Stream out of sync was registered 0times extra");
    EXPECT_TRUE(published.values.empty()) << "no rate for the first frame";
}

TEST(FramesStatistic, ReportPiecesOfALaterReport)
{
    KovraTest::FakeMediaClock clock(START);
    Statistic statistic;
    statistic.setCurrentTimestamp(START);
    statistic.onFrame(10, false);
    clock.advance(1500);
    statistic.setCurrentTimestamp(START - 40);
    statistic.onFrame(10, false);
    statistic.streamOutOfSync();
    EXPECT_EQ(statistic.getFramesStatistic(clock.get(), 0, false),
              "Reported 2 video frames. t=2023-Dec-31 23:59:59.960000/1704067199960 tT=1.540 d=-0.040 dT=1.500 dF=1 "
              "dFps=0.666667 Stream out of sync was registered 1times ");
    statistic.setCurrentTimestamp(RELATIVE + 1500);
    EXPECT_EQ(statistic.getFramesStatistic(clock.get(), 0, false).substr(0, 60),
              "Reported 2 video frames. t=00:00:01.500000/72057594037929436");
}

TEST(FramesStatistic, FrameRateIsPublishedAfterElevenWholeSeconds)
{
    KovraTest::FakeMediaClock clock(START);
    Statistic statistic;
    Published published;
    statistic.statisticHandler = std::ref(published);
    statistic.onFrame(1, false); // opens the rate window
    for (int i = 0; i < 273; ++i) {
        clock.advance(40);
        statistic.onFrame(1, false);
    }
    clock.set(START + 10999);
    statistic.onFrame(1, false);
    EXPECT_TRUE(published.values.empty());
    clock.set(START + 11000);
    statistic.onFrame(1, false);
    ASSERT_EQ(published.values.size(), 1u);
    EXPECT_EQ(published.values[0].first, "drv_fps");
    EXPECT_EQ(published.values[0].second, "25.000000"); // 275 frames in the 11 s since the window opened
}

TEST(FramesStatistic, FrameRateIsMeasuredPastAWallClockThatIsSet)
{
    for (std::int64_t step : {std::int64_t(-3600000), std::int64_t(3600000)}) {
        KovraTest::FakeMediaClock clock(START);
        Statistic statistic;
        Published published;
        statistic.statisticHandler = std::ref(published);
        statistic.onFrame(1, false);
        for (int i = 0; i < 275; ++i) {
            clock.advance(40);
            if (i == 100)
                clock.setWall(clock.get() + static_cast<std::uint64_t>(step));
            statistic.onFrame(1, false);
        }
        ASSERT_EQ(published.values.size(), 1u) << step;
        EXPECT_EQ(published.values[0].second, "25.000000") << step;
    }
}

TEST(FramesStatistic, ReportsEveryThousandFramesOrNinetySecondsAndOnTheSwitchToAbsoluteTime)
{
    KovraTest::FakeMediaClock clock(START);
    KovraTest::RecordingLogger logger;
    Statistic statistic(&logger);
    statistic.setCurrentTimestamp(RELATIVE + 1);
    statistic.onFrame(1, false);
    statistic.setCurrentTimestamp(START);
    statistic.onFrame(1, false); // relative to absolute: at once
    EXPECT_EQ(logger.count(), 2u);
    for (int i = 0; i < 999; ++i)
        statistic.onFrame(1, false);
    EXPECT_EQ(logger.count(), 2u);
    statistic.onFrame(1, false); // the 1000th since the last report
    EXPECT_EQ(logger.count(), 3u);
    clock.advance(90000);
    statistic.onFrame(1, false);
    EXPECT_EQ(logger.count(), 4u);

    // A suppressed report still starts a new interval.
    logger.setThreshold(1);
    clock.advance(90000);
    statistic.onFrame(1, false);
    logger.setThreshold(0);
    clock.advance(1000);
    statistic.onFrame(1, false);
    EXPECT_EQ(logger.count(), 4u);
}

TEST(FramesStatistic, ResetKeepsThresholdsGivenAsZero)
{
    KovraTest::FakeMediaClock clock(START);
    KovraTest::RecordingLogger logger;
    Statistic statistic(&logger);
    statistic.resetFrameCounter(5, 0);
    statistic.onFrame(1, false);
    statistic.streamOutOfSync();
    statistic.resetFrameCounter(0, 0);
    EXPECT_EQ(statistic.frameCounter(), 0u);
    EXPECT_EQ(statistic.outOfSyncCounter(), 0u);
    for (int i = 0; i < 6; ++i)
        statistic.onFrame(1, false);
    EXPECT_EQ(logger.count(), 3u); // first frame before and after the reset, then five frames on
}

TEST(PacketAndConnectionStatistics, PublishTheirCounts)
{
    PacketsStatistic packets;
    packets.updateLostPackets(3); // no callback: nothing
    Published published;
    packets.statisticHandler = std::ref(published);
    packets.updateLostPackets(7);
    packets.updateLostPackets(7); // every packet reports the count; only a change goes out
    ConnectsStatistic connections{std::ref(published)};
    connections.onConnectionStart();
    connections.onConnectionStart();
    std::vector<std::pair<std::string, std::string>> const expected = {
        {"drv_lost_packets", "7"}, {"drv_reconects", "1"}, {"drv_reconects", "2"}};
    EXPECT_EQ(published.values, expected);
    packets.updateLostPackets(8);
    EXPECT_EQ(published.values.back(), std::make_pair(std::string("drv_lost_packets"), std::string("8")));
    ConnectsStatistic silent{StatisticHandler()};
    silent.onConnectionStart();
    EXPECT_EQ(silent.connections(), 1u);
}

TEST(StatisticReporter, ReportListsNonEmptyValuesInKeyOrderAndDropsTheFrameRate)
{
    boost::asio::io_context io;
    KovraTest::RecordingLogger logger;
    KovraTest::RecordingChannelHandler handler;
    int source = 0;
    auto* contract = reinterpret_cast<Zelm::IContract*>(&source);
    StatisticReporter reporter(&logger, &handler, contract, io);
    reporter.onTimer(boost::system::error_code());
    EXPECT_EQ(logger.count(), 0u) << "nothing stored, nothing reported";

    reporter.updateStatistic("drv_reconects", "1");
    reporter.updateStatistic("drv_fps", "25.000000");
    reporter.updateStatistic("drv_lost_packets", "3");
    reporter.updateStatistic("zz_empty", "");
    reporter.onTimer(boost::system::error_code());
    std::string const list = "\"drv_fps\"=25.000000, \"drv_lost_packets\"=3, \"drv_reconects\"=1";
    ASSERT_EQ(logger.count(), 1u);
    EXPECT_EQ(logger.records()[0].level, 1u);
    EXPECT_NE(logger.records()[0].text.find(" Statistic: " + list), std::string::npos);
    ASSERT_EQ(handler.statisticReports().size(), 1u);
    EXPECT_EQ(handler.statisticReports()[0].text, "{" + list + "}");
    EXPECT_EQ(handler.statisticReports()[0].source, contract);

    reporter.onTimer(boost::system::error_code());
    EXPECT_EQ(handler.statisticReports().back().text, "{\"drv_lost_packets\"=3, \"drv_reconects\"=1}");
    reporter.onTimer(boost::asio::error::operation_aborted);
    EXPECT_EQ(handler.statisticReports().size(), 2u);
}

TEST(StatisticReporter, HandlerWithoutTheInterfaceOrNoHandlerGetsOnlyTheLogLine)
{
    boost::asio::io_context io;
    KovraTest::RecordingLogger logger;
    KovraTest::RecordingChannelHandler plain(false);
    StatisticReporter reporter(&logger, &plain, nullptr, io);
    reporter.updateStatistic("drv_lost_packets", "1");
    reporter.onTimer(boost::system::error_code());
    EXPECT_EQ(logger.count(), 1u);
    EXPECT_TRUE(plain.statisticReports().empty());

    StatisticReporter orphan(&logger, nullptr, nullptr, io);
    orphan.updateStatistic("drv_lost_packets", "1");
    orphan.onTimer(boost::system::error_code());
    EXPECT_EQ(logger.count(), 2u);
}

TEST(StatisticReporter, ReportsEveryPeriodOnTheIoThread)
{
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread thread([&io] { io.run(); });
    KovraTest::RecordingChannelHandler handler;
    {
        StatisticReporter reporter(nullptr, &handler, nullptr, io, boost::posix_time::milliseconds(5));
        reporter.updateStatistic("drv_lost_packets", "2");
        EXPECT_TRUE(handler.waitForReports(2, std::chrono::seconds(20)));
    }
    std::size_t const reports = handler.statisticReports().size();
    EXPECT_NE(handler.statisticReports()[0].thread, std::this_thread::get_id());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(handler.statisticReports().size(), reports) << "nothing after the reporter is gone";
    work.reset();
    thread.join();
}

TEST(StatisticReporter, WaitThatCompletesAfterDestructionTouchesNothing)
{
    KovraTest::RecordingChannelHandler handler;
    boost::asio::io_context io;
    {
        // Destroyed before the first period: no report.
        StatisticReporter reporter(nullptr, &handler, nullptr, io);
        reporter.updateStatistic("drv_lost_packets", "2");
    }
    {
        // The wait has completed, its handler not yet run, when the reporter goes.
        StatisticReporter reporter(nullptr, &handler, nullptr, io, boost::posix_time::milliseconds(1));
        reporter.updateStatistic("drv_lost_packets", "2");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    io.run(); // both completions run now, after their reporters are gone
    EXPECT_TRUE(handler.statisticReports().empty());
}

TEST(StatisticReporter, ReportersComeAndGoWhileTheIoThreadReports)
{
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread thread([&io] { io.run(); });
    KovraTest::RecordingChannelHandler handler;
    for (int round = 0; round < 200; ++round) {
        StatisticReporter reporter(nullptr, &handler, nullptr, io, boost::posix_time::microseconds(200));
        for (int i = 0; i < 20; ++i)
            reporter.updateStatistic("drv_lost_packets", std::to_string(i));
        if (round % 20 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    work.reset();
    thread.join();
    SUCCEED();
}
