// Collects the latest value of each stream statistic of one channel and every period logs them
// and hands them to the channel handler's IChannelStatistic.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>

#include "LoggerHelper.h"
#include "sdk/ChannelHandlers.h"

namespace Zelm {
namespace Utility {

// The report period, 30 seconds.
extern boost::posix_time::time_duration const STATISTIC_REPORT_PERIOD;

class StatisticReporter : public LoggerOwner {
public:
    // The handler may be null or lack IChannelStatistic: the report is then only logged. The
    // first report comes one period after construction.
    StatisticReporter(ILogger* logger, GDRV::IAsyncDeviceChannelHandler* handler, IContract* source,
                      boost::asio::io_context& io, boost::posix_time::time_duration period = STATISTIC_REPORT_PERIOD);
    // Stops the timer; a report step running on the io_context thread finishes first, and no
    // later completion touches the reporter, the logger or the host.
    ~StatisticReporter() override;

    // Any thread.
    void updateStatistic(std::string const& key, std::string const& value);
    // The report step; called by the reporter's own timer.
    void onTimer(boost::system::error_code const& error);

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace Utility
} // namespace Zelm
