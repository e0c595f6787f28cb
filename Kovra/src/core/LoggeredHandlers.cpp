// Logging decorators of the host's action and dynamic-parameter handlers.
#include "core/LoggeredHandlers.h"

#include <deque>
#include <mutex>
#include <sstream>
#include <vector>

#include "Limits.h"
#include "LoggerHelper.h"

namespace Zelm {
namespace Utility {

namespace {

std::atomic<std::uint64_t> g_asyncActionSequence{0};

// Reported decorators. The host holds raw pointers to them and a stray second report may still
// arrive, so a reported decorator is kept for a while before it is freed. The quarantine is bounded:
// a host that reports continuously must not grow memory for the life of the process.
class RetiredHandlers {
public:
    void keep(boost::shared_ptr<void> handler)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_handlers.push_back(std::move(handler));
        if (m_handlers.size() > Limits::RETIRED_HOST_HANDLERS)
            m_handlers.pop_front();
    }

private:
    std::mutex m_mutex;
    std::deque<boost::shared_ptr<void>> m_handlers;
};

RetiredHandlers& retiredHandlers()
{
    static RetiredHandlers* handlers = new RetiredHandlers;
    return *handlers;
}

std::string addressText(void const* address)
{
    std::ostringstream out;
    out << address;
    return out.str();
}

bool takeFirstReport(std::atomic<std::uint32_t>& reported)
{
    std::uint32_t expected = 0;
    return reported.compare_exchange_strong(expected, 1);
}

} // namespace

LoggeredAsyncActionHandler::LoggeredAsyncActionHandler(IAsyncActionHandler* handler, ILogger* logger,
                                                       std::string const& title)
    : m_handler(handler), m_logger(logger), m_reported(0), m_title(title), m_sequence(++g_asyncActionSequence)
{
    ZELM_DEBUG(m_logger, " " << label() << " requested");
}

LoggeredAsyncActionHandler::~LoggeredAsyncActionHandler() = default;

void* LoggeredAsyncActionHandler::QueryInterface(char const* name)
{
    return sdk::queryInterface<IContract, IAsyncActionHandler>(this, name);
}

std::string LoggeredAsyncActionHandler::label() const
{
    return m_title + "-" + std::to_string(m_sequence) + "(" + addressText(m_handler) + ")";
}

void LoggeredAsyncActionHandler::Finished(IContract* source, long result)
{
    if (!takeFirstReport(m_reported))
        return;
    ZELM_DEBUG(m_logger, " " << label() << " finished with code: " << result);
    if (m_handler)
        m_handler->Finished(source, result);
    retiredHandlers().keep(std::move(m_self));
}

LoggeredDynamicParametersHandler::LoggeredDynamicParametersHandler(IDynamicParametersHandler* handler,
                                                                   ILogger* logger, std::string const& title)
    : m_handler(handler), m_logger(logger), m_reported(0), m_title(title)
{
    ZELM_DEBUG(m_logger, " " << label() << " requested");
}

LoggeredDynamicParametersHandler::~LoggeredDynamicParametersHandler() = default;

void* LoggeredDynamicParametersHandler::QueryInterface(char const* name)
{
    return sdk::queryInterface<IContract, IDynamicParametersHandler>(this, name);
}

std::string LoggeredDynamicParametersHandler::label() const
{
    return m_title + "(" + addressText(m_handler) + ")";
}

void LoggeredDynamicParametersHandler::Failed(IContract* source, long code)
{
    if (!takeFirstReport(m_reported))
        return;
    ZELM_DEBUG(m_logger, " " << label() << " failed with code: " << code);
    if (m_handler)
        m_handler->Failed(source, code);
    retiredHandlers().keep(std::move(m_self));
}

void LoggeredDynamicParametersHandler::Finished(IContract* source, char const* data, std::size_t size)
{
    if (!takeFirstReport(m_reported))
        return;
    ZELM_DEBUG(m_logger, " " << label() << " finished:\n" << std::string(data ? data : "", data ? size : 0));
    if (m_handler)
        m_handler->Finished(source, data, size);
    retiredHandlers().keep(std::move(m_self));
}

IAsyncActionHandler* wrapAsyncActionHandler(IAsyncActionHandler* handler, ILogger* logger, std::string const& title)
{
    boost::shared_ptr<LoggeredAsyncActionHandler> wrapped(new LoggeredAsyncActionHandler(handler, logger, title));
    wrapped->m_self = wrapped->shared_from_this();
    return wrapped.get();
}

IDynamicParametersHandler* wrapDynamicParametersHandler(IDynamicParametersHandler* handler, ILogger* logger,
                                                        std::string const& title)
{
    boost::shared_ptr<LoggeredDynamicParametersHandler> wrapped(
        new LoggeredDynamicParametersHandler(handler, logger, title));
    wrapped->m_self = wrapped->shared_from_this();
    return wrapped.get();
}

std::string getAsyncActionHandlerTitle(IAsyncActionHandler* handler)
{
    if (auto* decorator = dynamic_cast<LoggeredAsyncActionHandler*>(handler))
        return decorator->label();
    return "AsyncAction(" + addressText(handler) + ")";
}

std::string getDynamicParametersHandlerTitle(IDynamicParametersHandler* handler)
{
    if (auto* decorator = dynamic_cast<LoggeredDynamicParametersHandler*>(handler))
        return decorator->label();
    return "DynamicParametersHandler(" + addressText(handler) + ")";
}

} // namespace Utility
} // namespace Zelm
