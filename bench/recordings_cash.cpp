// Cached recording searches answered from the cache: ns per query over caches of 1,000 to
// 100,000 searched intervals (two fragments each), as separate intervals and merged into one,
// to show how a query grows with the size of the cache. Nothing is asked of a device.
#include <benchmark/benchmark.h>

#include <random>

#include "playback/RecordingsCash.h"

using Zelm::GDRV::DateTimeRange;
using Zelm::Utility::RecordingsCash;

namespace {

// Intervals 10 s long every 20 s (apart) or every 10 s (touching: the cache merges them into one
// interval holding every fragment), each with two recordings.
void fill(RecordingsCash& cash, std::int64_t count, bool touching)
{
    std::uint64_t const step = touching ? 10000 : 20000;
    for (std::int64_t i = 0; i < count; ++i) {
        RecordingsCash::interval_t interval;
        std::uint64_t const begin = 1000000 + static_cast<std::uint64_t>(i) * step;
        interval.range = DateTimeRange{begin, begin + 10000};
        interval.fragments.emplace(begin + 1000, begin + 4000);
        interval.fragments.emplace(begin + 5000, begin + 9000);
        cash.add("cam", interval, nullptr);
    }
}

void query(benchmark::State& state, bool touching)
{
    RecordingsCash cash(false);
    fill(cash, state.range(0), touching);
    std::uint64_t const step = touching ? 10000 : 20000;
    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::int64_t> pick(0, state.range(0) - 1);
    RecordingsCash::DeviceSearch const device = [](std::string const&, DateTimeRange const&,
                                                    RecordingsCash::FragmentCallback const&,
                                                    RecordingsCash::DoneCallback const& done) { done(0); };
    std::uint64_t reported = 0;
    RecordingsCash::FragmentCallback const onRecording = [&reported](std::uint64_t, std::uint64_t) {
        ++reported;
        return true;
    };
    RecordingsCash::DoneCallback const onFinished = [](long) {};
    for (auto _ : state) {
        // Inside one searched interval: one or two recordings, no device search.
        std::uint64_t const begin = 1000000 + static_cast<std::uint64_t>(pick(random)) * step + 500;
        cash(nullptr, "cam", DateTimeRange{begin, begin + 6000}, device, onRecording, onFinished);
    }
    benchmark::DoNotOptimize(reported);
    state.counters["recordings/query"] = benchmark::Counter(static_cast<double>(reported) / state.iterations());
}

void BM_QueryApartIntervals(benchmark::State& state)
{
    query(state, false);
}

void BM_QueryMergedInterval(benchmark::State& state)
{
    query(state, true);
}

} // namespace

BENCHMARK(BM_QueryApartIntervals)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_QueryMergedInterval)->Arg(1000)->Arg(10000)->Arg(100000);
