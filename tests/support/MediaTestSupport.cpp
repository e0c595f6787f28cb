// Codec-neutral helpers of the depacketiser and stream-filter tests.
#include "support/MediaTestSupport.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace KovraTest {

using Zelm::Utility::ByteRange;

namespace {

// Writes the fixed 12-byte RTP header in network byte order: version 2, no padding, no CSRC
// entries, and 0x90 instead of 0x80 when the extension bit is set. The payload type must stay
// below 128, or it would set the marker bit; type 96 with the marker gives 0xE0.
void putHeader(Bytes& out, std::uint16_t sequence, std::uint32_t timestamp, bool marker, bool extension,
               std::uint8_t payloadType, std::uint32_t ssrc)
{
    Bytes const head{static_cast<unsigned char>(extension ? 0x90 : 0x80),
                     static_cast<unsigned char>((marker ? 0x80 : 0) | payloadType),
                     static_cast<unsigned char>(sequence >> 8), static_cast<unsigned char>(sequence),
                     static_cast<unsigned char>(timestamp >> 24), static_cast<unsigned char>(timestamp >> 16),
                     static_cast<unsigned char>(timestamp >> 8), static_cast<unsigned char>(timestamp),
                     static_cast<unsigned char>(ssrc >> 24), static_cast<unsigned char>(ssrc >> 16),
                     static_cast<unsigned char>(ssrc >> 8), static_cast<unsigned char>(ssrc)};
    out.insert(out.end(), head.begin(), head.end());
}

} // namespace

Bytes rtpPacket(std::uint16_t sequence, std::uint32_t timestamp, bool marker, Bytes const& payload,
                std::uint8_t payloadType, std::uint32_t ssrc)
{
    Bytes out;
    putHeader(out, sequence, timestamp, marker, false, payloadType, ssrc);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes rtpPacketWithExtension(std::uint16_t sequence, std::uint32_t timestamp, bool marker, Bytes const& payload,
                             std::uint16_t extensionProfile, Bytes const& extension, std::uint8_t payloadType,
                             std::uint32_t ssrc)
{
    Bytes out;
    putHeader(out, sequence, timestamp, marker, true, payloadType, ssrc);
    // The extension length is counted in 32-bit words, rounded up, without its own 4-byte header.
    // Five bytes give (5 + 3) / 4 = 2 words and so 3 zero bytes of padding; an empty extension
    // gives 0 words and only the header.
    std::size_t const words = (extension.size() + 3) / 4;
    Bytes const head{static_cast<unsigned char>(extensionProfile >> 8), static_cast<unsigned char>(extensionProfile),
                     static_cast<unsigned char>(words >> 8), static_cast<unsigned char>(words)};
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), extension.begin(), extension.end());
    out.insert(out.end(), words * 4 - extension.size(), 0);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::string toString(Bytes const& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

Bytes fromString(std::string const& text)
{
    return Bytes(text.begin(), text.end());
}

// The range is made from pointers into the vector, so the vector must stay alive and unresized
// while the range is used.
ByteRange range(Bytes const& bytes)
{
    char const* const begin = reinterpret_cast<char const*>(bytes.data());
    return ByteRange(begin, begin + bytes.size());
}

Bytes concat(std::vector<Bytes> const& parts)
{
    Bytes out;
    for (Bytes const& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

ByteRange Capture::process(ByteRange& in)
{
    // A takeAtMost of 0 means no limit. With 4, an input of 10 bytes is taken in three calls as 4,
    // 4 and 2, and after each call `in` starts at the first byte not yet taken.
    std::size_t const n = takeAtMost != 0 && takeAtMost < in.size() ? takeAtMost : in.size();
    pieces.emplace_back(in.begin(), in.begin() + n);
    // The address is kept beside the copied piece, so a test can see where the bytes lay in
    // memory.
    addresses.push_back(in.begin());
    in = ByteRange(in.begin() + n, in.end());
    // The empty range at the end of the input means that nothing is passed on.
    return ByteRange(in.end(), in.end());
}

void Capture::handleInfo(boost::any const& info)
{
    using namespace Zelm::Utility;
    // One info goes to one list at most, and a kind not named here is ignored. User data is
    // copied, so the record does not depend on the info's lifetime.
    if (FilterInfo::is<FilterInfo::StreamOutOfSync>(info))
        ++outOfSync;
    else if (SpropParameters const* sprop = FilterInfo::get<SpropParameters>(info))
        sprops.push_back(sprop->parameterSets);
    else if (FilterInfo::SetKeyFrame const* key = FilterInfo::get<FilterInfo::SetKeyFrame>(info))
        keyFlags.push_back(key->isKeyFrame);
    else if (FilterInfo::UserData const* data = FilterInfo::get<FilterInfo::UserData>(info))
        userData.emplace_back(data->data->begin(), data->data->end());
    else if (FilterInfo::SetTimeStamp const* time = FilterInfo::get<FilterInfo::SetTimeStamp>(info))
        timestamps.push_back(time->timestamp);
}

Bytes Capture::all() const
{
    // Pieces are joined in order of arrival, so the result does not depend on how takeAtMost split
    // the input.
    return concat(pieces);
}

Bytes readFile(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    // An empty file gives an empty result; only a file that cannot be opened throws.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(std::string const& path, Bytes const& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // This one check also covers a failed open, because writing to a stream in a failed state
    // leaves it failed.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string commandOutput(std::string const& command, int& status)
{
    std::string output;
    // The added redirection applies to the last command only: in "a; b" the errors of a are not
    // captured.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        status = -1;
        return "cannot run " + command;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    // The pipe is read to its end first, so the command is not cut off while writing. pclose
    // returns a wait status, not the plain exit code: exit code 1 arrives as 256, while 0 still
    // means success.
    status = ::pclose(pipe);
    return output;
}

std::string decodeErrors(std::string const& path, std::string const& format)
{
    // A format names the demuxer for input that ffmpeg should not probe: "h264" puts "-f h264"
    // before the input. When empty, ffmpeg detects the format itself.
    std::string const input = format.empty() ? std::string() : "-f " + format + " ";
    int status = 0;
    // Decodes the whole input and discards the result, printing errors only. An empty return value
    // therefore means that ffmpeg reported no error and exited with 0.
    std::string output =
        commandOutput("ffmpeg -hide_banner -nostdin -v error " + input + "-i '" + path + "' -f null -", status);
    if (status != 0)
        output += "\nffmpeg exit status " + std::to_string(status);
    return output;
}

} // namespace KovraTest
