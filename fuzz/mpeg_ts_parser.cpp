// Fuzz target for the MPEG-2 transport-stream demultiplexer in the chain the factory builds for a
// raw transport stream over UDP (parser, then the framing and sender of the video stream its PMT
// names: H.264, MPEG-2 or MPEG-4). Input: one byte that chooses how the rest is cut into datagrams
// (whole packets or not, and a loss of sync between some), then transport-stream bytes. Seeds:
// the first packets of ffmpeg's H.264 + AAC, MPEG-2 and MPEG-4 transport streams.
#include "FuzzMpeg.h"

#include "filters/StreamParsersDynamic.h"
#include "filters/mpeg/MpegTsParser.h"
#include "sdp/MediaTrack.h"

using namespace Zelm::Utility;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 1)
        return 0;
    FuzzH26x::Host host;
    DynamicStreamFilter chain;
    SDP::MediaTrack track;
    track.media = "video";
    track.protocol = "udp";
    FuzzH26x::check(initializeVideoFilter(track, chain, VideoSink(host.sink()), StatisticHandler(), nullptr));
    std::size_t const datagram = std::size_t(data[0] % 8 + 1) * MPEG2TSParser::PACKET_SIZE + (data[0] >> 3) % 3;
    bool const losses = (data[0] & 0x80) != 0;
    // As a driver that reads a byte stream feeds it: what the chain leaves stays in front of what
    // comes next.
    boost::asio::streambuf buffer;
    std::size_t count = 0;
    for (std::size_t i = 1; i < size; i += datagram, ++count) {
        std::size_t const n = size - i < datagram ? size - i : datagram;
        std::ostream(&buffer).write(reinterpret_cast<char const*>(data + i), static_cast<std::streamsize>(n));
        chain.filter(buffer);
        FuzzH26x::check(buffer.size() < MPEG2TSParser::PACKET_SIZE);
        if (losses && count % 5 == 4)
            chain.processInfo(boost::any(FilterInfo::StreamOutOfSync()));
    }
    return 0;
}
