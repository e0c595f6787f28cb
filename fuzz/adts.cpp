// Fuzz target for the ADTS sender as a driver feeds it: a stream in chunks of the operations'
// sizes (FuzzH26x.h), the bytes it leaves kept in front of the next chunk. What it keeps is never
// more than one ADTS frame. Seeds: ADTS streams of ffmpeg's AAC encoder.
#include "FuzzAudio.h"

#include "filters/DynamicStreamFilter.h"
#include "filters/audio/Aac.h"

using namespace Zelm::Utility;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    FuzzAudio::Host host;
    DynamicStreamFilter chain;
    ADTSFilter& adts = chain.append<ADTSFilter>();
    adts.sink = host.sink();

    std::string kept;
    FuzzH26x::Operations operations(data, size);
    std::uint8_t kind = 0;
    ByteRange bytes;
    while (operations.next(kind, bytes)) {
        if (kind == 0xFF) {
            chain.processInfo(boost::any(FilterInfo::SetTimeStamp{bytes.size()}));
            continue;
        }
        kept.append(bytes.begin(), bytes.end());
        ByteRange in(kept.data(), kept.data() + kept.size());
        chain.filter(in);
        kept.erase(0, kept.size() - in.size());
        // A 13-bit frame length bounds what waits for the rest of its frame.
        FuzzAudio::check(kept.size() < 8192);
    }
    FuzzAudio::check(host.factory.buffer.released);
    (void)adts.getAdditionalInfo();
    return 0;
}
