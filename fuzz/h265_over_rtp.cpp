// Fuzz target for the HEVC depacketiser (RFC 7798), with the H.265 filter and sender behind it,
// and its SDP text (parameter sets, sprop-max-don-diff). Input: operations (FuzzH26x.h) of kind 0
// (an RTP payload), 1 (a loss of sync), 2 (SDP text) or 3 (a payload that the next link takes only
// a part of, or refuses a piece of). Seeds: payloads of the GStreamer streams of tests/peers/make-h26x-rtp.sh.
#include "FuzzH26x.h"

#include "filters/DynamicStreamFilter.h"
#include "filters/h26x/H265Filter.h"
#include "filters/h26x/H265OverRtp.h"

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
    return FuzzH26x::drive(data, size, full, depacketiser);
}
