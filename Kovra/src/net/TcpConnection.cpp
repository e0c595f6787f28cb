// The shared outgoing TCP connection, its process-wide registry and the client side of it.
#include "net/TcpConnection.h"

#include <algorithm>
#include <map>

#include <boost/asio/post.hpp>

#include "Limits.h"
#include "net/ConnectionInfo.h"

namespace Zelm {
namespace Utility {

namespace {

std::mutex& registryMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, std::weak_ptr<TcpConnection>>& registry()
{
    static std::map<std::string, std::weak_ptr<TcpConnection>> connections;
    return connections;
}

// Built during static initialisation so that the first concurrent callers do not race on them.
struct EarlyInit {
    EarlyInit()
    {
        registryMutex();
        registry();
    }
} const earlyInit;

} // namespace

boost::posix_time::time_duration const TcpConnection::RECONNECT_PERIOD = boost::posix_time::microseconds(10000000);
std::size_t const TcpConnection::READ_SIZE;

namespace detail {

DriverLoggerLink::DriverLoggerLink(ILogger* logger) : m_link(LoggerDetail::unwrapLogger(logger, m_driverPrefix)) {}

} // namespace detail

ITcpConnectionClient::~ITcpConnectionClient()
{
    stop();
}

bool ITcpConnectionClient::start(ILogger* logger, std::string const& connectionString, std::string const& name)
{
    std::lock_guard<std::mutex> registryLock(registryMutex());
    if (m_connection)
        return true;
    std::weak_ptr<TcpConnection>& entry = registry()[connectionString];
    std::shared_ptr<TcpConnection> connection = entry.lock();
    if (!connection) {
        connection = std::make_shared<TcpConnection>(logger, connectionString, name);
        entry = connection;
    }
    {
        std::lock_guard<std::mutex> connectionLock(connection->m_mutex);
        connection->m_clients.insert(this);
        connection->addClientLogger(this, logger);
        if (connection->m_clients.size() == 1) {
            try {
                connection->startConnection();
            } catch (...) {
                // Not started: a later start() must try again rather than find itself joined.
                connection->m_clients.erase(this);
                connection->removeClientLogger(this);
                throw;
            }
        }
    }
    m_connection = connection;
    m_connectionString = connectionString;
    return true;
}

void ITcpConnectionClient::stop()
{
    if (!m_connection)
        return;
    std::lock_guard<std::mutex> registryLock(registryMutex());
    std::unique_lock<std::mutex> connectionLock(m_connection->m_mutex);
    m_connection->m_clients.erase(this);
    m_connection->removeClientLogger(this);
    if (!m_connection->m_clients.empty()) {
        connectionLock.unlock();
        m_connection.reset();
        return;
    }
    connectionLock.unlock();
    // Joins the worker thread, which takes the connection lock in its dispatch passes.
    m_connection->stopConnection();
    ZELM_DEBUG(m_connection->logger(), " Last connection client was stopped, remove connection");
    auto const it = registry().find(m_connectionString);
    if (it != registry().end()) {
        std::shared_ptr<TcpConnection> const registered = it->second.lock();
        if (!registered || registered == m_connection)
            registry().erase(it);
    }
    m_connection.reset();
}

TcpConnection::TcpConnection(ILogger* logger, std::string const& connectionString, std::string const& name)
    // The log name never shows the login or the password of the connection string.
    : DriverLoggerLink(logger),
      LoggerOwner(&m_link, name + " " + asio::addressStringToDisplay(connectionString)),
      m_connectionString(connectionString),
      m_socket(m_ioContext),
      m_reconnectTimer(m_ioContext)
{
    // The owner sees only the link: the name of a decorator the driver passed goes in front, as
    // the owner would have put it.
    if (!m_driverPrefix.empty()) {
        m_name.insert(0, m_driverPrefix);
        updatePrefix();
    }
    ZELM_DEBUG(this->logger(), " Creating");
}

TcpConnection::~TcpConnection()
{
    ZELM_DEBUG(logger(), " Destroying");
    stopConnection();
    ZELM_DEBUG(logger(), " Destroyed");
}

// Both run under the connection lock. A line being written on the worker thread is waited for
// when the logger changes, so none reaches a logger after its client has stopped.
void TcpConnection::addClientLogger(ITcpConnectionClient* client, ILogger* logger)
{
    std::string ignoredPrefix;
    m_clientLoggers.emplace_back(client, LoggerDetail::unwrapLogger(logger, ignoredPrefix));
    if (m_clientLoggers.size() == 1)
        m_link.relink(m_clientLoggers.front().second);
}

// The last client's logger stays: that client's stop still logs the connection's end.
void TcpConnection::removeClientLogger(ITcpConnectionClient* client)
{
    auto const it = std::find_if(m_clientLoggers.begin(), m_clientLoggers.end(),
        [client](std::pair<ITcpConnectionClient*, ILogger*> const& entry) { return entry.first == client; });
    if (it == m_clientLoggers.end())
        return;
    bool const wasLogging = it == m_clientLoggers.begin();
    m_clientLoggers.erase(it);
    if (wasLogging && !m_clientLoggers.empty())
        m_link.relink(m_clientLoggers.front().second);
}

// Runs under the registry lock and the connection lock.
void TcpConnection::startConnection()
{
    ZELM_DEBUG(logger(), " Start connection");
    if (m_work)
        m_work.reset();
    if (m_ioContext.stopped())
        m_ioContext.restart();
    m_work.emplace(m_ioContext.get_executor());
    m_running = true;
    m_firstPacket = true;
    try {
        m_workerThread = boost::thread([this] { m_ioContext.run(); });
    } catch (...) {
        // Nothing is queued yet, so nothing holds the connection from inside its own context.
        m_running = false;
        m_work.reset();
        throw;
    }
    // The first attempt runs at once, on the worker thread, which owns the timer.
    std::shared_ptr<TcpConnection> self = shared_from_this();
    boost::asio::post(m_ioContext, [self] { self->startReconnectTimer(boost::posix_time::neg_infin); });
}

// Runs under the registry lock only: the worker thread may be waiting for the connection lock.
void TcpConnection::stopConnection()
{
    if (!m_work)
        return;
    ZELM_DEBUG(logger(), " Stoping connection");
    m_running = false;
    m_work.reset();
    // The socket and the timer belong to the worker thread: they are closed there. Whatever
    // completes afterwards sees the connection not running and does nothing.
    boost::asio::post(m_ioContext, [this] {
        boost::system::error_code ignored;
        m_reconnectTimer.cancel(ignored);
        m_socket.close(ignored);
    });
    if (m_workerThread.joinable()) {
        try {
            m_workerThread.join();
        } catch (std::exception const& e) {
            ZELM_ERROR(logger(), " Error while joining of thread: " << e.what());
        }
    }
    ZELM_DEBUG(logger(), " Stopped connection");
}

void TcpConnection::startReconnectTimer(boost::posix_time::time_duration const& delay)
{
    boost::system::error_code ignored;
    m_reconnectTimer.expires_from_now(delay, ignored);
    std::shared_ptr<TcpConnection> self = shared_from_this();
    m_reconnectTimer.async_wait([self](boost::system::error_code const& ec) { self->onReconectTimer(ec); });
}

void TcpConnection::onReconectTimer(boost::system::error_code const& ec)
{
    if (ec || !running())
        return;
    // Resolves a host name too, synchronously on this thread.
    boost::shared_ptr<asio::ConnectionInfo> const info = asio::parseConnectionInfo(m_connectionString.c_str());
    if (!info) {
        ZELM_ERROR(logger(), " Connection info is empty");
        startReconnectTimer(RECONNECT_PERIOD);
        return;
    }
    ZELM_DEBUG(logger(), " Connecting");
    boost::system::error_code ignored;
    m_socket.close(ignored);
    std::shared_ptr<TcpConnection> self = shared_from_this();
    m_socket.async_connect(info->endpoint, [self](boost::system::error_code const& connectError) {
        self->onConnect(connectError);
    });
}

void TcpConnection::onConnect(boost::system::error_code const& ec)
{
    if (!running())
        return;
    if (ec) {
        ZELM_ERROR(logger(), " Connecting finish with error : " << ec.value() << "." << ec.message());
        startReconnectTimer(RECONNECT_PERIOD);
        return;
    }
    ZELM_DEBUG(logger(), " Connected, start receive");
    startReceive();
}

void TcpConnection::startReceive()
{
    std::shared_ptr<TcpConnection> self = shared_from_this();
    m_socket.async_read_some(m_receiveBuffer.prepare(READ_SIZE),
        [self](boost::system::error_code const& ec, std::size_t n) { self->onRead(ec, n); });
}

void TcpConnection::onRead(boost::system::error_code const& ec, std::size_t n)
{
    if (!running())
        return;
    if (ec) {
        ZELM_ERROR(logger(), " Error in connection because of " << ec.value() << "." << ec.message());
        m_receiveBuffer.consume(m_receiveBuffer.size());
        startReconnectTimer(RECONNECT_PERIOD);
        return;
    }
    m_receiveBuffer.commit(n);
    if (m_firstPacket) {
        m_firstPacket = false;
        ZELM_DEBUG(logger(), " First packet from server received, size=" << n);
    }
    bool lost = !dispatchPackets();
    if (!lost && m_receiveBuffer.size() >= Limits::TCP_UNCONSUMED_STREAM_BYTES) {
        // No client recognises a packet in all these bytes: the stream's framing is lost.
        ZELM_LOG_COLLAPSED(m_collapser, logger(), LogLevel::Error, 100,
            " No client takes a packet out of " << m_receiveBuffer.size() << " received bytes (limit "
                                                << Limits::TCP_UNCONSUMED_STREAM_BYTES
                                                << "), dropping the connection");
        lost = true;
    }
    if (lost) {
        // The device gets a fresh connection, and the clients a fresh stream, after the usual wait.
        m_receiveBuffer.consume(m_receiveBuffer.size());
        boost::system::error_code ignored;
        m_socket.close(ignored);
        startReconnectTimer(RECONNECT_PERIOD);
        return;
    }
    startReceive();
}

bool TcpConnection::dispatchPackets()
{
    while (m_receiveBuffer.size() > 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_clients.empty()) {
            m_receiveBuffer.consume(m_receiveBuffer.size());
            return true;
        }
        char const* const begin = static_cast<char const*>(m_receiveBuffer.data().data());
        ITcpConnectionClient::Range const range(begin, begin + m_receiveBuffer.size());
        std::size_t packetSize = 0;
        std::string packetText;
        bool handled = false;
        // A client's parser may throw on what a device sent; on this thread that would end the
        // process. Where its packet ends is unknown then, so the stream is given up like a lost framing.
        try {
            for (ITcpConnectionClient* client : m_clients) {
                if (client->handlePacket(range, packetSize, packetText)) {
                    handled = true;
                    break;
                }
            }
        } catch (std::exception const& e) {
            ZELM_LOG_COLLAPSED(m_collapser, logger(), LogLevel::Error, 100,
                " A client failed on received bytes (" << e.what() << "), dropping the connection");
            return false;
        } catch (...) {
            ZELM_LOG_COLLAPSED(m_collapser, logger(), LogLevel::Error, 100,
                " A client failed on received bytes, dropping the connection");
            return false;
        }
        if (packetSize == 0)
            return true;
        m_receiveBuffer.consume(std::min(packetSize, m_receiveBuffer.size()));
        if (!handled && !packetText.empty())
            ZELM_DEBUG(logger(), " Received packet, that is not processed by any client. Packet: " << packetText);
    }
    return true;
}

} // namespace Utility
} // namespace Zelm
