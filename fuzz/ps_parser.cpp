// Fuzz target for the program-stream parser filter with the framing and senders its stream map
// selects (H.264, H.265, MPEG-4 video into a fake host; G.711 and G.726 audio), as a driver feeds
// a byte stream: what the chain leaves stays in front of the next bytes. Input: one byte that
// chooses the size of the reads, the audio stream id, whether a PTS may go backwards and whether
// some reads are followed by a loss of sync; then program-stream bytes. Seeds: the first packs of
// GStreamer's H.264 + AAC and MPEG-4 + MP2 program streams.
#include "FuzzMpeg.h"

#include <boost/asio/streambuf.hpp>

#include "Limits.h"
#include "filters/DynamicStreamFilter.h"
#include "filters/ps/PSParserFilter.h"
#include "filters/ps/PSStreamChain.h"

using namespace Zelm::Utility;

namespace {

class SilentLogger : public Zelm::ILogger {
public:
    void* QueryInterface(char const*) override { return nullptr; }
    unsigned int GetLogLevel() override { return 0; } // every message is built: the map's descriptors too
    void Log(unsigned int, char const*) override {}
    void Log(unsigned int, char const*, int, char const*, char const*) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 1)
        return 0;
    FuzzH26x::Host host;
    SilentLogger logger;
    DynamicStreamFilter chain(&logger);
    DynamicStreamFilter audio;
    unsigned char const audioId = static_cast<unsigned char>(0xC0 + ((data[0] >> 4) & 1));
    PSParserFilter& parser = chain.append<PSParserFilter>(audioId, 1000, (data[0] & 0x20) != 0);
    SenderSink const sink = toSenderSink(VideoSink(host.sink()));
    parser.setOnVideoStreamCodecFound([&](char type) { updateVideoFilterForPSStrem(chain, type, sink, &logger); });
    parser.setOnAudioStreamCodecFound([&](char type) {
        updateAudioFilterForPSStrem(audio, type, SenderSink(AudioSinkParams()), nullptr);
    });
    parser.setOnAudioFrame([&](char const* bytes, unsigned long n, unsigned long) {
        ByteRange in(bytes, bytes + n);
        FuzzH26x::touch(in);
        audio.filter(in);
    });
    std::size_t const read = std::size_t(data[0] & 0x0F) * 97 + 1;
    bool const losses = (data[0] & 0x40) != 0;
    boost::asio::streambuf buffer;
    std::size_t count = 0;
    for (std::size_t i = 1; i < size; i += read, ++count) {
        std::size_t const n = size - i < read ? size - i : read;
        std::ostream(&buffer).write(reinterpret_cast<char const*>(data + i), static_cast<std::streamsize>(n));
        chain.filter(buffer);
        // The parser waits for at most one whole block: a map or a PES packet and its header.
        FuzzH26x::check(buffer.size() <= Zelm::Limits::PS_LARGEST_BLOCK + 1);
        if (losses && count % 7 == 6)
            chain.processInfo(boost::any(FilterInfo::StreamOutOfSync()));
    }
    return 0;
}
