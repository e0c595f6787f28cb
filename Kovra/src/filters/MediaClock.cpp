// The media path's wall clock.
#include "filters/MediaClock.h"

#include <sys/time.h>

#include <atomic>
#include <chrono>

#include "core/Time.h"

namespace Zelm {
namespace Utility {
namespace MediaClock {

namespace {

std::uint64_t systemNow()
{
    // The wall clock as timeStamp() reads it, without its calendar conversion: this runs per frame.
    timeval now{};
    gettimeofday(&now, nullptr);
    return timeStamp(now);
}

std::atomic<Source> g_source{&systemNow};
std::atomic<Source> g_steadySource{nullptr};

} // namespace

std::uint64_t now()
{
    return g_source.load(std::memory_order_relaxed)();
}

std::uint64_t steady()
{
    if (Source const own = g_steadySource.load(std::memory_order_relaxed))
        return own();
    Source const source = g_source.load(std::memory_order_relaxed);
    if (source != &systemNow)
        return source();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count());
}

Source setSource(Source source)
{
    return g_source.exchange(source ? source : &systemNow);
}

Source setSteadySource(Source source)
{
    return g_steadySource.exchange(source);
}

} // namespace MediaClock
} // namespace Utility
} // namespace Zelm
