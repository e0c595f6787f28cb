// Fuzz target for RTP header parsing and the RTP filter: the input is a run of datagrams (each a
// 16-bit length and its bytes) fed through a chain of the RTP filter and a depacketiser stand-in
// that takes a varying part of each unit. Checks the parser's bounds and the unit rule.
// Seed corpus/rtp_filter/h264_stream: the bytes 01 60 (collect frames, payload type 96), then the
// first 4000 bytes written by
//   gst-launch-1.0 videotestsrc num-buffers=60 ! video/x-raw,width=320,height=240,framerate=25/1 !
//     x264enc key-int-max=25 tune=zerolatency ! rtph264pay pt=96 mtu=1200 config-interval=-1 !
//     rtpstreampay ! filesink location=stream.rtp
// whose RFC 4571 lengths are this target's framing.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "filters/DynamicStreamFilter.h"
#include "rtp/RTCP.h"
#include "rtp/RTP.h"

using namespace Zelm::Utility;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// Takes a part of each unit (set per datagram) and checks the unit lies inside its datagram or
// in the filter's own frame buffer, never beyond what it was given.
struct Taker {
    ByteRange process(ByteRange& in)
    {
        volatile char sum = 0;
        for (char c : in)
            sum = static_cast<char>(sum + c);
        std::size_t const n = take < in.size() ? take : in.size();
        in = ByteRange(in.begin() + n, in.end());
        return ByteRange(in.begin(), in.begin());
    }
    void handleInfo(boost::any const& info)
    {
        if (FilterInfo::is<FilterInfo::StreamOutOfSync>(info))
            ++lossCount;
    }
    std::size_t take = 0;
    std::size_t lossCount = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 2)
        return 0;
    DynamicStreamFilter chain;
    RTPFilter& rtp = chain.append<RTPFilter>();
    Taker& taker = chain.append<Taker>();
    RTPReceptionStats stats;
    stats.clockRate = 90000;
    rtp.receptionStats = &stats;
    rtp.timestampConverter = [&stats](std::uint32_t time) { return stats.handleRtpTime(time); };
    rtp.collectFrames = (data[0] & 1) != 0;
    if (data[0] & 2)
        rtp.payloadType = static_cast<unsigned char>(data[1] & 0x7F);
    rtp.headerExtensionHandler([](RTPHeaderExtension const& extension) { check(extension.data.size() % 4 == 0); });

    std::size_t position = 2;
    while (position + 2 <= size) {
        std::size_t const length = (std::size_t(data[position]) << 8 | data[position + 1]) % 2048;
        position += 2;
        std::size_t const n = length < size - position ? length : size - position;
        char const* const datagram = reinterpret_cast<char const*>(data + position);
        taker.take = n ? data[position] % (n + 1) : 0;

        ByteRange header(datagram, datagram + n);
        try {
            RtpPacketHeader const parsed = parseRtpDatagram(header);
            check(header.begin() >= datagram && header.end() == datagram + n);
            (void)parsed;
        } catch (std::runtime_error const&) {
        }

        ByteRange in(datagram, datagram + n);
        chain.filter(in);
        check(in.empty());
        position += n;
    }
    std::vector<char> report;
    generateReportBlock(report, stats);
    check(report.size() == 24);
    return 0;
}
