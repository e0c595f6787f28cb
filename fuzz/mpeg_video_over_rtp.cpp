// Fuzz target for the MPEG-1/2 video depacketiser (RFC 2250) with the MPEG-2 framer and the video
// sender behind it, as the chain factory builds them. Input: operations (FuzzH26x.h) of kind 0
// (a payload without the marker), 1 (a loss of sync), 2 (a payload with the marker) or 3 (a
// timestamp). Seeds: payloads of GStreamer's and ffmpeg's MPV packets.
#include "FuzzMpeg.h"

#include <cstring>

#include "filters/mpeg/MpegVideoFraming.h"
#include "filters/mpeg/MpegVideoOverRtp.h"

using namespace Zelm::Utility;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    FuzzH26x::Host host;
    DynamicStreamFilter chain;
    chain.append<MPEGVideoOverRTPFilter>();
    chain.append<MPEG4PacketizingFilterBasic<false, Mpeg2FramePolicy>>();
    VideoBufferSendingFilter& sender = chain.append<VideoBufferSendingFilter>();
    sender.sink = host.sink();
    sender.codecName = "MPEG2";
    FuzzH26x::Operations operations(data, size);
    std::uint8_t kind = 0;
    ByteRange bytes;
    while (operations.next(kind, bytes)) {
        switch (kind & 3) {
        case 1:
            chain.processInfo(boost::any(FilterInfo::StreamOutOfSync()));
            break;
        case 3: {
            std::uint64_t time = 0;
            std::memcpy(&time, bytes.begin(), bytes.size() < sizeof time ? bytes.size() : sizeof time);
            chain.processInfo(boost::any(FilterInfo::SetTimeStamp{time}));
            break;
        }
        default: {
            chain.processInfo(boost::any(FilterInfo::SetRTPMarker{(kind & 3) == 2}));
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
