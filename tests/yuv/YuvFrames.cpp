// ffmpeg-made raw video frames.
#include "YuvFrames.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace YuvTest {

namespace {

// Reads the file whole and deletes it, so each file can be read only once; a missing file throws,
// while an empty one gives an empty string.
std::string readAndRemove(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("ffmpeg wrote no " + path);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    return bytes;
}

// The command passes through the shell, so a missing ffmpeg also gives a nonzero status and
// throws.
void run(std::string const& command)
{
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("ffmpeg failed: " + command);
}

// Two ffmpeg runs pass files between them: the first writes one test picture in seven raw layouts,
// the second reads five of them back and writes their planar conversions. Reading into Frames
// comes last because it removes the files.
Frames make(int width, int height)
{
    std::ostringstream base;
    // The process id and the size keep test processes that run side by side from overwriting each
    // other's files.
    base << KOVRA_BINARY_DIR << "/yuv-frames-" << ::getpid() << "-" << width << "x" << height << "-";
    std::string const dir = base.str();
    std::string const size = std::to_string(width) + "x" + std::to_string(height);
    auto out = [&](std::string const& name, std::string const& options) {
        return " -frames:v 1 -f rawvideo " + options + " -y '" + dir + name + "'";
    };
    // testsrc is RGB, so every odd size is possible; YV12 is yuv420p with its chroma planes swapped.
    run("ffmpeg -v error -nostdin -f lavfi -i testsrc=size=" + size + ":rate=25" + out("yuyv422", "-pix_fmt yuyv422")
        + out("yvyu422", "-pix_fmt yvyu422") + out("uyvy422", "-pix_fmt uyvy422") + out("nv12", "-pix_fmt nv12")
        + out("iyuv", "-pix_fmt yuv420p") + out("yv12", "-vf format=yuv420p,shuffleplanes=0:2:1 -pix_fmt yuv420p")
        + out("gray", "-pix_fmt gray"));
    // Raw files have no header, so pixel format and size must be given ahead of -i.
    auto in = [&](std::string const& name, std::string const& format) {
        return " -f rawvideo -pix_fmt " + format + " -s " + size + " -i '" + dir + name + "'";
    };
    // The input number is the position of the in() call in the command, counted from 0: nv12 comes
    // fourth, so it is mapped as 3:v. Reordering the inputs means renumbering these.
    auto to = [&](int input, std::string const& name, std::string const& options) {
        return " -map " + std::to_string(input) + ":v -f rawvideo " + options + " -y '" + dir + name + "'";
    };
    // The grey frame holds video-range luma, as the other layouts do: told so, ffmpeg copies it.
    run("ffmpeg -v error -nostdin" + in("yuyv422", "yuyv422") + in("yvyu422", "yvyu422") + in("uyvy422", "uyvy422")
        + in("nv12", "nv12") + in("gray", "gray") + to(0, "yuyv422.planar", "-pix_fmt yuv422p")
        + to(1, "yvyu422.planar", "-pix_fmt yuv422p") + to(2, "uyvy422.planar", "-pix_fmt yuv422p")
        + to(3, "nv12.planar", "-pix_fmt yuv420p")
        + to(4, "gray.planar", "-vf scale=in_range=tv:out_range=tv -pix_fmt yuv420p"));
    Frames f;
    f.width = width;
    f.height = height;
    f.yuyv422 = readAndRemove(dir + "yuyv422");
    f.yvyu422 = readAndRemove(dir + "yvyu422");
    f.uyvy422 = readAndRemove(dir + "uyvy422");
    f.nv12 = readAndRemove(dir + "nv12");
    f.iyuv = readAndRemove(dir + "iyuv");
    f.yv12 = readAndRemove(dir + "yv12");
    f.gray = readAndRemove(dir + "gray");
    f.yuyv422Planar = readAndRemove(dir + "yuyv422.planar");
    f.yvyu422Planar = readAndRemove(dir + "yvyu422.planar");
    f.uyvy422Planar = readAndRemove(dir + "uyvy422.planar");
    f.nv12Planar = readAndRemove(dir + "nv12.planar");
    f.grayPlanar = readAndRemove(dir + "gray.planar");
    return f;
}

} // namespace

// References stay valid while further sizes are added, since std::map does not move its elements,
// so a test can hold two sizes at once. When make throws, nothing is stored and the next call
// tries again.
Frames const& ffmpegFrames(int width, int height)
{
    static std::map<std::pair<int, int>, Frames> made;
    auto found = made.find({width, height});
    if (found == made.end())
        found = made.emplace(std::make_pair(width, height), make(width, height)).first;
    return found->second;
}

// Chroma is rounded up for odd sizes: 33 x 17 gives 561 luma bytes and 17 x 9 = 153 per chroma
// plane, 867 in all, or 17 x 17 = 289 and 1139 with full chroma height.
Planes splitPlanar(std::string const& frame, int width, int height, bool fullChromaHeight)
{
    std::size_t const luma = std::size_t(width) * height;
    std::size_t const chromaRows = fullChromaHeight ? height : height / 2 + height % 2;
    std::size_t const chroma = std::size_t(width / 2 + width % 2) * chromaRows;
    if (frame.size() != luma + 2 * chroma)
        throw std::runtime_error("a planar frame of " + std::to_string(frame.size()) + " bytes is not "
                                 + std::to_string(width) + "x" + std::to_string(height));
    return {frame.substr(0, luma), frame.substr(luma, chroma), frame.substr(luma + chroma, chroma)};
}

::testing::AssertionResult sameBytes(std::string const& actual, std::string const& expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    std::size_t at = 0;
    // If one string is a prefix of the other, this stops at the shorter length and byteAt reports
    // "end" there: "abc" against "ab" gives 99 instead of end at 2.
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    auto byteAt = [](std::string const& s, std::size_t i) {
        return i < s.size() ? std::to_string(static_cast<unsigned char>(s[i])) : std::string("end");
    };
    return ::testing::AssertionFailure() << actual.size() << " bytes against " << expected.size()
                                         << ", first difference at " << at << ": " << byteAt(actual, at)
                                         << " instead of " << byteAt(expected, at);
}

} // namespace YuvTest
