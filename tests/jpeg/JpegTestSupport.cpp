// Helpers of the JPEG family tests.
#include "JpegTestSupport.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "support/RtpStreamFixture.h"

namespace JpegTest {

// The fields are written as they stand, with no check that they agree, so tests can build broken
// packets. The table header depends on withTableHeader alone, not on q or offset.
Bytes Rfc2435::bytes() const
{
    // Only the low 24 bits of the offset fit into the header, high byte first; anything above
    // 0xFFFFFF is cut off.
    Bytes out{typeSpecific,
              static_cast<unsigned char>(offset >> 16),
              static_cast<unsigned char>(offset >> 8),
              static_cast<unsigned char>(offset),
              type,
              q,
              widthField,
              heightField};
    if (type > 63) {
        // After the interval come the first and last bits, both set, and a restart count of
        // 0x3FFF, which in RFC 2435 go with an interval that is not to be decoded on its own.
        Bytes const restart{static_cast<unsigned char>(restartInterval >> 8), static_cast<unsigned char>(restartInterval),
                            0xFF, 0xFF};
        out.insert(out.end(), restart.begin(), restart.end());
    }
    if (withTableHeader) {
        // The second byte is the precision, 0 for 8-bit tables. The length comes from tableLength,
        // not from the size of tables.
        Bytes const head{tableMbz, 0, static_cast<unsigned char>(tableLength >> 8),
                         static_cast<unsigned char>(tableLength)};
        out.insert(out.end(), head.begin(), head.end());
        out.insert(out.end(), tables.begin(), tables.end());
    }
    out.insert(out.end(), scan.begin(), scan.end());
    return out;
}

// Walks from segment to segment by their length fields, so marker bytes inside a body are not
// mistaken for markers. Throws if the image does not start with SOI, a marker is not where one is
// due, or a segment is cut short.
std::vector<Segment> segments(Bytes const& jpeg, Bytes* rest)
{
    std::vector<Segment> out;
    if (jpeg.size() < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8)
        throw std::runtime_error("not a JPEG image");
    std::size_t p = 2;
    while (p + 4 <= jpeg.size()) {
        if (jpeg[p] != 0xFF)
            throw std::runtime_error("no marker at " + std::to_string(p));
        unsigned int const marker = jpeg[p + 1];
        // The length counts its own two bytes but not the marker: a DQT with a 65-byte body says
        // 67, and the next marker is 69 bytes on.
        std::size_t const length = (std::size_t(jpeg[p + 2]) << 8) | jpeg[p + 3];
        if (p + 2 + length > jpeg.size())
            throw std::runtime_error("segment runs past the image");
        out.push_back({marker, Bytes(jpeg.begin() + static_cast<long>(p + 4), jpeg.begin() + static_cast<long>(p + 2 + length))});
        p += 2 + length;
        // Entropy-coded data follows SOS and has no length field, so the walk cannot go on past
        // it.
        if (marker == 0xDA)
            break;
    }
    if (rest)
        rest->assign(jpeg.begin() + static_cast<long>(p), jpeg.end());
    return out;
}

// The result points into all and must not outlive it.
Segment const* find(std::vector<Segment> const& all, unsigned int marker)
{
    for (Segment const& s : all)
        if (s.marker == marker)
            return &s;
    return nullptr;
}

std::string mediaDirectory()
{
    // Runs once per process. If it throws, the variable stays uninitialised and the next call
    // tries again.
    static std::string const directory = [] {
        std::string const dir = std::string(KOVRA_BINARY_DIR) + "/jpeg-media";
        std::string const script = std::string(KOVRA_SOURCE_DIR) + "/tests/peers/make-jpeg-media.sh";
        ::mkdir(dir.c_str(), 0755);
        // Made once per build tree; test processes running in parallel wait for the first.
        int const lock = ::open((dir + "/.lock").c_str(), O_CREAT | O_RDWR, 0644);
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
            throw std::runtime_error("cannot lock " + dir);
        // The stamp is a copy of the script that made the media, so any change to the script makes
        // them anew. A stamp that cannot be read counts as out of date.
        Bytes const wanted = KovraTest::readFile(script);
        std::string const stamp = dir + "/.stamp";
        bool current = false;
        try {
            current = KovraTest::readFile(stamp) == wanted;
        } catch (std::exception const&) {
        }
        if (!current) {
            std::string const command = "bash '" + script + "' '" + dir + "' > '" + dir + "/make.log' 2>&1";
            if (std::system(command.c_str()) != 0) {
                ::close(lock);
                throw std::runtime_error("making the JPEG test media failed: "
                                         + KovraTest::toString(KovraTest::readFile(dir + "/make.log")));
            }
            // Written only after the script succeeded and while the lock is still held, so a
            // failed run is repeated and a waiting process finds finished media.
            KovraTest::writeFile(stamp, wanted);
        }
        ::close(lock);
        return dir;
    }();
    return directory;
}

std::string media(std::string const& name)
{
    return mediaDirectory() + "/" + name;
}

std::vector<Bytes> readRtp(std::string const& name)
{
    std::vector<Bytes> packets;
    for (std::vector<char> const& packet : KovraTest::readRfc4571File(media(name + ".rtp")))
        packets.emplace_back(packet.begin(), packet.end());
    // An empty file is an error here; otherwise a loop over the packets would pass without testing
    // anything.
    if (packets.empty())
        throw std::runtime_error(name + ".rtp holds no packets");
    return packets;
}

// Reads numbered files from 0 up, such as mjpeg-420-00000.jpg, and stops at the first number
// missing; files after a gap are not seen. Names starting with j2k take the .j2k ending.
std::vector<Bytes> readImages(std::string const& name)
{
    std::string const ext = name.compare(0, 3, "j2k") == 0 ? ".j2k" : ".jpg";
    std::vector<Bytes> images;
    for (int i = 0;; ++i) {
        char file[32];
        std::snprintf(file, sizeof file, "-%05d", i);
        std::string const path = media(name + file + ext);
        if (::access(path.c_str(), R_OK) != 0)
            break;
        images.push_back(KovraTest::readFile(path));
    }
    if (images.empty())
        throw std::runtime_error("no images of " + name);
    return images;
}

std::string temporaryPath(std::string const& name)
{
    std::string const dir = std::string(KOVRA_BINARY_DIR) + "/jpeg-out";
    ::mkdir(dir.c_str(), 0755);
    // The process number keeps test processes running in parallel from writing to the same file.
    return dir + "/" + std::to_string(::getpid()) + "-" + name;
}

std::vector<std::string> decodedFrameHashes(std::string const& path, std::string const& format)
{
    int status = 0;
    std::string const output = KovraTest::commandOutput(
        "ffmpeg -hide_banner -nostdin -v error -f " + format + " -i '" + path + "' -f framemd5 -", status);
    if (status != 0)
        throw std::runtime_error("ffmpeg could not decode " + path + ": " + output);
    std::vector<std::string> hashes;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#' || line[0] == '[') // comments and the decoder's remarks
            continue;
        std::size_t const comma = line.rfind(',');
        // The hash is the last comma-separated field of a framemd5 line. Blanks before it are
        // kept, which does no harm as long as hashes are compared only with each other.
        hashes.push_back(line.substr(comma + 1));
    }
    return hashes;
}

} // namespace JpegTest
