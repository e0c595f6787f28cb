// Fuzz target for the H.264 depacketiser (RFC 6184), with the splitter and sender behind it, and
// its SDP parameter sets. Input: operations (FuzzH26x.h) of kind 0 (an RTP payload), 1 (a loss of
// sync), 2 (sprop-parameter-sets text) or 3 (a payload that the next link takes only a part of).
// Seeds: payloads of the GStreamer streams of tests/peers/make-h26x-rtp.sh (h264-fua, h264-stap).
#include "FuzzH26x.h"

#include <string>

#include "filters/DynamicStreamFilter.h"
#include "filters/H264Filter.h"
#include "filters/H264OverRtp.h"

using namespace Zelm::Utility;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    FuzzH26x::Host host;
    DynamicStreamFilter full;
    H264OverRTPFilter& depacketiser = full.append<H264OverRTPFilter>();
    H264Filter& filter = full.append<H264Filter>();
    filter.sink = host.sink();
    filter.codecName = "H264";
    filter.enableSeiTypeParsing(5);
    filter.userDataHandler = [](VideoBufferSendingFilter::UserDataPackets&, std::uint64_t) {};
    DynamicStreamFilter partial;
    H264OverRTPFilter& alone = partial.append<H264OverRTPFilter>();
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
