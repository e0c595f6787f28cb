// The shared live stream with scripted sessions: every connection attempt runs the real client on
// an in-memory socket whose "server" answers the default steps, so registration, restart,
// teardown, stop handlers, signal loss and reconnection, destruction and the sources are checked
// without a network.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "LoggerHelper.h"
#include "RtspTestSupport.h"
#include "core/Errors.h"
#include "filters/DynamicStreamFilter.h"
#include "rtsp/RTSPStream.h"
#include "support/Eventually.h"

using namespace RtspTest;
using Zelm::Utility::RTSPClient;
using Zelm::Utility::RTSPReceiver;
using Zelm::Utility::RTSPStream;
using KovraTest::waitFor;

namespace {

// A monotonic clock, because the tests compare moments taken on different threads and a change of
// the wall clock must not shift the intervals.
typedef std::chrono::steady_clock Clock;

// One connection attempt as the scripted server saw it.
struct Attempt {
    // Shared with the in-memory socket, so a test can close the connection, or read its closed and
    // destroyed flags, after the client has let go of the socket.
    std::shared_ptr<KovraTest::MemorySocketState> state;
    // Request methods in the order they arrived. In the list they are guarded by Script::mutex; a
    // copy from attempt() needs no lock.
    std::vector<std::string> methods;
    std::string url;
    // Taken in startStream before the client starts, so the gap between two attempts measures the
    // stream's own delay and not the handshake.
    Clock::time_point at;
};

// What the scripted server knows; shared with the sessions, which may outlive the stream.
struct Script {
    std::size_t attempts() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return list.size();
    }
    // An attempt that has not begun yet counts as 0 instead of failing, so tests can poll for
    // attempt 1 while only attempt 0 exists.
    std::size_t count(std::size_t attempt, std::string const& method) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (attempt >= list.size())
            return 0;
        return static_cast<std::size_t>(std::count(list[attempt].methods.begin(), list[attempt].methods.end(), method));
    }
    // Returns a copy made under the lock, which stays valid while the list grows. Unlike count(),
    // it throws std::out_of_range for an index that does not exist, so wait for the attempt first.
    Attempt attempt(std::size_t index) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return list.at(index);
    }
    // True once the PLAY request has been recorded, which happens just before its answer is fed. A
    // second PLAY on the same connection would make it false again.
    bool playing(std::size_t attempt) const { return count(attempt, "PLAY") == 1; }

    // Guards list, which the stream's thread changes while tests read it. It is mutable so that
    // the const readers can lock it.
    mutable std::mutex mutex;
    std::vector<Attempt> list;
    std::atomic<bool> refuse{false};
};

// A stream whose sessions talk to the scripted server.
class ScriptedStream : public RTSPStream {
public:
    // Without an io_context the stream runs on a thread of its own; the other constructor puts it
    // on the caller's context, which then has to be driven by runUntil or runFor.
    ScriptedStream(unsigned channel, unsigned stream, Zelm::ILogger* logger)
        : RTSPStream(channel, stream, logger), script(std::make_shared<Script>())
    {
    }
    ScriptedStream(unsigned channel, unsigned stream, boost::asio::io_context& io, Zelm::ILogger* logger)
        : RTSPStream(channel, stream, io, logger), script(std::make_shared<Script>())
    {
    }

    // Reached once the stream has a connection description, so the length of the list is the
    // number of connection attempts. It records the attempt first and then starts the real client
    // on a socket whose writes are answered by the handler below.
    void startStream(boost::shared_ptr<Zelm::asio::ConnectionInfo> info, std::string const& url,
        boost::function<void(boost::system::error_code const&)> handler) override
    {
        auto state = std::make_shared<KovraTest::MemorySocketState>();
        if (script->refuse)
            state->connectError = boost::asio::error::connection_refused;
        std::size_t index;
        {
            // The lock ends with this block, before the client starts: the write handler takes the
            // same non-recursive mutex, and a write made from inside start() would deadlock
            // otherwise.
            std::lock_guard<std::mutex> lock(script->mutex);
            // The size before the push is the position of the new entry: 0 for the first attempt,
            // 1 for the one after a restart. The handler keeps this number and not a reference,
            // because a growing vector moves its elements.
            index = script->list.size();
            script->list.push_back(Attempt{state, {}, url, Clock::now()});
        }
        // Weak: the script keeps the socket states, whose handler this is.
        std::weak_ptr<Script> const weak = script;
        // A shared_ptr captured here would make the state own itself through its handler and never
        // be freed. The plain pointer is enough, since the handler is a member of the state it
        // points to.
        KovraTest::MemorySocketState* const raw = state.get();
        // Expects a whole request in one write. Bytes that do not parse get no answer, and neither
        // does anything written after the last owner of the script has gone.
        state->onWrite = [weak, raw, index](std::string const& bytes) {
            WrittenRequest r;
            auto shared = weak.lock();
            if (!shared || !parseRequest(bytes, r))
                return;
            {
                // Held just for the record and released before the answer is fed, so whatever the
                // answer sets off can take the mutex again.
                std::lock_guard<std::mutex> lock(shared->mutex);
                shared->list[index].methods.push_back(r.method);
            }
            // DESCRIBE needs a session description and SETUP a session id with the client's own
            // Transport header echoed back, so the transport it asked for is the one it gets.
            // Other methods, such as PLAY and TEARDOWN, need just a plain 200 with the matching
            // CSeq.
            if (r.method == "DESCRIBE")
                raw->feed(answer(r.cseq, "200 OK", "Content-Type: application/sdp\r\n", h264Sdp()));
            else if (r.method == "SETUP")
                raw->feed(answer(r.cseq, "200 OK", "Session: 12345678\r\nTransport: " + r.header("Transport") + "\r\n"));
            else
                raw->feed(answer(r.cseq));
        };
        client().start(info, url, handler, new KovraTest::MemorySocket(service(), state));
    }

    // The server drops the connection of the given attempt (a loss of signal).
    void dropConnection(std::size_t attempt)
    {
        auto state = script->attempt(attempt).state;
        // Closing is posted to the stream's context, so it runs in turn with the session's
        // handlers and not in the middle of one on the test thread. The captured pointer keeps the
        // state alive until then.
        boost::asio::post(service(), [state] { state->close(); });
    }

    // Tests that destroy the stream copy this pointer beforehand and go on reading what the server
    // saw.
    std::shared_ptr<Script> script;
};

// Passes every unit on and counts them.
struct CountingFilter {
    // Adds one to the count for each call, moves the input to an empty range at its own end, which
    // marks it as consumed, and returns a default-constructed range.
    Zelm::Utility::ByteRange process(Zelm::Utility::ByteRange& in)
    {
        ++*units;
        in = Zelm::Utility::ByteRange(in.end(), in.end());
        return Zelm::Utility::ByteRange();
    }
    // Held through a shared_ptr because an atomic cannot be copied: the filter stays copyable, and
    // its copies add to one counter.
    std::shared_ptr<std::atomic<int>> units = std::make_shared<std::atomic<int>>(0);
};

// A receiver whose answers are set by the test and whose calls are counted. The counters and
// switches are atomic because the callbacks may run on the stream's thread while the test reads or
// flips them; path and onLoss are not, so set them before registering.
struct TestReceiver : RTSPReceiver {
    boost::shared_ptr<Zelm::asio::ConnectionInfo> connectionInfo(unsigned channel, unsigned stream) override
    {
        // Counted before the throw and the null answer, so failed calls are included: with
        // throwsLeft at 2, the third call is the first to succeed and infoAsked ends at 3.
        ++infoAsked;
        if (throwsLeft > 0) {
            --throwsLeft;
            throw std::runtime_error("receiver is not ready");
        }
        // Null means that this receiver cannot say where to connect; the stream then asks the next
        // one.
        if (!giveInfo)
            return nullptr;
        auto info = boost::make_shared<Zelm::asio::ConnectionInfo>();
        // Nothing is dialled here: startStream hands the client an in-memory socket, so the
        // endpoint just has to be well formed.
        info->endpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 554);
        info->authKind = 2;
        // Stored only when a description is given, so a receiver that was not asked, or that
        // refused, keeps 0 here.
        lastChannel = channel;
        lastStream = stream;
        return info;
    }
    std::string streamUrl(unsigned, unsigned) override
    {
        ++urlAsked;
        return path;
    }
    // Called on every registered receiver for a session, not just on the one that gave the
    // connection, so clients tells how many sessions this receiver took part in.
    void initializeClient(RTSPClient& client) override
    {
        ++clients;
        // Over TCP the media would share the RTSP connection, so the in-memory socket is the only
        // transport and no UDP ports are opened.
        client.transportProtocol = RTSPClient::TCP;
        // The scripted server sends no media at all. A short timeout would end the session by
        // itself and add a loss that the tests did not cause.
        client.defaultRtpTimeout = boost::posix_time::seconds(120);
    }
    // Offers are counted even when refused. Returning false leaves the track to the next receiver;
    // returning true claims it, and the chain built here is used.
    bool initializeTrack(Zelm::Utility::SDP::MediaTrack const& track, Zelm::Utility::DynamicStreamFilter& chain) override
    {
        ++tracksOffered;
        if (!takeTracks)
            return false;
        chain.append<Zelm::Utility::RTPFilter>();
        chain.append<CountingFilter>();
        ++tracksTaken;
        return true;
    }
    // The return value is this receiver's vote for reconnecting at once; one true among the
    // receivers is enough to skip the reconnect wait.
    bool onSignalLost(long code) override
    {
        ++losses;
        lastCode = code;
        // Kept as a plain tick count so that it fits an atomic; the loss test turns it back into a
        // time_point.
        lossAt = Clock::now().time_since_epoch().count();
        // Runs inside the stream's own callback, so a test can call regReceiver or unregReceiver
        // while the loss is still being handled.
        if (onLoss)
            onLoss();
        return reconnectAtOnce;
    }

    std::string path = "/live";
    std::atomic<int> infoAsked{0}, urlAsked{0}, clients{0}, tracksOffered{0}, tracksTaken{0}, losses{0};
    std::atomic<long> lastCode{0};
    std::atomic<Clock::rep> lossAt{0};
    std::atomic<unsigned> lastChannel{0}, lastStream{0};
    std::atomic<bool> giveInfo{true}, takeTracks{true}, reconnectAtOnce{false};
    std::atomic<int> throwsLeft{0};
    std::function<void()> onLoss;
};

// Runs a caller's io_context until the condition holds.
bool runUntil(boost::asio::io_context& io, std::function<bool()> condition,
    std::chrono::milliseconds limit = KovraTest::SOON)
{
    auto const deadline = Clock::now() + limit;
    // The condition is checked before the deadline and before a handler runs, so one that already
    // holds returns true without touching the context.
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        // An io_context that has run out of work is stopped, and run_for would then return at once
        // without running handlers posted later. restart() clears that state.
        io.restart();
        // Short slices let the condition be looked at again about every 5 ms while timers are
        // pending.
        io.run_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The condition never holds, so this drives the context for the full duration, and the false that
// comes back is expected.
void runFor(boost::asio::io_context& io, std::chrono::milliseconds duration)
{
    runUntil(io, [] { return false; }, duration);
}

// The stream's log, for failure messages.
std::string logText(KovraTest::RecordingLogger const& logger)
{
    std::string all;
    for (auto const& text : logger.texts())
        all += text + "\n";
    return all;
}

// Counts the calls of a stop handler. Pass it with std::ref: the atomic makes it non-copyable, and
// the test has to see the calls in its own object, which must outlive them.
struct StopRecord {
    std::atomic<int> calls{0};
    void operator()() { ++calls; }
};

TEST(RtspStream, RegistrationsInQuickSuccessionLeadToOneAttemptOneDelayAfterTheLast)
{
    KovraTest::RecordingLogger logger;
    boost::asio::io_context io;
    {
        ScriptedStream stream(3, 1, io, &logger);
        TestReceiver receivers[2];
        stream.regReceiver(&receivers[0]);
        io.poll(); // the restart timer is armed
        // The pause must stay well below the restart delay: a wait that has expired by the next
        // poll completes there before the second registration can cancel it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Taken before the second registration, so the measured gap cannot come out shorter than
        // the delay. With a 100 ms delay, a surviving first timer would fire about 80 ms after
        // this point and fail the check below.
        auto const second = Clock::now();
        stream.regReceiver(&receivers[1]);
        io.poll();
        ASSERT_TRUE(runUntil(io, [&] { return stream.script->attempts() == 1; }));
        EXPECT_GE(stream.script->attempt(0).at - second, std::chrono::milliseconds(100));
        ASSERT_TRUE(runUntil(io, [&] { return stream.script->playing(0); }));
        // Three times the restart delay, long enough for a leftover timer to show up as a second
        // attempt.
        runFor(io, std::chrono::milliseconds(300));
        EXPECT_EQ(1u, stream.script->attempts());
        EXPECT_EQ(1u, logger.countContaining(
                          "Scheduling reconnect while some reconnect is already in progress. Cancelled timer count 1"));
        EXPECT_EQ(0u, logger.countContaining("Cancelled timer count 2"));
        // Every receiver configured the client; the first by pointer order gave the connection.
        EXPECT_EQ(1, receivers[0].clients);
        EXPECT_EQ(1, receivers[1].clients);
        // Array elements lie at rising addresses, so receivers[0] comes first in pointer order.
        // Once it has given a description, the second is not asked.
        EXPECT_EQ(1, receivers[0].infoAsked);
        EXPECT_EQ(1, receivers[0].urlAsked);
        EXPECT_EQ(0, receivers[1].infoAsked);
        EXPECT_EQ(3u, receivers[0].lastChannel);
        EXPECT_EQ(1u, receivers[0].lastStream);
        EXPECT_EQ("/live", stream.script->attempt(0).url);
        std::ostringstream registered;
        // The log lists the receivers in pointer order as well, and both sides print them as void
        // pointers so that the text matches.
        registered << " Receiver (" << static_cast<void const*>(&receivers[1]) << ") registered, 2: "
                   << static_cast<void const*>(&receivers[0]) << " " << static_cast<void const*>(&receivers[1]);
        EXPECT_TRUE(logger.contains(registered.str())) << registered.str();

        StopRecord stopped[2];
        // Only this thread drives the context, so no handler runs between the two calls and the
        // session is still up when the second receiver leaves.
        stream.unregReceiver(&receivers[0], std::ref(stopped[0]));
        stream.unregReceiver(&receivers[1], std::ref(stopped[1]));
        ASSERT_TRUE(runUntil(io, [&] { return stopped[0].calls == 1 && stopped[1].calls == 1; }));
    }
    // The stream and its receivers are gone here; handlers left on the context run now, while the
    // logger still exists.
    runFor(io, std::chrono::milliseconds(50));
}

TEST(RtspStream, RegisteringAnAlreadyRegisteredReceiverRestartsTheSession)
{
    KovraTest::RecordingLogger logger;
    ScriptedStream stream(0, 0, &logger);
    TestReceiver receiver;
    stream.regReceiver(&receiver);
    ASSERT_TRUE(waitFor([&] { return stream.script->playing(0); }));
    stream.regReceiver(&receiver);
    ASSERT_TRUE(waitFor([&] { return stream.script->attempts() == 2 && stream.script->playing(1); }));
    EXPECT_EQ(1u, stream.script->count(0, "TEARDOWN"));
    // The restart ends the session with success: no loss is reported.
    EXPECT_EQ(0, receiver.losses);
    // One call for each of the two sessions. Had the repeated registration stored the receiver
    // twice, the second session would have configured it twice and made this 3.
    EXPECT_EQ(2, receiver.clients);
    EXPECT_EQ(2, receiver.tracksTaken);
    StopRecord stopped;
    stream.unregReceiver(&receiver, std::ref(stopped));
    ASSERT_TRUE(waitFor([&] { return stopped.calls == 1; }));
}

TEST(RtspStream, NullAndUnknownReceiversChangeNothing)
{
    KovraTest::RecordingLogger logger;
    boost::asio::io_context io;
    {
        ScriptedStream stream(0, 0, io, &logger);
        stream.regReceiver(nullptr);
        // Checked before the context has run, so the line has to be logged inside regReceiver
        // itself.
        EXPECT_TRUE(logger.contains(" No receivers"));
        TestReceiver stranger;
        StopRecord stopped;
        // The handler of a receiver that was not registered is dropped, not called: there is no
        // session whose end it could report.
        stream.unregReceiver(&stranger, std::ref(stopped));
        runFor(io, std::chrono::milliseconds(300));
        EXPECT_EQ(0u, stream.script->attempts());
        EXPECT_EQ(0, stopped.calls);
        EXPECT_EQ(0u, logger.countContaining("StateChanged"));
    }
    runFor(io, std::chrono::milliseconds(20));
}

TEST(RtspStream, UnregisteringTheLastReceiverTearsDownAndCallsTheStopHandlerOnceAfterTheEnd)
{
    KovraTest::RecordingLogger logger;
    ScriptedStream stream(0, 0, &logger);
    TestReceiver receiver;
    stream.regReceiver(&receiver);
    ASSERT_TRUE(waitFor([&] { return stream.script->playing(0); }));
    std::shared_ptr<Script> const script = stream.script;
    std::atomic<int> calls{0};
    std::atomic<bool> endedBefore{false};
    stream.unregReceiver(&receiver, [&] {
        ++calls;
        // The session has ended by now: its TEARDOWN went out and its connection is closed. (The
        // socket object itself goes with the session's last pending handler, which may run later.)
        endedBefore = script->count(0, "TEARDOWN") == 1 && script->attempt(0).state->closed;
    });
    ASSERT_TRUE(waitFor([&] { return calls == 1; }));
    EXPECT_TRUE(endedBefore);
    // Leaves time for a second call of the handler or a new connection attempt, neither of which
    // may happen with no receiver left.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(1, calls);
    EXPECT_EQ(1u, stream.script->attempts());
    EXPECT_EQ(0, receiver.losses);
    EXPECT_TRUE(logger.contains(" Stop reported for 1 clients"));
    EXPECT_TRUE(logger.contains(" Stop handler called ("));
}

TEST(RtspStream, UnregisteringOneOfTwoRestartsWithTheOther)
{
    KovraTest::RecordingLogger logger;
    ScriptedStream stream(0, 0, &logger);
    TestReceiver receivers[2];
    stream.regReceiver(&receivers[0]);
    stream.regReceiver(&receivers[1]);
    ASSERT_TRUE(waitFor([&] { return stream.script->playing(0); }));
    std::shared_ptr<Script> const script = stream.script;
    // Starts at a value no attempt count reaches here, so a handler that never ran cannot pass for
    // one that ran. Reading 1 puts the call after the first session and before the second attempt.
    std::atomic<std::size_t> attemptsWhenStopped{99};
    stream.unregReceiver(&receivers[0], [&] { attemptsWhenStopped = script->attempts(); });
    ASSERT_TRUE(waitFor([&] { return stream.script->playing(1); }));
    // The stop handler ran before the next attempt began.
    EXPECT_EQ(1u, attemptsWhenStopped);
    EXPECT_EQ(1, receivers[0].clients);
    EXPECT_EQ(2, receivers[1].clients);
    // receivers[1] took part in both sessions but was asked for the connection just in the second;
    // in the first, receivers[0] had already answered.
    EXPECT_EQ(1, receivers[1].infoAsked);
    StopRecord stopped;
    stream.unregReceiver(&receivers[1], std::ref(stopped));
    ASSERT_TRUE(waitFor([&] { return stopped.calls == 1; }));
}

// The two votes and the expected result: atOnce is true as soon as either receiver asks for it.
struct LossCase {
    char const* name;
    bool firstAnswer;
    bool secondAnswer;
    bool atOnce;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of its raw bytes.
void PrintTo(LossCase const& c, std::ostream* out)
{
    *out << c.name;
}

class RtspStreamLoss : public ::testing::TestWithParam<LossCase> {
};

TEST_P(RtspStreamLoss, EveryReceiverIsToldAndTheAnswersDecideWhenToReconnect)
{
    LossCase const c = GetParam();
    KovraTest::RecordingLogger logger;
    ScriptedStream stream(0, 0, &logger);
    // Reconnecting at once must not wait for this; otherwise the wait is at least this long.
    auto const timeout = c.atOnce ? std::chrono::seconds(60) : std::chrono::seconds(1);
    stream.setReconnectTimeout(boost::posix_time::seconds(timeout.count()));
    TestReceiver receivers[2];
    receivers[0].reconnectAtOnce = c.firstAnswer;
    receivers[1].reconnectAtOnce = c.secondAnswer;
    stream.regReceiver(&receivers[0]);
    stream.regReceiver(&receivers[1]);
    ASSERT_TRUE(waitFor([&] { return stream.script->playing(0); }));
    stream.dropConnection(0);
    ASSERT_TRUE(waitFor([&] { return stream.script->attempts() == 2; }));
    auto const reconnected = stream.script->attempt(1).at;
    // Both were asked, whatever the first answered, with the same host code.
    EXPECT_EQ(1, receivers[0].losses);
    EXPECT_EQ(1, receivers[1].losses);
    EXPECT_NE(0, receivers[0].lastCode);
    EXPECT_EQ(receivers[0].lastCode.load(), receivers[1].lastCode.load());
    // receivers[1] is told last, and the wait is armed after both have answered, so the gap
    // measured from here is at least the full timeout.
    Clock::time_point const told{Clock::duration(receivers[1].lossAt.load())};
    if (c.atOnce) {
        // Generous for a slow machine, yet far below the 60 s wait, so passing still proves that
        // the wait was skipped.
        EXPECT_LT(reconnected - told, std::chrono::seconds(10));
        EXPECT_TRUE(logger.contains(" Reconnect immediatelly"));
    } else {
        EXPECT_GE(reconnected - told, timeout);
        EXPECT_TRUE(logger.contains(" Schedule reconnect"));
    }
    ASSERT_TRUE(waitFor([&] { return stream.script->playing(1); }));
    StopRecord stopped[2];
    stream.unregReceiver(&receivers[0], std::ref(stopped[0]));
    stream.unregReceiver(&receivers[1], std::ref(stopped[1]));
    ASSERT_TRUE(waitFor([&] { return stopped[0].calls == 1 && stopped[1].calls == 1; }));
}

// The last argument names each instance after its case, such as FirstAsks; GoogleTest requires
// these names to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Answers, RtspStreamLoss,
    ::testing::Values(LossCase{"NoneAsks", false, false, false}, LossCase{"FirstAsks", true, false, true},
        LossCase{"SecondAsks", false, true, true}),
    [](::testing::TestParamInfo<LossCase> const& info) { return std::string(info.param.name); });

TEST(RtspStream, WithoutAConnectionDescriptionEveryReceiverIsTold256AndTheAttemptRepeats)
{
    KovraTest::RecordingLogger logger;
    ScriptedStream stream(7, 2, &logger);
    // Kept short so that the three rounds awaited below take some 300 ms.
    stream.setReconnectTimeout(boost::posix_time::milliseconds(100));
    TestReceiver receivers[2];
    receivers[0].giveInfo = false;
    receivers[1].giveInfo = false;
    stream.regReceiver(&receivers[0]);
    stream.regReceiver(&receivers[1]);
    ASSERT_TRUE(waitFor([&] { return receivers[0].losses >= 3 && receivers[1].losses >= 3; }));
    EXPECT_EQ(256, receivers[0].lastCode);
    EXPECT_EQ(256, receivers[1].lastCode);
    // Without a description startStream is not reached, so the losses come from the stream itself
    // and not from a failed connection.
    EXPECT_EQ(0u, stream.script->attempts());
    EXPECT_TRUE(logger.contains(" No receivers could init stream for channel 7, try to reconnect"));
    // Once one can say where to connect, the next attempt uses it.
    receivers[1].giveInfo = true;
    ASSERT_TRUE(waitFor([&] { return stream.script->playing(0); }));
    StopRecord stopped[2];
    stream.unregReceiver(&receivers[0], std::ref(stopped[0]));
    stream.unregReceiver(&receivers[1], std::ref(stopped[1]));
    ASSERT_TRUE(waitFor([&] { return stopped[0].calls == 1 && stopped[1].calls == 1; }));
}

TEST(RtspStream, TheFirstReceiverThatTakesATrackBuildsItsChain)
{
    KovraTest::RecordingLogger logger;
    ScriptedStream stream(0, 0, &logger);
    TestReceiver receivers[3];
    receivers[0].takeTracks = false;
    for (auto& r : receivers)
        stream.regReceiver(&r);
    ASSERT_TRUE(waitFor([&] { return stream.script->playing(0); }));
    EXPECT_EQ(1, receivers[0].tracksOffered);
    EXPECT_EQ(0, receivers[0].tracksTaken);
    EXPECT_EQ(1, receivers[1].tracksTaken);
    // Offers go in pointer order and stop at the first receiver that accepts: 0 refuses, 1 takes
    // the track, 2 does not see it.
    EXPECT_EQ(0, receivers[2].tracksOffered);
    EXPECT_EQ(1u, stream.script->count(0, "SETUP"));
    StopRecord stopped[3];
    for (int i = 0; i < 3; ++i)
        stream.unregReceiver(&receivers[i], std::ref(stopped[i]));
    ASSERT_TRUE(waitFor([&] { return stopped[0].calls + stopped[1].calls + stopped[2].calls == 3; }));
}

TEST(RtspStream, AReceiverMayUnregisterFromInsideItsOwnCall)
{
    KovraTest::RecordingLogger logger;
    ScriptedStream stream(0, 0, &logger);
    stream.setReconnectTimeout(boost::posix_time::milliseconds(100));
    TestReceiver receivers[3];
    StopRecord stopped[3];
    // The first leaves while the receivers are being told of the loss; the others are still told.
    receivers[0].onLoss = [&] { stream.unregReceiver(&receivers[0], std::ref(stopped[0])); };
    for (auto& r : receivers)
        stream.regReceiver(&r);
    ASSERT_TRUE(waitFor([&] { return stream.script->playing(0); }));
    stream.dropConnection(0);
    ASSERT_TRUE(waitFor([&] { return stopped[0].calls == 1 && stream.script->playing(1); })) << logText(logger);
    EXPECT_EQ(1, receivers[0].losses);
    EXPECT_EQ(1, receivers[1].losses);
    EXPECT_EQ(1, receivers[2].losses);
    // Configured for the first session only: the removal took effect before the reconnection.
    EXPECT_EQ(1, receivers[0].clients);
    stream.unregReceiver(&receivers[1], std::ref(stopped[1]));
    stream.unregReceiver(&receivers[2], std::ref(stopped[2]));
    ASSERT_TRUE(waitFor([&] { return stopped[1].calls == 1 && stopped[2].calls == 1; }));
}

TEST(RtspStream, AReconnectWaitLeftFromALossDoesNotEndALaterSession)
{
    KovraTest::RecordingLogger logger;
    ScriptedStream stream(0, 0, &logger);
    // The timeline from the loss: the restart opens the next session after about 100 ms, this wait
    // ends at 1000 ms, and the test looks after 1500 ms.
    stream.setReconnectTimeout(boost::posix_time::seconds(1));
    TestReceiver receivers[2];
    // A registration while the loss is being handled, so that its restart is armed behind the
    // reconnect wait on the stream's own thread rather than whenever the test thread wakes up:
    // its session starts 100 ms later, well inside the wait ...
    receivers[0].onLoss = [&] { stream.regReceiver(&receivers[1]); };
    stream.regReceiver(&receivers[0]);
    ASSERT_TRUE(waitFor([&] { return stream.script->playing(0); }));
    stream.dropConnection(0);
    ASSERT_TRUE(waitFor([&] { return receivers[0].losses == 1; }));
    ASSERT_TRUE(waitFor([&] { return stream.script->playing(1); }));
    // ... which the end of the reconnect wait must leave alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Had the old wait still acted, it would have torn down session 1 and started a third attempt.
    EXPECT_EQ(2u, stream.script->attempts());
    EXPECT_EQ(0u, stream.script->count(1, "TEARDOWN"));
    StopRecord stopped[2];
    stream.unregReceiver(&receivers[0], std::ref(stopped[0]));
    stream.unregReceiver(&receivers[1], std::ref(stopped[1]));
    ASSERT_TRUE(waitFor([&] { return stopped[0].calls == 1 && stopped[1].calls == 1; }));
}

TEST(RtspStream, AReceiverThatThrowsIsLoggedAndTheStreamTriesAgain)
{
    KovraTest::RecordingLogger logger;
    ScriptedStream stream(0, 0, &logger);
    stream.setReconnectTimeout(boost::posix_time::milliseconds(100));
    TestReceiver receiver;
    // Two failures and then success: each throw is logged once, and the stream asks again after
    // the reconnect timeout.
    receiver.throwsLeft = 2;
    stream.regReceiver(&receiver);
    ASSERT_TRUE(waitFor([&] { return stream.script->playing(0); }));
    EXPECT_EQ(3, receiver.infoAsked);
    EXPECT_EQ(2u, logger.countContaining(" Stream step failed: receiver is not ready"));
    StopRecord stopped;
    stream.unregReceiver(&receiver, std::ref(stopped));
    ASSERT_TRUE(waitFor([&] { return stopped.calls == 1; }));
}

TEST(RtspStream, AStopHandlerMayDestroyAStreamWithItsOwnThread)
{
    KovraTest::RecordingLogger logger;
    // A raw pointer, because the stop handler below owns the deletion.
    auto* stream = new ScriptedStream(0, 0, &logger);
    std::shared_ptr<Script> const script = stream->script;
    TestReceiver receiver;
    stream->regReceiver(&receiver);
    ASSERT_TRUE(waitFor([&] { return script->playing(0); }));
    std::atomic<bool> destroyed{false};
    // The handler runs on the stream's own thread, and a thread cannot join itself, so the
    // destructor has to take another way out, which the log line checked below shows.
    stream->unregReceiver(&receiver, [&] {
        delete stream;
        // A local of the test: once the stream is deleted, the handler may not touch anything that
        // belongs to it.
        destroyed = true;
    });
    ASSERT_TRUE(waitFor([&] { return destroyed.load(); }));
    EXPECT_TRUE(logger.contains(" Destructor called from wrong thread"));
    // The detached thread finishes by itself; the sanitizer build checks nothing is left behind.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST(RtspStream, AStopHandlerMayDestroyAStreamOnTheCallersContext)
{
    KovraTest::RecordingLogger logger;
    boost::asio::io_context io;
    auto* stream = new ScriptedStream(0, 0, io, &logger);
    TestReceiver receivers[2];
    stream->regReceiver(&receivers[0]);
    stream->regReceiver(&receivers[1]);
    ASSERT_TRUE(runUntil(io, [&] { return stream->script->playing(0); }));
    std::atomic<int> calls{0};
    stream->unregReceiver(&receivers[0], [&] { ++calls; });
    stream->unregReceiver(&receivers[1], [&] {
        ++calls;
        delete stream;
    });
    // From here on only calls may be read, as the stream can be gone after any turn of the
    // context.
    ASSERT_TRUE(runUntil(io, [&] { return calls == 2; }));
    // Runs what the deleted stream left on the context; a handler that still used the stream would
    // touch freed memory here.
    runFor(io, std::chrono::milliseconds(200));
}

TEST(RtspStream, DestroyingAStreamWhoseSessionRunsEndsTheSessionFirst)
{
    for (bool ownThread : {true, false}) {
        SCOPED_TRACE(ownThread ? "own thread" : "caller's io_context");
        KovraTest::RecordingLogger logger;
        boost::asio::io_context io;
        std::unique_ptr<ScriptedStream> stream(
            ownThread ? new ScriptedStream(0, 0, &logger) : new ScriptedStream(0, 0, io, &logger));
        std::shared_ptr<Script> const script = stream->script;
        TestReceiver receiver;
        // A reconnect wait and a restart wait are pending when the stream goes.
        stream->setReconnectTimeout(boost::posix_time::seconds(30));
        stream->regReceiver(&receiver);
        if (ownThread)
            ASSERT_TRUE(waitFor([&] { return script->playing(0); }));
        else
            ASSERT_TRUE(runUntil(io, [&] { return script->playing(0); }));
        // Arms a restart that has to die with the stream; if it survived, it would configure the
        // receiver again and add a second attempt.
        stream->regReceiver(&receiver);
        // With its own thread, the destructor returns after the session has ended, so the checks
        // below need no wait. On the caller's context the teardown is still queued and has to be
        // driven.
        stream.reset();
        // The session still ends (and releases its socket) on the context it ran on.
        if (!ownThread) {
            ASSERT_TRUE(runUntil(io, [&] { return script->attempt(0).state->destroyed; }));
        }
        EXPECT_TRUE(script->attempt(0).state->destroyed);
        EXPECT_EQ(1u, script->count(0, "TEARDOWN"));
        // Taken after the stream has gone: a real receiver may be freed by then, so no further
        // call may reach it.
        int const clients = receiver.clients;
        if (!ownThread)
            runFor(io, std::chrono::milliseconds(300));
        EXPECT_EQ(clients, receiver.clients);
        EXPECT_EQ(1u, script->attempts());
    }
}

// Mends a stream destroyed with its session running on the caller's io_context, whose session
// went on logging its teardown into the driver's logger: here a decorator the driver frees right
// after the stream.
TEST(RtspStream, ADestroyedStreamLogsNothingMoreThroughTheDriversLogger)
{
    KovraTest::RecordingLogger host;
    boost::asio::io_context io;
    auto driverLogger = std::make_unique<Zelm::LoggerOwner>(&host, "driver");
    auto stream = std::make_unique<ScriptedStream>(0, 0, io, driverLogger->logger());
    std::shared_ptr<Script> const script = stream->script;
    TestReceiver receiver;
    stream->regReceiver(&receiver);
    ASSERT_TRUE(runUntil(io, [&] { return script->playing(0); }));
    // The driver's decorator writes its own prefix: the client's lines reach it without one.
    EXPECT_TRUE(host.contains("[addr [driver]]Sending request:")) << logText(host);
    stream.reset();
    // Freed while the session still has its teardown to run, so a line logged through it later
    // would go through a dangling pointer.
    driverLogger.reset();
    // Counted after both are gone. The TEARDOWN still goes out afterwards, but this number must
    // not change.
    std::size_t const logged = host.count();
    ASSERT_TRUE(runUntil(io, [&] { return script->attempt(0).state->destroyed; }));
    runFor(io, std::chrono::milliseconds(200));
    EXPECT_EQ(1u, script->count(0, "TEARDOWN"));
    EXPECT_EQ(logged, host.count()) << logText(host);
}

TEST(RtspStream, RegistrationsFromManyThreadsAtOnce)
{
    // The restart timer is armed on the stream's context only, however many drivers register at
    // the same time; every stop handler runs once.
    KovraTest::RecordingLogger logger(1);
    ScriptedStream stream(0, 0, &logger);
    TestReceiver receivers[8];
    std::vector<std::thread> drivers;
    // Eight threads with five registrations each, 40 in all, racing to restart the same stream.
    for (int i = 0; i < 8; ++i)
        drivers.emplace_back([&, i] {
            for (int k = 0; k < 5; ++k)
                stream.regReceiver(&receivers[i]);
        });
    for (auto& t : drivers)
        t.join();
    ASSERT_TRUE(waitFor([&] {
        // Slow threads may cause more than one restart, so the latest attempt is the one to wait
        // for. The test for n > 0 keeps n - 1 from wrapping around.
        std::size_t n = stream.script->attempts();
        return n > 0 && stream.script->playing(n - 1);
    }));
    StopRecord stopped[8];
    // The threads have been joined; destroying one that is still joinable would terminate the
    // program.
    drivers.clear();
    for (int i = 0; i < 8; ++i)
        drivers.emplace_back([&, i] { stream.unregReceiver(&receivers[i], std::ref(stopped[i])); });
    for (auto& t : drivers)
        t.join();
    ASSERT_TRUE(waitFor([&] {
        int n = 0;
        for (auto& s : stopped)
            n += s.calls;
        return n == 8;
    }));
    // The sum of 8 above could be passed later by a repeated call, so some time goes by before
    // each handler is checked for exactly one.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (auto& s : stopped)
        EXPECT_EQ(1, s.calls);
}

TEST(RtspSources, SourcesAndStreamsAreMadeOnceAndKept)
{
    KovraTest::RecordingLogger logger;
    boost::asio::io_context io;
    Zelm::Utility::RTSPSourceCollection shared(&logger, &io);
    // With no context given, each stream of this collection gets one of its own.
    Zelm::Utility::RTSPSourceCollection own(&logger, nullptr);

    // Starts empty; getSource fills it with the collection's lock, which must stay held while the
    // returned source is used. Asking the same collection again with the lock held is allowed.
    boost::unique_lock<boost::recursive_mutex> lock;
    Zelm::Utility::RTSPSource* source = shared.getSource(1, lock);
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_EQ(source, shared.getSource(1, lock));
    EXPECT_NE(source, shared.getSource(2, lock));
    RTSPStream* stream = source->getStream(0);
    EXPECT_EQ(stream, source->getStream(0));
    EXPECT_NE(stream, source->getStream(1));
    EXPECT_EQ(&io, &stream->service());
    EXPECT_EQ(1u, stream->channel());

    // Moving to another collection takes its lock before the first one is let go.
    Zelm::Utility::RTSPSource* ownSource = own.getSource(1, lock);
    // This needs another thread: the mutex is recursive, so the current thread would get in even
    // if it still held the lock. If the lock had not been let go, the join would hang.
    std::thread([&] {
        boost::unique_lock<boost::recursive_mutex> other;
        shared.getSource(1, other); // free again
    }).join();
    RTSPStream* first = ownSource->getStream(0);
    RTSPStream* second = ownSource->getStream(1);
    // The contexts differ between two streams of one source, not just between the collections.
    EXPECT_NE(&first->service(), &second->service());
    EXPECT_NE(&io, &first->service());
    lock.unlock();

    // An empty factory is accepted by the constructor; it is called when the first stream is asked
    // for, and that is where it throws.
    Zelm::Utility::RTSPSource empty(0, Zelm::Utility::RTSPSource::StreamFactory());
    EXPECT_THROW(empty.getStream(0), std::bad_function_call);
}

} // namespace
