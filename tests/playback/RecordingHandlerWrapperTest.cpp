// The handler wrapper between a played recording and the host: what it holds back, hands on and
// drops in each state, step reporting, and the action wrapper's order of reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "playback/RecordingHandlerWrapper.h"
#include "support/ActionHandlerDoubles.h"
#include "support/FrameFactoryDouble.h"
#include "support/PlaybackDoubles.h"

using Zelm::Utility::AsyncActionWrapper;
using Zelm::Utility::RecordingHandlerWrapper;

namespace {

// Frames named by kind: "K" key video, "P" other video, "A" audio; the number tells them apart.
class Frames {
public:
    // The kind comes from the first letter. The frame stays owned by m_all, so the raw pointer
    // handed to the wrapper remains valid after its release, as long as this object lives.
    Zelm::MFF::IMultimediaBuffer* make(std::string const& name)
    {
        // The timestamp is the count of frames made so far: 0 for the first, 1 for the second,
        // whatever their kind.
        std::uint64_t const ts = m_all.size();
        if (name[0] == 'A') {
            auto audio = std::make_shared<KovraTest::RecordedAudioBuffer>(name, 4, ts, 0, Zelm::MFF::BT_COMPRESSED_AUDIO);
            m_all.push_back(audio);
            return audio.get();
        }
        auto video = std::make_shared<KovraTest::RecordedCompressedBuffer>(name, 4, ts, name[0] == 'K');
        m_all.push_back(video);
        return video.get();
    }
    void feed(RecordingHandlerWrapper& wrapper, std::vector<std::string> const& names)
    {
        for (auto const& n : names)
            wrapper.MultimediaFrameReceived(&m_source, "rec", make(n));
    }
    // Names of the frames the wrapper released itself (the host double releases what it gets).
    std::vector<std::string> destroyedNotDelivered(KovraTest::RecordingPlaybackHandler const& host) const
    {
        // Frames are matched by name, so names must be unique within a test: a dropped frame
        // sharing its name with a delivered one would go unnoticed. The result follows the order
        // in which frames were made, not that in which they were released.
        std::vector<std::string> delivered = names(host);
        std::vector<std::string> out;
        for (auto const& f : m_all) {
            auto* base = dynamic_cast<KovraTest::RecordedBufferBase*>(f.get());
            if (base->destroyed && std::find(delivered.begin(), delivered.end(), base->name) == delivered.end())
                out.push_back(base->name);
        }
        return out;
    }
    bool allReleased() const
    {
        for (auto const& f : m_all)
            if (!dynamic_cast<KovraTest::RecordedBufferBase*>(f.get())->destroyed)
                return false;
        return true;
    }
    static std::vector<std::string> names(KovraTest::RecordingPlaybackHandler const& host)
    {
        std::vector<std::string> out;
        for (auto const& f : host.frames())
            out.push_back(f.name);
        return out;
    }
    struct Source : Zelm::IContract {
        void* QueryInterface(char const*) override { return nullptr; }
    } m_source;

private:
    std::vector<std::shared_ptr<Zelm::IContract>> m_all;
};

typedef std::vector<std::string> Names;

} // namespace

TEST(RecordingHandlerWrapper, StatesHoldHandOnAndDrop)
{
    struct Case {
        char const* what;
        std::function<void(RecordingHandlerWrapper&, Frames&)> script;
        Names delivered;
        Names dropped;
    } const cases[] = {
        {"paused frames go first on forward play, from the first key video frame on",
            [](RecordingHandlerWrapper& w, Frames& f) {
                // Pausing holds all five frames. On resuming, P1 goes because no key video
                // precedes it, but A1 is kept although it came before K1: the key frame rule
                // applies to video alone.
                w.play(0);
                f.feed(w, {"P1", "A1", "K1", "P2", "A2"});
                w.play(1);
                f.feed(w, {"P3"});
            },
            {"A1", "K1", "P2", "A2", "P3"}, {"P1"}},
        {"forward play straight after a seek discards what was held",
            [](RecordingHandlerWrapper& w, Frames& f) {
                w.seek();
                // Frames are held after a seek only while a step is awaited; without this call K1
                // and A1 would be dropped on arrival, as the last case shows for K2. P2 then
                // passes although it is no key frame.
                w.waitStepAction(true);
                f.feed(w, {"K1", "A1"});
                w.waitStepAction(false);
                w.play(1.5);
                f.feed(w, {"P2"});
            },
            {"P2"}, {"K1", "A1"}},
        {"backward play hands on key video frames only",
            [](RecordingHandlerWrapper& w, Frames& f) {
                w.play(0);
                f.feed(w, {"K1", "P1", "A1"});
                // The rule covers held and later frames alike: of the buffer only K1 goes out, of
                // the frames that follow only K2.
                w.play(-1);
                f.feed(w, {"P2", "K2", "A2"});
            },
            {"K1", "K2"}, {"P1", "A1", "P2", "A2"}},
        {"no state, seeking and stepping drop frames",
            [](RecordingHandlerWrapper& w, Frames& f) {
                f.feed(w, {"K1"});
                w.seek();
                f.feed(w, {"K2"});
                w.step(1);
                f.feed(w, {"K3"});
            },
            {}, {"K1", "K2", "K3"}},
    };
    for (auto const& c : cases) {
        KovraTest::RecordingPlaybackHandler host;
        Frames frames;
        {
            // The inner scope destroys the wrapper while host and frames still live, so
            // allReleased below also covers what the destructor has to let go.
            RecordingHandlerWrapper wrapper(&host);
            c.script(wrapper, frames);
            EXPECT_EQ(c.delivered, Frames::names(host)) << c.what;
            // Checked with the wrapper alive, so the dropped frames must be released by now and
            // not only by its destructor.
            EXPECT_EQ(c.dropped, frames.destroyedNotDelivered(host)) << c.what;
        }
        EXPECT_TRUE(frames.allReleased()) << c.what;
    }
}

TEST(RecordingHandlerWrapper, StepReportsOneVideoFrameFromAKeyFrameOnThenOneAudioFrame)
{
    KovraTest::RecordingPlaybackHandler host;
    Frames frames;
    RecordingHandlerWrapper wrapper(&host);
    wrapper.play(0);
    frames.feed(wrapper, {"P1", "A1", "P2"});
    wrapper.step(1);
    // Nothing decodable yet: nothing reported and nothing lost.
    EXPECT_FALSE(wrapper.reportFrame());
    EXPECT_EQ(3u, wrapper.bufferedFrames());
    EXPECT_TRUE(Frames::names(host).empty());

    wrapper.play(0);
    frames.feed(wrapper, {"K1", "A2", "P3", "A3"});
    wrapper.step(1);
    EXPECT_TRUE(wrapper.reportFrame());
    EXPECT_EQ((Names{"K1", "A2"}), Frames::names(host));
    // A1 is lost here, unlike on forward play: a report discards everything ahead of the key
    // frame, audio included, and takes the first audio after it.
    EXPECT_EQ((Names{"P1", "A1", "P2"}), frames.destroyedNotDelivered(host));
    // Past the key frame, the next video frame is decodable.
    EXPECT_TRUE(wrapper.reportFrame());
    EXPECT_EQ((Names{"K1", "A2", "P3", "A3"}), Frames::names(host));
    EXPECT_FALSE(wrapper.reportFrame());
    for (auto const& f : host.frames())
        EXPECT_EQ("rec", f.sourceName);
}

TEST(RecordingHandlerWrapper, VideoFrameHandlerFiresOnceWhileAStepIsAwaited)
{
    KovraTest::RecordingPlaybackHandler host;
    Frames frames;
    RecordingHandlerWrapper wrapper(&host);
    int calls = 0;
    wrapper.setVideoFrameHandler([&] { ++calls; });
    wrapper.step(1);
    wrapper.waitStepAction(true);
    frames.feed(wrapper, {"A1"});
    EXPECT_EQ(0, calls);
    // Three video frames but a single call: the handler is spent after one. The buffer then holds
    // A1, P1, K1 and P2, which makes four.
    frames.feed(wrapper, {"P1", "K1", "P2"});
    EXPECT_EQ(1, calls);
    EXPECT_EQ(4u, wrapper.bufferedFrames());
    EXPECT_TRUE(Frames::names(host).empty());
}

TEST(RecordingHandlerWrapper, TorndownEmptiesTheBufferFirstAndHostCallsAreForwarded)
{
    struct Host : KovraTest::RecordingPlaybackHandler {
        void Torndown() override
        {
            // Asks the wrapper from inside its own Torndown, so the wrapper must allow a call back
            // at this point and must have emptied its buffer before telling the host.
            bufferedAtTorndown = wrapper->bufferedFrames();
            KovraTest::RecordingPlaybackHandler::Torndown();
        }
        RecordingHandlerWrapper* wrapper = nullptr;
        // A value two fed frames cannot produce, so reading 0 later proves that the override ran.
        std::size_t bufferedAtTorndown = 99;
    } host;
    Frames frames;
    RecordingHandlerWrapper wrapper(&host);
    host.wrapper = &wrapper;
    wrapper.play(0);
    frames.feed(wrapper, {"K1", "A1"});
    wrapper.Torndown();
    EXPECT_EQ(0u, host.bufferedAtTorndown);
    EXPECT_EQ(1, host.torndown());
    EXPECT_TRUE(frames.allReleased());
    wrapper.EndOfStream(264);
    EXPECT_EQ((std::vector<long>{264}), host.endsOfStream());
    EXPECT_EQ(nullptr, wrapper.BeginOccasionalEventRaising(nullptr, "a", "b", 1, 2));
    EXPECT_EQ(nullptr, wrapper.BeginPeriodicalEventRaising(nullptr, "a", "b", 1));
    // Interfaces are requested by mangled type name; the wrapper answers for the handler, its
    // media part and the root contract, and refuses the action handler asked for last.
    for (char const* name : {"N4Zelm4GDRV25IRecordingPlaybackHandlerE", "N4Zelm4GDRV22IRecordingMediaHandlerE",
             "N4Zelm9IContractE"})
        EXPECT_NE(nullptr, wrapper.QueryInterface(name)) << name;
    EXPECT_EQ(nullptr, wrapper.QueryInterface("N4Zelm19IAsyncActionHandlerE"));
}

TEST(AsyncActionWrapper, DriverCallbackFirstThenHostOnce)
{
    KovraTest::RecordingAsyncActionHandler host;
    std::vector<long> seen;
    std::size_t hostReportsAtCallback = 99;
    AsyncActionWrapper wrapper(&host, [&](long result) {
        seen.push_back(result);
        // Sampled inside the callback: 0 here means that the host had not been told yet, while 99
        // would mean that the callback never ran.
        hostReportsAtCallback = host.count();
    });
    wrapper.Finished(&wrapper, 7);
    // The second report, with another code, must reach neither the callback nor the host.
    wrapper.Finished(&wrapper, 8);
    EXPECT_EQ((std::vector<long>{7}), seen);
    EXPECT_EQ(0u, hostReportsAtCallback);
    ASSERT_EQ(1u, host.count());
    EXPECT_EQ(7, host.reports()[0].code);
    EXPECT_EQ(&wrapper, host.reports()[0].source);
    EXPECT_NE(nullptr, wrapper.QueryInterface("N4Zelm9IContractE"));
    EXPECT_EQ(nullptr, wrapper.QueryInterface("N4Zelm19IAsyncActionHandlerE"));
    AsyncActionWrapper bare(nullptr, AsyncActionWrapper::Callback());
    bare.Finished(nullptr, 1); // neither callback nor host: nothing happens
}
