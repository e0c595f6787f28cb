// Raw YUV layouts into planar host buffers, on 1080p frames of ffmpeg's test pattern in each
// layout: CPU time per frame of every layout's fillPlanarFrame into one host buffer, side by side
// in the same run with ffmpeg converting the same frames from a rawvideo file into the same
// planar layout (its CPU per frame, start-up taken away by a shorter run), and a plain memcpy of
// the frame's bytes as the floor. Staged rows: the same conversion into host planes that are only
// 8-byte aligned, which libswscale is not given directly. Three runs each, minimum and median;
// heap allocations per frame in the steady state, which must be 0.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "AllocationCounter.h"
#include "filters/yuv/PlanarSender.h"
#include "filters/yuv/YuvLayouts.h"
#include "support/FrameFactoryDouble.h"

namespace {

using namespace Zelm;
using namespace Zelm::Utility;

int const WIDTH = 1920;
int const HEIGHT = 1080;
int const DISTINCT = 5;     // different frames of the pattern, cycled
int const MEASURED = 200;   // frames per run of the library
int const FFMPEG_LOOPS = 20; // ffmpeg's long run: the file 21 times, its short run once

std::string const MEDIA = std::string(KOVRA_BINARY_DIR) + "/bench-media";
std::string const SIZE = std::to_string(WIDTH) + "x" + std::to_string(HEIGHT);

struct Layout {
    char const* name;
    char const* file;           // ffmpeg's pixel format of the input file, and its name
    char const* makeOptions;    // how ffmpeg writes the input frames
    char const* convertOptions; // ffmpeg's conversion of them into the planar output
    bool fullChromaHeight;
    std::function<bool(ByteRange, MFF::IPlanarBuffer*)> fill;
};

double threadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

double childrenSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void run(std::string const& command)
{
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

std::string path(Layout const& layout)
{
    return MEDIA + "/yuv-" + std::to_string(::getpid()) + "-" + layout.file;
}

std::vector<std::string> makeFrames(Layout const& layout)
{
    run("mkdir -p '" + MEDIA + "' && ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=" + SIZE
        + ":rate=25 -frames:v " + std::to_string(DISTINCT) + " -f rawvideo " + layout.makeOptions + " -y '"
        + path(layout) + "'");
    std::ifstream in(path(layout), std::ios::binary);
    std::string const all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> frames;
    std::size_t const each = all.size() / DISTINCT;
    for (int i = 0; i < DISTINCT; ++i)
        frames.push_back(all.substr(i * each, each));
    return frames;
}

struct Run {
    double nanoseconds;
    double allocations;
};

Run kovraRun(Layout const& layout, std::vector<std::string> const& frames, std::size_t planeSlack)
{
    KovraTest::FrameFactoryDouble factory;
    factory.planeSlack(planeSlack);
    PlanarBufferSendingFilterBase sender;
    sender.imageSize(WIDTH, HEIGHT);
    MFF::IPlanarBuffer* buffer = sender.allocatePlanarBuffer(&factory, 2, 1, layout.fullChromaHeight ? 1 : 0, "YUV");
    auto fillOne = [&](int i) {
        std::string const& frame = frames[i % DISTINCT];
        if (!layout.fill(ByteRange(frame.data(), frame.data() + frame.size()), buffer))
            throw std::runtime_error(std::string(layout.name) + " refused a frame");
    };
    for (int i = 0; i < DISTINCT; ++i) // warm: staging rows grown, pages touched
        fillOne(i);
    std::uint64_t const allocationsBefore = KovraBench::allocations();
    double const start = threadSeconds();
    for (int i = 0; i < MEASURED; ++i)
        fillOne(i);
    double const seconds = threadSeconds() - start;
    return {seconds * 1e9 / MEASURED, double(KovraBench::allocations() - allocationsBefore) / MEASURED};
}

double memcpyRun(std::vector<std::string> const& frames)
{
    std::vector<char> target(frames[0].size());
    double const start = threadSeconds();
    for (int i = 0; i < MEASURED; ++i) {
        std::string const& frame = frames[i % DISTINCT];
        std::memcpy(target.data(), frame.data(), frame.size());
        asm volatile("" : : "r"(target.data()) : "memory");
    }
    return (threadSeconds() - start) * 1e9 / MEASURED;
}

double ffmpegRun(Layout const& layout)
{
    auto cpu = [&](int loops) {
        std::string const command = "ffmpeg -v error -nostdin -stream_loop " + std::to_string(loops)
                                    + " -f rawvideo -pix_fmt " + layout.file + " -s " + SIZE + " -i '"
                                    + path(layout) + "' " + layout.convertOptions + " -f rawvideo -y /dev/null";
        double const before = childrenSeconds();
        run(command);
        return childrenSeconds() - before;
    };
    double const seconds = cpu(FFMPEG_LOOPS) - cpu(0);
    return seconds * 1e9 / (FFMPEG_LOOPS * DISTINCT);
}

struct Figures {
    double minimum;
    double median;
};

Figures summarise(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2]};
}

template <class L>
std::function<bool(ByteRange, MFF::IPlanarBuffer*)> filler()
{
    auto layout = std::make_shared<L>();
    if (!layout->init(WIDTH, HEIGHT))
        throw std::runtime_error("no context for 1080p");
    return [layout](ByteRange frame, MFF::IPlanarBuffer* buffer) { return layout->fillPlanarFrame(frame, buffer); };
}

} // namespace

int main()
{
    std::vector<Layout> const layouts = {
        {"YUY2", "yuyv422", "-pix_fmt yuyv422", "-pix_fmt yuv422p", true, filler<YUY2Layout>()},
        {"YVYU", "yvyu422", "-pix_fmt yvyu422", "-pix_fmt yuv422p", true, filler<YVYULayout>()},
        {"UYVY", "uyvy422", "-pix_fmt uyvy422", "-pix_fmt yuv422p", true, filler<UYVYLayout>()},
        {"NV12", "nv12", "-pix_fmt nv12", "-pix_fmt yuv420p", false, filler<NV12Layout>()},
        {"YV12", "yuv420p", "-vf format=yuv420p,shuffleplanes=0:2:1 -pix_fmt yuv420p",
            "-vf shuffleplanes=0:2:1 -pix_fmt yuv420p", false, filler<YV12Layout>()},
        {"IYUV", "yuv420p", "-pix_fmt yuv420p", "-pix_fmt yuv420p", false, filler<IYUVLayout>()},
        {"MONO", "gray", "-pix_fmt gray", "-vf scale=in_range=tv:out_range=tv -pix_fmt yuv420p", false,
            filler<MONOLayout>()},
    };
    std::printf("1080p frames of ffmpeg's testsrc2, %d distinct, cycled; %d frames per run of the library, %d per "
                "run of ffmpeg; 3 runs\n\n",
        DISTINCT, MEASURED, FFMPEG_LOOPS * DISTINCT);
    std::printf("ns per frame (CPU)     library min / median   staged min / median   ffmpeg min / median   "
                "memcpy min / median   ffmpeg/library\n");
    double allocations = 0;
    for (Layout const& layout : layouts) {
        std::vector<std::string> const frames = makeFrames(layout);
        std::vector<double> kovra, staged, ffmpeg, floor;
        for (int round = 0; round < 3; ++round) {
            Run const direct = kovraRun(layout, frames, 0);
            Run const slack = kovraRun(layout, frames, 8);
            kovra.push_back(direct.nanoseconds);
            staged.push_back(slack.nanoseconds);
            allocations = std::max({allocations, direct.allocations, slack.allocations});
            ffmpeg.push_back(ffmpegRun(layout));
            floor.push_back(memcpyRun(frames));
        }
        std::remove(path(layout).c_str());
        Figures const k = summarise(kovra), s = summarise(staged), f = summarise(ffmpeg), m = summarise(floor);
        std::printf("%-6s %7zu B in   %9.0f / %9.0f   %9.0f / %9.0f   %9.0f / %9.0f   %8.0f / %8.0f   %5.1fx / %.1fx\n",
            layout.name, frames[0].size(), k.minimum, k.median, s.minimum, s.median, f.minimum, f.median, m.minimum,
            m.median, f.minimum / k.minimum, f.median / k.median);
    }
    std::printf("\nheap allocations per frame in the steady state: %.3f\n", allocations);
    return allocations == 0 ? 0 : 1;
}
