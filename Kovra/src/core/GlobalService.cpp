// The process-wide io_context and its worker thread.
#include "core/GlobalService.h"

#include <stdexcept>

#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

namespace Zelm {
namespace Utility {

namespace {

boost::mutex& serviceMutex()
{
    static boost::mutex mutex;
    return mutex;
}

boost::weak_ptr<GlobalService>& liveService()
{
    static boost::weak_ptr<GlobalService> service;
    return service;
}

// Built during static initialisation so that the first concurrent callers do not race on it.
struct EarlyInit {
    EarlyInit()
    {
        serviceMutex();
        liveService();
    }
} const earlyInit;

} // namespace

GlobalService::GlobalService() : m_core(std::make_shared<Core>())
{
    m_core->work.reset(new WorkGuard(m_core->context.get_executor()));
    std::shared_ptr<Core> core = m_core;
    // boost::thread's constructor throws boost::thread_resource_error when it cannot start one;
    // m_core is then released again and nothing runs.
    m_thread = boost::thread([core] { core->context.run(); });
}

GlobalService::~GlobalService()
{
    // Queued handlers still run; run() returns once the context has nothing left to do.
    m_core->work.reset();
    if (m_thread.get_id() == boost::this_thread::get_id()) {
        // Released by a handler on the service's own thread: it cannot join itself. The thread
        // keeps the core alive and ends on its own after the handler returns.
        m_thread.detach();
        return;
    }
    try {
        m_thread.join();
    } catch (boost::thread_resource_error const&) {
        m_thread.detach();
    }
}

boost::shared_ptr<GlobalService> GlobalService::instance()
{
    boost::lock_guard<boost::mutex> lock(serviceMutex());
    boost::shared_ptr<GlobalService> service = liveService().lock();
    if (!service) {
        service = boost::make_shared<GlobalService>();
        liveService() = service;
    }
    return service;
}

boost::asio::io_context& GlobalService::get()
{
    // The strong reference taken for the check is dropped outside the lock: if it turns out to be
    // the last one, the service is destroyed here, and its destructor waits for handlers that may
    // themselves call get() or instance().
    boost::shared_ptr<GlobalService> service;
    {
        boost::lock_guard<boost::mutex> lock(serviceMutex());
        service = liveService().lock();
    }
    if (!service)
        throw std::runtime_error("Global service was not initialized");
    return service->context();
}

} // namespace Utility
} // namespace Zelm
