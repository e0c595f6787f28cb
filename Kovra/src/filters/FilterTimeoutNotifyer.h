// Base of stream filters that watch for missing data: a filter calls updateTime whenever data
// passes and proccessTimeout when a call brought none; past the default connect timeout the
// notifier broadcasts FilterInfo::FilterTimeout and calls the driver's handler.
#pragma once

#include <cstdint>

#include <boost/any.hpp>
#include <boost/function.hpp>

namespace Zelm {
namespace Utility {

class FilterTimeoutNotifyer {
public:
    typedef boost::function<void()> TimeoutHandler;

    FilterTimeoutNotifyer();

    virtual void emitInfo(boost::any const& info) = 0;

    void setTimeoutHandler(TimeoutHandler handler);
    void updateTime();
    // True (after the record and the handler) when data passed before but not for longer than
    // the timeout; the time is not reset, so every later call reports again until updateTime.
    bool proccessTimeout();
    // Calls the handler on FilterInfo::FilterTimeout; other records are ignored.
    void handleInfo(boost::any const& info);

    // The timeout in milliseconds (the default connect timeout).
    static std::uint64_t timeoutMilliseconds();

    std::uint64_t lastDataTime; // library time of the last data; 0: none yet
    TimeoutHandler timeoutHandler;

protected:
    ~FilterTimeoutNotifyer() = default;
};

} // namespace Utility
} // namespace Zelm
