// Figures for the logger daemon's per-line cost and the bit reader's field throughput.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/BitStreamReader.h"
#include "core/LoggerDaemon.h"

namespace {

std::string parseError(std::uint64_t i)
{
    // ~100-byte texts, each distinct enough to be a new line.
    std::string text = "H265 parse error: slice header of unit " + std::to_string(i * 7919) + " refers to PPS "
                       + std::to_string(i % 64) + " which was never received; ";
    for (std::uint64_t k = 0; k < 4; ++k)
        text += static_cast<char>('a' + (i * 31 + k * 7) % 26);
    return text;
}

// 25 stored lines (the filters' setting), every call a line that matches none of them: the worst
// case, one comparison per stored entry.
void LoggerDeamonDistinctLines(benchmark::State& state)
{
    Zelm::LoggerDeamon daemon(static_cast<Zelm::ILogger*>(nullptr), 25, 0.9f);
    std::uint64_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(daemon.registerLog(parseError(i++), 3));
}
BENCHMARK(LoggerDeamonDistinctLines);

// The same stream as one repeated, similar line: the first entry absorbs it.
void LoggerDeamonSimilarLines(benchmark::State& state)
{
    Zelm::LoggerDeamon daemon(static_cast<Zelm::ILogger*>(nullptr), 25, 0.8f);
    std::uint64_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(daemon.registerLog("H265 parse error at offset " + std::to_string(i++ % 1000), 3));
}
BENCHMARK(LoggerDeamonSimilarLines);

// The full edit distance of two ~100-byte texts, as a comparison for the bounded check above.
void FullSimilarityCoefficient(benchmark::State& state)
{
    std::string const a = parseError(1), b = parseError(2);
    for (auto _ : state)
        benchmark::DoNotOptimize(Zelm::LoggerDeamon::getSimilarityCoefficient(a, b));
}
BENCHMARK(FullSimilarityCoefficient);

void BitReaderFields(benchmark::State& state)
{
    int const width = static_cast<int>(state.range(0));
    std::vector<char> bytes(64 * 1024);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 131);
    int const fields = static_cast<int>(bytes.size() * 8 / width);
    for (auto _ : state) {
        Zelm::Utility::BitStreamReader reader(
            boost::iterator_range<char const*>(bytes.data(), bytes.data() + bytes.size()));
        unsigned int sum = 0;
        for (int i = 0; i < fields; ++i)
            sum += reader.getbits(width);
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * fields * width / 8);
}
BENCHMARK(BitReaderFields)->Arg(1)->Arg(7)->Arg(32);

} // namespace
