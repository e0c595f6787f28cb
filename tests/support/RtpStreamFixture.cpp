#include "support/RtpStreamFixture.h"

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
    std::ostringstream command;
    command << "gst-launch-1.0 -q videotestsrc num-buffers=" << frames << " ! video/x-raw,width=" << width
            << ",height=" << height << ",framerate=25/1"
            << " ! x264enc key-int-max=25 tune=zerolatency sliced-threads=false aud=false ! rtph264pay pt=96 mtu=1200 config-interval=-1"
            << " ! rtpstreampay ! filesink location='" << path << "' >/dev/null 2>&1";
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
    while (position + 2 <= bytes.size()) {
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

} // namespace KovraTest
