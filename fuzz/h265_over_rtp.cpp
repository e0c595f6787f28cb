// Fuzz target for the HEVC depacketiser (RFC 7798), with the H.265 filter and sender behind it,
// and its SDP text (parameter sets, sprop-max-don-diff). Input: operations (FuzzH26x.h) of kind 0
// (an RTP payload), 1 (a loss of sync), 2 (SDP text) or 3 (a payload that the next link takes only
// a part of). Seeds: payloads of the GStreamer streams of tests/peers/make-h26x-rtp.sh.
#include "FuzzH26x.h"

#include <string>

#include "filters/DynamicStreamFilter.h"
#include "filters/H265Filter.h"
#include "filters/H265OverRtp.h"

using namespace Zelm::Utility;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    FuzzH26x::Host host;
    DynamicStreamFilter full;
    H265OverRTPFilter& depacketiser = full.append<H265OverRTPFilter>();
    full.append<H265Filter>();
    VideoBufferSendingFilter& sender = full.append<VideoBufferSendingFilter>();
    sender.sink = host.sink();
    sender.codecName = "H265";
    DynamicStreamFilter partial;
    H265OverRTPFilter& alone = partial.append<H265OverRTPFilter>();
    FuzzH26x::Taker& taker = partial.append<FuzzH26x::Taker>();

    FuzzH26x::Operations operations(data, size);
    std::uint8_t kind = 0;
    ByteRange bytes;
    while (operations.next(kind, bytes)) {
        switch (kind & 3) {
        case 1:
            full.processInfo(boost::any(FilterInfo::StreamOutOfSync()));
            partial.processInfo(boost::any(FilterInfo::StreamOutOfSync()));
            break;
        case 2:
            depacketiser.addSpropParameterSets(std::string(bytes.begin(), bytes.end()));
            alone.addSpropParameterSets(std::string(bytes.begin(), bytes.end()));
            break;
        default: {
            taker.take = (kind & 3) == 3 ? kind >> 2 : 0;
            ByteRange one = bytes;
            full.filter(one);
            FuzzH26x::check(one.empty());
            ByteRange two = bytes;
            partial.filter(two);
            FuzzH26x::check(two.empty());
            break;
        }
        }
    }
    return 0;
}
