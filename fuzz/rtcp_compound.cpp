// Fuzz target for RTCP reading: compound packets walked by the reception statistics (sender
// reports, BYE), interleaved with RTP headers, then a receiver report built from the result.
#include <cstdint>
#include <cstdlib>

#include "rtp/RTCP.h"

using namespace Zelm::Utility;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 1)
        return 0;
    RTPReceptionStats stats;
    stats.clockRate = data[0] % 2 ? 90000 : 0;
    // The first bytes pick a few RTP packets of the stream, the rest is RTCP.
    std::size_t const packets = size > 1 ? data[1] % 8 : 0;
    std::size_t position = 2;
    for (std::size_t i = 0; i < packets && position + 2 <= size; ++i, position += 2) {
        RtpPacketHeader header;
        header.sequenceNumber = static_cast<std::uint16_t>(data[position] << 8 | data[position + 1]);
        header.ssrc = 0x1234;
        stats.processPacket(header);
    }
    if (position > size)
        position = size;
    char const* const begin = reinterpret_cast<char const*>(data + position);
    char const* const end = reinterpret_cast<char const*>(data + size);
    ByteRange compound(begin, end);
    bool const complete = stats.processSRPacket(compound);
    check(compound.end() == end && compound.begin() >= begin);
    if (!complete)
        check(compound.empty());
    (void)stats.handleRtpTime(0x12345678u);
    std::vector<char> const report = buildReceiverReport(stats, 0xABCDEF, "quillet");
    check(report.size() == 52);
    ByteRange own(report.data(), report.data() + report.size());
    RTPReceptionStats reader;
    check(reader.processSRPacket(own));
    return 0;
}
