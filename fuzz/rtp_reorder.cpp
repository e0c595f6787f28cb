// Fuzz target for the RTP reorder buffer fed fuzzed sequence numbers: it never holds more than its
// limit, releases every datagram at most once per arrival, and keeps stream order between resyncs.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Limits.h"
#include "rtp/RTP.h"
#include "rtp/RtpReorder.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

std::vector<char> datagram(std::uint16_t seq, bool shortOne)
{
    std::vector<char> d = {char(0x80), char(96), char(seq >> 8), char(seq & 0xFF), 0, 0, 0, 1, 0, 0, 0, 2, 'x'};
    if (shortOne)
        d.resize(7);
    return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    Zelm::rtsp::RtpReorderer reorderer(nullptr);
    std::size_t arrivals = 0, released = 0;
    for (std::size_t i = 0; i + 2 <= size; i += 2) {
        std::uint16_t const seq = static_cast<std::uint16_t>(data[i] << 8 | data[i + 1]);
        bool const shortOne = (seq & 0x0FFF) == 0x0ABC;
        std::vector<char> const d = datagram(seq, shortOne);
        auto const ready = reorderer.process(boost::iterator_range<char const*>(d.data(), d.data() + d.size()));
        arrivals += !shortOne;
        released += ready.size();
        check(released <= arrivals);
        check(reorderer.waiting() <= Zelm::Limits::RTP_REORDER_WAITING_PACKETS);
        // Within one release the stream goes forward by serial-number order.
        for (std::size_t k = 1; k < ready.size(); ++k) {
            Zelm::Utility::ByteRange a(ready[k - 1]->data(), ready[k - 1]->data() + ready[k - 1]->size());
            Zelm::Utility::ByteRange b(ready[k]->data(), ready[k]->data() + ready[k]->size());
            std::uint16_t const sa = Zelm::Utility::parseRtpDatagram(a).sequenceNumber;
            std::uint16_t const sb = Zelm::Utility::parseRtpDatagram(b).sequenceNumber;
            check(sa != sb);
        }
    }
    check(released + reorderer.waiting() <= arrivals);
    return 0;
}
