// A transport stream (1080p H.264 at about 4 Mbit/s with AAC, made by ffmpeg) to host frames:
// the chain the factory builds for a raw transport stream over UDP (demultiplexer, H.264 splitter,
// sender into a host factory that reuses its buffer), fed seven packets a datagram from memory.
// Side by side in the same run, on the same file: ffmpeg demultiplexing it with
// "ffmpeg -f mpegts -i FILE -c copy -f null -" and the floor, a plain copy of every datagram (see
// ContainerBench.h). MB/s of transport stream and heap allocations per transport packet in the
// steady state.
#include "AllocationCounter.h"
#include "ContainerBench.h"

#include "filters/StreamParsersDynamic.h"
#include "sdp/MediaTrack.h"
#include "support/FrameFactoryDouble.h"
#include "support/MediaHandlersDouble.h"

namespace {

using namespace Zelm::Utility;
using namespace KovraBench;

std::size_t const PACKET = 188;
std::size_t const DATAGRAM = 7 * PACKET;

std::vector<char> const& stream()
{
    static std::vector<char> const bytes = benchFile(MEDIA + "/bench-1080p.ts", "make-mpeg-media.sh");
    return bytes;
}

Figures kovra()
{
    std::vector<char> const& bytes = stream();
    KovraTest::ReusingFrameFactory factory;
    KovraTest::CountingVideoHandler handler;
    DynamicStreamFilter chain(nullptr);
    SDP::MediaTrack track;
    track.media = "video";
    track.protocol = "udp";
    VideoSinkParams sink;
    sink.factory = &factory;
    sink.handler = &handler;
    if (!initializeVideoFilter(track, chain, VideoSink(sink), StatisticHandler(), nullptr))
        throw std::runtime_error("no transport-stream chain");
    auto pass = [&] {
        for (std::size_t i = 0; i < bytes.size(); i += DATAGRAM) {
            std::size_t const n = std::min(DATAGRAM, bytes.size() - i);
            ByteRange in(bytes.data() + i, bytes.data() + i + n);
            chain.filter(in);
        }
    };
    return timeChain(bytes.size(), bytes.size() / PACKET, pass, [&] { return handler.frames; });
}

} // namespace

int main()
{
    std::vector<char> const& bytes = stream();
    std::printf("stream: %.1f MB, %zu transport packets of 1080p H.264 + AAC; %d runs of %d passes, CPU time\n",
                bytes.size() / 1e6, bytes.size() / PACKET, RUNS, PASSES);
    Figures const chain = kovra();
    Figures const floor = plainCopy(bytes, DATAGRAM);
    Figures const reference = ffmpeg(bytes, "mpegts", ".ts", 2 * 1024 * 1024 / PACKET * PACKET);
    return report("Kovra transport-stream chain to host frames", "packet", "mpegts", chain, reference, floor,
                  "plain copy of every datagram (floor)");
}
