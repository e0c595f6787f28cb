// Channel handler holders: the order of work and reports, the one stopped report per started
// cycle, and that neither a destroyed holder nor concurrent callers break it.
#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "core/GlobalService.h"
#include "device/HandlerHolder.h"
#include "support/DeviceHandlerDoubles.h"
#include "support/Eventually.h"
#include "support/RecordingLogger.h"

using namespace KovraTest;
using Zelm::Utility::GlobalService;
using Zelm::Utility::HandlerHolder;

namespace {

struct Source : Zelm::IContract {
    void* QueryInterface(char const* name) override { return Zelm::sdk::queryInterface<Zelm::IContract>(this, name); }
};

constexpr std::chrono::seconds WAIT{20};

} // namespace

TEST(HandlerHolder, StartThenStopBeforeTheContextRunsKeepsTheOrder)
{
    for (bool emptyWork : {false, true}) {
        SCOPED_TRACE(emptyWork ? "empty work" : "work");
        auto service = GlobalService::instance();
        Journal journal;
        JournalLogger logger(journal);
        RecordingBareChannelHandler handler(&journal);
        Source source;
        boost::asio::io_context io;
        HandlerHolder holder(&source, &handler, &logger, io);

        boost::function<void()> startWork, stopWork;
        if (!emptyWork) {
            startWork = [&] { journal.add("start work"); };
            stopWork = [&] { journal.add("stop work"); };
        }
        EXPECT_TRUE(holder.start(startWork));
        EXPECT_TRUE(holder.stop(stopWork));
        std::thread::id ioThread;
        std::thread runner([&] {
            ioThread = std::this_thread::get_id();
            io.run();
        });
        runner.join();
        ASSERT_TRUE(journal.waitForCount("stopped", 1, WAIT));

        std::vector<std::string> expected{"log: Starting", "log: Stoping"};
        if (!emptyWork)
            expected.push_back("start work");
        expected.insert(expected.end(), {"log: Started", "started"});
        if (!emptyWork)
            expected.push_back("stop work");
        expected.insert(expected.end(), {"log: Wait process stopped", "log: Stopped", "stopped"});
        EXPECT_EQ(journal.entries(), expected);

        auto stopped = handler.of(ChannelEvent::Stopped);
        ASSERT_EQ(stopped.size(), 1u);
        EXPECT_EQ(stopped[0].source, &source);
        EXPECT_NE(stopped[0].thread, ioThread);
        EXPECT_NE(stopped[0].thread, std::this_thread::get_id());
        EXPECT_EQ(handler.of(ChannelEvent::Started).at(0).thread, ioThread);
        EXPECT_FALSE(holder.started());
    }
}

TEST(HandlerHolder, SecondStartReportsStartedAgainAtOnceWithoutAJob)
{
    auto service = GlobalService::instance();
    RecordingLogger logger;
    RecordingBareChannelHandler handler;
    Source source;
    boost::asio::io_context io;
    HandlerHolder holder(&source, &handler, &logger, io);
    int starts = 0;

    EXPECT_TRUE(holder.start([&] { ++starts; }));
    EXPECT_FALSE(holder.start([&] { ++starts; }));
    EXPECT_EQ(handler.count(ChannelEvent::Started), 1u); // the second call's report, on this thread
    EXPECT_EQ(handler.events().at(0).thread, std::this_thread::get_id());
    auto records = logger.records();
    auto already = std::find_if(records.begin(), records.end(),
                                [](LogRecord const& r) { return r.text == " Already started"; });
    ASSERT_NE(already, records.end());
    EXPECT_EQ(already->level, 3u);
    EXPECT_EQ(already->function, "start");

    EXPECT_EQ(io.run(), 1u);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(handler.count(ChannelEvent::Started), 2u);
    holder.stop({});
    io.restart();
    io.run();
    EXPECT_TRUE(handler.waitForCount(ChannelEvent::Stopped, 1, WAIT));
}

TEST(HandlerHolder, StopWithoutStartReportsStoppedAtOnce)
{
    RecordingLogger logger;
    RecordingBareChannelHandler handler;
    Source source;
    boost::asio::io_context io;
    HandlerHolder holder(&source, &handler, &logger, io);

    EXPECT_FALSE(holder.stop([] { FAIL() << "no stop work without a start"; }));
    ASSERT_EQ(handler.count(ChannelEvent::Stopped), 1u);
    EXPECT_EQ(handler.events().at(0).thread, std::this_thread::get_id());
    EXPECT_TRUE(logger.contains(" Not started"));
    EXPECT_EQ(io.poll(), 0u);
}

TEST(HandlerHolder, WithoutAGlobalServiceStoppedComesFromAnotherThread)
{
    Journal journal;
    RecordingBareChannelHandler handler(&journal);
    Source source;
    boost::asio::io_context io;
    HandlerHolder holder(&source, &handler, nullptr, io);
    ASSERT_THROW(GlobalService::get(), std::runtime_error);

    holder.start({});
    holder.stop({});
    io.run();
    ASSERT_TRUE(journal.waitForCount("stopped", 1, WAIT));
    EXPECT_NE(handler.of(ChannelEvent::Stopped).at(0).thread, std::this_thread::get_id());
}

TEST(HandlerHolder, NullHandlerAndLoggerStillRunTheWork)
{
    Source source;
    boost::asio::io_context io;
    HandlerHolder holder(&source, nullptr, nullptr, io);
    int ran = 0;
    EXPECT_TRUE(holder.start([&] { ++ran; }));
    EXPECT_FALSE(holder.start({}));
    EXPECT_TRUE(holder.stop([&] { ++ran; }));
    io.run();
    EXPECT_EQ(ran, 2);
    EXPECT_FALSE(holder.started());
    holder.failed(5, "x");
    holder.signalLost(6, "");
}

TEST(HandlerHolder, FailedAndSignalLostReportOnTheCallersThreadWithTheirCodes)
{
    RecordingLogger logger;
    RecordingBareChannelHandler handler;
    Source source;
    boost::asio::io_context io;
    HandlerHolder holder(&source, &handler, &logger, io);

    holder.failed(261, "device reset the connection");
    holder.signalLost(2048, "");
    auto events = handler.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, ChannelEvent::Failed);
    EXPECT_EQ(events[0].code, 261);
    EXPECT_EQ(events[1].kind, ChannelEvent::SignalLost);
    EXPECT_EQ(events[1].code, 2048);
    EXPECT_EQ(events[1].thread, std::this_thread::get_id());
    EXPECT_EQ(logger.texts(), std::vector<std::string>{" device reset the connection"});
}

// A channel may drop its holder right after asking it to stop, or without stopping at all: the
// queued jobs must not touch the holder, and each started cycle still ends with one report.
TEST(HandlerHolder, DestroyedHolderStillEndsEachCycleOnce)
{
    auto service = GlobalService::instance();
    Journal journal;
    RecordingBareChannelHandler handler(&journal);
    Source source;
    boost::asio::io_context io;

    auto stoppedThenDropped = std::make_unique<HandlerHolder>(&source, &handler, nullptr, io);
    stoppedThenDropped->start({});
    stoppedThenDropped->stop([&] { journal.add("stop work"); });
    stoppedThenDropped.reset();
    io.run();
    ASSERT_TRUE(journal.waitForCount("stopped", 1, WAIT));
    EXPECT_EQ(journal.count("stop work"), 1u);

    io.restart();
    auto droppedWhileStarted = std::make_unique<HandlerHolder>(&source, &handler, nullptr, io);
    droppedWhileStarted->start({});
    io.run();
    EXPECT_EQ(journal.count("stopped"), 1u);
    HandlerHolder copy = *droppedWhileStarted;
    droppedWhileStarted.reset();
    EXPECT_TRUE(copy.started()); // copies share the cycle
    EXPECT_FALSE(copy.start({}));
    EXPECT_TRUE(copy.stop({}));
    io.restart();
    io.run();
    ASSERT_TRUE(journal.waitForCount("stopped", 2, WAIT));

    io.restart();
    {
        HandlerHolder last(&source, &handler, nullptr, io);
        last.start({});
        io.run();
    }
    ASSERT_TRUE(journal.waitForCount("stopped", 3, WAIT));
    EXPECT_EQ(handler.count(ChannelEvent::Started), 4u); // three cycles and the refused start's report
}

// Many callers start and stop one channel while two threads run its context: every accepted start
// ends in exactly one stopped report, every refused call reports at once, nothing more.
TEST(HandlerHolder, ConcurrentStartsAndStopsReportEachCycleExactlyOnce)
{
    auto service = GlobalService::instance();
    RecordingBareChannelHandler handler;
    Source source;
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::vector<std::thread> runners;
    for (int i = 0; i < 2; ++i)
        runners.emplace_back([&] { io.run(); });

    HandlerHolder holder(&source, &handler, nullptr, io);
    std::atomic<int> acceptedStarts{0}, refusedStarts{0}, refusedStops{0}, work{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) {
        callers.emplace_back([&, t] {
            HandlerHolder mine = holder;
            for (int i = 0; i < 300; ++i) {
                if ((i + t) % 2 == 0)
                    (mine.start([&] { ++work; }) ? acceptedStarts : refusedStarts)++;
                else if (!mine.stop([&] { ++work; }))
                    ++refusedStops;
            }
        });
    }
    for (auto& c : callers)
        c.join();
    if (!holder.stop({}))
        ++refusedStops;
    guard.reset();
    for (auto& r : runners)
        r.join();

    std::size_t const expectedStopped = acceptedStarts + refusedStops;
    ASSERT_TRUE(handler.waitForCount(ChannelEvent::Stopped, expectedStopped, WAIT));
    EXPECT_EQ(handler.count(ChannelEvent::Started), static_cast<std::size_t>(acceptedStarts + refusedStarts));
    EXPECT_GT(acceptedStarts.load(), 1);
    // Every report was posted to the service before the runners ended: one job behind them shows
    // that no late one follows.
    std::atomic<bool> barrier{false};
    boost::asio::post(service->context(), [&] { barrier = true; });
    ASSERT_TRUE(waitFor([&] { return barrier.load(); }));
    EXPECT_EQ(handler.count(ChannelEvent::Stopped), expectedStopped);
}

TEST(HandlerHolder, TypedHoldersGiveTheirHandlerOnlyWhenItIsOfTheirKind)
{
    boost::asio::io_context io;
    RecordingIODeviceHandler ioHandler;
    RecordingVideoAnalyticsHandler analyticsHandler;
    Source source;
    using namespace Zelm::Utility;

    EXPECT_EQ(HandlerHolderIODevice(&source, &ioHandler, nullptr, io).get(), &ioHandler);
    EXPECT_EQ(HandlerHolderIODevice(&source, nullptr, nullptr, io).get(), nullptr);
    EXPECT_EQ(HandlerHolderVideoAnalytic(&source, &analyticsHandler, nullptr, io).get(), &analyticsHandler);
    EXPECT_EQ(HandlerHolderVideoAnalytic(&source, nullptr, nullptr, io).get(), nullptr);
    EXPECT_EQ(HandlerHolderVideoSource(&source, nullptr, nullptr, io).get(), nullptr);
    EXPECT_EQ(HandlerHolderAudioSource(&source, nullptr, nullptr, io).get(), nullptr);

    RecordingBareChannelHandler bare;
    EXPECT_EQ(dynamic_cast<Zelm::GDRV::IIODeviceHandler*>(HandlerHolder(&source, &bare, nullptr, io).handler()), nullptr);
}

// Start work that throws: the exception reaches whoever runs the context, the host hears no
// started report for it, and the cycle it opened still ends with one stopped report.
TEST(HandlerHolder, ThrowingStartWorkSkipsTheStartedReportButNotTheStopped)
{
    auto service = GlobalService::instance();
    RecordingBareChannelHandler handler;
    Source source;
    boost::asio::io_context io;
    HandlerHolder holder(&source, &handler, nullptr, io);

    EXPECT_TRUE(holder.start([] { throw std::runtime_error("device refused"); }));
    EXPECT_THROW(io.run(), std::runtime_error);
    EXPECT_EQ(handler.count(ChannelEvent::Started), 0u);
    EXPECT_TRUE(holder.started());
    EXPECT_TRUE(holder.stop({}));
    io.restart();
    io.run();
    ASSERT_TRUE(handler.waitForCount(ChannelEvent::Stopped, 1, WAIT));
    EXPECT_FALSE(holder.started());
}
