// A TCP server that takes one message per incoming connection from devices that connect and push
// data: it reads until the message size has arrived, hands the bytes to the driver and closes the
// connection. It runs on the driver's io_context and has no thread of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>

#include "LoggerLink.h"
#include "sdk/Logger.h"

namespace Zelm {
namespace Utility {

class TcpMetadataSession;

// Receives up to `wanted` more bytes for the session, or delivers its message once enough are in.
void handleRead(boost::shared_ptr<TcpMetadataSession> session, boost::system::error_code const& ec, std::size_t n,
    std::size_t wanted);

class TcpMessageServer {
public:
    // The driver's callback: the first received byte and the number of bytes, valid only during
    // the call, on a thread that runs the io_context.
    typedef boost::function<void(char const*, std::size_t)> MessageCallback;

    // A message is delivered once this many bytes have arrived; each read asks for as many.
    static std::size_t const MESSAGE_SIZE = 2500;
    static int const LISTEN_BACKLOG = 128;

    // Listens on the port on all IPv4 addresses. Throws boost::system::system_error ("open",
    // "set_option", "bind", "listen") when the port cannot be had; throws std::invalid_argument
    // for an empty callback.
    TcpMessageServer(boost::asio::io_context& ioContext, unsigned short port, ILogger* logger,
        MessageCallback callback);
    TcpMessageServer(TcpMessageServer const&) = delete;
    TcpMessageServer& operator=(TcpMessageServer const&) = delete;
    // Closes the acceptor and every open session without deliveries. No callback runs and no
    // session logs once the destructor has returned.
    ~TcpMessageServer();

    ILogger* getLogger() const { return m_logger; }

    void startAccept();
    void handleAccept(boost::system::error_code const& ec, boost::shared_ptr<TcpMetadataSession> session);

private:
    // Shared with the pending accept and retry wait, which complete after the server has gone
    // when the io_context outlives it; its lock serialises them with the destructor.
    struct Liveness {
        std::mutex mutex;
        bool alive = true;
    };

    void retryAccept();

    boost::asio::ip::tcp::acceptor m_acceptor;
    ILogger* m_logger;
    // What the sessions log through: a read that completed before the destructor stopped its
    // session still ends afterwards, on whichever thread runs it, and the destructor cuts this.
    std::shared_ptr<LoggerLink> m_sessionLogger;
    boost::asio::io_context& m_ioContext;
    MessageCallback m_callback;
    boost::signals2::signal<void()> m_closeAll;
    boost::asio::steady_timer m_retryTimer;
    std::shared_ptr<Liveness> m_liveness;
};

class TcpMetadataSession : public boost::enable_shared_from_this<TcpMetadataSession> {
public:
    TcpMetadataSession(boost::asio::io_context& ioContext, TcpMessageServer::MessageCallback const& callback,
        std::shared_ptr<LoggerLink> logger);
    TcpMetadataSession(TcpMetadataSession const&) = delete;
    TcpMetadataSession& operator=(TcpMetadataSession const&) = delete;

    boost::asio::ip::tcp::socket& socket() { return m_socket; }
    void stopSession();

private:
    friend class TcpMessageServer;
    friend void handleRead(boost::shared_ptr<TcpMetadataSession> session, boost::system::error_code const& ec,
        std::size_t n, std::size_t wanted);

    void startRead(std::size_t wanted);

    boost::asio::ip::tcp::socket m_socket;
    std::atomic<int> m_started{0};
    boost::asio::streambuf m_buffer;
    // Leaves the close-all signal also when the session goes without having been stopped.
    boost::signals2::scoped_connection m_closeAllConnection;
    TcpMessageServer::MessageCallback m_callback;
    std::shared_ptr<LoggerLink> const m_logger;
    // Serialises the use of the socket and the delivery on the io_context's threads with a stop
    // from the server's destructor on the driver's thread. Recursive: a callback may destroy the
    // server, which stops this very session.
    std::recursive_mutex m_mutex;
};

} // namespace Utility
} // namespace Zelm
