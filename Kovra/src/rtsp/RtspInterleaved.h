// Interleaved frames of RTSP over TCP (RFC 2326 section 10.12): '$', the channel byte, a 16-bit
// big-endian length and the payload (one RTP or RTCP packet). The scan that finds them in received
// bytes, and the two stream filters built on it, one that keeps a channel and one that hands each
// frame to the sink of its channel.
#pragma once

#include <cstdint>
#include <map>

#include <boost/range/iterator_range.hpp>

namespace Zelm {
namespace http {

// Receives the payload of a frame or datagram: pointers into the caller's buffer, valid only
// during the call.
class IRTSPPacketSink {
public:
    virtual ~IRTSPPacketSink() {}
    virtual void onPacket(char const* begin, char const* end) = 0;
};

// A frame's header as found: the magic byte, the channel and the length in host order.
struct RTSPInterleavedHeader {
    unsigned char magic = 0;
    unsigned char channel = 0;
    std::uint16_t length = 0;
};

// Moves the range's begin to the next frame and fills out from its header; true when the whole
// frame (4 + length bytes) lies in the range. Bytes that are no frame are dropped from the front:
// stray bytes, and RTSP answers ("RTSP/1.0 200 OK" ... with their Content-Length body), which
// servers send on the same connection between frames (a keep-alive answer), and which may hold a
// '$' of their own. False with the begin at a frame or answer that has not fully arrived, or at the
// end when nothing is left.
bool findInterleavedFrame(boost::iterator_range<char const*>& range, RTSPInterleavedHeader& out);

// Keeps the payloads of one channel.
class RTSPInterleavedFilter {
public:
    explicit RTSPInterleavedFilter(std::uint32_t channel = 0) : m_channel(channel) {}
    void setChannel(std::uint32_t channel) { m_channel = channel; }
    std::uint32_t channel() const { return m_channel; }

    // The payload of the next non-empty frame of the channel; frames of other channels and empty
    // ones before it are consumed and dropped. Empty when no such frame is complete yet: the begin
    // then stands at the first byte still needed.
    boost::iterator_range<char const*> process(boost::iterator_range<char const*>& input);

private:
    std::uint32_t m_channel;
};

// Hands each frame's payload to the sink registered for its channel. The sinks are not owned, and
// the map must not change while process runs.
class RTSPDeInterleavingFilter {
public:
    void setSink(std::uint32_t channel, IRTSPPacketSink* sink);
    void removeSink(std::uint32_t channel);
    std::map<std::uint32_t, IRTSPPacketSink*> const& sinks() const { return m_sinks; }

    // Delivers complete frames up to and including the next non-empty one and returns its payload
    // (whether or not a sink took it); an empty frame reaches its sink with an empty payload and
    // does not end the call. Empty when no further non-empty frame is complete yet.
    boost::iterator_range<char const*> process(boost::iterator_range<char const*>& input);

private:
    std::map<std::uint32_t, IRTSPPacketSink*> m_sinks;
};

} // namespace http
} // namespace Zelm
