// The periodic statistic report of a channel. Everything the timer's completions touch lives in a
// shared state that they keep alive, so a completion after the reporter is gone sees only that.
#include "rtp/StatisticReporter.h"

#include <atomic>
#include <map>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "rtp/Statistics.h"

namespace Zelm {
namespace Utility {

boost::posix_time::time_duration const STATISTIC_REPORT_PERIOD = boost::posix_time::seconds(30);

struct StatisticReporter::State : std::enable_shared_from_this<State> {
    State(boost::asio::io_context& io, boost::posix_time::time_duration reportPeriod)
        : strand(boost::asio::make_strand(io)), timer(io), period(reportPeriod)
    {
    }

    void arm()
    {
        timer.expires_from_now(period);
        std::shared_ptr<State> self = shared_from_this();
        timer.async_wait(
            boost::asio::bind_executor(strand, [self](boost::system::error_code const& error) { self->onWait(error); }));
    }

    void onWait(boost::system::error_code const& error)
    {
        if (error)
            return report(error);
        if (stopped)
            return report(boost::asio::error::operation_aborted);
        report(error);
        if (!stopped)
            arm();
    }

    void report(boost::system::error_code const& error)
    {
        if (error)
            return;
        boost::lock_guard<boost::recursive_mutex> step(stepMutex);
        if (stopped)
            return;
        std::string list;
        {
            boost::lock_guard<boost::mutex> guard(valuesMutex);
            for (auto const& entry : values) {
                if (entry.second.empty())
                    continue;
                if (!list.empty())
                    list += ", ";
                list += "\"" + entry.first + "\"=" + entry.second;
            }
            // A frame rate is reported once, so it disappears when the stream stops publishing it.
            values.erase(STATISTIC_KEY_FPS);
        }
        if (list.empty())
            return;
        ZELM_INFO(logger.get(), " Statistic: " << list);
        if (channelStatistic) {
            std::string const text = "{" + list + "}";
            channelStatistic->ReportStatistic(source, text.data(), text.size());
        }
    }

    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    boost::asio::deadline_timer timer;
    boost::posix_time::time_duration const period;
    std::atomic<bool> stopped{true};
    GDRV::IChannelStatistic* channelStatistic = nullptr;
    IContract* source = nullptr;
    boost::shared_ptr<ConnectionLoggerDecorator> logger;
    boost::mutex valuesMutex;
    std::map<std::string, std::string> values;
    // Held for a whole report step; the destructor takes it to wait for a step in flight. Recursive
    // because the host may destroy the reporter from inside the report call.
    boost::recursive_mutex stepMutex;
};

StatisticReporter::StatisticReporter(ILogger* logger, GDRV::IAsyncDeviceChannelHandler* handler, IContract* source,
                                     boost::asio::io_context& io, boost::posix_time::time_duration period)
    : LoggerOwner(logger, std::string()), m_state(std::make_shared<State>(io, period))
{
    if (handler) {
        IContract const* contract = handler;
        m_state->channelStatistic = static_cast<GDRV::IChannelStatistic*>(
            const_cast<void*>(contract->QueryInterface(typeid(GDRV::IChannelStatistic).name())));
    }
    m_state->source = source;
    m_state->logger = decorator();
    bool expected = true;
    if (m_state->stopped.compare_exchange_strong(expected, false))
        m_state->arm();
}

StatisticReporter::~StatisticReporter()
{
    m_state->stopped = true;
    std::shared_ptr<State> state = m_state;
    boost::asio::post(state->strand, [state]() {
        boost::system::error_code ignored;
        state->timer.cancel(ignored);
    });
    boost::lock_guard<boost::recursive_mutex> wait(m_state->stepMutex);
}

void StatisticReporter::updateStatistic(std::string const& key, std::string const& value)
{
    boost::lock_guard<boost::mutex> guard(m_state->valuesMutex);
    m_state->values[key] = value;
}

void StatisticReporter::onTimer(boost::system::error_code const& error)
{
    m_state->report(error);
}

} // namespace Utility
} // namespace Zelm
