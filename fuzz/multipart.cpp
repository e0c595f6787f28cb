// Fuzz target for the multipart filter with the JPEG splitter and the video sender behind it, fed
// through a streambuf in reads of varying size, as a driver feeds it from HTTP. Input: a settings
// byte (bit 0: learn the boundary from the stream, bit 1: header blocks may end with their
// Content-Length line, bits 2-7: the boundary's length, taken from the bytes that follow), then
// reads, each a 16-bit length and its bytes. Seeds: ffmpeg's mpjpeg muxer output and a camera-
// style stream.
#include <boost/asio/streambuf.hpp>

#include "FuzzH26x.h"

#include "filters/DynamicStreamFilter.h"
#include "filters/jpeg/JPEGStreamParser.h"
#include "filters/jpeg/MultipartFilter.h"

using namespace Zelm::Utility;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 1)
        return 0;
    unsigned const settings = data[0];
    std::size_t const boundaryLength = settings >> 2;
    if (size < 1 + boundaryLength)
        return 0;
    FuzzH26x::Host host;
    DynamicStreamFilter chain;
    MultipartFilterBase<FrameMultiplexerDefault>& multipart = chain.append<MultipartFilterBase<FrameMultiplexerDefault>>();
    chain.append<MJPEGFilter>();
    VideoBufferSendingFilter& sender = chain.append<VideoBufferSendingFilter>();
    sender.sink = host.sink();
    sender.codecName = "MJPEG";
    if (settings & 1)
        multipart.useFirstBoundary();
    else if (boundaryLength != 0)
        multipart.boundary(std::string(reinterpret_cast<char const*>(data + 1), boundaryLength));
    if (settings & 2)
        multipart.enableProcessHeaderWithoutEnd();

    boost::asio::streambuf buffer;
    std::size_t position = 1 + boundaryLength;
    while (position + 2 <= size) {
        std::size_t const length = (std::size_t(data[position]) << 8) | data[position + 1];
        position += 2;
        std::size_t const n = length < size - position ? length : size - position;
        auto space = buffer.prepare(n);
        std::memcpy(space.data(), data + position, n);
        buffer.commit(n);
        position += n;
        chain.filter(buffer);
        FuzzH26x::touch(ByteRange(static_cast<char const*>(buffer.data().data()),
                                  static_cast<char const*>(buffer.data().data()) + buffer.size()));
    }
    return 0;
}
