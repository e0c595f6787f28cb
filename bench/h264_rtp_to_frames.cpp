// H.264 RTP packets to host frames on a 1080p stream made by x264 and GStreamer's payloader: the
// RTP filter, the depacketiser, the splitter and the sender into a host factory that reuses its
// buffer. Side by side in the same run: a plain memcpy of the same packet bytes into a frame
// buffer, and GStreamer's rtph264depay ! h264parse fed the same packets from a file. Prints input
// MB/s, ns per packet, heap allocations per packet in the steady state, and the ratios.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "AllocationCounter.h"
#include "filters/DynamicStreamFilter.h"
#include "filters/h26x/H264Filter.h"
#include "filters/h26x/H264OverRtp.h"
#include "rtp/RTP.h"
#include "support/FrameFactoryDouble.h"
#include "support/MediaHandlersDouble.h"
#include "support/RtpStreamFixture.h"

namespace {

using namespace Zelm;
using namespace Zelm::Utility;
typedef std::vector<std::vector<char>> Packets;

std::string const MEDIA = std::string(KOVRA_BINARY_DIR) + "/bench-media";
std::string const STREAM = MEDIA + "/bench-1080p.rtp";

Packets const& packets()
{
    static Packets const stream = [] {
        std::ifstream existing(STREAM);
        if (!existing) {
            std::string const command = "bash '" + std::string(KOVRA_SOURCE_DIR) + "/tests/peers/make-h26x-rtp.sh' --bench '"
                                        + MEDIA + "' >/dev/null";
            if (std::system(command.c_str()) != 0)
                throw std::runtime_error("making the 1080p stream failed: " + command);
        }
        return KovraTest::readRfc4571File(STREAM);
    }();
    return stream;
}

std::uint64_t streamBytes()
{
    std::uint64_t total = 0;
    for (auto const& p : packets())
        total += p.size();
    return total;
}

void put16(char* p, std::uint32_t v)
{
    p[0] = static_cast<char>(v >> 8);
    p[1] = static_cast<char>(v);
}

std::uint32_t get32(char const* p)
{
    auto b = [&](int i) { return std::uint32_t(static_cast<unsigned char>(p[i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// Plays the stream round after round as one endless stream: sequence numbers and RTP times go on.
class Replay {
public:
    Replay() : m_packets(packets())
    {
        for (auto const& p : m_packets) {
            m_sequence.push_back(static_cast<std::uint16_t>((static_cast<unsigned char>(p[2]) << 8) | static_cast<unsigned char>(p[3])));
            m_time.push_back(get32(p.data() + 4));
        }
        m_span = m_time.back() - m_time.front() + 3600;
    }
    std::vector<char> const& next()
    {
        std::vector<char>& p = m_packets[m_index];
        put16(&p[2], static_cast<std::uint16_t>(m_sequence[m_index] + m_round * m_packets.size()));
        std::uint32_t const time = m_time[m_index] + static_cast<std::uint32_t>(m_round) * m_span;
        put16(&p[4], time >> 16);
        put16(&p[6], time & 0xFFFF);
        if (++m_index == m_packets.size()) {
            m_index = 0;
            ++m_round;
        }
        return p;
    }
    std::size_t size() const { return m_packets.size(); }

private:
    Packets m_packets;
    std::vector<std::uint16_t> m_sequence;
    std::vector<std::uint32_t> m_time;
    std::uint32_t m_span = 0;
    std::size_t m_index = 0;
    std::uint64_t m_round = 0;
};

boost::optional<std::uint64_t> milliseconds(std::uint32_t ticks)
{
    return std::uint64_t(ticks) / 90;
}

struct Figures {
    double megabytesPerSecond = 0;
    double nanosecondsPerPacket = 0;
};
std::map<std::string, Figures> g_figures;

void record(char const* name, benchmark::State& state, std::uint64_t bytes, std::uint64_t packetCount, double seconds)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["ns_per_packet"] = seconds * 1e9 / static_cast<double>(packetCount);
    state.counters["MB_per_s"] = static_cast<double>(bytes) / seconds / 1e6;
    g_figures[name] = {static_cast<double>(bytes) / seconds / 1e6, seconds * 1e9 / static_cast<double>(packetCount)};
}

// The library's chain: the RTP filter, the depacketiser and the splitter into a reusing factory.
struct Chain {
    KovraTest::ReusingFrameFactory factory;
    KovraTest::CountingVideoHandler handler;
    DynamicStreamFilter chain{nullptr};

    Chain()
    {
        RTPFilter& rtp = chain.append<RTPFilter>();
        rtp.collectFrames = false;
        rtp.payloadType = 96;
        rtp.timestampConverter = &milliseconds;
        chain.append<H264OverRTPFilter>();
        H264Filter& filter = chain.append<H264Filter>();
        VideoSinkParams sink;
        sink.handler = &handler;
        sink.factory = &factory;
        filter.sink = sink;
        filter.codecName = "H264";
    }
    std::size_t feed(std::vector<char> const& p)
    {
        ByteRange in(p.data(), p.data() + p.size());
        chain.filter(in);
        return p.size();
    }
};

void KovraChain(benchmark::State& state)
{
    Chain kovra;
    KovraTest::CountingVideoHandler& handler = kovra.handler;
    Replay replay;
    auto feed = [&](std::vector<char> const& p) { return kovra.feed(p); };
    // Two rounds first, so that every buffer has grown to what the stream needs.
    for (std::size_t i = 0; i < 2 * replay.size(); ++i)
        feed(replay.next());

    std::uint64_t const framesBefore = handler.frames;
    std::uint64_t bytes = 0;
    std::uint64_t count = 0;
    std::uint64_t const allocationsBefore = KovraBench::allocations();
    auto const start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        bytes += feed(replay.next());
        ++count;
    }
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::uint64_t const allocations = KovraBench::allocations() - allocationsBefore;
    record("kovra", state, bytes, count, seconds);
    state.counters["allocations_per_packet"] = static_cast<double>(allocations) / static_cast<double>(count);
    state.counters["frames"] = static_cast<double>(handler.frames - framesBefore);
    if (allocations != 0)
        state.SkipWithError("the steady state allocated");
}
BENCHMARK(KovraChain)->MinTime(3.0);

// The least any depacketiser does: the payload bytes of each packet copied into a frame buffer.
void PlainMemcpy(benchmark::State& state)
{
    std::vector<char> frame(16 << 20);
    std::size_t offset = 0;
    Replay replay;
    std::uint64_t bytes = 0;
    std::uint64_t count = 0;
    auto const start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::vector<char> const& p = replay.next();
        std::size_t const payload = p.size() - 12;
        if (offset + payload > frame.size())
            offset = 0;
        std::memcpy(frame.data() + offset, p.data() + 12, payload);
        benchmark::DoNotOptimize(frame.data());
        offset = (static_cast<unsigned char>(p[1]) & 0x80) ? 0 : offset + payload;
        bytes += p.size();
        ++count;
    }
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    record("memcpy", state, bytes, count, seconds);
}
BENCHMARK(PlainMemcpy)->MinTime(3.0);

// GStreamer's depayloader and parser over the same packets, several rounds of them in one file.
void GStreamerDepayParse(benchmark::State& state)
{
    int const rounds = 20;
    std::string const big = MEDIA + "/gst-" + std::to_string(::getpid()) + ".rtp";
    std::string const small = MEDIA + "/gst-small-" + std::to_string(::getpid()) + ".rtp";
    std::uint64_t const bytes = streamBytes() * rounds;
    std::uint64_t const count = packets().size() * rounds;
    {
        Replay replay;
        std::ofstream out(big, std::ios::binary);
        std::ofstream head(small, std::ios::binary);
        for (std::size_t i = 0; i < count; ++i) {
            std::vector<char> const& p = replay.next();
            char length[2];
            put16(length, static_cast<std::uint32_t>(p.size()));
            out.write(length, 2).write(p.data(), static_cast<std::streamsize>(p.size()));
            if (i < 50)
                head.write(length, 2).write(p.data(), static_cast<std::streamsize>(p.size()));
        }
    }
    auto run = [](std::string const& file) {
        std::string const command = "gst-launch-1.0 -q filesrc location='" + file
                                    + "' ! application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=H264,"
                                      "payload=96 ! rtpstreamdepay ! rtph264depay ! h264parse ! fakesink sync=false";
        auto const start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("GStreamer failed: " + command);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    double seconds = 0;
    std::uint64_t iterations = 0;
    for (auto _ : state) {
        // Start-up and tear-down of the pipeline are taken away with a run over a few packets.
        double const elapsed = run(big) - run(small);
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        ++iterations;
    }
    std::remove(big.c_str());
    std::remove(small.c_str());
    record("gstreamer", state, bytes * iterations, (count - 50) * iterations, seconds);
}
BENCHMARK(GStreamerDepayParse)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// For counting instructions (callgrind, or qemu's log under emulation) rather than time: two rounds
// to warm up, then the given number of packets through the chain and nothing else. Two runs with
// different counts give the instructions per packet as the difference of their totals.
int countedRun(std::uint64_t count)
{
    Chain kovra;
    Replay replay;
    for (std::size_t i = 0; i < 2 * replay.size(); ++i)
        kovra.feed(replay.next());
    std::uint64_t const framesBefore = kovra.handler.frames;
    for (std::uint64_t i = 0; i < count; ++i)
        kovra.feed(replay.next());
    std::printf("%llu packets, %llu frames\n", static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(kovra.handler.frames - framesBefore));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strncmp(argv[1], "--packets=", 10) == 0)
        return countedRun(std::strtoull(argv[1] + 10, nullptr, 10));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    std::printf("stream: %zu packets, %.1f MB of x264 1080p\n", packets().size(), streamBytes() / 1e6);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto const kovra = g_figures.find("kovra");
    auto const memcpy = g_figures.find("memcpy");
    auto const gstreamer = g_figures.find("gstreamer");
    if (kovra != g_figures.end()) {
        std::printf("\nKovra chain: %.0f MB/s, %.1f ns per packet\n", kovra->second.megabytesPerSecond,
                    kovra->second.nanosecondsPerPacket);
        if (gstreamer != g_figures.end())
            std::printf("GStreamer rtph264depay ! h264parse: %.0f MB/s, %.1f ns per packet -> Kovra is %.1fx faster\n",
                        gstreamer->second.megabytesPerSecond, gstreamer->second.nanosecondsPerPacket,
                        kovra->second.megabytesPerSecond / gstreamer->second.megabytesPerSecond);
        if (memcpy != g_figures.end())
            std::printf("plain memcpy: %.0f MB/s, %.1f ns per packet -> Kovra takes %.2fx its time\n",
                        memcpy->second.megabytesPerSecond, memcpy->second.nanosecondsPerPacket,
                        kovra->second.nanosecondsPerPacket / memcpy->second.nanosecondsPerPacket);
    }
    return 0;
}
