// Named limits on every buffer that a device or peer can grow. Device input is hostile: past a
// limit the owner logs once (collapsed), resynchronises or ends with a clear error code, and never
// grows memory without bound. Each limit says why it has the value it has.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zelm {
namespace Limits {

// Reported host handlers kept alive against a stray second report from the host. Such a report
// comes right after the first (a retry race), never thousands of reports later.
constexpr std::size_t RETIRED_HOST_HANDLERS = 4096;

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

// HTTP client. A response head (status line and headers) of a device is a few hundred bytes;
// 64 KiB leaves room for long cookie and challenge headers and stops a peer that never ends it.
constexpr std::size_t HTTP_RESPONSE_HEAD_SIZE = 65536;
// A response body read into memory (snapshots, configuration, event lists). 128 MiB is far above
// any such answer and keeps a peer that announces or streams without end from exhausting memory.
constexpr std::size_t HTTP_RESPONSE_BODY_SIZE = 128 * 1048576;
// The body of a 401 challenge is read and dropped before the retry; above this the connection is
// made anew instead of reading it.
constexpr std::uint64_t HTTP_CHALLENGE_BODY_SIZE = 1048576;
// Challenges answered in one request: Digest with "stale=true" may ask again, a hostile server
// would ask for ever.
constexpr unsigned HTTP_CHALLENGE_RETRIES = 5;
// One server-sent event (its field lines up to the empty line); events are small JSON or XML texts.
constexpr std::size_t HTTP_SSE_EVENT_SIZE = 1048576;

// Bytes of a TCP stream that a driver's framing callback leaves unconsumed (shared outgoing
// connections, sessions of the per-port client server). Devices push packets of at most a few
// hundred KB this way (a JPEG snapshot, a metadata document); 4 MiB without one complete packet
// means the peer's framing is lost, so the connection is dropped rather than buffered without end.
constexpr std::size_t TCP_UNCONSUMED_STREAM_BYTES = 4 * 1024 * 1024;

} // namespace Limits
} // namespace Zelm
