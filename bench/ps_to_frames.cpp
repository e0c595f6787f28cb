// A program stream (1080p H.264 at about 8 Mbit/s with AAC, made by GStreamer's mpegpsmux) to
// host frames: the program-stream parser filter with the chain its stream map selects (H.264
// splitter and sender into a host factory that reuses its buffer), fed as a driver reads a byte
// stream, 64 KiB a read into a buffer that keeps what the chain leaves. Side by side in the same
// run, on the same file: ffmpeg demultiplexing it with "ffmpeg -f mpeg -i FILE -c copy -f null -"
// (its start-up taken away with a run over the first megabytes), and the floor, a plain copy of
// every read. CPU time (user + system), three runs, minimum and median; MB/s of program stream
// and heap allocations per 64 KiB read in the steady state.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "AllocationCounter.h"
#include <boost/asio/streambuf.hpp>

#include "filters/ps/PSParserFilter.h"
#include "filters/ps/PSStreamChain.h"
#include "support/FrameFactoryDouble.h"
#include "support/MediaHandlersDouble.h"

namespace {

using namespace Zelm::Utility;

std::string const MEDIA = std::string(KOVRA_BINARY_DIR) + "/bench-media";
std::string const STREAM = MEDIA + "/bench-1080p.ps";
std::size_t const DATAGRAM = 65536; // one read
int const RUNS = 3;
int const PASSES = 5; // passes over the file per measured run

std::vector<char> readFile(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<char> const& stream()
{
    static std::vector<char> const bytes = [] {
        std::ifstream existing(STREAM);
        if (!existing) {
            std::string const command = "bash '" + std::string(KOVRA_SOURCE_DIR)
                                        + "/tests/peers/make-ps-media.sh' --bench '" + MEDIA + "' >/dev/null";
            if (std::system(command.c_str()) != 0)
                throw std::runtime_error("making the benchmark stream failed: " + command);
        }
        return readFile(STREAM);
    }();
    return bytes;
}

double cpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Figures {
    std::vector<double> megabytesPerSecond;
    double allocationsPerPacket = 0;
    std::uint64_t frames = 0;
};

// The library's chain, fed the file PASSES times after one pass that lets every buffer grow.
Figures kovra()
{
    std::vector<char> const& bytes = stream();
    KovraTest::ReusingFrameFactory factory;
    KovraTest::CountingVideoHandler handler;
    DynamicStreamFilter chain(nullptr);
    VideoSinkParams sink;
    sink.factory = &factory;
    sink.handler = &handler;
    PSParserFilter& parser = chain.append<PSParserFilter>(PSParserFilter::DEFAULT_AUDIO_STREAM_ID, 1);
    bool built = false;
    parser.setOnVideoStreamCodecFound([&](char type) {
        built = updateVideoFilterForPSStrem(chain, type, SenderSink(sink), nullptr) != nullptr;
    });
    boost::asio::streambuf buffer;
    auto pass = [&] {
        for (std::size_t i = 0; i < bytes.size(); i += DATAGRAM) {
            std::size_t const n = std::min(DATAGRAM, bytes.size() - i);
            std::memcpy(buffer.prepare(n).data(), bytes.data() + i, n);
            buffer.commit(n);
            chain.filter(buffer);
        }
    };
    pass();
    if (!built)
        throw std::runtime_error("no program-stream chain");
    pass();
    Figures figures;
    std::uint64_t allocations = 0;
    for (int run = 0; run < RUNS; ++run) {
        std::uint64_t const framesBefore = handler.frames;
        std::uint64_t const allocationsBefore = KovraBench::allocations();
        double const start = cpuSeconds();
        for (int p = 0; p < PASSES; ++p)
            pass();
        double const seconds = cpuSeconds() - start;
        allocations += KovraBench::allocations() - allocationsBefore;
        figures.frames = handler.frames - framesBefore;
        figures.megabytesPerSecond.push_back(double(bytes.size()) * PASSES / seconds / 1e6);
    }
    figures.allocationsPerPacket = double(allocations) / (double(bytes.size() / DATAGRAM) * PASSES * RUNS);
    return figures;
}

// The floor: every read copied once into a receive buffer.
Figures plainCopy()
{
    std::vector<char> const& bytes = stream();
    std::vector<char> buffer(DATAGRAM);
    Figures figures;
    for (int run = 0; run < RUNS; ++run) {
        double const start = cpuSeconds();
        unsigned sum = 0;
        for (int p = 0; p < PASSES; ++p) {
            for (std::size_t i = 0; i < bytes.size(); i += DATAGRAM) {
                std::size_t const n = std::min(DATAGRAM, bytes.size() - i);
                std::memcpy(buffer.data(), bytes.data() + i, n);
                sum += static_cast<unsigned char>(buffer[n / 2]);
            }
        }
        double const seconds = cpuSeconds() - start;
        if (sum == 1)
            std::printf(" ");
        figures.megabytesPerSecond.push_back(double(bytes.size()) * PASSES / seconds / 1e6);
    }
    return figures;
}

// CPU time of one ffmpeg run (user + system of the child).
double ffmpegSeconds(std::string const& file)
{
    pid_t const child = fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-f", "mpeg", "-i", file.c_str(), "-c",
               "copy", "-f", "null", "-", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("ffmpeg failed on " + file);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

Figures ffmpeg()
{
    std::vector<char> const& bytes = stream();
    // The same file, PASSES times over, so that ffmpeg works on as many bytes as the chain; and
    // its first megabytes alone, whose run is ffmpeg's start-up and tear-down.
    std::string const big = MEDIA + "/ffmpeg-" + std::to_string(::getpid()) + ".ps";
    std::string const small = MEDIA + "/ffmpeg-small-" + std::to_string(::getpid()) + ".ps";
    std::size_t const head = 2 * 1024 * 1024;
    {
        std::ofstream out(big, std::ios::binary);
        for (int p = 0; p < PASSES; ++p)
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        std::ofstream(small, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(head));
    }
    Figures figures;
    for (int run = 0; run < RUNS; ++run) {
        double const seconds = ffmpegSeconds(big) - ffmpegSeconds(small);
        figures.megabytesPerSecond.push_back(double(bytes.size() * PASSES - head) / seconds / 1e6);
    }
    std::remove(big.c_str());
    std::remove(small.c_str());
    return figures;
}

void print(char const* name, Figures const& f)
{
    double const best = *std::max_element(f.megabytesPerSecond.begin(), f.megabytesPerSecond.end());
    std::printf("%-44s  best %8.0f MB/s  median %8.0f MB/s", name, best, median(f.megabytesPerSecond));
}

} // namespace

int main()
{
    std::vector<char> const& bytes = stream();
    std::printf("stream: %.1f MB of 1080p H.264 + AAC program stream; %d runs of %d passes, CPU time\n",
                bytes.size() / 1e6, RUNS, PASSES);
    Figures const chain = kovra();
    Figures const floor = plainCopy();
    Figures const reference = ffmpeg();
    print("Kovra program-stream chain to host frames", chain);
    std::printf("  %.3f allocations per read, %llu frames per run\n", chain.allocationsPerPacket,
                static_cast<unsigned long long>(chain.frames));
    print("ffmpeg -f mpeg -i FILE -c copy -f null -", reference);
    std::printf("\n");
    print("plain copy of every read (floor)", floor);
    std::printf("\n");
    // Fastest (minimum time) and median against each other.
    double const best = *std::max_element(chain.megabytesPerSecond.begin(), chain.megabytesPerSecond.end())
                        / *std::max_element(reference.megabytesPerSecond.begin(), reference.megabytesPerSecond.end());
    std::printf("Kovra is %.1fx as fast as ffmpeg (minimum CPU times), %.1fx (medians)\n", best,
                median(chain.megabytesPerSecond) / median(reference.megabytesPerSecond));
    return chain.allocationsPerPacket == 0 ? 0 : 1;
}
