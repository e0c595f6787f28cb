// Fuzz target for the H.264 depacketiser (RFC 6184), with the splitter and sender behind it, and
// its SDP parameter sets. Input: operations (FuzzH26x.h) of kind 0 (an RTP payload), 1 (a loss of
// sync), 2 (sprop-parameter-sets text) or 3 (a payload that the next link takes only a part of, or
// refuses a piece of). Seeds: payloads of the GStreamer streams of tests/peers/make-h26x-rtp.sh
// (h264-fua, h264-stap), and the same with pieces refused (refused-*).
#include "FuzzH26x.h"

#include "filters/DynamicStreamFilter.h"
#include "filters/h26x/H264Filter.h"
#include "filters/h26x/H264OverRtp.h"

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
    return FuzzH26x::drive(data, size, full, depacketiser);
}
