// What a driver's channel keeps to report its life to the host: the start and stop work turned
// into jobs on the channel's io_context, with the started report after the start work, and exactly
// one stopped report per started cycle, made on another thread once the stop work and every start
// work still queued have finished. Failures and signal loss are reported on the caller's thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/function.hpp>

#include "sdk/ChannelHandlers.h"
#include "sdk/Logger.h"

namespace Zelm {
namespace Utility {

// Tells the handler (not null) that the source has stopped, from the process-wide service thread,
// or from a new detached thread when no service runs. Never on the caller's thread: the caller may
// be a job of the channel's own io_context, or hold the channel's locks.
void reportStop(GDRV::IAsyncDeviceChannelHandler* handler, IContract* source, bool flag = false);

// Copyable; all copies share one active marker and one mutex. Source, handler and logger are not
// owned and may be null (then nothing is reported or logged); they and the io_context must outlive
// the jobs queued on it. The holder itself need not: its jobs keep the shared part alive.
class HandlerHolder {
public:
    HandlerHolder(IContract* source, GDRV::IAsyncDeviceChannelHandler* handler, ILogger* logger,
                  boost::asio::io_context& io);

    // Any thread. True when a start job was queued; false (and the started report again, at once)
    // when the channel is already started.
    bool start(boost::function<void()> work);
    // Any thread. True when a stop job was queued; false (and the stopped report, at once) when the
    // channel is not started.
    bool stop(boost::function<void()> work);
    void signalLost(long code, std::string const& text);
    void failed(long code, std::string const& text);

    // The active marker's deleter: the end of a started cycle.
    static void onStop(GDRV::IAsyncDeviceChannelHandler* handler, ILogger* logger, IContract* source);

    IContract* source() const { return m_source; }
    GDRV::IAsyncDeviceChannelHandler* handler() const { return m_handler; }
    ILogger* logger() const { return m_logger; }
    boost::asio::io_context& ioContext() const { return *m_io; }
    // Whether a started cycle is open (its marker not yet cleared by a stop job).
    bool started() const;

private:
    typedef std::shared_ptr<GDRV::IAsyncDeviceChannelHandler> Marker;

    // What every copy and every queued job shares.
    struct Shared {
        std::mutex mutex;
        Marker active;
    };

    IContract* m_source;
    GDRV::IAsyncDeviceChannelHandler* m_handler;
    ILogger* m_logger;
    boost::asio::io_context* m_io;
    std::shared_ptr<Shared> m_shared;
};

class HandlerHolderIODevice : public HandlerHolder {
public:
    HandlerHolderIODevice(IContract* source, GDRV::IIODeviceHandler* handler, ILogger* logger,
                          boost::asio::io_context& io)
        : HandlerHolder(source, handler, logger, io)
    {
    }
    GDRV::IIODeviceHandler* get() const { return dynamic_cast<GDRV::IIODeviceHandler*>(handler()); }
};

class HandlerHolderVideoSource : public HandlerHolder {
public:
    HandlerHolderVideoSource(IContract* source, GDRV::IVideoSourceHandler* handler, ILogger* logger,
                             boost::asio::io_context& io)
        : HandlerHolder(source, handler, logger, io)
    {
    }
    GDRV::IVideoSourceHandler* get() const { return dynamic_cast<GDRV::IVideoSourceHandler*>(handler()); }
};

class HandlerHolderAudioSource : public HandlerHolder {
public:
    HandlerHolderAudioSource(IContract* source, GDRV::IAudioSourceHandler* handler, ILogger* logger,
                             boost::asio::io_context& io)
        : HandlerHolder(source, handler, logger, io)
    {
    }
    GDRV::IAudioSourceHandler* get() const { return dynamic_cast<GDRV::IAudioSourceHandler*>(handler()); }
};

class HandlerHolderVideoAnalytic : public HandlerHolder {
public:
    HandlerHolderVideoAnalytic(IContract* source, GDRV::IVideoAnalyticsHandler* handler, ILogger* logger,
                               boost::asio::io_context& io)
        : HandlerHolder(source, handler, logger, io)
    {
    }
    GDRV::IVideoAnalyticsHandler* get() const { return dynamic_cast<GDRV::IVideoAnalyticsHandler*>(handler()); }
};

} // namespace Utility
} // namespace Zelm
