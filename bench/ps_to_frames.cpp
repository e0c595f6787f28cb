// A program stream (1080p H.264 at about 8 Mbit/s with AAC, made by GStreamer's mpegpsmux) to
// host frames: the program-stream parser filter with the chain its stream map selects (H.264
// splitter and sender into a host factory that reuses its buffer), fed as a driver reads a byte
// stream, 64 KiB a read into a buffer that keeps what the chain leaves. Side by side in the same
// run, on the same file: ffmpeg demultiplexing it with "ffmpeg -f mpeg -i FILE -c copy -f null -"
// and the floor, a plain copy of every read (see ContainerBench.h). MB/s of program stream and
// heap allocations per 64 KiB read in the steady state.
#include "AllocationCounter.h"
#include "ContainerBench.h"

#include <boost/asio/streambuf.hpp>

#include "filters/ps/PSParserFilter.h"
#include "filters/ps/PSStreamChain.h"
#include "support/FrameFactoryDouble.h"
#include "support/MediaHandlersDouble.h"

namespace {

using namespace Zelm::Utility;
using namespace KovraBench;

std::size_t const READ = 65536;

std::vector<char> const& stream()
{
    static std::vector<char> const bytes = benchFile(MEDIA + "/bench-1080p.ps", "make-ps-media.sh");
    return bytes;
}

Figures kovra()
{
    std::vector<char> const& bytes = stream();
    KovraTest::ReusingFrameFactory factory;
    KovraTest::CountingVideoHandler handler;
    DynamicStreamFilter chain(nullptr);
    VideoSinkParams sink;
    sink.factory = &factory;
    sink.handler = &handler;
    PSParserFilter& parser = chain.append<PSParserFilter>(PSParserFilter::DEFAULT_AUDIO_STREAM_ID, 1);
    bool built = false;
    parser.setOnVideoStreamCodecFound([&](char type) {
        built = updateVideoFilterForPSStrem(chain, type, SenderSink(sink), nullptr) != nullptr;
    });
    boost::asio::streambuf buffer;
    auto pass = [&] {
        for (std::size_t i = 0; i < bytes.size(); i += READ) {
            std::size_t const n = std::min(READ, bytes.size() - i);
            std::memcpy(buffer.prepare(n).data(), bytes.data() + i, n);
            buffer.commit(n);
            chain.filter(buffer);
        }
    };
    pass();
    if (!built)
        throw std::runtime_error("no program-stream chain");
    return timeChain(bytes.size(), bytes.size() / READ, pass, [&] { return handler.frames; });
}

} // namespace

int main()
{
    std::vector<char> const& bytes = stream();
    std::printf("stream: %.1f MB of 1080p H.264 + AAC program stream; %d runs of %d passes, CPU time\n",
                bytes.size() / 1e6, RUNS, PASSES);
    Figures const chain = kovra();
    Figures const floor = plainCopy(bytes, READ);
    Figures const reference = ffmpeg(bytes, "mpeg", ".ps", 2 * 1024 * 1024);
    return report("Kovra program-stream chain to host frames", "read", "mpeg", chain, reference, floor,
                  "plain copy of every read (floor)");
}
