// What the container benchmarks (a program or transport stream file to host frames) share: the
// file, made once by its media script; the library's chain, timed over the file PASSES times a
// run after one pass that lets every buffer grow; the floor, a plain copy of every read; ffmpeg
// demultiplexing the same file with "-c copy -f null -", its start-up taken away with a run over
// the first megabytes. CPU time (user + system), RUNS runs, best and median MB/s.
// Include AllocationCounter.h before it, in the program's one source file.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace KovraBench {

std::string const MEDIA = std::string(KOVRA_BINARY_DIR) + "/bench-media";
int const RUNS = 3;
int const PASSES = 5; // passes over the file per measured run

inline std::vector<char> readFile(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The file, made by tests/peers/<script> --bench MEDIA when it is not there yet.
inline std::vector<char> benchFile(std::string const& path, std::string const& script)
{
    std::ifstream existing(path);
    if (!existing) {
        std::string const command = "bash '" + std::string(KOVRA_SOURCE_DIR) + "/tests/peers/" + script + "' --bench '"
                                    + MEDIA + "' >/dev/null";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("making the benchmark stream failed: " + command);
    }
    return readFile(path);
}

inline double cpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

inline double best(std::vector<double> const& values)
{
    return *std::max_element(values.begin(), values.end());
}

struct Figures {
    std::vector<double> megabytesPerSecond;
    double allocationsPerPacket = 0;
    std::uint64_t frames = 0;
};

// pass() feeds the whole file to the chain; frames() counts what reached the host so far; units
// is how many packets (or reads) one pass makes, for allocations per packet.
template <class Pass, class Frames>
Figures timeChain(std::size_t bytes, std::size_t units, Pass pass, Frames frames)
{
    pass();
    Figures figures;
    std::uint64_t allocations = 0;
    for (int run = 0; run < RUNS; ++run) {
        std::uint64_t const framesBefore = frames();
        std::uint64_t const allocationsBefore = KovraBench::allocations();
        double const start = cpuSeconds();
        for (int p = 0; p < PASSES; ++p)
            pass();
        double const seconds = cpuSeconds() - start;
        allocations += KovraBench::allocations() - allocationsBefore;
        figures.frames = frames() - framesBefore;
        figures.megabytesPerSecond.push_back(double(bytes) * PASSES / seconds / 1e6);
    }
    figures.allocationsPerPacket = double(allocations) / (double(units) * PASSES * RUNS);
    return figures;
}

// The floor: every read of `chunk` bytes copied once into a receive buffer.
inline Figures plainCopy(std::vector<char> const& bytes, std::size_t chunk)
{
    std::vector<char> buffer(chunk);
    Figures figures;
    for (int run = 0; run < RUNS; ++run) {
        double const start = cpuSeconds();
        unsigned sum = 0;
        for (int p = 0; p < PASSES; ++p) {
            for (std::size_t i = 0; i < bytes.size(); i += chunk) {
                std::size_t const n = std::min(chunk, bytes.size() - i);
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
inline double ffmpegSeconds(std::string const& format, std::string const& file)
{
    pid_t const child = fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-f", format.c_str(), "-i", file.c_str(),
               "-c", "copy", "-f", "null", "-", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("ffmpeg failed on " + file);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// ffmpeg on the same file PASSES times over, so that it works on as many bytes as the chain, less
// a run over its first `head` bytes (a whole number of the format's packets): start-up and end.
inline Figures ffmpeg(std::vector<char> const& bytes, std::string const& format, std::string const& extension,
                      std::size_t head)
{
    std::string const big = MEDIA + "/ffmpeg-" + std::to_string(::getpid()) + extension;
    std::string const small = MEDIA + "/ffmpeg-small-" + std::to_string(::getpid()) + extension;
    {
        std::ofstream out(big, std::ios::binary);
        for (int p = 0; p < PASSES; ++p)
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        std::ofstream(small, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(head));
    }
    Figures figures;
    for (int run = 0; run < RUNS; ++run) {
        double const seconds = ffmpegSeconds(format, big) - ffmpegSeconds(format, small);
        figures.megabytesPerSecond.push_back(double(bytes.size() * PASSES - head) / seconds / 1e6);
    }
    std::remove(big.c_str());
    std::remove(small.c_str());
    return figures;
}

inline void print(std::string const& name, Figures const& f)
{
    std::printf("%-44s  best %8.0f MB/s  median %8.0f MB/s", name.c_str(), best(f.megabytesPerSecond),
                median(f.megabytesPerSecond));
}

// The three lines and the ratio; the exit status says whether the chain allocated in its steady state.
inline int report(std::string const& chainName, char const* unit, std::string const& format, Figures const& chain,
                  Figures const& reference, Figures const& floor, char const* floorName)
{
    print(chainName, chain);
    std::printf("  %.3f allocations per %s, %llu frames per run\n", chain.allocationsPerPacket, unit,
                static_cast<unsigned long long>(chain.frames));
    print("ffmpeg -f " + format + " -i FILE -c copy -f null -", reference);
    std::printf("\n");
    print(floorName, floor);
    std::printf("\n");
    // Fastest (minimum time) and median against each other.
    std::printf("Kovra is %.1fx as fast as ffmpeg (minimum CPU times), %.1fx (medians)\n",
                best(chain.megabytesPerSecond) / best(reference.megabytesPerSecond),
                median(chain.megabytesPerSecond) / median(reference.megabytesPerSecond));
    return chain.allocationsPerPacket == 0 ? 0 : 1;
}

} // namespace KovraBench
