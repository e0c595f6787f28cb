// Fuzz target: the mapping of a stream's RTP times onto wall-clock times, driven by what a camera
// sends (RTP times of pictures, sender reports with any RTP and NTP time) and when it arrives.
// Checks that relative times never fall below relative 0, and that good pictures whose RTP times
// go on in small steps, with no report or suspect picture between them, never go back in time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "filters/MediaClock.h"
#include "rtp/RtpTimeMapping.h"

namespace {

std::uint64_t g_now = 0;

std::uint64_t fakeNow()
{
    return g_now;
}

std::uint32_t read32(std::uint8_t const* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace Zelm::Utility;
    MediaClock::setSource(&fakeNow);
    g_now = 1000000;
    if (size < 1)
        return 0;
    std::uint32_t const rates[] = {90000, 8000, 48000, 1, 0};
    std::uint32_t const rate = rates[data[0] % 5];
    RtpTimeMapping mapping;
    std::uint32_t rtp = 0;
    bool havePrevious = false;
    std::uint64_t previous = 0;
    std::size_t p = 1;
    while (p < size) {
        std::uint8_t const op = data[p++];
        std::uint64_t const suspects = mapping.suspectFrames();
        std::uint64_t const changes = mapping.timelineChanges();
        switch (op % 4) {
        case 0: // a picture at any RTP time
            if (p + 4 > size)
                return 0;
            rtp = read32(data + p);
            p += 4;
            havePrevious = false;
            (void)mapping.frameTime(rtp, rate);
            break;
        case 1: { // the next picture, a small step on
            if (op >> 2 == 0)
                break; // the same picture again
            rtp += static_cast<std::uint32_t>(op >> 2) * 90;
            boost::optional<std::uint64_t> const time = mapping.frameTime(rtp, rate);
            if (time && !mapping.absolute() && *time < (std::uint64_t(1) << 56))
                std::abort();
            if (time && havePrevious && mapping.suspectFrames() == suspects && mapping.timelineChanges() == changes
                && *time < previous)
                std::abort();
            havePrevious = time.has_value() && mapping.suspectFrames() == suspects;
            previous = time.value_or(0);
            break;
        }
        case 2: // a sender report
            if (p + 8 > size)
                return 0;
            mapping.senderReport(read32(data + p), std::uint64_t(read32(data + p + 4)) * 1000, rate);
            p += 8;
            havePrevious = false;
            break;
        default: // time passes
            g_now += std::uint64_t(op >> 2) * 97;
            break;
        }
    }
    MediaClock::setSource(nullptr);
    return 0;
}
