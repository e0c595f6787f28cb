// Fuzz target for the MPEG-4 and MPEG-2 video framers: the same inputs through both policies,
// each in the variant that waits for the next start code and in the one that does not. Input:
// operations (FuzzH26x.h) of kind 0 (elementary-stream bytes), 1 (a loss of sync), 2 (an SDP
// configuration) or 3 (bytes after a timestamp). Seeds: pieces of ffmpeg's MPEG-2 and MPEG-4
// elementary streams.
#include "FuzzMpeg.h"

#include "filters/mpeg/MpegVideoFraming.h"

using namespace Zelm::Utility;

namespace {

template <class Framer>
struct Chain {
    Chain() : framer(chain.append<Framer>())
    {
        VideoBufferSendingFilter& sender = chain.append<VideoBufferSendingFilter>();
        sender.sink = host.sink();
        sender.codecName = "fuzz";
    }
    FuzzH26x::Host host;
    DynamicStreamFilter chain;
    Framer& framer;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    Chain<MPEG4PacketizingFilterBasic<true, FramePolicyUserData>> waitingMpeg4;
    Chain<MPEG4PacketizingFilterBasic<false, FramePolicyDefault>> mpeg4;
    Chain<MPEG4PacketizingFilterBasic<true, Mpeg2FramePolicy>> waitingMpeg2;
    Chain<MPEG4PacketizingFilterBasic<false, Mpeg2FramePolicy>> mpeg2;
    DynamicStreamFilter* const chains[] = {&waitingMpeg4.chain, &mpeg4.chain, &waitingMpeg2.chain, &mpeg2.chain};
    FuzzH26x::Operations operations(data, size);
    std::uint8_t kind = 0;
    ByteRange bytes;
    std::uint64_t time = 0;
    while (operations.next(kind, bytes)) {
        switch (kind & 3) {
        case 1:
            for (DynamicStreamFilter* chain : chains)
                chain->processInfo(boost::any(FilterInfo::StreamOutOfSync()));
            break;
        case 2:
            waitingMpeg4.framer.config(std::string(bytes.begin(), bytes.end()));
            mpeg4.framer.config(std::string(bytes.begin(), bytes.end()));
            mpeg2.framer.config(std::string(bytes.begin(), bytes.end()));
            break;
        default: {
            if ((kind & 3) == 3)
                for (DynamicStreamFilter* chain : chains)
                    chain->processInfo(boost::any(FilterInfo::SetTimeStamp{time += 40}));
            std::vector<char> const input(bytes.begin(), bytes.end());
            for (DynamicStreamFilter* chain : chains) {
                ByteRange in(input.data(), input.data() + input.size());
                chain->filter(in);
                FuzzH26x::check(in.empty());
            }
            break;
        }
        }
    }
    return 0;
}
