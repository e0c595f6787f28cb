// The one-message-per-connection TCP server and its sessions.
#include "net/TcpMessageServer.h"

#include <stdexcept>

#include "LoggerHelper.h"

namespace Zelm {
namespace Utility {

namespace {

// A failing accept (out of file descriptors, for one) is tried again after this pause rather than
// ending the accept loop or spinning on it.
std::chrono::milliseconds const ACCEPT_RETRY_DELAY(1000);

} // namespace

std::size_t const TcpMessageServer::MESSAGE_SIZE;
int const TcpMessageServer::LISTEN_BACKLOG;

TcpMessageServer::TcpMessageServer(boost::asio::io_context& ioContext, unsigned short port, ILogger* logger,
    MessageCallback callback)
    : m_acceptor(ioContext),
      m_logger(logger),
      m_sessionLogger(std::make_shared<LoggerLink>(logger)),
      m_ioContext(ioContext),
      m_callback(std::move(callback)),
      m_retryTimer(ioContext),
      m_liveness(std::make_shared<Liveness>())
{
    if (!m_callback)
        throw std::invalid_argument("TcpMessageServer needs a message callback");
    boost::asio::ip::tcp::endpoint const endpoint(boost::asio::ip::tcp::v4(), port);
    // The throwing forms name the failed step ("open", "set_option", "bind", "listen"); the
    // acceptor closes again when the constructor throws.
    m_acceptor.open(endpoint.protocol());
    m_acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    m_acceptor.bind(endpoint);
    m_acceptor.listen(LISTEN_BACKLOG);
    startAccept();
}

TcpMessageServer::~TcpMessageServer()
{
    {
        std::lock_guard<std::mutex> lock(m_liveness->mutex);
        m_liveness->alive = false;
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
        m_retryTimer.cancel(ignored);
    }
    // Each session stops under its own lock, so a delivery running on another thread finishes
    // first and none starts afterwards.
    m_closeAll();
    m_closeAll.disconnect_all_slots();
    // A line a session is writing on another thread is waited for.
    m_sessionLogger->cut();
}

void TcpMessageServer::startAccept()
{
    boost::shared_ptr<TcpMetadataSession> session(new TcpMetadataSession(m_ioContext, m_callback, m_sessionLogger));
    std::shared_ptr<Liveness> liveness = m_liveness;
    m_acceptor.async_accept(session->socket(), [this, liveness, session](boost::system::error_code const& ec) {
        std::lock_guard<std::mutex> lock(liveness->mutex);
        if (liveness->alive)
            handleAccept(ec, session);
    });
}

// Runs with the liveness lock held.
void TcpMessageServer::handleAccept(boost::system::error_code const& ec, boost::shared_ptr<TcpMetadataSession> session)
{
    if (ec) {
        if (ec != boost::asio::error::operation_aborted) {
            ZELM_ERROR(m_logger, " Error while accepting : " << ec.value() << "." << ec.message());
            retryAccept();
        }
        return;
    }
    int stopped = 0;
    if (!session->m_started.compare_exchange_strong(stopped, 1)) {
        startAccept();
        return;
    }
    session->m_closeAllConnection = m_closeAll.connect(
        boost::signals2::signal<void()>::slot_type(&TcpMetadataSession::stopSession, session.get()).track(session));
    // Without the session's lock: the liveness lock held here keeps the destructor's stop away
    // until the read has started. A destructor run from a delivery holds that session's lock as it
    // takes the liveness lock, so the two are never taken in the other order.
    session->startRead(MESSAGE_SIZE);
    startAccept();
}

void TcpMessageServer::retryAccept()
{
    m_retryTimer.expires_after(ACCEPT_RETRY_DELAY);
    std::shared_ptr<Liveness> liveness = m_liveness;
    m_retryTimer.async_wait([this, liveness](boost::system::error_code const& ec) {
        std::lock_guard<std::mutex> lock(liveness->mutex);
        if (!ec && liveness->alive)
            startAccept();
    });
}

TcpMetadataSession::TcpMetadataSession(boost::asio::io_context& ioContext,
    TcpMessageServer::MessageCallback const& callback, std::shared_ptr<LoggerLink> logger)
    : m_socket(ioContext), m_callback(callback), m_logger(std::move(logger))
{
}

// Runs with the session lock held, or for the first read with the server's liveness lock.
void TcpMetadataSession::startRead(std::size_t wanted)
{
    boost::shared_ptr<TcpMetadataSession> self = shared_from_this();
    m_socket.async_read_some(m_buffer.prepare(wanted), [self, wanted](boost::system::error_code const& ec, std::size_t n) {
        handleRead(self, ec, n, wanted);
    });
}

void TcpMetadataSession::stopSession()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    int started = 1;
    if (!m_started.compare_exchange_strong(started, 0))
        return;
    boost::system::error_code ignored;
    m_socket.close(ignored);
    if (m_closeAllConnection.connected())
        m_closeAllConnection.disconnect();
}

void handleRead(boost::shared_ptr<TcpMetadataSession> session, boost::system::error_code const& ec, std::size_t n,
    std::size_t wanted)
{
    if (ec == boost::asio::error::operation_aborted)
        return;
    std::lock_guard<std::recursive_mutex> lock(session->m_mutex);
    if (session->m_started == 0) {
        ZELM_DEBUG(session->m_logger.get(), " Tcp session inactivated");
        return;
    }
    if (ec) {
        ZELM_DEBUG(session->m_logger.get(), " Erroe while reading : " << ec.message());
        session->stopSession();
        return;
    }
    session->m_buffer.commit(n);
    // At most two reads' worth is ever buffered: the buffer stays below twice the message size.
    if (session->m_buffer.size() < wanted) {
        session->startRead(wanted);
        return;
    }
    session->m_callback(static_cast<char const*>(session->m_buffer.data().data()), session->m_buffer.size());
    session->stopSession();
}

} // namespace Utility
} // namespace Zelm
