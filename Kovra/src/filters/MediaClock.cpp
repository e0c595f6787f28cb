// The media path's wall clock.
#include "filters/MediaClock.h"

#include <atomic>

#include "core/Time.h"

namespace Zelm {
namespace Utility {
namespace MediaClock {

namespace {

std::uint64_t systemNow()
{
    return timeStamp();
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
