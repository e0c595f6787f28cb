// The playback operation queue on a do-operation double: names, results and states, skipped
// plays, teardown with cancelled predecessors, restore rules with their timer, and Destroy.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "playback/RecordingPlaybackBase.h"
#include "support/ActionHandlerDoubles.h"
#include "support/Eventually.h"
#include "support/PlaybackDoubles.h"
#include "support/RecordingLogger.h"

using Zelm::Utility::RecordingPlaybackBase;
using Done = RecordingPlaybackBase::Done;

namespace {

// Every do-operation is recorded; its callback waits in `pending` unless an answer is set.
class FakePlayback : public RecordingPlaybackBase {
public:
    FakePlayback(Zelm::LoggerOwner* parent, boost::asio::io_context& io, Zelm::GDRV::Storage::ITrackIdEnumerator& t,
        Zelm::GDRV::IRecordingPlaybackHandler* h, std::atomic<bool>* gone)
        : RecordingPlaybackBase("cam1", parent, io, nullptr, t, h), m_gone(gone)
    {
    }
    ~FakePlayback() override
    {
        if (m_gone)
            *m_gone = true;
    }
    void doPlay(Done const& done) override { take("play", done); }
    void doSeek(Done const& done) override { take("seek", done); }
    void doStep(Done const& done) override { take("step", done); }
    void doTeardown(Done const& done) override { take("teardown", done); }

    void take(std::string const& what, Done const& done)
    {
        calls.push_back(what);
        if (answer)
            done(*answer);
        else
            pending = done;
    }
    // Completes the waiting do-operation.
    void finish(long result)
    {
        Done d = std::move(pending);
        pending = nullptr;
        d(result);
    }
    using RecordingPlaybackBase::restorePlayback;

    std::vector<std::string> calls;
    boost::optional<long> answer = 0L;
    Done pending;
    std::atomic<bool>* m_gone;
};

struct QueueFixture : ::testing::Test {
    QueueFixture() : root(&logger, "test"), tracks({std::string("video"), boost::none}) {}
    FakePlayback* make(std::atomic<bool>* gone = nullptr)
    {
        return new FakePlayback(&root, io, tracks, &host, gone);
    }
    void poll()
    {
        io.restart();
        io.poll();
    }
    std::vector<long> codes() const
    {
        std::vector<long> out;
        for (auto const& r : action.reports())
            out.push_back(r.code);
        return out;
    }

    KovraTest::RecordingLogger logger;
    Zelm::LoggerOwner root;
    boost::asio::io_context io;
    KovraTest::TrackIdList tracks;
    KovraTest::RecordingPlaybackHandler host;
    KovraTest::RecordingAsyncActionHandler action;
};

} // namespace

TEST_F(QueueFixture, OperationsRunInOrderWithTheirNamesResultsAndStates)
{
    FakePlayback* p = make();
    EXPECT_TRUE(logger.contains(" Creating storage for 'cam1', tracks: {video, }"));
    EXPECT_TRUE(p->isMediaRequested("video"));
    EXPECT_TRUE(p->isMediaRequested(""));
    EXPECT_FALSE(p->isMediaRequested("Video"));

    struct Step {
        std::function<void()> request;
        char const* name;
        long result;
        RecordingPlaybackBase::EState state;
    } const steps[] = {
        {[&] { p->Play(1.5, &action); }, "Play(1.500000)", 0, RecordingPlaybackBase::PLAYING},
        {[&] { p->Play(0, &action); }, "Pause()", 0, RecordingPlaybackBase::PAUSED},
        {[&] { p->Step(3, &action); }, "Step(3)", 0, RecordingPlaybackBase::PAUSED},
        {[&] { p->Seek(1706704496789ULL, &action); }, "Seek(2024-Jan-31 12:34:56.789000)", 0,
            RecordingPlaybackBase::STOPPED},
        {[&] { p->Play(2, &action); }, "Play(2.000000)", 7, RecordingPlaybackBase::STOPPED},
    };
    for (auto const& s : steps) {
        p->answer = s.result;
        s.request();
        poll();
        EXPECT_TRUE(logger.contains(std::string(" ") + s.name + " scheduled")) << s.name;
        EXPECT_TRUE(logger.contains(std::string(" ") + s.name + " started")) << s.name;
        EXPECT_TRUE(logger.contains(std::string(" ") + s.name + " finished: " + std::to_string(s.result))) << s.name;
        EXPECT_EQ(s.state, p->state()) << s.name;
    }
    EXPECT_EQ((std::vector<long>{0, 0, 0, 0, 7}), codes());
    EXPECT_EQ((std::vector<std::string>{"play", "play", "step", "seek", "play"}), p->calls);
    for (auto const& r : action.reports())
        EXPECT_EQ(static_cast<Zelm::IContract*>(p), r.source);
    EXPECT_EQ(1706704496789ULL, p->seekTime());
    p->Destroy();
    poll(); // a Destroy on the object thread completes there
}

TEST_F(QueueFixture, OneOperationAtATimeAndEndOfRecordingBecomes264)
{
    FakePlayback* p = make();
    p->answer = boost::none;
    p->Play(1, &action);
    p->Seek(5000, &action);
    poll();
    EXPECT_EQ((std::vector<std::string>{"play"}), p->calls); // the seek waits
    p->finish(RecordingPlaybackBase::END_OF_RECORDING);
    poll();
    EXPECT_EQ((std::vector<long>{264}), codes());
    EXPECT_EQ((std::vector<long>{264}), host.endsOfStream());
    EXPECT_EQ((std::vector<std::string>{"play", "seek"}), p->calls);
    p->finish(0);
    poll();
    EXPECT_EQ((std::vector<long>{264, 0}), codes());
    p->Destroy();
    poll(); // a Destroy on the object thread completes there
}

TEST_F(QueueFixture, PlaysThatChangeNothingAreSkipped)
{
    FakePlayback* p = make();
    p->Play(0, &action);
    poll();
    p->Play(0, &action);
    p->Play(1.25, &action);
    p->Play(1.25, &action);
    poll();
    EXPECT_EQ((std::vector<std::string>{"play", "play"}), p->calls);
    EXPECT_EQ(1u, logger.countContaining(" already paused, skip operation"));
    EXPECT_EQ(1u, logger.countContaining(" already playing with 1.25, skip operation"));
    EXPECT_EQ((std::vector<long>{0, 0, 0, 0}), codes());
    p->Destroy();
    poll(); // a Destroy on the object thread completes there
}

TEST_F(QueueFixture, TeardownCancelsWhatWaitsAndRefusesWhatComesAfter)
{
    FakePlayback* p = make();
    p->answer = boost::none;
    p->Play(1, &action);
    poll(); // running
    p->Seek(10, &action);
    p->Step(1, &action);
    p->Teardown();
    p->Teardown();
    EXPECT_TRUE(logger.contains(" Already terminated"));
    p->Play(2, &action);
    EXPECT_TRUE(logger.contains(" Cannot add operation 'Play(2.000000)' for terminated object"));
    p->finish(0); // the running play completes as usual, without changing the state
    poll();
    EXPECT_EQ(RecordingPlaybackBase::TERMINATED, p->state());
    EXPECT_EQ((std::vector<long>{0, 12, 12}), codes());
    EXPECT_TRUE(logger.contains(" Seek(1970-Jan-01 00:00:00.010000) canceled"));
    EXPECT_TRUE(logger.contains(" Step(1) canceled"));
    EXPECT_EQ((std::vector<std::string>{"play", "teardown"}), p->calls);
    EXPECT_EQ(0, host.torndown());
    p->finish(0);
    poll();
    EXPECT_EQ(1, host.torndown());
    EXPECT_TRUE(logger.contains(" Terminating finished. result=0"));
    EXPECT_EQ(3u, action.count()); // the refused play never hears anything
    p->Destroy();
    poll(); // a Destroy on the object thread completes there
}

TEST_F(QueueFixture, RestoreRules)
{
    FakePlayback* p = make();
    // Not playing: only logged.
    p->restorePlayback(5, 100);
    EXPECT_TRUE(logger.contains(" Do not restore playback, as state=0"));
    p->Play(1, &action);
    poll();
    // The end of a fragment: the next one plays at once, from where it ended.
    p->restorePlayback(0, 123000);
    poll();
    EXPECT_TRUE(logger.contains(" Play for restore from 1970-Jan-01 00:02:03 with 1.000000 scheduled"));
    EXPECT_EQ(123000u, p->seekTime());
    EXPECT_EQ(RecordingPlaybackBase::PLAYING, p->state());

    // A failure: restore from the seek time after three seconds...
    p->restorePlayback(110, 0);
    EXPECT_TRUE(logger.contains(" Nothing received in last session, use seek time (1970-Jan-01 00:02:03) for restore"));
    std::size_t const playsBefore = p->calls.size();
    auto const start = std::chrono::steady_clock::now();
    while (p->calls.size() == playsBefore && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        io.restart();
        io.run_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
    EXPECT_EQ(playsBefore + 1, p->calls.size());

    // ...unless a host request comes first.
    p->restorePlayback(110, 0);
    p->Seek(50, &action);
    poll();
    EXPECT_TRUE(logger.contains(" Cancel scheduled playback restoring"));
    io.restart();
    io.run_for(std::chrono::milliseconds(3500));
    EXPECT_EQ((std::vector<std::string>{"play", "play", "play", "seek"}), p->calls);
    p->Destroy();
    poll(); // a Destroy on the object thread completes there
}

TEST_F(QueueFixture, RestoreGivesUpWhileRestoring)
{
    struct Case {
        long error;
        long endOfStream;
    } const cases[] = {{1, 1}, {9, 9}, {12, 12}, {RecordingPlaybackBase::END_OF_RECORDING, 0}};
    for (auto const& c : cases) {
        KovraTest::RecordingPlaybackHandler eos;
        FakePlayback* p = new FakePlayback(&root, io, tracks, &eos, nullptr);
        p->Play(1, nullptr);
        poll();
        p->answer = boost::none;
        p->restorePlayback(0, 77); // queues the restore play, which now waits
        poll();
        ASSERT_EQ(RecordingPlaybackBase::RESTORING, p->state());
        p->restorePlayback(c.error, 0);
        EXPECT_EQ(RecordingPlaybackBase::STOPPED, p->state()) << c.error;
        EXPECT_EQ((std::vector<long>{c.endOfStream}), eos.endsOfStream()) << c.error;
        p->finish(5);
        poll();
        p->Destroy();
        poll(); // a Destroy on the object thread completes there
    }
    // Any other error while restoring tries again later; a busy queue refuses the restore.
    FakePlayback* p = make();
    p->Play(1, nullptr);
    poll();
    p->answer = boost::none;
    p->restorePlayback(0, 77);
    poll();
    p->restorePlayback(110, 0);
    EXPECT_TRUE(logger.contains(" Schedule restore playback after error 110 from 1970-Jan-01 00:00:00.077000"));
    p->finish(5);
    poll();
    p->Seek(1, nullptr); // waits for its answer
    poll();
    p->addRestorePlaybackOperations(99);
    EXPECT_TRUE(logger.contains(" Do not restore playback as some other operation is scheduled"));
    EXPECT_EQ(RecordingPlaybackBase::STOPPED, p->state());
    EXPECT_EQ((std::vector<long>{12}), host.endsOfStream());
    p->finish(0);
    poll();
    p->Destroy();
    poll(); // a Destroy on the object thread completes there
}

TEST_F(QueueFixture, DestroyWaitsForWhatStillReachesTheObject)
{
    auto guard = boost::asio::make_work_guard(io);
    std::thread worker([this] { io.run(); });
    std::atomic<bool> gone{false};

    // Posted before any operation started: Destroy waits for the job and its reports.
    {
        FakePlayback* p = make(&gone);
        p->Play(1, &action);
        p->Destroy();
        EXPECT_TRUE(gone.load());
        EXPECT_EQ(1u, action.count());
        EXPECT_TRUE(logger.contains(" Destroy before start of first operation") || action.count() == 1u);
    }
    // A running operation is waited for.
    {
        gone = false;
        FakePlayback* p = make(&gone);
        std::atomic<bool> started{false};
        p->answer = boost::none;
        boost::asio::post(io, [] {});
        p->Seek(1, &action);
        ASSERT_TRUE(KovraTest::waitFor([&] {
            bool running = false;
            boost::asio::post(io, [&] { running = !p->calls.empty(); started = true; });
            KovraTest::waitFor([&] { return started.load(); });
            started = false;
            return running;
        }));
        std::thread destroyer([p] { p->Destroy(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(gone.load());
        boost::asio::post(io, [p] { p->finish(0); });
        destroyer.join();
        EXPECT_TRUE(gone.load());
        EXPECT_TRUE(logger.contains(" Waiting all operations are finished"));
    }
    // From the object thread (here: inside the host's Finished), the object goes once nothing
    // reaches it any more.
    {
        gone = false;
        struct DestroyingHandler : Zelm::IAsyncActionHandler {
            void* QueryInterface(char const*) override { return nullptr; }
            void Finished(Zelm::IContract* source, long) override
            {
                dynamic_cast<Zelm::IDestroyable*>(source)->Destroy();
            }
        } destroying;
        FakePlayback* p = make(&gone);
        p->Play(1, &destroying);
        EXPECT_TRUE(KovraTest::waitFor([&] { return gone.load(); }));
        EXPECT_TRUE(logger.contains(" Destroy from object thread"));
    }
    guard.reset();
    worker.join();
}

// A session end (or the restore timer) that queues the next fragment while the host destroys the
// object: once Destroy has decided, nothing can be queued, so no job is left to run on freed memory.
TEST_F(QueueFixture, NothingIsQueuedOnceDestroyHasDecided)
{
    auto guard = boost::asio::make_work_guard(io);
    std::thread worker([this] { io.run(); });
    std::atomic<bool> gone{false};
    FakePlayback* p = make(&gone);
    p->Play(1, &action);
    ASSERT_TRUE(KovraTest::waitFor([&] { return action.count() == 1u; }));
    ASSERT_EQ(RecordingPlaybackBase::PLAYING, p->state());

    std::shared_ptr<RecordingPlaybackBase::Life> const life = p->life();
    std::atomic<bool> holding{false};
    boost::asio::post(io, [this, life, p, &holding, &gone] {
        // As a media session's end handler does: it holds the object's life while it runs, here
        // until Destroy has decided that nothing is queued.
        std::lock_guard<std::recursive_mutex> lock(life->mutex);
        if (!life->alive)
            return;
        holding = true;
        KovraTest::waitFor([this] { return logger.contains(" Destroying"); });
        // Whatever the restore queues runs only once the object is gone.
        boost::asio::post(io, [&gone] { KovraTest::waitFor([&gone] { return gone.load(); }); });
        p->restorePlayback(0, 5000);
    });
    ASSERT_TRUE(KovraTest::waitFor([&] { return holding.load(); }));
    p->Destroy();
    EXPECT_TRUE(gone.load());
    std::atomic<bool> drained{false};
    boost::asio::post(io, [&drained] { drained = true; });
    EXPECT_TRUE(KovraTest::waitFor([&] { return drained.load(); }));
    guard.reset();
    worker.join();
    EXPECT_EQ(1u, action.count());
    EXPECT_EQ(1u, action.count());
}
