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
// Storage of finished large response bodies a thread keeps for the next ones, so that a driver
// fetching snapshots does not fault in fresh pages for every body: room for a few dozen snapshots
// in flight at once, kept only by threads that had that many.
constexpr std::size_t HTTP_RECYCLED_BODY_BYTES = 32 * 1048576;
// The body of a 401 challenge is read and dropped before the retry; above this the connection is
// made anew instead of reading it.
constexpr std::uint64_t HTTP_CHALLENGE_BODY_SIZE = 1048576;
// Challenges answered in one request: Digest with "stale=true" may ask again, a hostile server
// would ask for ever.
constexpr unsigned HTTP_CHALLENGE_RETRIES = 5;
// One server-sent event (its field lines up to the empty line); events are small JSON or XML texts.
constexpr std::size_t HTTP_SSE_EVENT_SIZE = 1048576;

// HTTP client, answers as cameras' web servers send them. Interim (1xx) answers are skipped before
// the final one: a server sends one 100 Continue, or a 102 Processing now and then while it works;
// past this many in one exchange the peer is taken as broken rather than read for ever.
constexpr unsigned HTTP_INTERIM_RESPONSES = 32;

// Bytes of a TCP stream that a driver's framing callback leaves unconsumed (shared outgoing
// connections, sessions of the per-port client server). Devices push packets of at most a few
// hundred KB this way (a JPEG snapshot, a metadata document); 4 MiB without one complete packet
// means the peer's framing is lost, so the connection is dropped rather than buffered without end.
constexpr std::size_t TCP_UNCONSUMED_STREAM_BYTES = 4 * 1024 * 1024;
// Bytes a session of the per-port client server holds for sending (the write in flight and those
// queued behind it). Drivers answer devices with acknowledgements and short replies; 1 MiB waiting
// means the device reads nothing while it goes on sending, so a further send fails with "no buffer
// space" rather than piling up replies without end. A single larger send is still taken when
// nothing waits.
constexpr std::size_t TCP_SERVER_PENDING_SEND_BYTES = 1024 * 1024;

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
// Interim (1xx) answers in a row: one before a slow answer is what servers send; an endless run
// would keep a request waiting past its time-out, re-armed by nothing.
constexpr unsigned RTSP_INTERIM_RESPONSES = 32;
// Room offered to one receive on an RTSP connection: a burst of a 4K stream's picture in one call.
// The read buffer (RTSP_READ_BUFFER_SIZE) bounds what is held; this bounds one step of it.
constexpr std::size_t RTSP_READ_SIZE = 65536;
// Writes (requests, receiver reports, back-channel RTP) waiting behind the one in flight. A
// driver pushing back-channel audio faster than the connection drains would otherwise grow it
// without bound; past the limit a write fails with "no buffer space".
constexpr std::size_t RTSP_WRITE_QUEUE = 4096;
// Base64 text of the tunnel's POST writes waiting behind the one in flight. Its writes are requests
// and interleaved frames of up to 64 KiB each: a server that stops reading the POST would otherwise
// let a full queue of large frames hold hundreds of MB. Far above a full queue of RTP packets.
constexpr std::size_t RTSP_TUNNEL_WRITE_QUEUE_BYTES = 16 * 1048576;

// Interleaved RTSP frames (the light RTP reader over TCP, the frame filters). An answer that a
// server sends between frames (a keep-alive's) is skipped by its head and Content-Length; the scan
// waits for at most this much of a head before it takes the bytes for garbage and looks for the
// next '$', and a body above RTSP_CONTENT_LENGTH drops the head only. The light sessions read into
// a buffer of RTSP_READ_BUFFER_SIZE, which holds one such answer and one frame.
constexpr std::size_t RTSP_INTERLEAVED_ANSWER_HEAD = RTSP_HEADER_BLOCK_SIZE;

// Live RTSP from cameras in the field. A UDP datagram is received whole or not at all: its buffer
// has room for the largest one UDP can carry (65,507 bytes of IPv4 payload, 65,527 of IPv6), so
// the system never cuts a datagram to fit, which it would do silently.
constexpr std::size_t RTP_UDP_DATAGRAM_SIZE = 65536;

// The mapping of RTP times onto wall-clock times (RTPReceptionStats). Cameras send pictures whose
// RTP time is hours off and sender reports whose NTP time jumps for a few seconds; the host files
// frames by their times, so neither may move them.
// A step of the RTP time between two frames above this, when the frames' arrival shows no such
// step, makes the later frame suspect. Above any B-frame reordering and frame interval, below the
// smallest jump of a camera's clock worth catching.
constexpr std::int64_t RTP_TIME_JUMP_MS = 2000;
// Suspect frames in a row that continue from each other before their RTP times are taken as the
// stream's new timeline (an encoder that restarted its clock); a single bad picture never gets there.
constexpr unsigned RTP_TIME_JUMP_CONFIRM_FRAMES = 5;
// A sender report whose NTP time disagrees with the running mapping by more than this is held
// back. Real reports agree to a few milliseconds; a camera's clock step is seconds.
constexpr std::int64_t RTCP_SR_JUMP_MS = 1000;
// A held-back report is taken once this many reports, spanning at least this long, agree with it:
// a clock that really stepped keeps its new time, a camera's passing jump goes back within seconds.
constexpr unsigned RTCP_SR_CONFIRM_REPORTS = 3;
constexpr std::uint64_t RTCP_SR_CONFIRM_MS = 15000;
// A mapping change that would set the times back is absorbed instead: the times run this many
// percent slower than the media until they have met the new mapping, so they never go back.
constexpr std::int64_t MEDIA_TIME_SLEW_PERCENT = 50;
// Frames in RTP-time order before a frame whose RTP time falls behind the newest one is taken for
// a step back of the camera's clock rather than a B-frame: streams with B-frames show one within
// their first group of pictures, a camera whose clock steps back does so after seconds.
constexpr unsigned RTP_TIME_IN_ORDER_FRAMES = 25;

// H.264 and H.265 elementary streams. A 4K intra frame from a camera is 1 to 4 MiB; 16 MiB holds
// any real access unit with room to spare and bounds a stream that never sends a start code or a
// frame boundary. Past a limit the filter drops what it holds and resumes at the next key frame.
constexpr std::size_t H264_SPLITTER_BUFFER_SIZE = 16 * 1048576; // NAL unit scanner's buffered stream
constexpr std::size_t H264_FRAME_BUFFER_SIZE = 16 * 1048576;    // a key frame or interrupted frame being built
// The H.264 depacketiser's own output (SDP parameter sets, bytes the next filter left).
constexpr std::size_t H264_RTP_OUTPUT_SIZE = 16 * 1048576;
// One SPS or PPS as stored for the key frames. Real ones are tens of bytes, a few hundred with
// scaling lists or a slice-group map; every stored set goes in front of every key frame.
constexpr std::size_t H264_PARAMETER_SET_SIZE = 16384;
// H.265 depacketiser output (a NAL unit put together from fragments), the H.265 filter's output
// and the access unit it collects: 10 MiB, as the formats' buffers have always been sized.
constexpr std::size_t H265_RTP_OUTPUT_SIZE = 10485760;
constexpr std::size_t H265_OUTPUT_BUFFER_SIZE = 10485760;
constexpr std::size_t H265_ACCESS_UNIT_SIZE = 10485760;
// H.265 units are parsed from a copy without emulation-prevention bytes. Slice headers need far
// less than 1000 bytes; parameter sets are copied whole up to 16 KiB (scaling lists can take a
// few KiB), so a longer unit is read from its prefix and fails cleanly if that is not enough.
constexpr std::size_t H265_SLICE_PARSE_SIZE = 1000;
constexpr std::size_t H265_PARAMETER_SET_PARSE_SIZE = 16384;
// Picture order counts remembered for the reference check. A picture references at most 16
// others, all among the last decoded ones; 64 keeps enough on streams that never send an IDR.
constexpr std::size_t H265_POC_HISTORY = 64;

// JPEG family. RFC 2435 carries the offset of a fragment in 24 bits, so the scan data of one image
// sent over RTP is below 16 MiB by the format itself; a fragment past it is a broken stream.
constexpr std::size_t JPEG_RTP_SCAN_DATA_SIZE = std::size_t(1) << 24;
// The largest JPEG image held whole: a JPEG cut from a byte stream, the header segments a camera
// sends in RTP header extensions for one image, a part of a multipart body. A 4K JPEG is 2 to
// 8 MiB; past 16 MiB without an end the bytes are dropped and the filter resumes at the next image.
constexpr std::size_t JPEG_IMAGE_SIZE = 16 * 1048576;
// Multipart bodies (motion JPEG over HTTP): one part's declared Content-Length or its bytes up to
// the next boundary. Above it the part is skipped, so the feeder's buffer never holds more.
constexpr std::size_t MULTIPART_PART_SIZE = JPEG_IMAGE_SIZE;
// A boundary line learnt from the stream: RFC 2046 boundaries are at most 70 characters, so a
// longer line after "--" is body or garbage, not a boundary.
constexpr std::size_t MULTIPART_BOUNDARY_LINE = 256;
// A part's header block: camera parts carry two or three short header lines.
constexpr std::size_t MULTIPART_HEADER_BLOCK = 1024;
// JPEG 2000 over RTP (RFC 5371): one codestream. Camera codestreams are 1 to 5 MiB at 4K; 20 MiB
// is what the format's buffer has always allowed.
constexpr std::size_t JPEG2000_FRAME_SIZE = 20971520;

// Driver-description files, written by hand by a driver's author: a few thousand elements, nested
// a few levels deep. The deepest path of the format is six elements plus a device's unit tree,
// which real devices keep to a handful of levels.
constexpr unsigned DESCRIPTION_NESTING_DEPTH = 64;
// Elements of one description: a driver for a thousand camera models with all their channels
// stays far below a million; a file beyond it is no description and would only fill memory.
constexpr std::size_t DESCRIPTION_ELEMENTS = 1000000;
// UTF-16 units of one text element or attribute value (a model name, a firmware version, a number).
constexpr std::size_t DESCRIPTION_TEXT_SIZE = 65536;
// Entity expansions in one XML document (a description, a document given to the XSLT processor).
// Neither needs entities beyond the predefined ones; the bound stops "billion laughs" documents.
constexpr std::size_t XML_ENTITY_EXPANSIONS = 1000;
// UTF-16 units of one internal entity's replacement text: with the expansion bound it caps what
// entities can add to a document at a few megabytes (the "quadratic blow-up" document).
constexpr std::size_t XML_ENTITY_VALUE_SIZE = 4096;
// UTF-16 units that entity references add to one document in all: within the two bounds above a
// document of a few kilobytes still expands to megabytes, and a transformation works on the
// expanded text in quadratic time. The predefined entities are not counted.
constexpr std::size_t XML_ENTITY_TEXT_SIZE = 262144;
// Bytes of one document the XSLT processor reads (a device's answer, a file, the stylesheet and
// the files it includes or reads through document()): device answers are a few hundred kilobytes.
constexpr std::size_t XSLT_DOCUMENT_SIZE = 16777216;
// Nesting depth of the elements of such a document: answers nest a dozen levels (envelope, body,
// lists of lists), and the parse and the transformation grow with the square of the depth.
constexpr unsigned XSLT_NESTING_DEPTH = 256;
// Bytes at the start of a document searched for its XML declaration (the transcoder): real ones
// are a few dozen bytes, and the search backtracks, so a device's garbage must not be searched whole.
constexpr std::size_t XML_DECLARATION_SIZE = 4096;

// FTP client. One reply to one command, every line of it (preliminary replies and multi-line
// banners included): banners and feature lists are a few dozen short lines, so 64 KiB stops a
// server that never ends a line or a multi-line reply without cutting off a real one.
constexpr std::size_t FTP_REPLY_SIZE = 65536;
// One transfer, a listing or a file, is held whole in memory until the data connection ends, since
// callers get it in one piece. Device files (snapshots, event clips, logs, configuration) are far
// below 256 MiB; a server that sends without end is cut off there instead of exhausting memory.
constexpr std::size_t FTP_TRANSFER_SIZE = 256 * 1048576;

// MPEG video, MPEG audio and MPEG-2 transport streams.
// An MPEG-1/2 picture gathered from RTP payloads up to the marker, and a frame the MPEG-4 or
// MPEG-2 framer assembles (headers, one frame picture or two field pictures): 16 MiB, as for
// H.264, is far above any real picture and bounds a stream whose marker or picture header never
// comes. Past a limit the bytes are dropped and the framer waits for the next key frame.
constexpr std::size_t MPEG_VIDEO_PICTURE_SIZE = 16 * 1048576;
constexpr std::size_t MPEG_VIDEO_FRAME_SIZE = 16 * 1048576;
// A stored header unit (MPEG-2 sequence header or extension, MPEG-4 video object or layer). Real
// ones are tens of bytes, a few hundred with quantiser matrices; a longer one is not a header.
constexpr std::size_t MPEG_VIDEO_HEADER_SIZE = 4096;
// An MPEG audio frame put together from RFC 2250 fragments: the longest frame the Layer I and II
// tables allow is 2881 bytes (160 kbit/s at 8 kHz); the limit only guards the arithmetic.
constexpr std::size_t MPEG_AUDIO_FRAME_SIZE = 4096;
// A PES packet of the selected elementary stream being reassembled from transport packets. Video
// PES packets hold one access unit (PES_packet_length 0 lets them be any size); 16 MiB holds any
// real one. Past it the PES packet is dropped and the parser waits for the next one to start.
constexpr std::size_t MPEG_TS_PES_SIZE = 16 * 1048576;
// A PAT or PMT section being reassembled: their section_length may not pass 1021, so a section is
// at most 1024 bytes; one that claims more is broken and dropped.
constexpr std::size_t MPEG_TS_SECTION_SIZE = 1024;

// Raw video frames (YUV layouts and the planar frame sender). The image size comes from the
// device; 8192 pixels a side is an 8K frame, far above any device that sends uncompressed video,
// and keeps every plane size (at most 2 bytes a pixel) well inside the host's signed 32-bit sizes.
constexpr unsigned int RAW_VIDEO_MAX_WIDTH = 8192;
constexpr unsigned int RAW_VIDEO_MAX_HEIGHT = 8192;

// Parameters: frame rates listed for a streaming whose description gives a frame-rate range.
// Cameras offer at most a few hundred frames per second; a range written wider than that (a typo,
// a "max" of 2^31) would otherwise be expanded into billions of values.
constexpr unsigned FPS_RANGE_VALUES = 1000;

// Analytics events. Targets a detector reports in one cycle (and, for lists the driver keeps by
// hand, targets known at once): trackers follow tens of objects, a crowded scene a few hundred; a
// device that sends thousands of ids, or never reports one as gone, is cut off here instead of
// growing every report and the memory behind it.
constexpr std::size_t DETECTOR_TARGETS = 4096;
// Geometry read from one host enumerator: detection areas and lines come by the dozen, a polyline
// has tens of points; the bounds stop an enumerator that never ends.
constexpr std::size_t VISUAL_ELEMENTS = 1024;
constexpr std::size_t POLYLINE_POINTS = 4096;
// Program streams: a video frame gathered from its PES payload pieces before it goes to the
// framer. 16 MiB is far above any camera frame (a 4K H.265 key frame is a few MiB) and bounds a
// stream that never sends a start code; past it the frame is dropped up to the next start code.
constexpr std::size_t PS_VIDEO_FRAME_SIZE = 16 * 1048576;
// Program streams: the largest block (PES packet, stream map, system header: a 16-bit length
// after a 6-byte head) the parser filter waits for whole in its caller's buffer. The format
// bounds it; a stream map is read only once a byte follows it, so one byte more is left waiting.
constexpr std::size_t PS_LARGEST_BLOCK = 6 + 65535;
// Device discovery. What devices answer to a search is input from anyone on the local network.
// A broadcast reply is read from its first 1500 bytes (one Ethernet frame), as drivers expect.
constexpr std::size_t BROADCAST_REPLY_SIZE = 1500;
// An SSDP reply is a short HTTP head; 1500 bytes hold any real one.
constexpr std::size_t SSDP_REPLY_SIZE = 1500;
// UPnP descriptions fetched at once per search target; more replies wait in a queue. A site has
// a few hundred devices at most, each fetch takes a socket and up to one HTTP body.
constexpr std::size_t SSDP_DESCRIPTION_FETCHES = 16;
// Distinct description locations taken per round and target (fetched or waiting). Devices repeat
// their reply two or three times; past this many a flood of made-up locations is dropped.
constexpr std::size_t SSDP_DESCRIPTIONS_PER_ROUND = 4096;
// A UPnP device description is a few kilobytes (a device with many services and icons tens);
// 256 KiB is far above any, and keeps one device from making the search hold a large body.
constexpr std::size_t SSDP_DESCRIPTION_SIZE = 256 * 1024;
// A fetch's share of its place, from connect to the body's end. A device's web server sends a few
// kilobytes in milliseconds, a slow embedded one in well under a second; a fetch past this gives
// its place to a device that waits for one, so that slow devices cannot hold every place of
// SSDP_DESCRIPTION_FETCHES while the rest of the site waits. While none waits it runs on under the
// request's own time-out: some web servers take seconds for their description.
constexpr unsigned SSDP_DESCRIPTION_FETCH_MS = 3000;
// SADP replies: the buffer starts at one frame and doubles when a reply is larger, up to 24000
// bytes; a reply that does not fit then is dropped.
constexpr std::size_t SADP_REPLY_SIZE = 1500;
constexpr std::size_t SADP_REPLY_GROWTH_LIMIT = 12000;
// mDNS: a datagram may be up to 9000 bytes (RFC 6762 section 17, jumbo frames).
constexpr std::size_t MDNS_DATAGRAM_SIZE = 9000;
// Instances the mDNS browser keeps while they are incomplete (no port, address or TXT yet). A LAN
// has at most hundreds of instances of one type; past the limit the oldest entry makes room.
constexpr std::size_t MDNS_INCOMPLETE_SERVICES = 1024;
// Addresses kept for one instance: a device has a handful (IPv4, link-local, a few IPv6).
constexpr std::size_t MDNS_SERVICE_ADDRESSES = 64;
// DNS names: at most 255 bytes on the wire (RFC 1035 section 2.3.4), so at most 127 labels and as
// many pointers to follow; more hops mean a loop of compression pointers.
constexpr std::size_t DNS_NAME_WIRE_SIZE = 255;
constexpr std::size_t DNS_NAME_POINTER_HOPS = 127;
// Answers the mDNS browser reads from one datagram. Real answers carry a few dozen; each PTR answer
// makes the browser send two queries, so hundreds would turn one datagram into a flood. A valid
// datagram may hold more (a 9000-byte one several hundred): those past the bound are dropped with a
// log line, the datagram is not refused.
constexpr std::size_t DNS_SECTION_RECORDS = 256;
// WebSocket client: one incoming message is held whole in the read buffer until its callback has
// run. Devices send events, metadata and small binary blobs; 16 MiB is far above those and keeps a
// device that announces or streams an endless message from growing memory without bound.
constexpr std::size_t WEBSOCKET_MESSAGE_SIZE = 16 * 1048576;
// WebSocket client: bytes of outgoing messages waiting behind the one being written (each message
// also counts its queue entry). A device that stops reading would otherwise let a driver that keeps
// sending grow the queue without bound; past the limit a send fails with "no buffer space". As
// much as one message of the incoming limit: far above what drivers send in a burst.
constexpr std::size_t WEBSOCKET_SEND_QUEUE_SIZE = 16 * 1048576;

// Playback of recordings: the RTP packets of a track that come between a PLAY from a time and its
// answer wait for the answer, which tells how they are dated (RFC 2326 RTP-Info). Recorders send
// their first pictures of the new position (a key picture and a few more) ahead of the answer,
// and old packets of the play before may still be under way: some hundred packets, a few hundred
// KB, a fraction of a second. These bounds are far above that and keep a device that streams and
// does not answer from holding more or for longer; past any of them the held packets and those up
// to the answer are dated as before the PLAY, with one warning.
constexpr std::size_t PLAY_ANSWER_HELD_PACKETS = 4096;
constexpr std::size_t PLAY_ANSWER_HELD_BYTES = 4 * 1048576;
constexpr unsigned PLAY_ANSWER_HOLD_MS = 2000;
// Playback of recordings: how far before the time a PLAY asked for its answer's Range may start
// and still be taken as where the stream starts. Recorders start at the key picture at or before
// the time asked for, at most one key-picture interval (1 to 4 s on recorders) before it; a start
// further back says nothing of where the stream starts (some recorders answer every PLAY with
// their whole recording's range), and dating from it would make every frame that much early.
constexpr std::uint64_t PLAY_ANSWER_EARLIEST_START_MS = 5000;

} // namespace Limits
} // namespace Zelm
