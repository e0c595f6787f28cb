// The recordings cache: merge rules as tables, the cached search's walk over cache and gaps,
// failures and stops, and a property test against a plain model of a device's archive.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "core/Time.h"
#include "playback/RecordingsCash.h"
#include "support/RecordingLogger.h"

using Zelm::GDRV::DateTimeRange;
using Zelm::Utility::RecordingsCash;

namespace {

typedef std::vector<std::pair<std::uint64_t, std::uint64_t>> Pairs;

RecordingsCash::interval_t interval(std::uint64_t begin, std::uint64_t end, Pairs const& fragments = {})
{
    RecordingsCash::interval_t made;
    made.range = DateTimeRange{begin, end};
    for (auto const& f : fragments)
        made.fragments.emplace(f.first, f.second);
    return made;
}

// Intervals of a device as begin, end and fragments.
struct Shape {
    std::uint64_t begin, end;
    Pairs fragments;
    bool operator==(Shape const& o) const { return begin == o.begin && end == o.end && fragments == o.fragments; }
};

std::vector<Shape> shape(RecordingsCash const& cash, std::string const& device)
{
    std::vector<Shape> out;
    auto found = cash.intervalsByDevice.find(device);
    if (found == cash.intervalsByDevice.end())
        return out;
    for (auto const& entry : found->second) {
        // The key of each entry must equal its interval's begin. As the check sits here, every
        // test that reads a shape also makes it.
        EXPECT_EQ(entry.first, entry.second->range.begin);
        out.push_back(Shape{entry.second->range.begin, entry.second->range.end,
            Pairs(entry.second->fragments.begin(), entry.second->fragments.end())});
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, Shape const& s)
{
    out << "[" << s.begin << "," << s.end << ":";
    for (auto const& f : s.fragments)
        out << " " << f.first << "-" << f.second;
    return out << "]";
}

} // namespace

TEST(RecordingsCash, MergeRules)
{
    struct Case {
        char const* what;
        std::vector<RecordingsCash::interval_t> cached;
        RecordingsCash::interval_t added;
        std::vector<Shape> result;
        // What add passes to its callback, in order, when it joins the new interval to one ahead
        // of it. A join at an equal begin passes none, although the fragments there change.
        Pairs united;
        // The end of the caller's own object after add, which moves when the object is joined:
        // adding 100-200 to a cached 200-300 leaves 300 in it, while the refused 300-250 keeps its
        // 250.
        std::uint64_t addedEnd;
    } const cases[] = {
        {"empty device", {}, interval(100, 200, {{120, 130}}), {{100, 200, {{120, 130}}}}, {}, 200},
        {"equal begin: union, new fragment wins, larger end", {interval(100, 200, {{100, 150}, {160, 170}})},
            interval(100, 250, {{100, 180}}), {{100, 250, {{100, 180}, {160, 170}}}}, {}, 250},
        {"touching behind joins", {interval(100, 200)}, interval(200, 300), {{100, 300, {}}}, {}, 300},
        {"touching ahead joins and reports from the fragment before the old end",
            {interval(200, 300, {{250, 260}})}, interval(100, 200, {{150, 210}}),
            {{100, 300, {{150, 210}, {250, 260}}}}, {{150, 210}, {250, 260}}, 300},
        {"one spanning three", {interval(10, 20), interval(30, 40, {{35, 36}}), interval(50, 60)},
            // Each join restarts from the fragment before its old end: 35-36 is met twice.
            interval(15, 55), {{10, 60, {{35, 36}}}}, {{35, 36}, {35, 36}}, 60},
        {"a gap of one keeps them apart", {interval(200, 300)}, interval(100, 199),
            {{100, 199, {}}, {200, 300, {}}}, {}, 199},
        {"a long fragment reaching past the old end is reported", {interval(200, 300, {{250, 260}})},
            interval(100, 200, {{110, 290}, {150, 160}}), {{100, 300, {{110, 290}, {150, 160}, {250, 260}}}},
            {{110, 290}, {150, 160}, {250, 260}}, 300},
        {"an interval that ends before it begins is refused", {interval(100, 200)}, interval(300, 250),
            {{100, 200, {}}}, {}, 250},
        {"an empty range is kept", {}, interval(100, 100), {{100, 100, {}}}, {}, 100},
    };
    for (auto const& c : cases) {
        RecordingsCash cash(false);
        // Cached intervals go in through add itself, so they must lie apart from one another or
        // they would be merged before the case starts.
        for (auto const& i : c.cached)
            cash.add("dev", i, RecordingsCash::FragmentCallback());
        auto added = std::make_shared<RecordingsCash::interval_t>(c.added);
        Pairs united;
        cash.add("dev", added, [&](std::uint64_t b, std::uint64_t e) {
            united.emplace_back(b, e);
            // Returning false must not cut the join short: the rows with several united fragments
            // still expect them all.
            return false; // ignored
        });
        EXPECT_EQ(c.result, shape(cash, "dev")) << c.what;
        EXPECT_EQ(c.united, united) << c.what;
        EXPECT_EQ(c.addedEnd, added->range.end) << c.what;
    }
    // The very object is kept for a new device; an empty callback joins the same way.
    RecordingsCash cash(false);
    auto first = std::make_shared<RecordingsCash::interval_t>(interval(100, 200));
    cash.add("a", first, nullptr);
    EXPECT_EQ(first, cash.intervalsByDevice["a"].at(100));
    // 1-2 lies outside 200-300 and is kept all the same; add does not check fragments against the
    // range.
    cash.add("a", interval(200, 300, {{1, 2}}), nullptr);
    EXPECT_EQ((std::vector<Shape>{{100, 300, {{1, 2}}}}), shape(cash, "a"));
}

TEST(RecordingsCash, HelpersAndTexts)
{
    DateTimeRange const r{100, 200};
    // Ranges are half open for this check: touching at 100 or at 200 is no overlap, while 199-300
    // shares the last unit before 200 and counts.
    EXPECT_FALSE(RecordingsCash::isFragmentInRange(r, DateTimeRange{50, 100}));
    EXPECT_FALSE(RecordingsCash::isFragmentInRange(r, DateTimeRange{200, 250}));
    EXPECT_TRUE(RecordingsCash::isFragmentInRange(r, DateTimeRange{199, 300}));
    RecordingsCash::Fragments f;
    RecordingsCash::insert(f, 5, 10);
    // The first end stays for a begin that is already there, the opposite of a merge, where the
    // newly added interval's fragment wins.
    RecordingsCash::insert(f, 5, 20);
    EXPECT_EQ(10u, f.at(5));

    RecordingsCash cash(false);
    EXPECT_EQ("", cash.toString());
    EXPECT_EQ("", cash.toStringShort());
    cash.add("cam", interval(1000, 5000, {{1000, 2000}, {3000, 4000}}), nullptr);
    cash.intervalsByDevice["empty"];
    using Zelm::Utility::rangeToString;
    EXPECT_EQ("cam:\n\t" + rangeToString({1000, 5000}) + ":\n\t\t" + rangeToString({1000, 2000}) + "\n\t\t"
            + rangeToString({3000, 4000}) + "\nempty:",
        cash.toString());
    EXPECT_EQ("\t\tcam:\n\t\t\t" + rangeToString({1000, 5000}) + " 2\n\t\tempty:", cash.toStringShort());
}

namespace {

// A device search double: answers synchronously (or later, from `held`) with the fragments of a
// fixed archive that overlap the gap, in ascending order, and may fail after some of them.
struct Device {
    // Must be in ascending order, since run reports it as it stands.
    Pairs archive;
    std::vector<DateTimeRange> asked;
    bool later = false;
    long failure = 0;
    // Fragments reported before the failure. The failure only happens if exactly this many get
    // out: with 3 here and two matching fragments, the search ends with 0.
    std::size_t failAfter = 0;
    bool dropWithoutDone = false;
    // Widens the lower edge of the gap, so the device also hands over fragments that end before
    // it.
    std::uint64_t slack = 0;
    // Searches postponed by later. Each entry holds copies of the callbacks and so keeps the
    // cached search from ending.
    std::vector<std::function<void()>> held;

    RecordingsCash::DeviceSearch search()
    {
        return [this](std::string const& name, DateTimeRange const& gap, RecordingsCash::FragmentCallback const& found,
                   RecordingsCash::DoneCallback const& done) {
            EXPECT_EQ(0u, name.rfind("Cashed search ", 0));
            asked.push_back(gap);
            // Gap and callbacks are copied because a held run starts after the references passed
            // in are gone; this is captured as a plain pointer, so the device must outlive its
            // searches.
            auto run = [this, gap, found, done] {
                std::size_t n = 0;
                for (auto const& f : archive) {
                    // Clamped at 0 because the times are unsigned. With a slack of 50 a gap from
                    // 95 is widened to 45, which lets 50-90 through.
                    DateTimeRange const wider{gap.begin > slack ? gap.begin - slack : 0, gap.end};
                    if (!RecordingsCash::isFragmentInRange(wider, DateTimeRange{f.first, f.second}))
                        continue;
                    if (failure && n == failAfter)
                        break;
                    ++n;
                    if (!found(f.first, f.second))
                        break;
                }
                // Without the call, the device's copy of the completion goes away with run, which
                // is the dropped search that the cache has to notice.
                if (!dropWithoutDone)
                    done(failure && n == failAfter ? failure : 0);
            };
            if (later)
                held.push_back(run);
            else
                run();
        };
    }
};

struct Outcome {
    Pairs reported;
    // A list rather than one code, so that a search finishing twice or not at all shows.
    std::vector<long> finished;
};

Outcome query(RecordingsCash& cash, Device& device, DateTimeRange range, Zelm::ILogger* logger = nullptr,
    std::size_t stopAfter = 0)
{
    // Shared with both callbacks, which may live on after this function. The value returned is a
    // copy taken now, so a device with later set would appear unfinished.
    auto outcome = std::make_shared<Outcome>();
    cash(logger, "cam", range, device.search(),
        [outcome, stopAfter](std::uint64_t b, std::uint64_t e) {
            outcome->reported.emplace_back(b, e);
            // Zero never stops. Otherwise the answer turns false on the fragment with that number:
            // with 1, the first fragment is recorded and the search is told to stop.
            return stopAfter == 0 || outcome->reported.size() < stopAfter;
        },
        [outcome](long code) { outcome->finished.push_back(code); });
    return *outcome;
}

} // namespace

TEST(CachedSearch, WalksCacheAndGaps)
{
    KovraTest::RecordingLogger logger;
    RecordingsCash cash(false);
    Device device;
    device.archive = {{100, 150}, {180, 250}, {260, 270}, {40, 60}};
    std::sort(device.archive.begin(), device.archive.end());

    // Empty range: nothing asked, finished at once, no device entry.
    Outcome empty = query(cash, device, {300, 300}, &logger);
    EXPECT_EQ((std::vector<long>{0}), empty.finished);
    EXPECT_TRUE(device.asked.empty());
    EXPECT_EQ(0u, cash.intervalsByDevice.count("cam"));

    Outcome first = query(cash, device, {100, 200}, &logger);
    EXPECT_EQ((Pairs{{100, 150}, {180, 250}}), first.reported);
    EXPECT_EQ((std::vector<long>{0}), first.finished);
    EXPECT_EQ((std::vector<Shape>{{100, 200, {{100, 150}, {180, 250}}}}), shape(cash, "cam"));
    // The empty search above took number 1, so this one is logged as 2.
    EXPECT_TRUE(logger.contains(" Cashed search 2 " + Zelm::Utility::rangeToString({100, 200})
        + " is finished with result=0, 2 recordings reported, 2 cashed"));

    // Again: all from the cache.
    std::size_t const asked = device.asked.size();
    Outcome again = query(cash, device, {100, 200}, &logger);
    EXPECT_EQ(first.reported, again.reported);
    EXPECT_EQ(asked, device.asked.size());
    EXPECT_TRUE(logger.contains(" report fragments from cashed interval "));

    // Wider: the gap ahead, the cached part through the uniting callback, then the gap behind.
    Outcome wide = query(cash, device, {50, 300}, &logger);
    // The device meets 180-250 again in the gap 200-300, because it reaches past 200, yet it is
    // reported once. 40-60 belongs to the answer as it reaches past 50.
    EXPECT_EQ((Pairs{{40, 60}, {100, 150}, {180, 250}, {260, 270}}), wide.reported);
    ASSERT_EQ(asked + 2, device.asked.size());
    EXPECT_EQ(50u, device.asked[asked].begin);
    EXPECT_EQ(100u, device.asked[asked].end);
    EXPECT_EQ(200u, device.asked[asked + 1].begin);
    EXPECT_EQ(300u, device.asked[asked + 1].end);
    EXPECT_TRUE(logger.contains(" report fragments from uniting cashed interval "));
    EXPECT_EQ(1u, shape(cash, "cam").size());
}

TEST(CachedSearch, LongOverlappingFragmentsAreNotLost)
{
    RecordingsCash cash(false);
    Device device;
    device.archive = {{10, 500}, {50, 60}, {70, 80}};
    query(cash, device, {0, 1000});
    // From the cache: the long fragment that starts well before the requested begin.
    Outcome inner = query(cash, device, {200, 300});
    // 10-500 is not the nearest fragment to start before 200, 70-80 is; a lookup that steps back
    // just one fragment from the begin would miss it.
    EXPECT_EQ((Pairs{{10, 500}}), inner.reported);
    EXPECT_EQ(1u, device.asked.size());
}

TEST(CachedSearch, StopsFailuresAndOddFragments)
{
    struct Case {
        char const* what;
        Pairs archive;
        DateTimeRange range;
        long failure;
        std::size_t failAfter;
        std::size_t stopAfter;
        bool cacheFirst;
        Pairs reported;
        // The code given to the completion: 12 when the receiver stops, the device's own code when
        // the device fails, 0 otherwise.
        long result;
        // On failure the cache keeps the gap up to the end of the last fragment but not beyond the
        // gap: up to 120 in one row, and to 200 rather than 900 in another.
        std::vector<Shape> cached;
        std::uint64_t slack = 0; // the device also reports fragments this far before the gap
    } const cases[] = {
        {"stop on the first fragment from the device", {{100, 120}, {130, 140}}, {100, 200}, 0, 0, 1, false,
            {{100, 120}}, 12, {{100, 200, {{100, 120}}}}},
        {"stop on the first fragment from the cache", {{100, 120}, {130, 140}}, {100, 200}, 0, 0, 1, true,
            {{100, 120}}, 12, {{100, 200, {{100, 120}, {130, 140}}}}},
        {"failure after one fragment caches up to its end", {{100, 120}, {130, 140}}, {100, 200}, 5, 1, 0, false,
            {{100, 120}}, 5, {{100, 120, {{100, 120}}}}},
        {"failure without fragments caches nothing", {{100, 120}}, {100, 200}, 5, 0, 0, false, {}, 5, {}},
        {"the cut never reaches past the gap", {{150, 900}}, {100, 200}, 5, 1, 0, false, {{150, 900}}, 5,
            {{100, 200, {{150, 900}}}}},
        {"a fragment outside the range is stored, not reported", {{50, 90}, {120, 130}}, {95, 200}, 0, 0, 0, false,
            {{120, 130}}, 0, {{95, 200, {{50, 90}, {120, 130}}}}, 50},
        {"zero begin or end: passed on every time, never stored", {{0, 150}}, {100, 200}, 0, 0, 0, false,
            {{0, 150}}, 0, {{100, 200, {}}}},
    };
    for (auto const& c : cases) {
        RecordingsCash cash(false);
        Device device;
        device.archive = c.archive;
        if (c.cacheFirst)
            query(cash, device, c.range);
        // Set after the preparing query, which has to succeed to fill the cache.
        device.failure = c.failure;
        device.failAfter = c.failAfter;
        device.slack = c.slack;
        Outcome out = query(cash, device, c.range, nullptr, c.stopAfter);
        EXPECT_EQ(c.reported, out.reported) << c.what;
        EXPECT_EQ((std::vector<long>{c.result}), out.finished) << c.what;
        EXPECT_EQ(c.cached, shape(cash, "cam")) << c.what;
    }
    // A fragment with a zero begin is never stored: the cache cannot report it again.
    RecordingsCash cash(false);
    Device device;
    device.archive = {{0, 150}};
    EXPECT_EQ((Pairs{{0, 150}}), query(cash, device, {100, 200}).reported);
    EXPECT_EQ(Pairs(), query(cash, device, {100, 200}).reported);
    EXPECT_EQ(1u, device.asked.size());
}

TEST(CachedSearch, AsynchronousDeviceSearchesAndDroppedCompletions)
{
    RecordingsCash cash(true);
    KovraTest::RecordingLogger logger;
    Device device;
    device.archive = {{100, 150}};
    device.later = true;
    auto outcome = std::make_shared<Outcome>();
    cash(&logger, "cam", {100, 200}, device.search(),
        [outcome](std::uint64_t b, std::uint64_t e) {
            outcome->reported.emplace_back(b, e);
            return true;
        },
        [outcome](long code) { outcome->finished.push_back(code); });
    EXPECT_TRUE(outcome->finished.empty()); // the device search holds the search
    ASSERT_EQ(1u, device.held.size());
    // The completion comes from another thread than the one that began the search; joining it
    // first makes the outcome readable without a lock.
    std::thread([&] { device.held.front()(); }).join();
    device.held.clear();
    EXPECT_EQ((std::vector<long>{0}), outcome->finished);
    EXPECT_EQ((Pairs{{100, 150}}), outcome->reported);
    EXPECT_TRUE(logger.contains(" TRACE: Cash updated:\n\t\tcam:"));

    // A device search that lets go of its completion without calling it did not search.
    RecordingsCash other(false);
    Device dropping;
    dropping.archive = {{100, 150}};
    dropping.dropWithoutDone = true;
    Outcome dropped = query(other, dropping, {100, 200});
    ASSERT_EQ(1u, dropped.finished.size());
    // The fragment was handed over, but without a completion the search counts as failed: it
    // finishes once, with some code other than 0, and the gap is not cached.
    EXPECT_NE(0, dropped.finished[0]);
    EXPECT_TRUE(shape(other, "cam").empty());
}

TEST(CachedSearch, WalkOverManyIntervalsDoesNotGrowTheStack)
{
    RecordingsCash cash(false);
    Device device;
    // Intervals 1-5, 11-15 and so on, with gaps between: the walk meets one gap before each and
    // one after the last, 1999995-2000000, hence 200001 questions. The device answers at once, so
    // a walk that recursed from each completion would nest as deep.
    for (std::uint64_t i = 0; i < 200000; ++i)
        cash.add("cam", interval(10 * i + 1, 10 * i + 5, {{10 * i + 2, 10 * i + 3}}), nullptr);
    Outcome out = query(cash, device, {0, 2000000});
    EXPECT_EQ(200000u, out.reported.size());
    EXPECT_EQ(200001u, device.asked.size());
    EXPECT_EQ((std::vector<long>{0}), out.finished);
}

// Random archives and random queries: every successful search reports exactly the archive's
// fragments that overlap its range, once each; the device is never asked again for time the
// cache knows; the intervals stay sorted, disjoint and apart.
TEST(CachedSearch, AnswersAsAPlainModelDoes)
{
    for (unsigned seed = 1; seed <= 60; ++seed) {
        std::mt19937_64 random(seed);
        auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
            return std::uniform_int_distribution<std::uint64_t>(lo, hi)(random);
        };
        bool const overlapping = seed % 2 == 0;
        Device device;
        // Begins must differ because the cache keys fragments by begin; a second one at the same
        // time could not be stored beside the first.
        std::set<std::uint64_t> begins;
        for (int i = 0, n = static_cast<int>(pick(0, 40)); i < n; ++i) {
            // Starts at 1, since a fragment with a zero begin is not stored and would break the
            // model.
            std::uint64_t b = pick(1, 2000);
            if (!begins.insert(b).second)
                continue;
            device.archive.emplace_back(b, b + pick(1, overlapping ? 600 : 40));
        }
        std::sort(device.archive.begin(), device.archive.end());
        if (!overlapping) {
            // Apart from one another, so that a failed search's cut is exact.
            Pairs apart;
            // Keeps a fragment only if it begins after the last kept one ends: after 10-50, one
            // from 50 goes and one from 51 stays.
            for (auto const& f : device.archive)
                if (apart.empty() || f.first > apart.back().second)
                    apart.push_back(f);
            device.archive = apart;
        }
        RecordingsCash cash(false);
        std::vector<DateTimeRange> known; // time the cache has answered for, as the model sees it
        for (int q = 0; q < 40; ++q) {
            std::uint64_t const b = pick(0, 2200);
            DateTimeRange const range{b, b + pick(0, 500)};
            // Failures, set for about one query in five, come only to archives without overlaps.
            // They take effect only when a gap yields exactly failAfter fragments, so the checks
            // below look at the result, not at this field.
            device.failure = !overlapping && pick(0, 4) == 0 ? 5 : 0;
            device.failAfter = pick(0, 3);
            std::size_t const askedBefore = device.asked.size();
            Outcome out = query(cash, device, range);
            ASSERT_EQ(1u, out.finished.size());
            Pairs expected; // an empty range reports nothing
            for (auto const& f : device.archive)
                if (range.begin < range.end
                    && RecordingsCash::isFragmentInRange(range, DateTimeRange{f.first, f.second}))
                    expected.push_back(f);
            Pairs got = out.reported;
            std::sort(got.begin(), got.end());
            EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << seed << " " << q;
            if (out.finished[0] == 0) {
                EXPECT_EQ(expected, got) << "seed " << seed << " query " << q;
            } else {
                // A failed search may report less but nothing foreign. std::includes needs both
                // sides sorted: expected follows the sorted archive and got was sorted above.
                EXPECT_TRUE(std::includes(expected.begin(), expected.end(), got.begin(), got.end())) << seed;
            }
            // At this point known still describes the cache before this query. A question fails if
            // it lies wholly inside one known interval: 120-150 against 100-200 does, 150-250 does
            // not.
            for (std::size_t a = askedBefore; a < device.asked.size(); ++a)
                for (auto const& k : known)
                    EXPECT_FALSE(device.asked[a].begin < k.end && k.begin < device.asked[a].end
                        && device.asked[a].begin >= k.begin && device.asked[a].end <= k.end)
                        << "asked again for known time, seed " << seed;
            known.clear();
            auto const intervals = shape(cash, "cam");
            for (std::size_t i = 0; i < intervals.size(); ++i) {
                EXPECT_LE(intervals[i].begin, intervals[i].end);
                // Strictly less, because intervals that touch must have been joined: 100-199 and
                // 200-300 may stand side by side, 100-200 and 200-300 may not.
                if (i > 0)
                    EXPECT_LT(intervals[i - 1].end, intervals[i].begin) << seed;
                known.push_back(DateTimeRange{intervals[i].begin, intervals[i].end});
            }
        }
    }
}
