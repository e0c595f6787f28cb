// Channel handler holders: start and stop jobs with their reports in a fixed order.
#include "device/HandlerHolder.h"

#include <exception>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/thread/thread.hpp>

#include "LoggerHelper.h"
#include "core/GlobalService.h"

namespace Zelm {
namespace Utility {

namespace {

// A marker may own a null handler (a channel without one still has cycles), so "set" is whether
// it owns anything, not whether it points anywhere.
template <class Marker>
bool isSet(Marker const& marker)
{
    return marker.use_count() != 0;
}

} // namespace

void reportStop(GDRV::IAsyncDeviceChannelHandler* handler, IContract* source, bool /*flag*/)
{
    if (!handler)
        return;
    auto report = [handler, source]() { handler->Stopped(source); };
    try {
        boost::asio::post(GlobalService::get(), report);
    } catch (std::exception const&) {
        // No driver holds the service: the report still must not come from the caller's thread.
        try {
            boost::thread(report).detach();
        } catch (std::exception const&) {
            // Out of threads. This runs in a deleter, where throwing ends the process; a report
            // on the caller's thread is better than none.
            report();
        }
    }
}

HandlerHolder::HandlerHolder(IContract* source, GDRV::IAsyncDeviceChannelHandler* handler, ILogger* logger,
                             boost::asio::io_context& io)
    : m_source(source), m_handler(handler), m_logger(logger), m_io(&io), m_shared(std::make_shared<Shared>())
{
}

bool HandlerHolder::started() const
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return isSet(m_shared->active);
}

void HandlerHolder::onStop(GDRV::IAsyncDeviceChannelHandler* handler, ILogger* logger, IContract* source)
{
    ZELM_DEBUG(logger, " Stopped");
    if (handler)
        reportStop(handler, source, false);
}

bool HandlerHolder::start(boost::function<void()> work)
{
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        ZELM_DEBUG(m_logger, " Starting");
        if (!isSet(m_shared->active)) {
            GDRV::IAsyncDeviceChannelHandler* handler = m_handler;
            ILogger* logger = m_logger;
            IContract* source = m_source;
            // A failure to make the marker runs the deleter at once: the host hears of a stop.
            m_shared->active = Marker(handler, [logger, source](GDRV::IAsyncDeviceChannelHandler* h) {
                onStop(h, logger, source);
            });
            Marker marker = m_shared->active;
            std::shared_ptr<Shared> shared = m_shared;
            boost::asio::post(*m_io, [marker, shared, source, handler, logger, work]() {
                if (work)
                    work();
                ZELM_DEBUG(logger, " Started");
                if (handler)
                    handler->Started(source);
            });
            return true;
        }
        ZELM_ERROR(m_logger, " Already started");
    }
    // Reported outside the lock, so that a host calling back into the holder cannot deadlock.
    if (m_handler)
        m_handler->Started(m_source);
    return false;
}

bool HandlerHolder::stop(boost::function<void()> work)
{
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        ZELM_DEBUG(m_logger, " Stoping");
        if (isSet(m_shared->active)) {
            // The job shares the holder's state rather than referring to the holder: a channel may
            // destroy its holder right after asking it to stop.
            std::shared_ptr<Shared> shared = m_shared;
            ILogger* logger = m_logger;
            boost::asio::post(*m_io, [shared, logger, work]() {
                Marker cycle;
                {
                    std::lock_guard<std::mutex> jobLock(shared->mutex);
                    cycle.swap(shared->active);
                }
                if (work)
                    work();
                ZELM_DEBUG(logger, " Wait process stopped");
                // Releasing the last reference of the cycle's marker makes the stopped report.
            });
            return true;
        }
        ZELM_DEBUG(m_logger, " Not started");
    }
    if (m_handler)
        m_handler->Stopped(m_source);
    return false;
}

void HandlerHolder::signalLost(long code, std::string const& text)
{
    if (!text.empty())
        ZELM_DEBUG(m_logger, " " << text);
    if (m_handler)
        m_handler->SignalLost(m_source, code);
}

void HandlerHolder::failed(long code, std::string const& text)
{
    if (!text.empty())
        ZELM_DEBUG(m_logger, " " << text);
    if (m_handler)
        m_handler->Failed(m_source, code);
}

} // namespace Utility
} // namespace Zelm
