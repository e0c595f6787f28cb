/*
 * Runs small tasks through ThreadPool and checks numbering, trace lines, counters and shutdown. A
 * task gets its number and a finished function; calling that function leads to the completion
 * callback with the result code. Tests that need completion wait on a Signal set in that callback,
 * and this wait is what lets them read the plain vectors and longs written by the pool thread
 * without a lock. A callback that never comes shows as a hang, not as a failed check.
 */
#include <atomic>
#include <future>
#include <thread>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "core/ThreadHelpers.h"
#include "support/RecordingLogger.h"

using KovraTest::RecordingLogger;
using Zelm::thread::ThreadPool;

namespace {

// Set from any thread, awaited once; shared with the callbacks so that it outlives their last call.
struct Signal {
    std::promise<void> promise;
    // Members are initialised in the order of their declaration, so promise must stay above the
    // future taken from it.
    std::future<void> future = promise.get_future();
};

} // namespace

TEST(ThreadPool, TaskNumbersStartAtOneWithoutLogger)
{
    ThreadPool pool(1);
    auto numbers = std::make_shared<std::vector<unsigned long>>();
    auto done = std::make_shared<Signal>();
    auto task = [numbers](unsigned long number, ThreadPool::FinishedCallback const& finished) {
        numbers->push_back(number);
        finished(0);
    };
    pool.add(nullptr, "first", [](long) {}, task);
    pool.add(nullptr, "second", [done](long) { done->promise.set_value(); }, task);
    done->future.get();
    EXPECT_EQ((std::vector<unsigned long>{1, 2}), *numbers);
    EXPECT_EQ(2u, pool.counters().taskNumber.load());
}

TEST(ThreadPool, DebugTraceOfOneTask)
{
    RecordingLogger host(0);
    ThreadPool pool(1);
    auto done = std::make_shared<Signal>();
    auto result = std::make_shared<long>(-1);
    pool.add(
        &host, "job", [done, result](long code) {
            *result = code;
            done->promise.set_value();
        },
        [](unsigned long, ThreadPool::FinishedCallback const& finished) { finished(0); });
    done->future.get();
    EXPECT_EQ(0, *result);
    // Reading the records straight after the wait relies on the finished line being written before
    // the completion callback runs; in the other order the third record could still be absent.
    auto const records = host.records();
    ASSERT_EQ(3u, records.size());
    // The task counts in w from being queued until a thread takes it, and in all until it
    // completes: 1/1, then 0/1, then 0/0 followed by the result code.
    EXPECT_EQ(" job 1(w:1/all:1) scheduled", records[0].text);
    EXPECT_EQ("add", records[0].function);
    EXPECT_EQ(" job 1(w:0/all:1) is started", records[1].text);
    EXPECT_EQ("operator()", records[1].function);
    EXPECT_EQ(" job 1(w:0/all:0) is finished 0", records[2].text);
    EXPECT_EQ("operator()", records[2].function);
    for (auto const& record : records)
        EXPECT_EQ(0u, record.level);
}

TEST(ThreadPool, CountersMoveOnlyWithTheirLines)
{
    RecordingLogger host(1); // INFO: the DEBUG lines are not written
    ThreadPool pool(2);
    auto done = std::make_shared<Signal>();
    pool.add(&host, "quiet", [done](long) { done->promise.set_value(); },
             [](unsigned long, ThreadPool::FinishedCallback const& finished) { finished(3); });
    done->future.get();
    EXPECT_EQ(0u, host.count());
    EXPECT_EQ(0u, pool.counters().waiting.load());
    EXPECT_EQ(0u, pool.counters().unfinished.load());
    EXPECT_EQ(1u, pool.counters().taskNumber.load());
}

TEST(ThreadPool, PoolWithoutThreadsNeverRunsItsTasks)
{
    std::atomic<int> calls{0};
    {
        ThreadPool pool(0);
        for (int i = 0; i < 3; ++i)
            pool.add(nullptr, "never", [&calls](long) { ++calls; },
                     [&calls](unsigned long, ThreadPool::FinishedCallback const& finished) {
                         ++calls;
                         finished(0);
                     });
    }
    // Checked after the destructor, so zero also shows that discarding the queue neither runs a
    // task nor reports a code for it.
    EXPECT_EQ(0, calls.load());
}

TEST(ThreadPool, DestructionWaitsForTheRunningTask)
{
    auto pool = std::make_unique<ThreadPool>(1);
    auto started = std::make_shared<Signal>();
    auto gate = std::make_shared<Signal>();
    std::atomic<bool> finishedCall{false};
    pool->add(nullptr, "blocking", [](long) {},
              [&, started, gate](unsigned long, ThreadPool::FinishedCallback const& finished) {
                  started->promise.set_value();
                  gate->future.wait();
                  finishedCall = true;
                  finished(0);
              });
    // The task has to be running before the pool is destroyed; one still queued might be
    // discarded, as in the pool without threads.
    started->future.get();
    // The gate needs a second thread because reset below blocks this one until the task ends.
    std::thread opener([gate] { gate->promise.set_value(); });
    pool.reset();
    EXPECT_TRUE(finishedCall.load());
    opener.join();
}

TEST(ThreadPool, TaskCompletingAfterThePoolIsGone)
{
    RecordingLogger host(0);
    auto pool = std::make_unique<ThreadPool>(1);
    auto started = std::make_shared<Signal>();
    auto kept = std::make_shared<ThreadPool::FinishedCallback>();
    auto codes = std::make_shared<std::vector<long>>();
    pool->add(&host, "late", [codes](long code) { codes->push_back(code); },
              [started, kept](unsigned long, ThreadPool::FinishedCallback const& finished) {
                  *kept = finished; // completes later, from elsewhere
                  started->promise.set_value();
              });
    started->future.get();
    pool.reset();
    (*kept)(5);
    EXPECT_EQ((std::vector<long>{5}), *codes);
    // The late line still prints the counters, so the finished function must keep them alive
    // itself and not reach into the destroyed pool. The logger has to outlive this call too.
    EXPECT_TRUE(host.contains(" late 1(w:0/all:0) is finished 5"));
}

TEST(ThreadPool, CompletionCalledTwiceWritesTwoLines)
{
    RecordingLogger host(0);
    ThreadPool pool(1);
    auto done = std::make_shared<Signal>();
    auto codes = std::make_shared<std::vector<long>>();
    pool.add(
        &host, "twice",
        [codes, done](long code) {
            codes->push_back(code);
            // Setting a promise twice throws std::future_error, so only the second code releases
            // the wait.
            if (codes->size() == 2)
                done->promise.set_value();
        },
        [](unsigned long, ThreadPool::FinishedCallback const& finished) {
            finished(7);
            finished(7);
        });
    done->future.get();
    EXPECT_EQ((std::vector<long>{7, 7}), *codes);
    EXPECT_EQ(2u, host.countContaining(" is finished 7"));
    EXPECT_TRUE(host.contains(" twice 1(w:0/all:0) is finished 7"));
}

TEST(ThreadPool, TasksRunConcurrentlyOnSeveralThreads)
{
    ThreadPool pool(2);
    // Each task waits until the other has started: only two threads at once let both finish.
    auto arrived = std::make_shared<std::atomic<int>>(0);
    auto done = std::make_shared<Signal>();
    auto finishedCount = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 2; ++i)
        pool.add(nullptr, "pair",
                 [done, finishedCount](long) {
                     // The atomic increment yields 2 in exactly one of the two callbacks, so the
                     // promise is set once.
                     if (++*finishedCount == 2)
                         done->promise.set_value();
                 },
                 [arrived](unsigned long, ThreadPool::FinishedCallback const& finished) {
                     ++*arrived;
                     // With a single working thread the first task would spin here for ever, and
                     // the test would hang.
                     while (arrived->load() < 2)
                         std::this_thread::yield();
                     finished(0);
                 });
    done->future.get();
}

TEST(ThreadPriority, NotSupported)
{
    unsigned long const id = 1;
    try {
        Zelm::thread::setThreadPriority(id, Zelm::thread::THREAD_PRIORITY_HIGHEST);
        FAIL() << "no exception";
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(95, e.code().value());
        EXPECT_EQ(&boost::system::system_category(), &e.code().category());
        // A find result of 0 means the text begins with this phrase; system_error appends the
        // description of the code after it.
        EXPECT_EQ(0u, std::string(e.what()).find("Function is not ported yet"));
    }
}
