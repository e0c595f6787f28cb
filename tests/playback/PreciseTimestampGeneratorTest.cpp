// The dating of played RTP packets: exact milliseconds from the total of accepted ticks, the wrap
// of the 32-bit clock, refused steps backwards and jumps, and the outputs every call feeds.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "playback/PreciseTimestampGenerator.h"
#include "support/RecordingLogger.h"

using Zelm::Utility::PreciseTimestampGenerator;

namespace {

std::uint64_t const S = 1706704496789ULL; // 2024-01-31 12:34:56.789

struct Outputs {
    std::uint64_t last = 0;
    std::uint64_t count = 0;
    std::vector<std::uint64_t> reported;
};

PreciseTimestampGenerator make(Outputs& out, KovraTest::RecordingLogger* logger, std::uint32_t rate = 90000,
    std::uint64_t start = S)
{
    return PreciseTimestampGenerator(start, rate, logger, "video", &out.last, &out.count,
        [&out](std::uint64_t const& t) { out.reported.push_back(t); });
}

std::vector<std::uint64_t> run(PreciseTimestampGenerator& g, std::vector<std::uint32_t> const& rtp)
{
    std::vector<std::uint64_t> times;
    for (std::uint32_t t : rtp) {
        boost::optional<std::uint64_t> v = g(t);
        EXPECT_TRUE(v.has_value());
        times.push_back(*v);
    }
    return times;
}

} // namespace

TEST(PreciseTimestampGenerator, SequencesGiveExactTimes)
{
    struct Case {
        char const* what;
        std::uint32_t rate;
        std::vector<std::uint32_t> rtp;
        std::vector<std::uint64_t> offsets;
    } const cases[] = {
        {"truncation toward zero", 90000, {1000, 1000, 4000, 91000}, {0, 0, 33, 1000}},
        {"wrap of the 32-bit clock", 90000, {4294967000u, 200}, {0, 5}},
        {"wrap that lands on 0 keeps counting", 90000, {4294963696u, 0, 3600, 7200}, {0, 40, 80, 120}},
        {"first time 0 is no reference", 90000, {0, 9000, 18000}, {0, 0, 100}},
        {"step backwards refused, state kept", 90000, {9000, 5000, 18000}, {0, 0, 100}},
        {"jump of exactly one hour accepted", 1000, {1, 3600001}, {0, 3600000}},
        {"jump beyond one hour refused", 1000, {1, 3600002, 2001}, {0, 0, 2000}},
        {"clock rate 0 keeps the start", 0, {10, 20, 30}, {0, 0, 0}},
        // 25 fps at 90 kHz for ten minutes: 3600 ticks a frame, never a drift of one millisecond.
        {"no accumulated rounding", 90000, {}, {}},
    };
    for (auto c : cases) {
        if (c.rtp.empty()) {
            std::uint32_t rtp = 4000000000u; // wraps on the way
            for (int i = 0; i < 15000; ++i, rtp += 3003) {
                c.rtp.push_back(rtp);
                c.offsets.push_back(static_cast<std::uint64_t>(std::int64_t(i) * 3003 * 1000 / 90000));
            }
        }
        Outputs out;
        KovraTest::RecordingLogger logger;
        PreciseTimestampGenerator g = make(out, &logger, c.rate);
        std::vector<std::uint64_t> expected;
        for (std::uint64_t o : c.offsets)
            expected.push_back(S + o);
        EXPECT_EQ(expected, run(g, c.rtp)) << c.what;
    }
}

TEST(PreciseTimestampGenerator, LogsWrapAndRefusal)
{
    Outputs out;
    KovraTest::RecordingLogger logger;
    PreciseTimestampGenerator g = make(out, &logger);
    g(4294967000u);
    g(200);
    EXPECT_EQ(1u, logger.countContaining(" video RTP time zerro crossing:4294967000 - 200"));
    g(100); // behind the last packet and no wrap within an hour
    auto const records = logger.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(3u, records.back().level);
    EXPECT_NE(std::string::npos, records.back().text.find(" video incorrect RTP time 100("));
    EXPECT_NE(std::string::npos, records.back().text.find(") when previous RTP time was = 200, reporting "));
}

TEST(PreciseTimestampGenerator, EveryCallFeedsOutputsAndTimesNeverDecrease)
{
    Outputs out;
    PreciseTimestampGenerator g = make(out, nullptr);
    std::vector<std::uint32_t> const rtp{5000, 9000, 1000, 4294960000u, 12000, 12000, 400000000u, 20000};
    std::vector<std::uint64_t> const times = run(g, rtp);
    EXPECT_EQ(rtp.size(), out.count);
    EXPECT_EQ(times, out.reported);
    EXPECT_EQ(times.back(), out.last);
    for (std::size_t i = 1; i < times.size(); ++i)
        EXPECT_LE(times[i - 1], times[i]) << i;
    // Copies share the outputs, as the filter's own copy does.
    PreciseTimestampGenerator copy = g;
    copy(20000 + 90000);
    EXPECT_EQ(rtp.size() + 1, out.count);
    EXPECT_EQ(times.back() + 1000, out.last);
}

TEST(PreciseTimestampGenerator, RestartAndAnchorDateFromTheRtpTimeTheStartStandsFor)
{
    Outputs out;
    PreciseTimestampGenerator g = make(out, nullptr);
    run(g, {1000, 1000 + 90000});
    // Restarted alone: the next packet is the reference, dated at the start.
    g.restart(S + 5000);
    EXPECT_EQ((std::vector<std::uint64_t>{S + 5000, S + 5040}), run(g, {777, 777 + 3600}));
    // Anchored: the packets are dated from the anchor, not from the first of them, also across
    // the wrap of the RTP clock and with a first RTP time of 0.
    struct Case {
        std::uint32_t anchor;
        std::vector<std::uint32_t> rtp;
        std::vector<std::uint64_t> offsets;
    } const cases[] = {
        {4000, {4000, 7600, 11200}, {0, 40, 80}},
        {4000, {7600, 11200}, {40, 80}},
        {4294967000u, {4294967000u, 3304}, {0, 40}},
        {4294967000u, {3304, 6904}, {40, 80}},
        {0, {0, 3600}, {0, 40}},
        {4294963696u, {0, 3600}, {40, 80}},
        // A packet before the anchor would step back from the start: refused, dated at it.
        {4000, {400, 4000, 7600}, {0, 0, 40}},
    };
    for (Case const& c : cases) {
        g.restart(S);
        g.anchor(c.anchor);
        std::vector<std::uint64_t> expected;
        for (std::uint64_t o : c.offsets)
            expected.push_back(S + o);
        EXPECT_EQ(expected, run(g, c.rtp)) << c.anchor;
    }
}
