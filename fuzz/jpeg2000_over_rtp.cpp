// Fuzz target for JPEG 2000 over RTP (RFC 5371) with the video sender behind it. Input: operations
// (FuzzH26x.h) of kind 0 (an RTP payload; bit 2 of the kind is its marker), 1 (a loss of sync),
// 2 (a marker record without a payload) or 3 (a payload that the next link takes only a part of).
// Seeds: the first packets of tests/peers/make-jpeg-media.sh's j2k-tiny.rtp as operations.
#include "FuzzH26x.h"

#include "filters/DynamicStreamFilter.h"
#include "filters/jpeg/Jpeg2000OverRtp.h"

using namespace Zelm::Utility;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    FuzzH26x::Host host;
    DynamicStreamFilter full;
    full.append<Jpeg2000OverRtpFilter>();
    VideoBufferSendingFilter& sender = full.append<VideoBufferSendingFilter>();
    sender.sink = host.sink();
    sender.codecName = "JP2K";
    DynamicStreamFilter partial;
    partial.append<Jpeg2000OverRtpFilter>();
    FuzzH26x::Taker& taker = partial.append<FuzzH26x::Taker>();

    FuzzH26x::Operations operations(data, size);
    std::uint8_t kind = 0;
    ByteRange bytes;
    while (operations.next(kind, bytes)) {
        for (DynamicStreamFilter* chain : {&full, &partial}) {
            switch (kind & 3) {
            case 1:
                chain->processInfo(boost::any(FilterInfo::StreamOutOfSync()));
                break;
            case 2:
                chain->processInfo(boost::any(FilterInfo::SetRTPMarker{true}));
                break;
            default: {
                taker.take = (kind & 3) == 3 ? kind >> 3 : 0;
                chain->processInfo(boost::any(FilterInfo::SetRTPMarker{(kind & 4) != 0}));
                ByteRange in = bytes;
                chain->filter(in);
                FuzzH26x::check(in.empty());
                break;
            }
            }
        }
    }
    return 0;
}
