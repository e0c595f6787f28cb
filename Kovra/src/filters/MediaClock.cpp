// The media path's wall clock.
#include "filters/MediaClock.h"

#include <atomic>
#include <chrono>

namespace Zelm {
namespace Utility {
namespace MediaClock {

namespace {

std::uint64_t systemNow()
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
               duration_cast<microseconds>(system_clock::now().time_since_epoch()).count())
           / 1000;
}

std::atomic<Source> g_source{&systemNow};

} // namespace

std::uint64_t now()
{
    return g_source.load(std::memory_order_relaxed)();
}

Source setSource(Source source)
{
    return g_source.exchange(source ? source : &systemNow);
}

} // namespace MediaClock
} // namespace Utility
} // namespace Zelm
