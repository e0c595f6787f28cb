// Helpers of the MPEG tests.
#include "MpegTestSupport.h"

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

#include "filters/StreamParsersDynamic.h"
#include "rtp/RTP.h"
#include "support/RtpStreamFixture.h"

namespace MpegTest {

using Zelm::Utility::ByteRange;

Bytes concat(std::vector<Bytes> const& parts)
{
    Bytes out;
    for (Bytes const& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Borrows the vector's storage without copying, so the vector must outlive the range and must not
// be resized while a filter reads it. An empty vector gives a range whose two ends are equal.
ByteRange range(Bytes const& bytes)
{
    char const* const begin = reinterpret_cast<char const*>(bytes.data());
    return ByteRange(begin, begin + bytes.size());
}

// Writes the twelve-byte RTP header by hand, multi-byte fields most significant byte first. The
// first byte 0x80 means version 2 with no padding, extension or contributing sources, so the
// payload starts right at byte 12. The payload type must stay below 128, as the top bit of the
// second byte is the marker: type 33 with the marker set gives 0xA1.
Bytes rtpPacket(std::uint16_t sequence, std::uint32_t timestamp, bool marker, Bytes const& payload,
                std::uint8_t payloadType, std::uint32_t ssrc)
{
    Bytes out{0x80, static_cast<unsigned char>((marker ? 0x80 : 0) | payloadType),
              static_cast<unsigned char>(sequence >> 8), static_cast<unsigned char>(sequence),
              static_cast<unsigned char>(timestamp >> 24), static_cast<unsigned char>(timestamp >> 16),
              static_cast<unsigned char>(timestamp >> 8), static_cast<unsigned char>(timestamp),
              static_cast<unsigned char>(ssrc >> 24), static_cast<unsigned char>(ssrc >> 16),
              static_cast<unsigned char>(ssrc >> 8), static_cast<unsigned char>(ssrc)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Puts the start code prefix 00 00 01 and the code value before the body. The body goes in
// unescaped, so a prefix inside it would read as a further unit.
Bytes unit(unsigned char value, Bytes const& body)
{
    Bytes out{0, 0, 1, value};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Ends the chain under test: takes all the input as one piece, copies its bytes so that they stay
// valid after the caller's buffer is gone, and leaves the input empty. The piece is stamped with
// the key flag and time of the latest infos, so an info has to arrive before the bytes it
// describes.
ByteRange Capture::process(ByteRange& in)
{
    Piece piece;
    piece.bytes.assign(in.begin(), in.end());
    piece.key = m_key;
    piece.time = m_time;
    piece.timeKnown = m_timeKnown;
    pieces.push_back(piece);
    in = ByteRange(in.end(), in.end());
    return in;
}

// Key flag and time are state that holds for all later pieces until the next info of the same kind
// replaces it; the other kinds are just logged or counted. Infos of a kind not listed are ignored.
void Capture::handleInfo(boost::any const& info)
{
    using namespace Zelm::Utility;
    if (FilterInfo::is<FilterInfo::StreamOutOfSync>(info)) {
        ++outOfSync;
    } else if (FilterInfo::SetKeyFrame const* key = FilterInfo::get<FilterInfo::SetKeyFrame>(info)) {
        m_key = key->isKeyFrame;
    } else if (FilterInfo::SetTimeStamp const* time = FilterInfo::get<FilterInfo::SetTimeStamp>(info)) {
        m_time = time->timestamp;
        m_timeKnown = true;
        // Logged apart from the pieces, so a test also sees a time that no bytes followed.
        timestamps.push_back(time->timestamp);
    } else if (FilterInfo::UserData const* data = FilterInfo::get<FilterInfo::UserData>(info)) {
        userData.emplace_back(data->data->begin(), data->data->end());
    } else if (FilterInfo::SetBitrate const* bitrate = FilterInfo::get<FilterInfo::SetBitrate>(info)) {
        bitrates.push_back(bitrate->bitrate);
    } else if (FilterInfo::SetSampleRate const* rate = FilterInfo::get<FilterInfo::SetSampleRate>(info)) {
        sampleRates.push_back(rate->sampleRate);
    } else if (FilterInfo::SetChannels const* count = FilterInfo::get<FilterInfo::SetChannels>(info)) {
        channels.push_back(count->channels);
    }
}

Bytes Capture::all() const
{
    Bytes out;
    for (Piece const& piece : pieces)
        out.insert(out.end(), piece.bytes.begin(), piece.bytes.end());
    return out;
}

Zelm::Utility::SDP::MediaTrack videoTrack(std::string const& encoding, std::string const& protocol,
                                          std::uint32_t payloadType)
{
    Zelm::Utility::SDP::MediaTrack track;
    track.media = "video";
    track.protocol = protocol;
    track.format.encodingName = encoding;
    track.format.clockRate = 90000;
    track.format.payloadType = payloadType;
    return track;
}

namespace {

// At the 90 kHz clock 90 ticks make a millisecond, and the division rounds down: 3003 ticks become
// 33. The 32-bit tick count is not unwrapped, so times start again from 0 when it overflows.
boost::optional<std::uint64_t> rtpMilliseconds(std::uint32_t ticks)
{
    return std::uint64_t(ticks) / 90;
}

} // namespace

// The sink is given pointers to this object's own factory and handler, so the chain must not be
// used once the object is gone. The factory's answer is kept in built instead of being checked
// here, which lets a test expect a refusal.
VideoChain::VideoChain(Zelm::Utility::SDP::MediaTrack const& track)
{
    Zelm::Utility::VideoSinkParams sink;
    sink.factory = &factory;
    sink.handler = &handler;
    built = Zelm::Utility::initializeVideoFilter(track, chain, Zelm::Utility::VideoSink(sink), {}, &logger);
    // The lookup gives null for a chain without an RTP filter, and such a chain needs no
    // converter.
    if (Zelm::Utility::RTPFilter* rtp = chain.find<Zelm::Utility::RTPFilter>())
        rtp->timestampConverter = &rtpMilliseconds;
}

void VideoChain::feed(Bytes const& datagram)
{
    ByteRange in = range(datagram);
    chain.filter(in);
}

void VideoChain::feed(std::vector<Bytes> const& datagrams)
{
    for (Bytes const& datagram : datagrams)
        feed(datagram);
}

// Cuts the bytes into datagrams without regard to unit borders; the last one takes what is left.
// 3000 bytes at 1316 give 1316, 1316 and 368. The size must be above zero, because the loop
// advances by it.
void VideoChain::feedStream(Bytes const& bytes, std::size_t datagram)
{
    for (std::size_t i = 0; i < bytes.size(); i += datagram) {
        std::size_t const n = bytes.size() - i < datagram ? bytes.size() - i : datagram;
        feed(Bytes(bytes.begin() + static_cast<long>(i), bytes.begin() + static_cast<long>(i + n)));
    }
}

Bytes VideoChain::stream() const
{
    Bytes all;
    for (KovraTest::FrameRecord const& frame : frames())
        all.insert(all.end(), frame.bytes.begin(), frame.bytes.end());
    return all;
}

// Reads the timestamp from bytes 4 to 7 of each RTP header, so every packet needs at least 8
// bytes. Only neighbours with equal times are merged: 3000, 3000, 6000 gives two entries, while a
// time that returns after another one is listed again.
std::vector<std::uint32_t> unitTimestamps(std::vector<Bytes> const& packets)
{
    std::vector<std::uint32_t> times;
    for (Bytes const& p : packets) {
        std::uint32_t const t =
            (std::uint32_t(p[4]) << 24) | (std::uint32_t(p[5]) << 16) | (std::uint32_t(p[6]) << 8) | p[7];
        if (times.empty() || times.back() != t)
            times.push_back(t);
    }
    return times;
}

Bytes readFile(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(std::string const& path, Bytes const& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// The static initialiser runs once per process, even with several threads calling; if it throws,
// the next call tries again.
std::string mediaDirectory()
{
    static std::string const directory = [] {
        std::string const dir = std::string(KOVRA_BINARY_DIR) + "/mpeg-media";
        std::string const script = std::string(KOVRA_SOURCE_DIR) + "/tests/peers/make-mpeg-media.sh";
        ::mkdir(dir.c_str(), 0755);
        // Made once per build tree and again when the script changes; test processes running in
        // parallel wait for the first.
        int const lock = ::open((dir + "/.lock").c_str(), O_CREAT | O_RDWR, 0644);
        // Blocks until no other process holds the lock, so the stamp is compared only after a
        // running generation has ended.
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
            throw std::runtime_error("cannot lock " + dir);
        Bytes const wanted = readFile(script);
        std::string const stamp = dir + "/.stamp";
        bool current = false;
        try {
            // The stamp is a full copy of the script that made the media, so any edit to the
            // script shows as a difference. A missing stamp throws and leaves current false.
            current = readFile(stamp) == wanted;
        } catch (std::exception const&) {
        }
        if (!current) {
            std::string const command = "bash '" + script + "' '" + dir + "' > '" + dir + "/make.log' 2>&1";
            if (std::system(command.c_str()) != 0) {
                ::close(lock);
                Bytes const log = readFile(dir + "/make.log");
                throw std::runtime_error("making the MPEG test media failed: " + std::string(log.begin(), log.end()));
            }
            // Written only after the script has succeeded, so a failed or interrupted run is
            // repeated next time.
            writeFile(stamp, wanted);
        }
        ::close(lock);
        return dir;
    }();
    return directory;
}

// The first call in a process may run the media script and so take much longer than later ones.
std::string mediaPath(std::string const& file)
{
    return mediaDirectory() + "/" + file;
}

std::vector<Bytes> readRtpDump(std::string const& file)
{
    std::vector<Bytes> packets;
    for (std::vector<char> const& packet : KovraTest::readRfc4571File(mediaPath(file)))
        packets.emplace_back(packet.begin(), packet.end());
    // An empty dump throws, since a test looping over no packets could pass without checking
    // anything.
    if (packets.empty())
        throw std::runtime_error(file + " holds no packets");
    return packets;
}

// One flag per non-empty line, in file order, true where the line starts with K.
std::vector<bool> readKeyFlags(std::string const& name)
{
    std::ifstream in(mediaPath(name + ".packets"));
    std::vector<bool> flags;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            flags.push_back(line[0] == 'K');
    return flags;
}

std::size_t readFrameCount(std::string const& name)
{
    std::ifstream in(mediaPath(name + ".frames"));
    std::size_t count = 0;
    in >> count;
    return count;
}

// Turns the hex digits after the first "config=" into raw bytes: 000001B0 becomes the four bytes
// 00 00 01 B0. The digits end at the first character that is not hex, or at the end of the text.
// Without a config the result is empty.
std::string sdpConfig(std::string const& file)
{
    Bytes const sdp = readFile(mediaPath(file));
    std::string const text(sdp.begin(), sdp.end());
    std::size_t const at = text.find("config=");
    if (at == std::string::npos)
        return std::string();
    std::size_t const begin = at + 7;
    std::size_t const end = text.find_first_not_of("0123456789ABCDEFabcdef", begin);
    std::string const hex = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    std::string bytes;
    // Takes whole pairs only; a single digit left at the end is dropped.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

namespace {

// Reads the output to its end before pclose, so the command cannot stall on a full pipe. The
// status is what pclose returns, a wait status and not the bare exit code, or -1 if the pipe could
// not be opened; zero means success.
std::string run(std::string const& command, int& status)
{
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        status = -1;
        return "cannot run " + command;
    }
    std::string output;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    status = ::pclose(pipe);
    return output;
}

} // namespace

// Decodes the whole file and discards the pictures; an empty result means success without a logged
// error.
std::string decodeErrors(std::string const& path, std::string const& format)
{
    int status = 0;
    std::string output =
        run("ffmpeg -hide_banner -nostdin -v error -f " + format + " -i '" + path + "' -f null - 2>&1", status);
    // Keeps the result from being empty when ffmpeg fails without printing anything.
    if (status != 0)
        output += "\nffmpeg exit status " + std::to_string(status);
    return output;
}

// Has ffprobe decode the first video stream and count the frames that come out, rather than trust
// a count in the container. A failed run, or output that does not begin with a number, gives 0.
std::size_t decodedFrames(std::string const& path, std::string const& format)
{
    int status = 0;
    std::string const output = run("ffprobe -v error -f " + format
                                       + " -count_frames -select_streams v:0 -show_entries stream=nb_read_frames"
                                         " -of default=noprint_wrappers=1:nokey=1 '"
                                       + path + "' 2>&1",
                                   status);
    return status == 0 ? std::strtoul(output.c_str(), nullptr, 10) : 0;
}

// The process id keeps test processes running in parallel from overwriting each other's files.
// Within one process the same name gives the same path.
std::string temporaryPath(std::string const& name)
{
    std::string const dir = std::string(KOVRA_BINARY_DIR) + "/mpeg-out";
    ::mkdir(dir.c_str(), 0755);
    return dir + "/" + std::to_string(::getpid()) + "-" + name;
}

} // namespace MpegTest
