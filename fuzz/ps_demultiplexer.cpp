// Fuzz target for the program-stream demultiplexer that binds chains to stream numbers. Input:
// one byte that chooses how the rest is cut into calls (each call stands for whole packs), then
// program-stream bytes. Video streams 0 and 2 and audio streams 0 and 3 have a chain that reads
// every byte it is given. Seeds: the first packs of ffmpeg's MPEG-2 + MP2 DVD stream and
// GStreamer's H.264 + AAC program stream.
#include "FuzzMpeg.h"

#include "filters/DynamicStreamFilter.h"
#include "filters/ps/MPEGPSFilter.h"

using namespace Zelm::Utility;

namespace {

class SilentLogger : public Zelm::ILogger {
public:
    void* QueryInterface(char const*) override { return nullptr; }
    unsigned int GetLogLevel() override { return 0; }
    void Log(unsigned int, char const*) override {}
    void Log(unsigned int, char const*, int, char const*, char const*) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 1)
        return 0;
    SilentLogger logger;
    DynamicStreamFilter video0, video2, audio0, audio3;
    for (DynamicStreamFilter* chain : {&video0, &video2, &audio0, &audio3})
        chain->append<FuzzMpeg::Reader>();
    MPEGPSFilter demux(&logger);
    demux.setVideoStreamNum(0, video0);
    demux.setVideoStreamNum(2, video2);
    demux.setAudioStreamNum(0, audio0);
    demux.setAudioStreamNum(3, audio3);
    // 0: one call for everything; else multiples of 64 bytes (DVD packs are 2048).
    std::size_t const call = data[0] == 0 ? size : std::size_t(data[0]) * 64;
    for (std::size_t i = 1; i < size; i += call) {
        std::size_t const n = size - i < call ? size - i : call;
        // A copy of exactly the call's bytes, so that a read past them is caught.
        std::vector<char> bytes(data + i, data + i + n);
        boost::iterator_range<char const*> in(bytes.data(), bytes.data() + bytes.size());
        demux.process(in);
        FuzzH26x::check(in.empty());
        FuzzH26x::check(demux.state == MPEGPSFilter::Start && demux.payloadLength == 0);
    }
    return 0;
}
