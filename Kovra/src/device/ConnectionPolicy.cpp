// The device connection policy: device thread, attempts with retry, and the TCP keep-alive probe.
#include "device/ConnectionPolicy.h"

#include <exception>
#include <utility>

#include <boost/asio/post.hpp>

#include "core/Errors.h"
#include "http/HttpConstants.h"
#include "net/ConnectionInfo.h"

namespace Zelm {
namespace Utility {

int const CONNECT_ATTEMPTS_FINAL_ERROR = 268;

namespace {

boost::posix_time::time_duration const RECONNECT_DELAY = boost::posix_time::seconds(10);
boost::posix_time::time_duration const KEEP_ALIVE_PERIOD = boost::posix_time::seconds(5);

bool endsAttempts(boost::system::error_code const& error)
{
    if (error.category() == http::get_http_category())
        return error.value() == 401;
    if (error.category() == get_zelm_category())
        return error.value() == AUTHORIZATION_FAILED || error.value() == CONNECT_ATTEMPTS_FINAL_ERROR;
    return false;
}

} // namespace

AsyncConnectionPolicyBase::AsyncConnectionPolicyBase(GDRV::IDeviceHandler* handler, ILogger* logger)
    : LoggerOwner(logger, std::string()),
      m_reconnectDelay(RECONNECT_DELAY),
      m_handler(handler),
      m_core(std::make_shared<Core>()),
      m_reconnectTimer(m_core->io)
{
    ZELM_DEBUG(this->logger(), " Create");
}

AsyncConnectionPolicyBase::~AsyncConnectionPolicyBase()
{
    ZELM_DEBUG(logger(), " Destructing");
    shutdownDeviceThread();
    ZELM_DEBUG(logger(), " Destructed");
}

void const* AsyncConnectionPolicyBase::QueryInterface(char const* name) const
{
    return const_cast<AsyncConnectionPolicyBase*>(this)->QueryInterface(name);
}

void* AsyncConnectionPolicyBase::QueryInterface(char const* name)
{
    return sdk::queryInterface<IContract, GDRV::IDevice>(static_cast<GDRV::IDevice*>(this), name);
}

void AsyncConnectionPolicyBase::shutdownDeviceThread()
{
    boost::thread thread;
    {
        boost::mutex::scoped_lock lock(m_stateMutex);
        m_connected = false;
        m_work.reset();
        thread.swap(m_thread);
    }
    // A device destroyed while connected would otherwise wait for a thread that runs forever;
    // what is still queued is dropped unrun.
    m_core->io.stop();
    if (!thread.joinable())
        return;
    if (thread.get_id() == boost::this_thread::get_id()) {
        // Destroyed from a completion on its own thread: it cannot wait for itself. The thread
        // shares the context and leaves run() when this completion returns.
        ZELM_ERROR(logger(), " Device destroyed on its own thread");
        thread.detach();
        return;
    }
    try {
        thread.join();
    } catch (std::exception const&) {
    }
}

bool AsyncConnectionPolicyBase::connected() const
{
    boost::mutex::scoped_lock lock(m_stateMutex);
    return m_connected;
}

std::string AsyncConnectionPolicyBase::address() const
{
    boost::mutex::scoped_lock lock(m_addressMutex);
    return m_address;
}

void AsyncConnectionPolicyBase::connect(std::string const& address)
{
    ZELM_DEBUG(logger(), " Start connect");
    // A connect that overtook a disconnect still joining would start a second thread on the same
    // context, and the disconnect would wait for ever for the first one.
    boost::unique_lock<boost::mutex> lifecycle(m_lifecycleMutex, boost::defer_lock);
    if (!isCalledFromConnectionThread())
        lifecycle.lock();
    boost::mutex::scoped_lock lock(m_stateMutex);
    if (m_connected) {
        ZELM_DEBUG(logger(), " Already connected, skip");
        return;
    }
    m_connected = true;
    m_core->io.restart();
    m_work.reset(new WorkGuard(m_core->io.get_executor()));

    std::shared_ptr<Core> core = m_core;
    auto body = [this, core]() {
        try {
            core->io.run();
        } catch (boost::system::system_error const& e) {
            ZELM_DEBUG(logger(), " Failed to start device thread, " << e.code().value());
            handleConnected(e.code());
        }
    };
    if (m_threadStackSize == 0) {
        m_thread = boost::thread(body);
    } else {
        boost::thread::attributes attributes;
        attributes.set_stack_size(m_threadStackSize);
        m_thread = boost::thread(attributes, body);
    }
    {
        boost::mutex::scoped_lock addressLock(m_addressMutex);
        m_address = address;
    }
    boost::asio::post(m_core->io, [this, address]() { tryConnect(address); });
}

void AsyncConnectionPolicyBase::disconnect()
{
    ZELM_DEBUG(logger(), " Start disconnect");
    // On the device thread the lock may be held by a disconnect that waits for this very thread.
    boost::unique_lock<boost::mutex> lifecycle(m_lifecycleMutex, boost::defer_lock);
    if (!isCalledFromConnectionThread())
        lifecycle.lock();
    boost::thread thread;
    {
        boost::mutex::scoped_lock lock(m_stateMutex);
        if (!m_connected) {
            ZELM_DEBUG(logger(), " Already disconnected, skip");
            return;
        }
        m_connected = false;
        boost::system::error_code ignored;
        m_reconnectTimer.cancel(ignored);
        boost::asio::post(m_core->io, [this]() { cancel(); });
        m_work.reset();
        if (m_thread.get_id() == boost::this_thread::get_id())
            throw boost::thread_resource_error(static_cast<int>(boost::system::errc::resource_deadlock_would_occur),
                                               "boost thread: trying joining itself");
        thread.swap(m_thread);
    }
    // Waits for the cancel and the completions it provokes.
    thread.join();
    ZELM_DEBUG(logger(), " End of disconnect");
    if (m_handler)
        m_handler->Disconnected(this);
}

bool AsyncConnectionPolicyBase::isCalledFromConnectionThread() const
{
    boost::mutex::scoped_lock lock(m_stateMutex);
    return m_thread.joinable() && m_thread.get_id() == boost::this_thread::get_id();
}

void AsyncConnectionPolicyBase::handleConnected(boost::system::error_code const& error)
{
    if (!connected())
        return;
    if (!error) {
        ZELM_DEBUG(logger(), " End of connect with success");
        if (m_handler)
            m_handler->Connected(this);
        return;
    }
    if (endsAttempts(error)) {
        ZELM_DEBUG(logger(), " End of connect attempts with error " << error.value() << "." << error.message());
        if (m_handler)
            m_handler->Failed(this, translateSystemError(error));
        return;
    }
    ZELM_DEBUG(logger(), " Connect attempt failed with error " << error.value() << "." << error.message());
    if (m_handler)
        m_handler->Failed(this, translateSystemError(error));
    boost::mutex::scoped_lock lock(m_stateMutex);
    if (!m_connected)
        return;
    boost::system::error_code ignored;
    m_reconnectTimer.expires_from_now(m_reconnectDelay, ignored);
    m_reconnectTimer.async_wait([this](boost::system::error_code const& ec) { handleReconnectTimer(ec); });
}

void AsyncConnectionPolicyBase::handleReconnectTimer(boost::system::error_code const& error)
{
    if (error)
        return;
    // The address changes only in connect, before the first attempt is posted.
    std::string address = m_address;
    boost::asio::post(m_core->io, [this, address]() { tryConnect(address); });
}

// --- ConnectionPolicyDefault ---

ConnectionPolicyDefault::ConnectionPolicyDefault(GDRV::IDeviceHandler* handler, ILogger* logger)
    : AsyncConnectionPolicyBase(handler, logger),
      m_keepAlivePeriod(KEEP_ALIVE_PERIOD),
      m_socket(ioContext()),
      m_keepAliveTimer(ioContext())
{
}

ConnectionPolicyDefault::~ConnectionPolicyDefault()
{
    // Nothing of the device thread may run while the socket and timer go.
    shutdownDeviceThread();
}

std::string ConnectionPolicyDefault::getLocalAddress() const
{
    boost::mutex::scoped_lock lock(m_addressMutex);
    return m_localAddress;
}

void ConnectionPolicyDefault::startConnect(boost::asio::ip::tcp::endpoint const& endpoint, bool probe)
{
    auto complete = [this, probe](boost::system::error_code const& error) {
        if (!probe) {
            handleConnected(error);
            return;
        }
        boost::system::error_code ignored;
        m_socket.close(ignored);
        if (!connected())
            return;
        if (!error && !m_alive) {
            ZELM_INFO(logger(), " Connection restored");
            m_alive = true;
            if (deviceHandler())
                deviceHandler()->StateChanged(this, GDRV::DEVICE_CONNECTION_RESTORED);
        } else if (error && m_alive) {
            ZELM_ERROR(logger(), " Connection lost: " << error.value() << "." << error.message());
            m_alive = false;
            if (deviceHandler())
                deviceHandler()->StateChanged(this, GDRV::DEVICE_CONNECTION_LOST);
        }
        onKeepAliveCheck();
        scheduleKeepAliveTimer(false);
    };
    boost::system::error_code ec;
    if (!m_socket.is_open())
        m_socket.open(endpoint.protocol(), ec);
    if (ec) {
        boost::asio::post(ioContext(), [complete, ec]() { complete(ec); });
        return;
    }
    m_socket.async_connect(endpoint, complete);
}

void ConnectionPolicyDefault::tryConnect(std::string const& address)
{
    auto info = asio::parseConnectionInfo(address.c_str());
    if (!info) {
        // The logged form leaves out login and password, however the text is cut.
        ZELM_ERROR(logger(), " Cannot parse address '" << asio::addressStringToDisplay(address) << "'");
        handleConnected(makeZelmError(256));
        return;
    }
    startConnect(info->endpoint, false);
}

void ConnectionPolicyDefault::handleConnected(boost::system::error_code const& error)
{
    if (error == boost::asio::error::operation_aborted) {
        ZELM_WARNING(logger(), " Connection canceled");
    } else if (!error) {
        ZELM_DEBUG(logger(), " Connected");
        if (m_socket.is_open()) {
            boost::system::error_code ec;
            auto local = m_socket.local_endpoint(ec);
            if (!ec) {
                boost::mutex::scoped_lock lock(m_addressMutex);
                m_localAddress = local.address().to_string();
            }
        }
    } else {
        ZELM_ERROR(logger(), " Connection failed: " << error.value() << "." << error.message());
    }
    boost::system::error_code closeError;
    m_socket.close(closeError);
    if (closeError)
        ZELM_WARNING(logger(), " Failed to close socket, ec:" << closeError.value() << ": " << closeError.message());
    AsyncConnectionPolicyBase::handleConnected(error);
    if (!error)
        scheduleKeepAliveTimer(true);
}

void ConnectionPolicyDefault::scheduleKeepAliveTimer(bool first)
{
    if (first) {
        ZELM_INFO(logger(), " Start keepalive checking during connection");
        m_alive = true;
    }
    boost::system::error_code ignored;
    m_keepAliveTimer.expires_from_now(m_keepAlivePeriod, ignored);
    m_keepAliveTimer.async_wait([this](boost::system::error_code const& error) {
        if (error || !connected())
            return;
        // Parsed outside the lock: it may resolve a name.
        auto info = asio::parseConnectionInfo(address().c_str());
        if (info) {
            startConnect(info->endpoint, true);
            return;
        }
        if (m_alive) {
            ZELM_ERROR(logger(), " Connection lost - Cannot parse address during keepalive");
            m_alive = false;
            if (deviceHandler())
                deviceHandler()->StateChanged(this, GDRV::DEVICE_CONNECTION_LOST);
        }
        scheduleKeepAliveTimer(false);
    });
}

void ConnectionPolicyDefault::cancel()
{
    if (m_socket.is_open()) {
        boost::system::error_code ec;
        m_socket.close(ec);
        if (ec)
            ZELM_WARNING(logger(), " Failed to close socket, ec:" << ec.value() << ": " << ec.message());
    }
    boost::system::error_code ignored;
    m_keepAliveTimer.cancel(ignored);
}

} // namespace Utility
} // namespace Zelm
