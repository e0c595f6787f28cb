// Fuzz target for the JPEG stream splitter and the comment reader with the video sender behind
// them, fed through a streambuf in reads of varying size. Input: reads, each a 16-bit length and
// its bytes. Seeds: small JPEG images from ffmpeg (with restart markers, with a comment).
#include <boost/asio/streambuf.hpp>

#include "FuzzH26x.h"

#include "filters/DynamicStreamFilter.h"
#include "filters/jpeg/JPEGStreamParser.h"

using namespace Zelm::Utility;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    FuzzH26x::Host host;
    DynamicStreamFilter chain;
    chain.append<MJPEGFilter>();
    chain.append<JpegCommentParser>();
    VideoBufferSendingFilter& sender = chain.append<VideoBufferSendingFilter>();
    sender.sink = host.sink();
    sender.codecName = "MJPEG";
    sender.userDataHandler = [](VideoBufferSendingFilter::UserDataPackets& packets, std::uint64_t) {
        for (auto const& p : packets)
            FuzzH26x::touch(ByteRange(p.data(), p.data() + p.size()));
    };

    boost::asio::streambuf buffer;
    std::size_t position = 0;
    while (position + 2 <= size) {
        std::size_t const length = (std::size_t(data[position]) << 8) | data[position + 1];
        position += 2;
        std::size_t const n = length < size - position ? length : size - position;
        auto space = buffer.prepare(n);
        std::memcpy(space.data(), data + position, n);
        buffer.commit(n);
        position += n;
        chain.filter(buffer);
    }
    return 0;
}
