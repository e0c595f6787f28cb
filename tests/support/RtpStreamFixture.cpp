/*
 * Produces RTP test streams by running external tools through the shell. One path encodes a short
 * stream with a GStreamer pipeline into a file of its own, splits that file into packets and
 * removes it. The other runs a script that fills a folder kept in the build tree, with a file lock
 * between processes and a stamp that tells whether the folder matches the script. Failures of the
 * tools are thrown as std::runtime_error.
 */
#include "support/RtpStreamFixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace KovraTest {

std::vector<std::vector<char>> makeH264RtpStream(std::string const& base, int frames, int width, int height)
{
    // Tests run in parallel processes: each writes a file of its own and removes it.
    std::string const path = base + "." + std::to_string(::getpid());
    // The path goes into the shell command between single quotes, so base must not contain one.
    std::ostringstream command;
    command << "gst-launch-1.0 -q videotestsrc num-buffers=" << frames << " ! video/x-raw,width=" << width
            << ",height=" << height << ",framerate=25/1"
            << " ! x264enc key-int-max=25 tune=zerolatency sliced-threads=false aud=false ! rtph264pay pt=96 mtu=1200 config-interval=-1"
            << " ! rtpstreampay ! filesink location='" << path << "' >/dev/null 2>&1";
    // This is the raw wait status: on Linux a tool that exits with 1 shows up as 256 in the
    // message below.
    int const status = std::system(command.str().c_str());
    if (status != 0)
        throw std::runtime_error("gst-launch-1.0 failed to make an RTP stream (status " + std::to_string(status)
                                 + "); install gstreamer1.0-tools and the base, good and ugly plugins");
    std::vector<std::vector<char>> packets = readRfc4571File(path);
    std::remove(path.c_str());
    if (packets.empty())
        throw std::runtime_error("gst-launch-1.0 wrote no RTP packets to " + path);
    return packets;
}

std::vector<std::vector<char>> readRfc4571File(std::string const& path)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<char> const bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::vector<char>> packets;
    std::size_t position = 0;
    // Fewer than two bytes cannot hold a length, so the loop ends. A file that is empty or cannot
    // be opened gives an empty list, which makeH264RtpStream turns into an error.
    while (position + 2 <= bytes.size()) {
        // The high byte comes first: 0x04 0xB0 gives 4 * 256 + 176 = 1200. The casts matter
        // because a plain char of 0xB0 can be negative and would set all the higher bits.
        std::size_t const length = (std::size_t(static_cast<unsigned char>(bytes[position])) << 8)
                                   | static_cast<unsigned char>(bytes[position + 1]);
        position += 2;
        if (position + length > bytes.size())
            throw std::runtime_error("truncated RFC 4571 file " + path);
        packets.emplace_back(bytes.begin() + position, bytes.begin() + position + length);
        position += length;
    }
    return packets;
}

namespace {

std::string readText(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

std::string h26xMediaDirectory(std::string const& binaryDir)
{
    // Initialised once per process from the first caller's binaryDir; later arguments have no
    // effect. If the initialiser throws, the static stays unset and the next call tries again.
    static std::string const directory = [&binaryDir] {
        std::string const dir = binaryDir + "/h26x-media";
        std::string const script = std::string(KOVRA_SOURCE_DIR) + "/tests/peers/make-h26x-rtp.sh";
        ::mkdir(dir.c_str(), 0755);
        // The streams are made once per build tree; test processes running in parallel wait for it.
        int const lock = ::open((dir + "/.lock").c_str(), O_CREAT | O_RDWR, 0644);
        // LOCK_EX blocks until the process that holds the lock closes its descriptor, so a waiting
        // process then finds the finished streams and their stamp.
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
            throw std::runtime_error("cannot lock " + dir);
        // The stamp holds the whole text of the script, so the comparison goes by content and not
        // by file times.
        std::string const wanted = readText(script);
        std::string const stamp = dir + "/.stamp";
        bool current = false;
        // In a new folder there is no stamp and readText throws; that counts as out of date.
        try {
            current = readText(stamp) == wanted;
        } catch (std::exception const&) {
        }
        if (!current) {
            std::string const command = "bash '" + script + "' '" + dir + "' > '" + dir + "/make.log' 2>&1";
            if (std::system(command.c_str()) != 0) {
                ::close(lock);
                throw std::runtime_error("making the H.264/H.265 test streams failed; see " + dir
                                         + "/make.log: " + readText(dir + "/make.log"));
            }
            // Written only after the script succeeded, so a failed run leaves no matching stamp.
            // The temporary stream is closed at the end of this statement, before the lock is
            // released.
            std::ofstream(stamp, std::ios::binary | std::ios::trunc) << wanted;
        }
        ::close(lock);
        return dir;
    }();
    return directory;
}

} // namespace KovraTest
