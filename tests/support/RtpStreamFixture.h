// Real RTP streams for tests and benchmarks, made at run time by GStreamer: an H.264 stream
// payloaded by rtph264pay and framed with RFC 4571 lengths into a file, read back as datagrams,
// and the H.264 and H.265 streams of tests/peers/make-h26x-rtp.sh.
#pragma once

#include <string>
#include <vector>

namespace KovraTest {

// Encodes frames of a test pattern with x264 (a key frame every 25, SPS and PPS in front of each,
// no access unit delimiters), payloads them (payload type 96, MTU 1200) and
// returns the datagrams in sending order. The file is base with the process id appended, removed
// once read. Throws std::runtime_error when GStreamer fails, so a
// machine without it fails loudly.
std::vector<std::vector<char>> makeH264RtpStream(std::string const& base, int frames, int width = 320,
                                                 int height = 240);

// Datagrams of a file of RFC 4571 framed packets (16-bit big-endian length, then the packet).
std::vector<std::vector<char>> readRfc4571File(std::string const& path);

// The folder of the streams tests/peers/make-h26x-rtp.sh makes (NAME.es, NAME.rtp, NAME.packets,
// NAME.frames), under the build tree; made once per build tree and again when the script
// changes, with test processes running in parallel waiting for it. Throws std::runtime_error
// with the script's output when it fails.
std::string h26xMediaDirectory(std::string const& binaryDir);

} // namespace KovraTest
