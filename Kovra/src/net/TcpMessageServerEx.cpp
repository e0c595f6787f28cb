// The per-port client server: the port registry, each port's server and its sessions.
#include "net/TcpMessageServerEx.h"

#include <algorithm>
#include <cstdlib>

#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include "Limits.h"

namespace Zelm {
namespace TcpServerEx {

namespace {

boost::mutex& registryMutex()
{
    static boost::mutex mutex;
    return mutex;
}

// A server that a driver left registered would otherwise run on into the static destruction at
// exit, calling clients and loggers that are gone by then.
struct Registry {
    std::map<unsigned short, boost::shared_ptr<Server>> servers;

    // The ones started after the exit hook ran.
    ~Registry()
    {
        for (auto& entry : servers)
            entry.second->silence();
    }
};

std::map<unsigned short, boost::shared_ptr<Server>>& registry()
{
    static Registry registry;
    return registry.servers;
}

// Registered with the first server, so it runs before the statics that existed by then (the host's
// logger, static driver objects) are destroyed. Whatever is still registered is stopped without a
// word: the host's logger may already be gone in any case.
void stopAllAtExit()
{
    boost::lock_guard<boost::mutex> lock(registryMutex());
    for (auto& entry : registry())
        entry.second->silence();
    registry().clear();
}

// Built during static initialisation so that the first concurrent callers do not race on them.
struct EarlyInit {
    EarlyInit()
    {
        registryMutex();
        registry();
    }
} const earlyInit;

// An accept that fails twice in a row (out of file descriptors, say) waits this long before the
// next one, so that the port's thread does not spin on it.
std::chrono::milliseconds const ACCEPT_RETRY_DELAY(1000);

} // namespace

void startForClient(unsigned short port, ILogger* logger, std::string const& address, IClient* client)
{
    boost::lock_guard<boost::mutex> lock(registryMutex());
    boost::shared_ptr<Server> server;
    auto const it = registry().find(port);
    if (it != registry().end()) {
        server = it->second;
    } else {
        try {
            server = boost::make_shared<Server>(port, logger);
        } catch (std::exception const& e) {
            ZELM_ERROR(logger, "Can't create TCP Server with port: " << e.what());
            return;
        }
        registry()[port] = server;
        static bool const exitHook = std::atexit(stopAllAtExit) == 0;
        (void)exitHook;
    }
    server->registerClient(address, client);
}

void stopForClient(unsigned short port, std::string const& address)
{
    boost::lock_guard<boost::mutex> lock(registryMutex());
    auto const it = registry().find(port);
    if (it == registry().end())
        return;
    // The server's thread never takes the registry lock, so the join in the server's destructor
    // can run while it is held.
    if (it->second->unregisterClient(address))
        registry().erase(it);
}

namespace detail {

// Completes an accept on the port's thread; the server outlives it (its thread is joined first).
struct AcceptHandler {
    Server* server;
    boost::shared_ptr<Session> session;

    void operator()(boost::system::error_code const& ec)
    {
        if (!ec) {
            server->m_acceptFailedLast = false;
            boost::system::error_code endpointError;
            boost::asio::ip::tcp::endpoint const remote = session->getSocket().remote_endpoint(endpointError);
            // A connection reset before its accept completed; a flood of them is logged collapsed.
            if (endpointError)
                ZELM_LOG_COLLAPSED(server->m_collapser, server->logger(), LogLevel::Error, 100,
                    " can't get endPoint - " << endpointError.message());
            else
                server->addClientSession(remote.address().to_string(), remote.port(), session);
            // Unless the client map took it, the session goes with this handler and closes.
            session.reset();
            server->listen();
            return;
        }
        if (!server->m_active) {
            ZELM_DEBUG(server->logger(), " finishing accepting on destroy with " << ec.value() << "." << ec.message());
            server->listen();
            return;
        }
        ZELM_ERROR(server->logger(), " can't accept connection - " << ec.value() << "." << ec.message());
        if (server->m_acceptFailedLast) {
            server->listenAfterPause();
        } else {
            server->m_acceptFailedLast = true;
            server->listen();
        }
    }
};

} // namespace detail

Server::Server(unsigned short port, ILogger* logger)
    : LoggerOwner(logger, "Server " + std::to_string(port)),
      m_context(std::make_shared<detail::PortContext>()),
      m_acceptor(m_context->io),
      m_acceptRetryTimer(m_context->io)
{
    boost::asio::ip::tcp::endpoint const endpoint(boost::asio::ip::tcp::v4(), port);
    // The throwing forms name the failed step ("open", "set_option", "bind", "listen").
    m_acceptor.open(endpoint.protocol());
    m_acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    m_acceptor.bind(endpoint);
    m_acceptor.listen(LISTEN_BACKLOG);
    ZELM_INFO(this->logger(), " Create server, max_connection=" << LISTEN_BACKLOG);
}

Server::~Server()
{
    stop();
    // Nothing is queued for the port any more. Sends queued after the thread ended still get
    // their handlers, here: every socket is closed by now, so they end at once.
    m_context->close();
    m_context->io.restart();
    m_context->io.poll();
    ZELM_INFO(logger(), " Destroy server");
}

void Server::start()
{
    ZELM_DEBUG(logger(), " Start tcp server, active=" << m_active.load());
    int inactive = 0;
    if (!m_active.compare_exchange_strong(inactive, 1))
        return;
    // The thread does not run yet, so the first accept is started from here.
    listen();
    m_thread = boost::thread([this] { m_context->io.run(); });
}

void Server::stop()
{
    ZELM_DEBUG(logger(), " Stop tcp server, active=" << m_active.load());
    int active = 1;
    if (!m_active.compare_exchange_strong(active, 0))
        return;
    // The acceptor and the sockets belong to the port's thread: they are closed there.
    m_context->post([this] { closeEverything(); });
    {
        boost::unique_lock<boost::shared_mutex> lock(m_clientMapMutex);
        for (auto& entry : m_clients)
            stopClientSessions(entry.first, entry.second);
        m_clients.clear();
    }
    if (m_thread.joinable() && m_thread.get_id() != boost::this_thread::get_id())
        m_thread.join();
    ZELM_DEBUG(logger(), " Tcp server stopped");
}

// Port thread: ends every pending operation, so that the thread's run returns.
void Server::closeEverything()
{
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
    m_acceptRetryTimer.cancel(ignored);
    for (boost::weak_ptr<Session> const& weak : m_liveSessions)
        if (boost::shared_ptr<Session> session = weak.lock())
            session->stopRead();
    m_liveSessions.clear();
}

void Server::listen()
{
    if (!m_active) {
        ZELM_DEBUG(logger(), " listen canceled");
        return;
    }
    boost::shared_ptr<Session> session = boost::make_shared<Session>(this);
    if (m_liveSessions.size() >= m_pruneAt) {
        m_liveSessions.erase(std::remove_if(m_liveSessions.begin(), m_liveSessions.end(),
                                 [](boost::weak_ptr<Session> const& weak) { return weak.expired(); }),
            m_liveSessions.end());
        m_pruneAt = std::max<std::size_t>(64, 2 * m_liveSessions.size());
    }
    m_liveSessions.push_back(session);
    m_acceptor.async_accept(session->getSocket(), detail::AcceptHandler{this, session});
}

void Server::listenAfterPause()
{
    m_acceptRetryTimer.expires_after(ACCEPT_RETRY_DELAY);
    m_acceptRetryTimer.async_wait([this](boost::system::error_code const&) { listen(); });
}

void Server::registerClient(std::string const& address, IClient* client)
{
    ZELM_INFO(logger(), " Register client [" << static_cast<void const*>(client) << "] for " << address);
    boost::unique_lock<boost::shared_mutex> lock(m_clientMapMutex);
    if (!client) {
        // Its sessions would be accepted and then never read.
        ZELM_ERROR(logger(), " Refused to register an empty client for " << address);
        return;
    }
    if (m_clients.count(address)) {
        ZELM_ERROR(logger(), " This client [" << static_cast<void const*>(client) << "] has already registered");
        return;
    }
    m_clients[address] = ClientEntry(client, std::vector<boost::shared_ptr<Session>>());
    ZELM_INFO(logger(), " Clients after reg: " << clientMapTextLocked());
    if (m_clients.size() == 1)
        start();
}

bool Server::unregisterClient(std::string const& address)
{
    ZELM_INFO(logger(), " UnRegister client for " << address);
    boost::unique_lock<boost::shared_mutex> lock(m_clientMapMutex);
    auto const it = m_clients.find(address);
    if (it != m_clients.end()) {
        stopClientSessions(it->first, it->second);
        m_clients.erase(it);
    }
    ZELM_INFO(logger(), " Clients after unreg: " << clientMapTextLocked());
    return m_clients.empty();
}

void Server::addClientSession(std::string const& address, unsigned short port, boost::shared_ptr<Session> session)
{
    boost::unique_lock<boost::shared_mutex> lock(m_clientMapMutex);
    auto const it = m_clients.find(address);
    if (it == m_clients.end()) {
        // Any host may connect to the port, as often as it likes: collapsed, not one line each.
        ZELM_LOG_COLLAPSED(m_collapser, logger(), LogLevel::Warning, 100, " can't find client for address - " << address);
        return;
    }
    std::vector<boost::shared_ptr<Session>>& sessions = it->second.second;
    sessions.push_back(session);
    ZELM_DEBUG(logger(), " Add session [" << static_cast<void const*>(session.get()) << ", remote port " << port
                                          << "] for " << address << ", all sessions=" << sessions.size());
    session->startRead(it->second.first, address, port);
}

void Server::delClientSession(std::string const& address, unsigned short, boost::shared_ptr<Session> session)
{
    boost::unique_lock<boost::shared_mutex> lock(m_clientMapMutex);
    auto const it = m_clients.find(address);
    if (it == m_clients.end()) {
        ZELM_WARNING(logger(), " can't find client for address - " << address);
        return;
    }
    std::vector<boost::shared_ptr<Session>>& sessions = it->second.second;
    auto const found = std::find(sessions.begin(), sessions.end(), session);
    if (found != sessions.end())
        sessions.erase(found);
    else
        ZELM_ERROR(logger(), " can't remote session [" << static_cast<void const*>(session.get())
                                                        << "] for for address - " << address);
}

// Runs with the client-map lock held exclusively.
void Server::stopClientSessions(std::string const& address, ClientEntry& entry)
{
    if (!entry.second.empty())
        ZELM_DEBUG(logger(),
            " UnRegister client for " << address << " with active session(s): " << entry.second.size());
    for (boost::shared_ptr<Session> const& session : entry.second)
        session->stopRead();
}

std::string Server::clientMapToString() const
{
    boost::shared_lock<boost::shared_mutex> lock(m_clientMapMutex);
    return clientMapTextLocked();
}

std::string Server::clientMapTextLocked() const
{
    std::string text = "{ ";
    for (auto const& entry : m_clients)
        text += entry.first + "; ";
    return text + "}";
}

Session::Session(Server* server)
    : LoggerOwner(server, "port ?"), m_server(server), m_context(server->m_context), m_socket(m_context->io)
{
}

Session::~Session()
{
    // Nothing else uses the socket any more: every operation holds the session.
    if (m_reading.exchange(0) == 1) {
        boost::system::error_code ignored;
        m_socket.close(ignored);
    }
}

void Session::startRead(IClient* client, std::string const& address, unsigned short port)
{
    int idle = 0;
    if (!m_reading.compare_exchange_strong(idle, 1)) {
        ZELM_ERROR(logger(), " Attempt start read for started session");
        return;
    }
    m_address = address;
    m_port = port;
    m_name = "from " + address + ":" + std::to_string(port);
    updatePrefix();
    readData(client);
}

void Session::readData(IClient* client)
{
    boost::shared_ptr<Session> self = shared_from_this();
    m_socket.async_read_some(m_buffer.prepare(READ_SIZE),
        [self, client](boost::system::error_code const& ec, std::size_t n) { self->handleRead(ec, n, client); });
}

void Session::handleRead(boost::system::error_code const& ec, std::size_t n, IClient* client)
{
    if (ec == boost::asio::error::operation_aborted)
        return;
    boost::shared_lock<boost::shared_mutex> lock(m_server->m_clientMapMutex);
    // Stopped while this read was completing: the client may be gone already.
    if (m_reading == 0)
        return;
    m_buffer.commit(n);
    if (!client) {
        ZELM_ERROR(logger(), " Unexpected situation, empty client");
        return;
    }
    boost::shared_ptr<Session> self = shared_from_this();
    auto unconsumed = [this] {
        char const* const begin = static_cast<char const*>(m_buffer.data().data());
        return IClient::Range(begin, begin + m_buffer.size());
    };
    // A client's parser may throw on what a device sent; on the port's thread that would end the
    // process. Where its message ends is unknown then, so the session goes as after a lost framing.
    auto failed = [this](char const* what) {
        ZELM_LOG_COLLAPSED(m_collapser, logger(), LogLevel::Error, 100,
            " The client failed on received bytes (" << what << "), closing the session");
    };
    bool lost = false;
    try {
        while (m_buffer.size() > 0 && m_reading == 1) {
            std::size_t const used = client->handleData(unconsumed(), self);
            if (used == 0)
                break;
            m_buffer.consume(std::min(used, m_buffer.size()));
        }
    } catch (std::exception const& e) {
        failed(e.what());
        lost = true;
    } catch (...) {
        failed("unknown exception");
        lost = true;
    }
    if (m_reading == 0)
        return;
    if (!ec && !lost && m_buffer.size() >= Limits::TCP_UNCONSUMED_STREAM_BYTES) {
        // The client finds no message in all these bytes: the device's framing is lost.
        ZELM_LOG_COLLAPSED(m_collapser, logger(), LogLevel::Error, 100,
            " The client takes no message out of " << m_buffer.size() << " received bytes (limit "
                                                   << Limits::TCP_UNCONSUMED_STREAM_BYTES
                                                   << "), closing the session");
        lost = true;
    }
    if (!ec && !lost) {
        readData(client);
        return;
    }
    try {
        client->handleSessionEnd(unconsumed(), self);
    } catch (std::exception const& e) {
        failed(e.what());
    } catch (...) {
        failed("unknown exception");
    }
    m_buffer.consume(m_buffer.size());
    lock.unlock();
    if (lost)
        stopRead();
    m_server->delClientSession(m_address, m_port, self);
}

void Session::stopRead()
{
    int reading = 1;
    if (!m_reading.compare_exchange_strong(reading, 0))
        return;
    // The pending read ends with operation_aborted on the port's thread.
    if (m_context->onPortThread()) {
        boost::system::error_code ignored;
        m_socket.close(ignored);
        return;
    }
    boost::shared_ptr<Session> self = shared_from_this();
    if (!m_context->post([self] {
            boost::system::error_code ignored;
            self->m_socket.close(ignored);
        })) {
        // The port's thread has ended: nothing else uses the socket.
        boost::system::error_code ignored;
        m_socket.close(ignored);
    }
}

void Session::send(std::string const& data, SendHandler handler)
{
    // A copy: the bytes wait in the session's queue while earlier sends go out.
    PendingWrite write{std::make_shared<std::string const>(data), std::move(handler)};
    boost::shared_ptr<Session> self = shared_from_this();
    if (!m_context->post([self, write]() mutable { self->queueWrite(std::move(write)); }))
        write.handler(boost::asio::error::operation_aborted);
}

// Port thread.
void Session::queueWrite(PendingWrite write)
{
    if (m_reading == 0) {
        write.handler(boost::asio::error::operation_aborted);
        return;
    }
    // A device that sends on but reads nothing would have its replies pile up here for ever.
    if (m_pendingBytes >= Limits::TCP_SERVER_PENDING_SEND_BYTES) {
        ZELM_LOG_COLLAPSED(m_collapser, logger(), LogLevel::Error, 100,
            " The device reads no replies: " << m_pendingBytes << " bytes wait to be sent (limit "
                                             << Limits::TCP_SERVER_PENDING_SEND_BYTES << "), the send fails");
        write.handler(boost::asio::error::no_buffer_space);
        return;
    }
    m_pendingBytes += write.bytes->size();
    m_writes.push_back(std::move(write));
    if (m_writes.size() == 1)
        startWrite();
}

void Session::startWrite()
{
    boost::shared_ptr<Session> self = shared_from_this();
    std::string const& bytes = *m_writes.front().bytes;
    // async_write goes out in pieces of at most 64 KiB until all is written or an error occurs.
    boost::asio::async_write(m_socket, boost::asio::buffer(bytes),
        [self](boost::system::error_code const& ec, std::size_t) { self->onWrite(ec); });
}

void Session::onWrite(boost::system::error_code const& ec)
{
    SendHandler handler = std::move(m_writes.front().handler);
    m_pendingBytes -= m_writes.front().bytes->size();
    m_writes.pop_front();
    handler(ec);
    if (m_writes.empty())
        return;
    if (m_reading == 0) {
        std::deque<PendingWrite> aborted;
        aborted.swap(m_writes);
        m_pendingBytes = 0;
        for (PendingWrite& write : aborted)
            write.handler(boost::asio::error::operation_aborted);
        return;
    }
    startWrite();
}

} // namespace TcpServerEx
} // namespace Zelm
