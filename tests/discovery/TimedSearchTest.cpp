// The timed search base: one round of probes at Start, Finished once after the round timeout with
// one more round, replies until Stop, and a worker that never outlives what its handlers use.
#include <atomic>
#include <thread>

#include <boost/asio/deadline_timer.hpp>
#include <gtest/gtest.h>

#include "support/Eventually.h"
#include "support/RecordingLogger.h"
#include "SearchDoubles.h"
#include "discovery/AsyncDeviceSearch.h"

using namespace std::chrono_literals;
using DiscoveryTest::SearchHandlerDouble;
using KovraTest::RecordingLogger;
using KovraTest::waitFor;
using Zelm::Utility::AsyncDeviceSearchBase;

namespace {

// A search whose hooks only count; its prepareStart keeps one timer pending on the event loop,
// as a socket's receive would, so the worker runs until prepareFinish cancels it.
class CountingSearch : public AsyncDeviceSearchBase {
public:
    // A special value such as not_a_date_time as timeout makes getBroadcastTimeout fall back to
    // the base's round. An ordinary duration replaces that round.
    CountingSearch(Zelm::GDRV::IDeviceSearchHandler* handler, Zelm::ILogger* logger,
        boost::posix_time::time_duration timeout)
        : AsyncDeviceSearchBase(handler, logger, "counting"), m_timeout(timeout)
    {
    }
    // The worker calls the overridden hooks and touches the members below, so it has to end here,
    // while they still exist. By the time the base destructor runs, the counters and the timer are
    // gone and virtual calls no longer reach this class.
    ~CountingSearch() override { stopWorker(); }

    // The counters are atomic because hooks and timer handlers run on the worker while the test
    // thread reads them.
    std::atomic<int> prepared{0};
    std::atomic<int> rounds{0};
    std::atomic<int> finishes{0};
    std::atomic<bool> throwInPrepare{false};
    std::atomic<bool> throwInSecondRound{false};
    // Lets a test tell the round sent inside Start, on the caller's thread, from the later one
    // sent by the worker.
    std::atomic<std::thread::id> lastRoundThread;
    std::unique_ptr<boost::asio::deadline_timer> pending;

    using AsyncDeviceSearchBase::getBroadcastTimeout;
    // The qualified call bypasses the override below, so it gives the base's own value whatever
    // m_timeout holds.
    boost::posix_time::time_duration baseTimeout() { return AsyncDeviceSearchBase::getBroadcastTimeout(); }

protected:
    void prepareStart() override
    {
        ++prepared;
        // Thrown after the count and before the timer is made, so a failed prepare is counted but
        // puts no new wait on the event loop.
        if (throwInPrepare)
            throw std::runtime_error("no socket today");
        pending.reset(new boost::asio::deadline_timer(ioContext(), boost::posix_time::hours(1)));
        // The error code is ignored, so a cancelled wait counts like an expired one. Within a test
        // only the cancel can end an hour's wait.
        pending->async_wait([this](boost::system::error_code const&) { ++waitsEnded; });
    }
    void prepareFinish() override
    {
        ++finishes;
        // Empty as long as no prepare has got as far as making the timer.
        if (pending)
            pending->cancel();
    }
    void startRound() override
    {
        lastRoundThread = std::this_thread::get_id();
        // The increment stands first in the condition, so the count rises on each call and also
        // when the hook then throws. Only round 2 can throw, which in a fresh search is the one
        // sent from the worker.
        if (++rounds == 2 && throwInSecondRound)
            throw std::runtime_error("driver hook failed");
    }
    boost::posix_time::time_duration getBroadcastTimeout() override
    {
        return m_timeout.is_special() ? AsyncDeviceSearchBase::getBroadcastTimeout() : m_timeout;
    }

public:
    std::atomic<int> waitsEnded{0};

private:
    boost::posix_time::time_duration m_timeout;
};

TEST(TimedSearch, ReportsFinishedOnceAfterTheRoundTimeoutAndSendsOneMoreRound)
{
    RecordingLogger logger;
    SearchHandlerDouble handler;
    CountingSearch search(&handler, &logger, boost::posix_time::milliseconds(300));
    // Taken before Start, so a slow start can only lengthen the measured time and never break the
    // 300 ms lower bound.
    auto const started = std::chrono::steady_clock::now();
    search.Start();
    // No wait is needed, because the first round is sent before Start returns.
    EXPECT_EQ(1, search.rounds);
    EXPECT_EQ(std::this_thread::get_id(), search.lastRoundThread.load());
    ASSERT_TRUE(waitFor([&] { return handler.finishedCount() == 1; }));
    EXPECT_GE(handler.finished[0].when - started, 300ms);
    // The cast goes through IDeviceSearch to name one definite IContract base of the object, the
    // pointer the handler is expected to be given.
    EXPECT_EQ(static_cast<Zelm::IContract*>(static_cast<Zelm::GDRV::IDeviceSearch*>(&search)), handler.finished[0].source);
    ASSERT_TRUE(waitFor([&] { return search.rounds == 2; }));
    EXPECT_NE(std::this_thread::get_id(), search.lastRoundThread.load());
    // However long it runs, nothing more is reported or sent until Stop.
    std::this_thread::sleep_for(900ms);
    // The sleep covers three more timeouts of 300 ms, so a timer that armed itself again would
    // have shown by now.
    EXPECT_EQ(1u, handler.finishedCount());
    EXPECT_EQ(2, search.rounds);
    search.Stop();
    EXPECT_EQ(1, search.finishes);
    // Read right after Stop without waiting: the cancelled wait's handler must have run before
    // Stop returned.
    EXPECT_EQ(1, search.waitsEnded);
    for (char const* text : {" Starting", " Started", " Stopping", " Stopped"})
        EXPECT_TRUE(logger.contains(text)) << text;
    EXPECT_EQ(0u, handler.failedCount());
}

TEST(TimedSearch, StopBeforeTheTimeoutReportsNothingAndStartAgainRunsAFreshSearch)
{
    RecordingLogger logger;
    SearchHandlerDouble handler;
    CountingSearch search(&handler, &logger, boost::posix_time::milliseconds(400));
    search.Start();
    search.Stop();
    EXPECT_EQ(0u, handler.finishedCount());
    EXPECT_EQ(1, search.rounds);
    // Sleeps past the 400 ms timeout, so a round timer left over from the stopped search would
    // still report here.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(0u, handler.finishedCount());
    search.Start();
    EXPECT_EQ(2, search.prepared);
    ASSERT_TRUE(waitFor([&] { return handler.finishedCount() == 1; }));
    // Three rounds in all: one from the stopped search, then two from the second, at its Start and
    // after its timeout.
    ASSERT_TRUE(waitFor([&] { return search.rounds == 3; }));
    search.Stop();
}

TEST(TimedSearch, RefusesStartWhileRunningAndStopWhileStopped)
{
    RecordingLogger logger;
    SearchHandlerDouble handler;
    // Thirty seconds keep the round timer out of the test, so the counts come from the Start and
    // Stop calls alone.
    CountingSearch search(&handler, &logger, boost::posix_time::seconds(30));
    search.Stop();
    EXPECT_EQ(1u, logger.countContaining(" Stop called while no search in progress."));
    EXPECT_EQ(0, search.finishes);
    search.Start();
    search.Start();
    EXPECT_EQ(1u, logger.countContaining(" Start called while search in progress."));
    EXPECT_EQ(1, search.prepared);
    EXPECT_EQ(1, search.rounds);
    search.Stop();
    search.Stop();
    EXPECT_EQ(2u, logger.countContaining(" Stop called while no search in progress."));
    EXPECT_EQ(0u, handler.finishedCount());
}

TEST(TimedSearch, AFailedPrepareIsReportedOnceAndLeavesTheSearchStartable)
{
    // The second pass has no handler: the failure then shows in the log only, and the later
    // successful search must also run to its second round without one.
    for (bool withHandler : {true, false}) {
        RecordingLogger logger;
        SearchHandlerDouble handler;
        CountingSearch search(withHandler ? &handler : nullptr, &logger, boost::posix_time::milliseconds(200));
        search.throwInPrepare = true;
        search.Start();
        EXPECT_EQ(withHandler ? 1u : 0u, handler.failedCount());
        if (withHandler) {
            EXPECT_EQ(1, handler.failures[0].code);
            EXPECT_EQ(static_cast<Zelm::IContract*>(static_cast<Zelm::GDRV::IDeviceSearch*>(&search)),
                handler.failures[0].source);
        }
        EXPECT_TRUE(logger.contains(" Failed to start search: unexpected exception: no socket today"));
        EXPECT_EQ(0, search.rounds);
        // A Stop that finds nothing running shows that the failed Start did not leave the search
        // marked as in progress.
        search.Stop();
        EXPECT_TRUE(logger.contains(" Stop called while no search in progress."));
        search.throwInPrepare = false;
        search.Start();
        ASSERT_TRUE(waitFor([&] { return search.rounds == 2; }));
        // Checked without a further wait, which relies on Finished being reported before the
        // second round is sent.
        EXPECT_EQ(withHandler ? 1u : 0u, handler.finishedCount());
        search.Stop();
        EXPECT_EQ(withHandler ? 1u : 0u, handler.failedCount());
    }
}

TEST(TimedSearch, TheDefaultRoundIsTenSecondsAndAnOverrideReplacesIt)
{
    SearchHandlerDouble handler;
    CountingSearch search(&handler, nullptr, boost::posix_time::time_duration(boost::posix_time::not_a_date_time));
    EXPECT_EQ(boost::posix_time::seconds(10), search.baseTimeout());
    CountingSearch three(&handler, nullptr, boost::posix_time::seconds(3));
    auto const started = std::chrono::steady_clock::now();
    three.Start();
    ASSERT_TRUE(waitFor([&] { return handler.finishedCount() == 1; }));
    EXPECT_GE(handler.finished[0].when - started, 3s);
    // The upper bound is the base's ten seconds, so a search that ignored the override would fail
    // here.
    EXPECT_LT(handler.finished[0].when - started, 10s);
    three.Stop();
}

TEST(TimedSearch, AThrowingHookOnTheWorkerIsLoggedAndTheSearchGoesOn)
{
    RecordingLogger logger;
    SearchHandlerDouble handler;
    CountingSearch search(&handler, &logger, boost::posix_time::milliseconds(100));
    search.throwInSecondRound = true;
    search.Start();
    ASSERT_TRUE(waitFor([&] { return logger.contains("driver hook failed"); }));
    EXPECT_EQ(1u, handler.finishedCount());
    search.Stop();
    // The cancelled wait was still delivered at Stop, so the event loop kept running after the
    // hook threw.
    EXPECT_EQ(1, search.waitsEnded);
}

TEST(TimedSearch, DestroyWhileRunningStopsTheWorkerFirst)
{
    RecordingLogger logger;
    SearchHandlerDouble handler;
    // A plain pointer because Destroy ends the object's life; an owner on the stack would destroy
    // it a second time.
    auto* search = new CountingSearch(&handler, &logger, boost::posix_time::milliseconds(50));
    search->Start();
    ASSERT_TRUE(waitFor([&] { return handler.finishedCount() == 1; }));
    search->Destroy();
    EXPECT_EQ(1u, logger.countContaining(" AsyncDeviceSearchBase: destructor called while search in progress."));
    EXPECT_TRUE(logger.contains(" Destroying"));
}

TEST(TimedSearch, AnswersQueriesForItsOwnInterfacesOnly)
{
    CountingSearch search(nullptr, nullptr, boost::posix_time::seconds(1));
    Zelm::GDRV::IDeviceSearch* const asSearch = &search;
    // The ids are the types' mangled names, so N4Zelm9IContractE stands for Zelm::IContract. Both
    // known ids must give the same address as the IDeviceSearch pointer.
    EXPECT_EQ(static_cast<void*>(asSearch), asSearch->QueryInterface("N4Zelm9IContractE"));
    EXPECT_EQ(static_cast<void*>(asSearch), asSearch->QueryInterface("N4Zelm4GDRV13IDeviceSearchE"));
    EXPECT_EQ(nullptr, asSearch->QueryInterface("N4Zelm7ILoggerE"));
    EXPECT_EQ(nullptr, asSearch->QueryInterface(nullptr));
    EXPECT_EQ(0, asSearch->GetAlgorithmId());
    EXPECT_EQ(0, asSearch->GetVersion());
}

} // namespace
