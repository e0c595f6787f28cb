// Shared live RTSP streams: receivers, the restart after registration changes, connection
// attempts with a new client each, reconnection after a loss of signal, and the per-channel
// sources and their collection.
#include "rtsp/RTSPStream.h"

#include <atomic>
#include <sstream>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include "LoggerHelper.h"
#include "LoggerLink.h"
#include "core/Errors.h"
#include "rtsp/RtspConstants.h"

namespace Zelm {
namespace Utility {

boost::posix_time::time_duration const RTSPStream::RESTART_DELAY = boost::posix_time::milliseconds(100);

namespace {

// The host's general error, told to the receivers when none of them could say where to connect.
long const NO_CONNECTION_INFO_CODE = 256;

bool isAborted(boost::system::error_code const& ec)
{
    return ec == boost::asio::error::operation_aborted;
}

} // namespace

// What the stream's asynchronous steps need after the stream object itself may be gone: the
// io_context (declared first, so released last), the link to the driver's logger, the strand that
// is the stream's context, the timers, the client and the flags. Every pending handler holds the
// core; owner is cleared by the destructor, under lifeMutex, which a running step holds, so no
// step starts on a destroyed stream and the destructor never runs beside a step on another thread.
struct RTSPStream::Core {
    Core(boost::shared_ptr<boost::asio::io_context> context, RTSPStream* stream, ILogger* logger)
        : io(std::move(context)),
          link(logger),
          prefixing(!LoggerDetail::isDecorator(logger)),
          strand(io->get_executor()),
          reconnectTimer(*io),
          restartTimer(*io),
          reconnectTimeout(asio::DEFAULT_CONNECT_TIMEOUT.total_microseconds()),
          owner(stream)
    {
    }

    ILogger* log() const { return boost::atomic_load(&clientLogger).get(); }

    // A client of the stream: it logs through the link, in the form its own decorator over the
    // driver's logger would have given.
    void makeClient()
    {
        std::unique_ptr<RTSPClient> made(new RTSPClient(*io, &link));
        made->logger = boost::make_shared<ConnectionLoggerDecorator>(made.get(), &link, prefixing);
        client = std::move(made);
        boost::atomic_store(&clientLogger, client->logger);
    }

    // One step of the stream, unless the stream is gone. Nothing escapes onto the io_context's
    // thread: a receiver that throws is logged and the stream tries again later.
    template <class Step>
    void run(Step const& step)
    {
        boost::unique_lock<boost::recursive_mutex> life(lifeMutex);
        if (!owner)
            return;
        try {
            step(*owner);
        } catch (std::exception const& e) {
            ZELM_ERROR(log(), " Stream step failed: " << e.what());
            if (owner)
                owner->recoverAfterFailure();
        }
    }

    // Runs the step on the stream's context later.
    template <class Step>
    static void post(boost::shared_ptr<Core> const& core, Step step)
    {
        boost::asio::post(core->strand, [core, step] { core->run(step); });
    }

    boost::shared_ptr<boost::asio::io_context> io;
    // The clients' way to the driver's logger, cut by the stream's destructor: a session torn
    // down then still ends, and logs, on the io_context after the stream has gone.
    LoggerLink link;
    bool const prefixing;
    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    boost::asio::deadline_timer reconnectTimer;
    boost::asio::deadline_timer restartTimer;
    std::unique_ptr<RTSPClient> client;
    // A connection attempt has started and its client has not reported the end of its session.
    bool active = false;
    // Count the waits armed on each timer: a wait that completed just before it was cancelled or
    // re-armed has its completion queued already, and must then act as cancelled.
    std::uint64_t reconnectGeneration = 0;
    std::uint64_t restartGeneration = 0;
    std::atomic<std::int64_t> reconnectTimeout; // microseconds
    // The current client's logger, read from drivers' threads too (atomic access only).
    boost::shared_ptr<ConnectionLoggerDecorator> clientLogger;
    boost::recursive_mutex lifeMutex;
    RTSPStream* owner;
};

// ------------------------------------------------------------------------------------------------ RTSPStream

RTSPStream::RTSPStream(unsigned channel, unsigned stream, ILogger* logger)
    : m_channel(channel), m_streamNumber(stream), m_logger(logger)
{
    boost::shared_ptr<boost::asio::io_context> io = boost::make_shared<boost::asio::io_context>();
    m_core = boost::make_shared<Core>(io, this, logger);
    m_core->makeClient();
    m_workGuard.reset(new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(io->get_executor()));
    // The thread keeps its own handle: the io_context goes only after its run loop has returned.
    boost::shared_ptr<LoggerLink> const link(m_core, &m_core->link);
    m_thread = boost::thread([io, link] {
        for (;;) {
            try {
                io->run();
                return;
            } catch (std::exception const& e) {
                ZELM_ERROR(link.get(), " Stream thread caught: " << e.what());
            }
        }
    });
}

RTSPStream::RTSPStream(unsigned channel, unsigned stream, boost::asio::io_context& io, ILogger* logger)
    : m_channel(channel), m_streamNumber(stream), m_logger(logger)
{
    boost::shared_ptr<boost::asio::io_context> borrowed(&io, [](boost::asio::io_context*) {});
    m_core = boost::make_shared<Core>(borrowed, this, logger);
    m_core->makeClient();
}

RTSPStream::~RTSPStream()
{
    boost::shared_ptr<Core> const core = m_core;
    bool const onOwnThread = m_thread.joinable() && boost::this_thread::get_id() == m_thread.get_id();
    {
        // Waits for a step running on another thread; a step of this thread (a stop handler
        // destroying the stream) already holds it.
        boost::unique_lock<boost::recursive_mutex> life(core->lifeMutex);
        core->owner = nullptr;
        boost::system::error_code ignored;
        core->reconnectTimer.cancel(ignored);
        core->restartTimer.cancel(ignored);
        // A session that still runs is ended; its end reaches nobody, and the client it belongs
        // to stays in the core until then.
        if (core->client)
            core->client->teardown(boost::system::error_code());
    }
    m_workGuard.reset();
    if (m_thread.joinable()) {
        if (onOwnThread) {
            // The thread cannot wait for itself: it ends once its work is done, and releases the
            // io_context after its run loop has returned.
            ZELM_ERROR(core->log(), " Destructor called from wrong thread");
            m_thread.detach();
        } else {
            m_thread.join();
        }
    }
    core->link.cut();
}

boost::asio::io_context& RTSPStream::service()
{
    return *m_core->io;
}

void RTSPStream::setReconnectTimeout(boost::posix_time::time_duration timeout)
{
    m_core->reconnectTimeout.store(timeout.total_microseconds());
}

ILogger* RTSPStream::logger() const
{
    return m_core->log();
}

RTSPClient& RTSPStream::client()
{
    return *m_core->client;
}

std::string RTSPStream::receiverList()
{
    boost::unique_lock<boost::recursive_mutex> lock(m_mutex);
    std::ostringstream text;
    text << ", " << m_receivers.size() << ":";
    for (RTSPReceiver* receiver : m_receivers)
        text << " " << static_cast<void const*>(receiver);
    return text.str();
}

void RTSPStream::regReceiver(RTSPReceiver* receiver)
{
    {
        boost::unique_lock<boost::recursive_mutex> lock(m_mutex);
        if (!receiver) {
            ZELM_ERROR(logger(), " No receivers");
            return;
        }
        m_receivers.insert(receiver);
        ZELM_DEBUG(logger(),
            " Receiver (" << static_cast<void const*>(receiver) << ") registered" << receiverList());
    }
    // The timer is armed on the stream's context, so registrations from several threads at once
    // cannot arm it at the same time.
    Core::post(m_core, [](RTSPStream& stream) { stream.restart(RESTART_DELAY); });
}

void RTSPStream::unregReceiver(RTSPReceiver* receiver, boost::function<void()> onStopped)
{
    {
        boost::unique_lock<boost::recursive_mutex> lock(m_mutex);
        if (m_receivers.erase(receiver) == 0)
            return;
        ZELM_DEBUG(logger(),
            " Receiver (" << static_cast<void const*>(receiver) << ") unregistered" << receiverList());
        if (!onStopped.empty()) {
            ZELM_DEBUG(logger(), " Trying call stop handler (" << static_cast<void const*>(receiver) << ")");
            // The wrapper keeps the logger of its own: the handler may destroy the stream.
            boost::shared_ptr<ConnectionLoggerDecorator> log = boost::atomic_load(&m_core->clientLogger);
            void const* const who = receiver;
            m_stopHandlers.push_back([onStopped, log, who] {
                onStopped();
                ZELM_DEBUG(log.get(), " Stop handler called (" << who << ")");
            });
        }
    }
    Core::post(m_core, [](RTSPStream& stream) { stream.restart(RESTART_DELAY); });
}

void RTSPStream::restart(boost::posix_time::time_duration const& delay)
{
    boost::shared_ptr<Core> const core = m_core;
    boost::system::error_code ec;
    std::size_t const cancelled = core->restartTimer.expires_from_now(delay, ec);
    if (ec) {
        ZELM_ERROR(logger(), " Call restart handler immediatelly, because schedule timer is failed : "
                << ec.value() << ", " << ec.message());
        Core::post(core, [](RTSPStream& stream) { stream.processStateChanged(boost::system::error_code()); });
        return;
    }
    if (cancelled > 0)
        ZELM_DEBUG(logger(),
            " Scheduling reconnect while some reconnect is already in progress. Cancelled timer count " << cancelled);
    std::uint64_t const generation = ++core->restartGeneration;
    core->restartTimer.async_wait(
        boost::asio::bind_executor(core->strand, [core, generation](boost::system::error_code const& e) {
            if (isAborted(e) || generation != core->restartGeneration)
                return;
            core->run([](RTSPStream& stream) { stream.processStateChanged(boost::system::error_code()); });
        }));
}

void RTSPStream::processStateChanged(boost::system::error_code const& ec)
{
    if (isAborted(ec)) {
        ZELM_DEBUG(logger(), " Aborted");
        return;
    }
    boost::shared_ptr<Core> const core = m_core;
    std::size_t receivers = 0;
    std::vector<boost::function<void()>> stopped;
    {
        boost::unique_lock<boost::recursive_mutex> lock(m_mutex);
        receivers = m_receivers.size();
        if (!core->active && !m_stopHandlers.empty()) {
            ZELM_DEBUG(logger(), " Stop reported for " << m_stopHandlers.size() << " clients");
            stopped.swap(m_stopHandlers);
        }
        ZELM_DEBUG(logger(), " StateChanged,  error=" << ec.value() << ", active=" << (core->active ? 1 : 0)
                                                      << receiverList());
    }
    // Called without the lock, in the order they were given, each once. One may destroy the
    // stream: the rest still run, and then nothing more happens here.
    for (auto const& handler : stopped) {
        try {
            handler();
        } catch (std::exception const& e) {
            ZELM_ERROR(core->log(), " Stop handler failed: " << e.what());
        }
    }
    if (!core->owner)
        return;

    if (receivers == 0 || core->active) {
        ZELM_DEBUG(logger(), " Teardown");
        core->client->teardown(boost::system::error_code());
        if (receivers == 0)
            cancelReconnect();
        // With receivers, the end of the session comes back through handleGrab.
        return;
    }
    if (ec)
        signalLostOnContext(translateSystemError(ec));
    else
        initializeConnection(boost::system::error_code());
}

void RTSPStream::initializeConnection(boost::system::error_code const& ec)
{
    if (isAborted(ec))
        return;
    boost::shared_ptr<Core> const core = m_core;
    boost::shared_ptr<asio::ConnectionInfo> info;
    std::string url;
    {
        boost::unique_lock<boost::recursive_mutex> lock(m_mutex);
        if (m_receivers.empty())
            return;
        // The session started now has the receiver set as it is: a reconnect or restart wait still
        // pending would only tear it down again when it expires.
        cancelReconnect();
        ++core->restartGeneration;
        boost::system::error_code ignored;
        core->restartTimer.cancel(ignored);

        std::unique_ptr<RTSPClient> previous = std::move(core->client);
        core->makeClient();
        ZELM_DEBUG(logger(), " Initialize new RTSPClient, old ptr[" << static_cast<void const*>(previous.get()) << "]"
                                                                    << receiverList());
        previous.reset();

        // A receiver may unregister (itself or another) from inside these calls: the loops go over
        // a copy and skip whoever has left meanwhile.
        std::set<RTSPReceiver*> const snapshot = m_receivers;
        for (RTSPReceiver* receiver : snapshot)
            if (m_receivers.count(receiver))
                receiver->initializeClient(*core->client);

        boost::weak_ptr<Core> const weak = core;
        core->client->trackInitializer = [weak](SDP::MediaTrack const& track, DynamicStreamFilter& filter) {
            boost::shared_ptr<Core> const alive = weak.lock();
            bool taken = false;
            if (alive)
                alive->run([&](RTSPStream& stream) { taken = stream.trackInitializer(track, filter); });
            return taken;
        };

        for (RTSPReceiver* receiver : snapshot) {
            if (!m_receivers.count(receiver))
                continue;
            info = receiver->connectionInfo(m_channel, m_streamNumber);
            if (info) {
                url = receiver->streamUrl(m_channel, m_streamNumber);
                break;
            }
        }
        if (!info)
            ZELM_ERROR(logger(), " No receivers could init stream for channel " << m_channel << ", try to reconnect");
    }
    if (!info) {
        signalLostOnContext(NO_CONNECTION_INFO_CODE);
        return;
    }
    core->active = true;
    try {
        startStream(info, url, [core](boost::system::error_code const& result) {
            // The client's end of session, back onto the stream's context.
            boost::asio::dispatch(core->strand,
                [core, result] { core->run([result](RTSPStream& stream) { stream.handleGrab(result); }); });
        });
    } catch (...) {
        core->active = false;
        throw;
    }
}

void RTSPStream::startStream(boost::shared_ptr<asio::ConnectionInfo> info, std::string const& url,
    boost::function<void(boost::system::error_code const&)> handler)
{
    m_core->client->start(info, url, handler, nullptr);
}

bool RTSPStream::trackInitializer(SDP::MediaTrack const& track, DynamicStreamFilter& filter)
{
    boost::unique_lock<boost::recursive_mutex> lock(m_mutex);
    std::set<RTSPReceiver*> const snapshot = m_receivers;
    for (RTSPReceiver* receiver : snapshot)
        if (m_receivers.count(receiver) && receiver->initializeTrack(track, filter))
            return true;
    return false;
}

void RTSPStream::handleGrab(boost::system::error_code const& ec)
{
    ZELM_DEBUG(logger(), " errorCode = " << ec.value() << "." << http::rtspErrorMessage(ec));
    m_core->active = false;
    processStateChanged(ec);
}

void RTSPStream::signalLost(long code)
{
    if (m_core->strand.running_in_this_thread()) {
        signalLostOnContext(code);
        return;
    }
    Core::post(m_core, [code](RTSPStream& stream) { stream.signalLostOnContext(code); });
}

void RTSPStream::signalLostOnContext(long code)
{
    boost::shared_ptr<Core> const core = m_core;
    bool reconnectNow = false;
    {
        boost::unique_lock<boost::recursive_mutex> lock(m_mutex);
        ZELM_DEBUG(logger(), " SignalLost with code " << code);
        std::set<RTSPReceiver*> const snapshot = m_receivers;
        for (RTSPReceiver* receiver : snapshot)
            if (m_receivers.count(receiver))
                reconnectNow = receiver->onSignalLost(code) || reconnectNow;
    }
    if (reconnectNow) {
        ZELM_DEBUG(logger(), " Reconnect immediatelly");
        Core::post(core, [](RTSPStream& stream) { stream.processStateChanged(boost::system::error_code()); });
        return;
    }
    ZELM_DEBUG(logger(), " Schedule reconnect");
    boost::system::error_code ec;
    waitReconnect(ec);
    if (ec)
        throw boost::system::system_error(ec, "expires_from_now");
}

void RTSPStream::waitReconnect(boost::system::error_code& ec)
{
    boost::shared_ptr<Core> const core = m_core;
    core->reconnectTimer.expires_from_now(boost::posix_time::microseconds(core->reconnectTimeout.load()), ec);
    if (ec)
        return;
    std::uint64_t const generation = ++core->reconnectGeneration;
    core->reconnectTimer.async_wait(
        boost::asio::bind_executor(core->strand, [core, generation](boost::system::error_code const& e) {
            boost::system::error_code const result =
                generation == core->reconnectGeneration ? e : boost::asio::error::operation_aborted;
            core->run([result](RTSPStream& stream) { stream.processStateChanged(result); });
        }));
}

void RTSPStream::cancelReconnect()
{
    ++m_core->reconnectGeneration;
    boost::system::error_code ignored;
    m_core->reconnectTimer.cancel(ignored);
}

void RTSPStream::recoverAfterFailure()
{
    // A step broke off (a receiver threw): unless a session runs, whose end comes back by itself,
    // the stream tries again after the reconnect timeout instead of standing still.
    boost::shared_ptr<Core> const core = m_core;
    if (core->active)
        return;
    {
        boost::unique_lock<boost::recursive_mutex> lock(m_mutex);
        if (m_receivers.empty())
            return;
    }
    boost::system::error_code ignored;
    waitReconnect(ignored);
}

// ------------------------------------------------------------------------------------------------ RTSPSource

RTSPSource::RTSPSource(unsigned channel, ILogger* logger)
    : m_channel(channel),
      m_factory([logger](unsigned ch, unsigned stream) { return boost::make_shared<RTSPStream>(ch, stream, logger); })
{
}

RTSPSource::RTSPSource(unsigned channel, StreamFactory factory) : m_channel(channel), m_factory(std::move(factory))
{
}

RTSPStream* RTSPSource::getStream(unsigned stream)
{
    auto found = m_streams.find(stream);
    if (found != m_streams.end())
        return found->second.get();
    boost::shared_ptr<RTSPStream> made = m_factory(m_channel, stream);
    m_streams[stream] = made;
    return made.get();
}

// ------------------------------------------------------------------------------------------------ RTSPSourceCollection

RTSPSourceCollection::RTSPSourceCollection(ILogger* logger, boost::asio::io_context* io) : m_logger(logger), m_io(io)
{
}

RTSPSource* RTSPSourceCollection::getSource(unsigned channel, boost::unique_lock<boost::recursive_mutex>& lock)
{
    {
        // The new lock is taken before the caller's old one is released (when taken leaves).
        boost::unique_lock<boost::recursive_mutex> taken(m_mutex);
        lock.swap(taken);
    }
    auto found = m_sources.find(channel);
    if (found != m_sources.end())
        return found->second.get();
    ILogger* const logger = m_logger;
    boost::asio::io_context* const io = m_io;
    RTSPSource::StreamFactory factory;
    if (io)
        factory = [io, logger](unsigned ch, unsigned stream) {
            return boost::make_shared<RTSPStream>(ch, stream, *io, logger);
        };
    else
        factory = [logger](unsigned ch, unsigned stream) { return boost::make_shared<RTSPStream>(ch, stream, logger); };
    boost::shared_ptr<RTSPSource> made = boost::make_shared<RTSPSource>(channel, factory);
    m_sources[channel] = made;
    return made.get();
}

} // namespace Utility
} // namespace Zelm
