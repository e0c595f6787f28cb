// Fuzz target for JPEG over RTP (RFC 2435) with the header-extension merge behind it and the video
// sender, as the chain factory builds them. Input: operations (FuzzH26x.h) of kind 0 (an RTP
// payload; bit 2 of the kind is its marker), 1 (a loss of sync), 2 (a header extension: its first
// two bytes are the profile) or 3 (the SDP size from four bytes, and the extended-size setting).
// The same runs through a second chain whose last link takes only a part of each image.
// Seeds: the first packets of tests/peers/make-jpeg-media.sh's mjpeg-restart.rtp as operations.
#include <boost/make_shared.hpp>

#include "FuzzH26x.h"

#include "filters/DynamicStreamFilter.h"
#include "filters/jpeg/JPEGStreamParser.h"
#include "filters/jpeg/MpJpegFilter.h"

using namespace Zelm::Utility;

namespace {

struct JpegChain {
    explicit JpegChain(bool full)
        : depacketiser(chain.append<MJPEGFilterRTP>()), parser(chain.append<MpJpegParser>()),
          size(boost::make_shared<unsigned int>(0))
    {
        depacketiser.m_sharedResolution = size;
        parser.m_sharedResolution = size;
        if (full) {
            VideoBufferSendingFilter& sender = chain.append<VideoBufferSendingFilter>();
            sender.sink = host.sink();
            sender.codecName = "MJPEG";
        } else {
            taker = &chain.append<FuzzH26x::Taker>();
        }
    }
    FuzzH26x::Host host;
    DynamicStreamFilter chain;
    MJPEGFilterRTP& depacketiser;
    MpJpegParser& parser;
    FuzzH26x::Taker* taker = nullptr;
    boost::shared_ptr<unsigned int> size;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    JpegChain chains[2] = {JpegChain(true), JpegChain(false)};
    FuzzH26x::Operations operations(data, size);
    std::uint8_t kind = 0;
    ByteRange bytes;
    while (operations.next(kind, bytes)) {
        for (JpegChain& c : chains) {
            switch (kind & 3) {
            case 0: {
                if (c.taker)
                    c.taker->take = kind >> 3;
                c.chain.processInfo(boost::any(FilterInfo::SetRTPMarker{(kind & 4) != 0}));
                ByteRange in = bytes;
                c.chain.filter(in);
                FuzzH26x::check(in.empty());
                break;
            }
            case 1:
                c.chain.processInfo(boost::any(FilterInfo::StreamOutOfSync()));
                break;
            case 2: {
                RTPHeaderExtension extension;
                if (bytes.size() >= 2) {
                    extension.profile = static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[0]) << 8)
                                                                   | static_cast<unsigned char>(bytes[1]));
                    extension.data.assign(bytes.begin() + 2, bytes.end());
                }
                c.parser.handleHeaderExtention(extension);
                break;
            }
            default:
                if (bytes.size() >= 4) {
                    auto at = [&](int i) { return unsigned(static_cast<unsigned char>(bytes[i])); };
                    c.depacketiser.setDefaultResolution((at(0) << 8) | at(1), (at(2) << 8) | at(3));
                }
                c.depacketiser.m_extendedResolution = (kind & 4) != 0;
                break;
            }
        }
    }
    return 0;
}
