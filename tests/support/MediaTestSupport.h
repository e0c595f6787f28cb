// Codec-neutral helpers of the depacketiser and stream-filter tests: byte strings, RTP packet
// building, a capturing filter for chains, file helpers and an ffmpeg decoding check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/any.hpp>

#include "filters/FilterInfo.h"
#include "filters/FilterTraits.h"

namespace KovraTest {

typedef std::vector<unsigned char> Bytes;

// One RTP datagram; with extensionProfile set, a header extension of that profile carrying
// extension (padded with zeros to whole 32-bit words).
Bytes rtpPacket(std::uint16_t sequence, std::uint32_t timestamp, bool marker, Bytes const& payload,
                std::uint8_t payloadType = 96, std::uint32_t ssrc = 0x1234);
Bytes rtpPacketWithExtension(std::uint16_t sequence, std::uint32_t timestamp, bool marker, Bytes const& payload,
                             std::uint16_t extensionProfile, Bytes const& extension, std::uint8_t payloadType = 96,
                             std::uint32_t ssrc = 0x1234);

std::string toString(Bytes const& bytes);
Bytes fromString(std::string const& text);
Zelm::Utility::ByteRange range(Bytes const& bytes);
Bytes concat(std::vector<Bytes> const& parts);

// A filter that takes everything and keeps it: each output range it was given, and the records.
class Capture {
public:
    Zelm::Utility::ByteRange process(Zelm::Utility::ByteRange& in);
    void handleInfo(boost::any const& info);

    Bytes all() const;
    std::vector<Bytes> pieces;
    std::vector<char const*> addresses; // where each piece was
    std::vector<Bytes> userData;
    std::vector<std::uint64_t> timestamps; // SetTimeStamp records
    int outOfSync = 0;
    std::vector<std::string> sprops;
    std::vector<bool> keyFlags;
    // When set, each call takes only this many bytes of its input.
    std::size_t takeAtMost = 0;
};

Bytes readFile(std::string const& path);
void writeFile(std::string const& path, Bytes const& bytes);
// ffmpeg's error output from decoding the file, read as the given input format when one is given
// (empty: it decoded cleanly); the exit status is reported as a line of its own when it is not 0.
std::string decodeErrors(std::string const& path, std::string const& format = std::string());
// The output of a shell command (standard error with it); status receives its exit status.
std::string commandOutput(std::string const& command, int& status);

} // namespace KovraTest
