// Fuzz target for the multipart filter with the JPEG splitter and the video sender behind it, fed
// through a streambuf in reads of varying size, as a driver feeds it from HTTP. Beside it a lone
// filter gets the reads too, and another the whole stream at once: both must cut the same parts,
// however the stream was cut into reads (except where header blocks may end with their
// Content-Length line: such a block ends at the first of those lines a read brings, even where
// the block's empty line comes later). Input: a settings
// byte (bit 0: learn the boundary from the stream, bit 1: header blocks may end with their
// Content-Length line, bits 2-7: the boundary's length, taken from the bytes that follow), then
// reads, each a 16-bit length and its bytes. Seeds: ffmpeg's mpjpeg muxer output, a camera-style
// stream, and streams that open with a preamble line of dashes or another boundary than announced,
// or end their delimiter lines in CR CR LF (corpus/make_hand_seeds.py).
#include <string>
#include <vector>

#include <boost/asio/streambuf.hpp>

#include "FuzzH26x.h"

#include "filters/DynamicStreamFilter.h"
#include "filters/jpeg/JPEGStreamParser.h"
#include "filters/jpeg/MultipartFilter.h"

using namespace Zelm::Utility;

namespace {

typedef MultipartFilterBase<FrameMultiplexerDefault> Multipart;

// Keeps every part it is given.
struct Parts {
    ByteRange process(ByteRange& in)
    {
        parts.emplace_back(in.begin(), in.end());
        in = ByteRange(in.end(), in.end());
        return in;
    }
    std::vector<std::string> parts;
};

// A lone filter and what it cut.
struct Cutter {
    Cutter(unsigned settings, std::string const& boundary)
        : filter(chain.append<Multipart>()), parts(chain.append<Parts>())
    {
        if (settings & 1)
            filter.useFirstBoundary();
        else if (!boundary.empty())
            filter.boundary(boundary);
        if (settings & 2)
            filter.enableProcessHeaderWithoutEnd();
    }
    void feed(std::uint8_t const* bytes, std::size_t n)
    {
        auto space = buffer.prepare(n);
        std::memcpy(space.data(), bytes, n);
        buffer.commit(n);
        chain.filter(buffer);
    }
    DynamicStreamFilter chain;
    Multipart& filter;
    Parts& parts;
    boost::asio::streambuf buffer;
};

} // namespace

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

    std::string const boundary(reinterpret_cast<char const*>(data + 1), boundaryLength);
    Cutter inReads(settings, boundary);
    std::string whole;

    boost::asio::streambuf buffer;
    std::size_t position = 1 + boundaryLength;
    while (position + 2 <= size) {
        std::size_t const length = (std::size_t(data[position]) << 8) | data[position + 1];
        position += 2;
        std::size_t const n = length < size - position ? length : size - position;
        auto space = buffer.prepare(n);
        std::memcpy(space.data(), data + position, n);
        buffer.commit(n);
        inReads.feed(data + position, n);
        whole.append(reinterpret_cast<char const*>(data + position), n);
        position += n;
        chain.filter(buffer);
        FuzzH26x::touch(ByteRange(static_cast<char const*>(buffer.data().data()),
                                  static_cast<char const*>(buffer.data().data()) + buffer.size()));
    }
    if (!(settings & 2)) {
        Cutter atOnce(settings, boundary);
        atOnce.feed(reinterpret_cast<std::uint8_t const*>(whole.data()), whole.size());
        FuzzH26x::check(atOnce.parts.parts == inReads.parts.parts);
    }
    return 0;
}
