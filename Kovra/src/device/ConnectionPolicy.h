// A driver's device as the host sees it: its own thread and io_context, connect and disconnect,
// each attempt's result reported to the host's device handler, a new attempt after every failed
// one until success, a final error or disconnect; and the ready-made policy for devices whose
// reachability is a plain TCP connect, with a keep-alive probe that reports loss and return.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "LoggerHelper.h"
#include "sdk/DeviceModel.h"

namespace Zelm {
namespace Utility {

// Errors that end the attempts: the device refuses our credentials, or the driver says so.
extern int const CONNECT_ATTEMPTS_FINAL_ERROR; // 268 of "Zelm.errors"

// Calling order: construct; connect (any thread but the device thread); disconnect (likewise)
// before destruction; connect may follow disconnect again. The driver implements the operations
// of IDevice, and tryConnect/cancel, which run on the device thread. A driver's class that may be
// destroyed while still connected calls shutdownDeviceThread() first in its destructor, so that
// no completion calls its overrides while it goes.
class AsyncConnectionPolicyBase : public GDRV::IDevice, public LoggerOwner {
public:
    AsyncConnectionPolicyBase(GDRV::IDeviceHandler* handler, ILogger* logger);
    ~AsyncConnectionPolicyBase() override;

    void const* QueryInterface(char const* name) const override;
    void* QueryInterface(char const* name) override;

    // Starts the device thread (unless connected) and posts the first attempt.
    void connect(std::string const& address);
    // Stops the attempts, cancels, ends and joins the device thread, then reports Disconnected on
    // the calling thread. On the device thread it throws the thread library's resource error.
    void disconnect();
    bool isCalledFromConnectionThread() const;

    // The connection string last given to connect, and the mutex that guards it.
    std::string address() const;
    boost::mutex& addressMutex() const { return m_addressMutex; }
    std::string const& addressUnlocked() const { return m_address; }

    // The subclass reports each attempt's outcome here, on the device thread.
    void handleConnected(boost::system::error_code const& error);
    void handleReconnectTimer(boost::system::error_code const& error);

protected:
    virtual void tryConnect(std::string const& address) = 0;
    virtual void cancel() = 0;

    boost::asio::io_context& ioContext() { return m_core->io; }
    GDRV::IDeviceHandler* deviceHandler() const { return m_handler; }
    bool connected() const;
    // Ends the device thread without waiting for disconnect; destructors of subclasses call it
    // first, so that no completion runs while their members go.
    void shutdownDeviceThread();

    // Stack size of the device thread in bytes, 0 for the thread library's default; set before connect.
    std::size_t m_threadStackSize = 0;
    // Wait before the next attempt after a failed one.
    boost::posix_time::time_duration m_reconnectDelay;

    mutable boost::mutex m_addressMutex;
    std::string m_address;

private:
    typedef boost::asio::executor_work_guard<boost::asio::io_context::executor_type> WorkGuard;

    // What the device thread runs on; the thread holds it too, so that a device destroyed from its
    // own thread leaves the context valid until the thread has left run().
    struct Core {
        boost::asio::io_context io;
    };

    GDRV::IDeviceHandler* m_handler;
    std::shared_ptr<Core> m_core;
    boost::thread m_thread;
    boost::asio::deadline_timer m_reconnectTimer;
    // Serialises connect and disconnect (held through the join); never taken on the device thread.
    boost::mutex m_lifecycleMutex;
    mutable boost::mutex m_stateMutex;
    bool m_connected = false;
    std::unique_ptr<WorkGuard> m_work;
};

// Reachability by TCP connect to the connection string's address; after success the socket is
// closed again and a probe repeats the connect every keep-alive period, reporting the changes.
class ConnectionPolicyDefault : public AsyncConnectionPolicyBase {
public:
    ConnectionPolicyDefault(GDRV::IDeviceHandler* handler, ILogger* logger);
    ~ConnectionPolicyDefault() override;

    // The local IP address of the last successful connect, empty before one.
    std::string getLocalAddress() const;

protected:
    void tryConnect(std::string const& address) override;
    void cancel() override;
    virtual void handleConnected(boost::system::error_code const& error);
    // Called after every keep-alive probe, on the device thread.
    virtual void onKeepAliveCheck() {}

    void scheduleKeepAliveTimer(bool first);

    // Period of the keep-alive probe.
    boost::posix_time::time_duration m_keepAlivePeriod;

private:
    void startConnect(boost::asio::ip::tcp::endpoint const& endpoint, bool probe);

    boost::asio::ip::tcp::socket m_socket;
    std::string m_localAddress;
    boost::asio::deadline_timer m_keepAliveTimer;
    bool m_alive = false;
};

} // namespace Utility
} // namespace Zelm
