// The data timeout watch of stream filters.
#include "filters/FilterTimeoutNotifyer.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "filters/FilterInfo.h"
#include "filters/MediaClock.h"
#include "net/ConnectionInfo.h"

namespace Zelm {
namespace Utility {

// Measures silence as the time since the last updateTime and acts on it in proccessTimeout,
// sending the record through emitInfo before calling the handler itself. It has no timer of its
// own, so a timeout surfaces no earlier than the next call.
FilterTimeoutNotifyer::FilterTimeoutNotifyer() : lastDataTime(0) {}

void FilterTimeoutNotifyer::setTimeoutHandler(TimeoutHandler handler)
{
    timeoutHandler = std::move(handler);
}

void FilterTimeoutNotifyer::updateTime()
{
    lastDataTime = MediaClock::now();
}

std::uint64_t FilterTimeoutNotifyer::timeoutMilliseconds()
{
    return static_cast<std::uint64_t>(asio::DEFAULT_CONNECT_TIMEOUT.total_microseconds() / 1000);
}

bool FilterTimeoutNotifyer::proccessTimeout()
{
    // Zero means updateTime has not run yet, so no silence is measured before the first data.
    if (lastDataTime == 0)
        return false;
    // A gap exactly as long as the timeout is still in time.
    if (MediaClock::now() - lastDataTime <= timeoutMilliseconds())
        return false;
    emitInfo(boost::any(FilterInfo::FilterTimeout()));
    if (timeoutHandler)
        timeoutHandler();
    return true;
}

void FilterTimeoutNotifyer::handleInfo(boost::any const& info)
{
    if (FilterInfo::is<FilterInfo::FilterTimeout>(info) && timeoutHandler)
        timeoutHandler();
}

} // namespace Utility
} // namespace Zelm
