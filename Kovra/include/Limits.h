// Named limits on every buffer that a device or peer can grow. Device input is hostile: past a
// limit the owner logs once (collapsed), resynchronises or ends with a clear error code, and never
// grows memory without bound. Each limit says why it has the value it has.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zelm {
namespace Limits {

// RTP filter: payloads collected up to the marker packet. 25 MiB is far above any real frame and
// bounds a stream that never sets the marker; past it the frame is dropped and the stream resyncs.
constexpr std::size_t RTP_FRAME_BUFFER_SIZE = 26214400;

// RTP reorder buffer: datagrams held while a missing one is awaited. Past this many the missing
// number is given up, so a lost packet delays a stream by at most this many packets.
constexpr std::size_t RTP_REORDER_WAITING_PACKETS = 20;

// Video sender: user data (SEI, MPEG-4 user data) collected between two delivered frames. One
// packet of 1 MiB and 1000 packets cover what devices put beside a frame; the total keeps a stream
// that never delivers a frame (waiting for a key frame) from holding 1000 packets of 1 MiB.
constexpr std::size_t USER_DATA_PACKET_SIZE = 1048576;
constexpr std::size_t USER_DATA_PACKETS = 1000;
constexpr std::size_t USER_DATA_TOTAL_SIZE = 8 * 1048576;

// HTTP chunked transfer coding. A chunk is decoded only once it is whole, so it is held in the
// input buffer: 16 MiB is above any single camera frame (a 4K JPEG is 2 to 8 MiB) sent as one chunk.
constexpr std::uint64_t HTTP_CHUNK_SIZE = 16 * 1048576;
// A chunk-size line (leading blank lines, digits, extension): real lines are a few bytes.
constexpr std::size_t HTTP_CHUNK_SIZE_LINE = 1024;
// Decoded bytes a chunked filter keeps for a next filter that has not used them yet.
constexpr std::size_t HTTP_CHUNK_DECODED_PENDING = 32 * 1048576;

// Media tracks built from one session description. Every RTP payload type of every media section
// gives a track of about half a kilobyte, so a two-byte format token would cost two hundred times
// its size; no device has more than a few dozen tracks.
constexpr std::size_t SDP_MAX_MEDIA_TRACKS = 1024;

// RTSP client session. The connection's read buffer holds one answer (head and body) or one
// interleaved frame (at most 65535 + 4 bytes) at a time, plus what the last read brought beyond it.
// An answer head is a status line and a few dozen header lines; 64 KiB is far above any camera's.
constexpr std::size_t RTSP_HEADER_BLOCK_SIZE = 65536;
// An answer body: an SDP of a few kilobytes, a GET_PARAMETER text. 1 MiB covers an SDP with
// hundreds of tracks; a larger Content-Length ends the session instead of being read into memory.
constexpr std::size_t RTSP_CONTENT_LENGTH = 1048576;
// The whole read buffer: a head, a body and a frame with room for one more read.
constexpr std::size_t RTSP_READ_BUFFER_SIZE = RTSP_HEADER_BLOCK_SIZE + RTSP_CONTENT_LENGTH + 2 * 65540;
// Requests sent again after a 401 with a new challenge: Digest after Basic and one stale nonce
// are all a working server needs; a server that keeps challenging would otherwise loop forever.
constexpr unsigned RTSP_AUTH_RESENDS = 3;
// Attempts to bind an even/odd UDP port pair for RTP and RTCP. Each failed attempt keeps its
// sockets bound until the search ends (so the next attempt gets other ports), which costs file
// descriptors; on a normal host the first or second attempt succeeds.
constexpr unsigned RTSP_UDP_PORT_PAIR_ATTEMPTS = 64;
// Answers in a row that match no pending request before the session gives up on the server.
constexpr unsigned RTSP_UNMATCHED_RESPONSES = 100;
// Writes (requests, receiver reports, back-channel RTP) waiting behind the one in flight. A
// driver pushing back-channel audio faster than the connection drains would otherwise grow it
// without bound; past the limit a write fails with "no buffer space".
constexpr std::size_t RTSP_WRITE_QUEUE = 4096;

// Reported host handlers kept alive against a stray second report from the host. Such a report
// comes right after the first (a retry race), never thousands of reports later.
constexpr std::size_t RETIRED_HOST_HANDLERS = 4096;

// Bytes of a TCP stream that a driver's framing callback leaves unconsumed (shared outgoing
// connections, sessions of the per-port client server). Devices push packets of at most a few
// hundred KB this way (a JPEG snapshot, a metadata document); 4 MiB without one complete packet
// means the peer's framing is lost, so the connection is dropped rather than buffered without end.
constexpr std::size_t TCP_UNCONSUMED_STREAM_BYTES = 4 * 1024 * 1024;

} // namespace Limits
} // namespace Zelm
