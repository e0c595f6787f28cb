// Fuzz target for the HEVC stream context and the H.265 filter over it: NAL units parsed one by
// one (parameter sets, slice headers, reference sets, picture order counts), and Annex B bytes in
// pieces through the filter. Input: operations (FuzzH26x.h) of kind 0 (a unit for the context,
// given without its start code), 1 (Annex B bytes for the filter), 2 (a loss of sync) or 3 (SDP
// parameter sets). Seeds: units of the elementary streams of tests/peers/make-h26x-rtp.sh.
#include "FuzzH26x.h"

#include <exception>
#include <string>

#include "core/LoggerDaemon.h"
#include "filters/DynamicStreamFilter.h"
#include "filters/h26x/H265Filter.h"
#include "filters/h26x/H265StreamContext.h"

using namespace Zelm::Utility;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    Zelm::LoggerDeamon daemon(static_cast<Zelm::ILogger*>(nullptr), 25, 0.9f);
    H265StreamContext context(&daemon);
    context.skipOnMissingReferences = size > 0 && (data[0] & 1) != 0;
    FuzzH26x::Host host;
    DynamicStreamFilter chain;
    H265Filter& filter = chain.append<H265Filter>();
    filter.skipOnMissingReferences = context.skipOnMissingReferences;
    filter.parseCallback = [](boost::any const& record) { FuzzH26x::check(!record.empty()); };
    VideoBufferSendingFilter& sender = chain.append<VideoBufferSendingFilter>();
    sender.sink = host.sink();
    sender.codecName = "H265";

    FuzzH26x::Operations operations(data, size);
    std::uint8_t kind = 0;
    ByteRange bytes;
    std::vector<unsigned char> unit;
    while (operations.next(kind, bytes)) {
        switch (kind & 3) {
        case 0:
            unit.assign({0, 0, 0, 1});
            unit.insert(unit.end(), bytes.begin(), bytes.end());
            try {
                context.doParse(unit.data(), unit.size(), 4, kind);
            } catch (H265FilterException::StreamError const& error) {
                FuzzH26x::check(error.what()[0] == 'F');
            }
            break;
        case 1: {
            ByteRange in = bytes;
            chain.filter(in);
            FuzzH26x::check(in.empty());
            break;
        }
        case 2:
            chain.processInfo(boost::any(FilterInfo::StreamOutOfSync()));
            break;
        default:
            chain.processInfo(boost::any(SpropParameters{std::string(bytes.begin(), bytes.end())}));
            break;
        }
    }
    return 0;
}
