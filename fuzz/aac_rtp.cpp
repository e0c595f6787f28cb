// Fuzz target for the RFC 3640 AAC depacketiser with the AAC sender behind it. The first three
// bytes are the AU-header widths; then operations (FuzzH26x.h) of kind 0 (an RTP payload, which
// must be taken whole), 1 (a loss of sync) or 2 (an fmtp text that configures the filter anew).
// Seeds: AAC-hbr payloads of GStreamer's rtpmp4gpay and a few hand-made layouts, among them access
// units framed in ADTS, with and without AU headers (corpus/make_hand_seeds.py).
#include "FuzzAudio.h"

#include "filters/DynamicStreamFilter.h"
#include "filters/audio/Aac.h"

using namespace Zelm::Utility;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 3)
        return 0;
    FuzzAudio::Host host;
    DynamicStreamFilter chain;
    AACFilter& filter = chain.append<AACFilter>();
    AudioBufferAACSendingFilter& sender = chain.append<AudioBufferAACSendingFilter>();
    sender.sink = host.sink();
    sender.codecName = "AAC";
    sender.config = "\x11\x90";
    filter.sizeLength(data[0] & 15).indexLength(data[1] & 7).indexDeltaLength(data[2] & 7);

    FuzzH26x::Operations operations(data + 3, size - 3);
    std::uint8_t kind = 0;
    ByteRange bytes;
    while (operations.next(kind, bytes)) {
        switch (kind % 3) {
        case 1:
            chain.processInfo(boost::any(FilterInfo::StreamOutOfSync()));
            break;
        case 2: {
            std::string config;
            if (parseMpeg4MIME(std::string(bytes.begin(), bytes.end()), filter, config))
                sender.config = config;
            break;
        }
        default: {
            ByteRange payload = bytes;
            chain.filter(payload);
            FuzzAudio::check(payload.empty());
            break;
        }
        }
    }
    FuzzAudio::check(host.factory.buffer.released);
    return 0;
}
