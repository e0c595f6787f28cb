// Logging decorators of the host's action and dynamic-parameter handlers: they log the request and
// its outcome and pass the outcome on to the host's handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "sdk/ActionHandlers.h"
#include "sdk/Logger.h"

namespace Zelm {
namespace Utility {

// A decorator serves one request and takes one report: the first report is logged and forwarded,
// every later one (concurrent or after the first has returned) does nothing. A reported decorator
// is kept until Limits::RETIRED_HOST_HANDLERS later reports have retired theirs, so that a stray
// second report, which comes right after the first, never reaches freed memory.
class LoggeredAsyncActionHandler : public IAsyncActionHandler,
                                   public boost::enable_shared_from_this<LoggeredAsyncActionHandler> {
public:
    LoggeredAsyncActionHandler(IAsyncActionHandler* handler, ILogger* logger, std::string const& title);
    ~LoggeredAsyncActionHandler() override;

    void* QueryInterface(char const* name) override;
    void Finished(IContract* source, long result) override;

    // title-sequence(address of the wrapped handler)
    std::string label() const;
    std::uint64_t sequence() const { return m_sequence; }

private:
    friend IAsyncActionHandler* wrapAsyncActionHandler(IAsyncActionHandler*, ILogger*, std::string const&);

    IAsyncActionHandler* const m_handler;
    ILogger* const m_logger;
    std::atomic<std::uint32_t> m_reported;
    std::string const m_title;
    std::uint64_t const m_sequence;
    boost::shared_ptr<LoggeredAsyncActionHandler> m_self;
};

class LoggeredDynamicParametersHandler : public IDynamicParametersHandler,
                                         public boost::enable_shared_from_this<LoggeredDynamicParametersHandler> {
public:
    LoggeredDynamicParametersHandler(IDynamicParametersHandler* handler, ILogger* logger, std::string const& title);
    ~LoggeredDynamicParametersHandler() override;

    void* QueryInterface(char const* name) override;
    void Failed(IContract* source, long code) override;
    void Finished(IContract* source, char const* data, std::size_t size) override;

    // title(address of the wrapped handler)
    std::string label() const;

private:
    friend IDynamicParametersHandler* wrapDynamicParametersHandler(IDynamicParametersHandler*, ILogger*,
                                                                   std::string const&);

    IDynamicParametersHandler* const m_handler;
    ILogger* const m_logger;
    std::atomic<std::uint32_t> m_reported;
    std::string const m_title;
    boost::shared_ptr<LoggeredDynamicParametersHandler> m_self;
};

// The returned handler stands in for the host's one; the caller never deletes it. A null handler
// may be wrapped: reports are then logged and go nowhere.
IAsyncActionHandler* wrapAsyncActionHandler(IAsyncActionHandler* handler, ILogger* logger, std::string const& title);
IDynamicParametersHandler* wrapDynamicParametersHandler(IDynamicParametersHandler* handler, ILogger* logger,
                                                        std::string const& title);

// A printable name of any handler: the decorator's label, or "AsyncAction(address)" /
// "DynamicParametersHandler(address)".
std::string getAsyncActionHandlerTitle(IAsyncActionHandler* handler);
std::string getDynamicParametersHandlerTitle(IDynamicParametersHandler* handler);

} // namespace Utility
} // namespace Zelm
