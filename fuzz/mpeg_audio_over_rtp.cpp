// Fuzz target for the MPEG audio depacketiser (RFC 2250). Input: operations (FuzzH26x.h) of kind 0
// (an RTP payload), 1 (a loss of sync), 2 (a timestamp from the bytes) or 3 (a payload after a
// timestamp). Every frame handed on must be read whole by the link behind it.
// Seeds: payloads of GStreamer's and ffmpeg's MPA packets (tests/peers/make-mpeg-media.sh).
#include "FuzzMpeg.h"

#include <cstring>

#include "filters/mpeg/MpegAudioOverRtp.h"

using namespace Zelm::Utility;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    DynamicStreamFilter chain;
    chain.append<MP2OverRTPFilter>();
    chain.append<FuzzMpeg::Reader>();
    FuzzH26x::Operations operations(data, size);
    std::uint8_t kind = 0;
    ByteRange bytes;
    while (operations.next(kind, bytes)) {
        switch (kind & 3) {
        case 1:
            chain.processInfo(boost::any(FilterInfo::StreamOutOfSync()));
            break;
        case 2: {
            std::uint64_t time = 0;
            std::memcpy(&time, bytes.begin(), bytes.size() < sizeof time ? bytes.size() : sizeof time);
            chain.processInfo(boost::any(FilterInfo::SetTimeStamp{time}));
            break;
        }
        default: {
            // A copy of its own, as a datagram in a receive buffer: nothing may be read past it.
            std::vector<char> const payload(bytes.begin(), bytes.end());
            ByteRange in(payload.data(), payload.data() + payload.size());
            chain.filter(in);
            FuzzH26x::check(in.empty());
            break;
        }
        }
    }
    return 0;
}
