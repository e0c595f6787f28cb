// Fuzz target: the scan for interleaved frames and the two filters over it, on whatever a device
// sends on an RTSP connection (frames, answers, garbage). Checks that every range stays inside the
// input, that the scan always moves forward or stops, and that every payload lies in its frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rtsp/RtspInterleaved.h"

namespace {

char const* g_begin;
char const* g_end;

void inside(char const* b, char const* e)
{
    if (b < g_begin || e > g_end || b > e)
        std::abort();
}

struct Sink : Zelm::http::IRTSPPacketSink {
    void onPacket(char const* b, char const* e) override { inside(b, e); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace Zelm::http;
    g_begin = reinterpret_cast<char const*>(data);
    g_end = g_begin + size;
    unsigned char const channel = size ? data[0] : 0;

    RTSPInterleavedFilter one(channel);
    boost::iterator_range<char const*> in(g_begin, g_end);
    for (;;) {
        char const* const before = in.begin();
        auto const out = one.process(in);
        inside(in.begin(), in.end());
        if (in.begin() < before)
            std::abort();
        if (out.empty())
            break;
        inside(out.begin(), out.end());
        if (out.end() != in.begin() || out.begin() - 4 < before || out.begin()[-3] != static_cast<char>(channel))
            std::abort();
    }

    Sink sinks[2];
    RTSPDeInterleavingFilter all;
    all.setSink(0, &sinks[0]);
    all.setSink(channel, &sinks[1]);
    in = boost::iterator_range<char const*>(g_begin, g_end);
    while (!in.empty()) {
        auto const out = all.process(in);
        inside(in.begin(), in.end());
        if (out.empty())
            break;
        inside(out.begin(), out.end());
    }
    return 0;
}
