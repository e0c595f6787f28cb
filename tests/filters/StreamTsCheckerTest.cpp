// The frame timestamp checker in a chain: one frame per timestamp record, the window of recent
// timestamps, the outdating boundary both ways, its messages, and streams whose clock stalls or
// jumps back.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Time.h"
#include "filters/DynamicStreamFilter.h"
#include "filters/StreamTsChecker.h"
#include "support/RecordingLogger.h"

using namespace Zelm::Utility;

namespace {

// The links behind the checker: records every frame that reaches it.
struct FrameCollector {
    ByteRange process(ByteRange& in)
    {
        frames.emplace_back(in.begin(), in.end());
        in = ByteRange(in.end(), in.end());
        return in;
    }
    std::vector<std::string> frames;
};

struct CheckerChain {
    explicit CheckerChain(Zelm::ILogger* logger = nullptr)
        : chain(logger), checker(chain.append<StreamTsChecker>()), collector(chain.append<FrameCollector>())
    {
    }

    // Announces the timestamp, then feeds the frame; true when it reached the links behind.
    bool frame(std::uint64_t timestamp, std::string const& bytes = "frame")
    {
        chain.processInfo(boost::any(FilterInfo::SetTimeStamp{timestamp}));
        return data(bytes);
    }
    bool data(std::string const& bytes)
    {
        std::size_t const before = collector.frames.size();
        ByteRange in(bytes.data(), bytes.data() + bytes.size());
        chain.filter(in);
        EXPECT_TRUE(in.empty()) << "the checker takes every frame, passed or not";
        return collector.frames.size() > before;
    }

    DynamicStreamFilter chain;
    StreamTsChecker& checker;
    FrameCollector& collector;
};

std::string skipped(std::uint64_t timestamp, char const* why)
{
    return " TRACE: Skip frame " + timestampToString(timestamp) + " as " + why;
}

} // namespace

TEST(StreamTsChecker, EachTimestampPassesOnceAndOnlyWithARecord)
{
    KovraTest::RecordingLogger logger;
    CheckerChain c(&logger);
    EXPECT_FALSE(c.data("before any timestamp"));
    EXPECT_TRUE(c.frame(40, "first"));
    EXPECT_FALSE(c.data("second output for the same record"));
    EXPECT_TRUE(c.frame(80));
    EXPECT_FALSE(c.frame(40)); // duplicated: dropped without a word, logging is off
    EXPECT_EQ((std::vector<std::string>{"first", "frame"}), c.collector.frames);
    EXPECT_EQ(0u, logger.count());
}

TEST(StreamTsChecker, DefaultWindowRemembersTheLast11999Timestamps)
{
    CheckerChain c;
    for (std::uint64_t t = 1; t <= 12000; ++t)
        ASSERT_TRUE(c.frame(t));
    EXPECT_FALSE(c.frame(2)); // the smallest entry (1) makes room before 2 is looked up
    EXPECT_TRUE(c.frame(1));  // older than the window
}

TEST(StreamTsChecker, WindowSizeCountsTimestampsAndDropsTheOldestFirst)
{
    struct Case {
        std::uint64_t window;
        bool ascending;
        std::vector<std::uint64_t> times;
        std::vector<bool> passes;
    } const cases[] = {
        // With 0 or 1 the window is empty whenever it is searched.
        {1, true, {10, 10}, {true, true}},
        {2, true, {10, 10}, {true, false}},
        // A full window drops the entry a repeat would have matched: the smallest when ascending...
        {3, true, {10, 20, 30, 10, 30}, {true, true, true, true, false}},
        // ... the largest when descending.
        {3, false, {30, 20, 10, 30, 10}, {true, true, true, true, false}},
    };
    for (auto const& k : cases) {
        CheckerChain c;
        c.checker.setConfig(k.window, k.ascending, k.ascending ? 0 : ~std::uint64_t(0), false);
        for (std::size_t i = 0; i < k.times.size(); ++i)
            EXPECT_EQ(k.passes[i], c.frame(k.times[i])) << "window " << k.window << " frame " << i;
    }
    // A window that grew under a larger size keeps its size while every frame is new.
    CheckerChain c;
    for (std::uint64_t t = 1; t <= 5; ++t)
        c.frame(t);
    c.checker.setConfig(2, true, 0, false);
    c.frame(6);
    EXPECT_EQ(5u, c.checker.window().size());
    c.frame(6); // a duplicate takes one out and puts none in
    EXPECT_EQ(4u, c.checker.window().size());
}

TEST(StreamTsChecker, BoundaryDropsOutdatedFramesWithItsMessages)
{
    KovraTest::RecordingLogger logger;
    CheckerChain up(&logger);
    up.checker.setConfig(100, true, 5000, true);
    EXPECT_FALSE(up.frame(4999));
    EXPECT_TRUE(up.frame(5000)); // on the boundary is not outdated
    EXPECT_FALSE(up.frame(5000));
    auto const records = logger.records();
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(skipped(4999, "outdated"), records[0].text);
    EXPECT_EQ(skipped(5000, "duplicated"), records[1].text);
    EXPECT_EQ(3u, records[0].level);
    EXPECT_EQ("process", records[0].function);
    logger.setThreshold(4);
    EXPECT_FALSE(up.frame(4000));
    EXPECT_EQ(2u, logger.count()); // the threshold is asked

    CheckerChain down(&logger);
    down.checker.setConfig(100, false, 5000, false);
    EXPECT_FALSE(down.frame(5001));
    EXPECT_TRUE(down.frame(5000));
    EXPECT_TRUE(down.frame(4000));
    EXPECT_TRUE(down.frame(3000));
    EXPECT_FALSE(down.frame(4000));
    EXPECT_EQ(2u, logger.count());

    // Logging asked for, but the chain has no logger: the frames still go.
    CheckerChain silent;
    silent.checker.setConfig(100, true, 5000, true);
    EXPECT_FALSE(silent.frame(1));

    // An outdated frame never entered the window: once the boundary moves below it, it passes.
    up.checker.setConfig(100, true, 0, false);
    EXPECT_TRUE(up.frame(4999));
}

TEST(StreamTsChecker, StalledClockPassesOneFrame)
{
    KovraTest::RecordingLogger logger;
    CheckerChain c(&logger);
    c.checker.setConfig(12000, true, 0, true);
    EXPECT_TRUE(c.frame(7000));
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(c.frame(7000));
    EXPECT_TRUE(c.frame(7040));
    EXPECT_EQ(4u, logger.countContaining("as duplicated"));
}

TEST(StreamTsChecker, ClockThatJumpsBackIsCheckedAgainstWhatWasSeen)
{
    // Frames 40 ms apart up to 1960, then the device's clock is set back to 1020: the new
    // timestamps pass until they meet those already let through, which are taken for repeats.
    CheckerChain c;
    for (std::uint64_t t = 1000; t < 2000; t += 40)
        ASSERT_TRUE(c.frame(t));
    EXPECT_TRUE(c.frame(1020)); // between two seen timestamps
    EXPECT_TRUE(c.frame(1060));
    EXPECT_FALSE(c.frame(1080)); // seen before the jump

    // A boundary at the last timestamp before the jump drops everything older instead.
    CheckerChain bounded;
    for (std::uint64_t t = 1000; t < 2000; t += 40)
        bounded.frame(t);
    bounded.checker.setConfig(12000, true, 1960, false);
    EXPECT_FALSE(bounded.frame(1020));
    EXPECT_TRUE(bounded.frame(2000));

    // A full window forgets the smallest entries first, and after a jump back those are the new
    // ones: a repeat of the newest timestamp then finds nothing to match.
    CheckerChain full;
    full.checker.setConfig(4, true, 0, false);
    for (std::uint64_t t : {100, 200, 300, 400})
        full.frame(t);
    EXPECT_TRUE(full.frame(50));
    EXPECT_TRUE(full.frame(60));
    EXPECT_TRUE(full.frame(60));
}
