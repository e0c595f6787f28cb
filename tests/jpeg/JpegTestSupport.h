// Helpers of the JPEG family tests: RFC 2435 payloads, a reader of JPEG marker segments, and the
// real-encoder media made by tests/peers/make-jpeg-media.sh.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/MediaTestSupport.h"

namespace JpegTest {

using KovraTest::Bytes;

// An RFC 2435 payload: the main header, the restart-marker header when type is above 63, the
// quantisation-table header and tables when tables is given (Q 128 and more, offset 0), then the
// scan bytes.
struct Rfc2435 {
    std::uint32_t offset = 0;
    std::uint8_t typeSpecific = 0;
    std::uint8_t type = 1;
    std::uint8_t q = 50;
    std::uint8_t widthField = 640 / 8;
    std::uint8_t heightField = 480 / 8;
    std::uint16_t restartInterval = 0;
    bool withTableHeader = false;
    std::uint8_t tableMbz = 0;
    std::uint16_t tableLength = 0; // as written in the header
    Bytes tables;
    Bytes scan{0x12, 0x34, 0x56, 0x78};

    Bytes bytes() const;
};

struct Segment {
    unsigned int marker;
    Bytes body; // the bytes after the length field
};

// The marker segments of a JPEG image from its SOI up to and including SOS (SOI itself left out);
// rest receives what follows the SOS segment.
std::vector<Segment> segments(Bytes const& jpeg, Bytes* rest = nullptr);
// The first segment with the marker, or null.
Segment const* find(std::vector<Segment> const& all, unsigned int marker);

// The directory of the real-encoder media (made once per build tree).
std::string mediaDirectory();
std::string media(std::string const& name);
// The datagrams of an RFC 4571 file of the media directory.
std::vector<Bytes> readRtp(std::string const& name);
// The concatenated images of a file of the media directory, cut at their SOI markers (the
// reference: what the encoder produced).
std::vector<Bytes> readImages(std::string const& name);
std::string temporaryPath(std::string const& name);
// The MD5 of each frame ffmpeg decodes from the file (read as the given format), in order.
std::vector<std::string> decodedFrameHashes(std::string const& path, std::string const& format);

} // namespace JpegTest
