// One WebSocket connection of WebSocketClient (RFC 6455): resolve, connect, TLS for wss, the HTTP
// upgrade with one answer to a 401 challenge (Basic or Digest, RFC 7617 / RFC 2617), the read loop,
// a write queue and the close handshake. Framing and the handshake checks are Boost.Beast's.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/compose.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/shared_ptr.hpp>

#include "LoggerHelper.h"
#include "websocket/WebSocketClient.h"

namespace Zelm {
namespace http {
class IHttpAuthorizer;
}
namespace asio {
class ConnectionInfo;
}
namespace Utility {

class WebSocketSessionBase : public std::enable_shared_from_this<WebSocketSessionBase> {
public:
    typedef WebSocketClient::ErrorCallback ErrorCallback;
    typedef WebSocketClient::MessageCallback MessageCallback;
    typedef WebSocketClient::RequestDecorator RequestDecorator;

    WebSocketSessionBase(asio::ConnectionInfo const& connection, std::string const& target,
        boost::asio::io_context& io, std::shared_ptr<ILogger> const& logger);
    virtual ~WebSocketSessionBase();
    WebSocketSessionBase(WebSocketSessionBase const&) = delete;
    WebSocketSessionBase& operator=(WebSocketSessionBase const&) = delete;

    virtual void run(ErrorCallback const& onConnect, ErrorCallback const& onError, MessageCallback const& onMessage);
    virtual void write(char const* data, unsigned long size, WebSocketClient::MessageType type) = 0;
    virtual void close() = 0;
    virtual void start() = 0;

    void setRequestDecorator(RequestDecorator const& decorator) { m_decorator = decorator; }
    void setTimeout(boost::posix_time::time_duration const& timeout) { m_timeout = timeout; }

    // The Host field of the upgrade request: an IPv6 address in brackets, the port when it is not
    // the scheme's default (RFC 7230 section 5.4).
    static std::string hostField(std::string const& host, unsigned short port, bool tls);

protected:
    // Chooses the authoriser from the 401 answer; false when the challenge cannot or may not be
    // answered (the caller then reports the refused upgrade).
    bool updateAutrhozationScheme();
    std::string credential() const;
    // Reports the outcome of the connection attempt, once per attempt.
    void reportConnect(boost::system::error_code const& error);
    void reportError(boost::system::error_code const& error);
    ILogger* logger() const { return m_logger.get(); }

    std::string m_host;
    std::uint16_t m_port;
    std::string m_target;
    std::string m_login;
    std::string m_password;
    std::uint32_t m_authKind;
    boost::asio::io_context& m_io;
    std::shared_ptr<ILogger> m_logger;
    boost::asio::ip::tcp::resolver m_resolver;
    boost::shared_ptr<http::IHttpAuthorizer> m_authorizer;
    boost::beast::websocket::response_type m_response;
    boost::beast::flat_buffer m_readBuffer;
    bool m_closing = false;
    ErrorCallback m_onConnect;
    ErrorCallback m_onError;
    MessageCallback m_onMessage;
    RequestDecorator m_decorator;

    // Deadline of the current connection step; a step that outlives it is cut off and reported
    // as timed out.
    boost::asio::steady_timer m_deadline;
    boost::posix_time::time_duration m_timeout;
    std::uint64_t m_deadlineId = 0;
    bool m_timedOut = false;
    bool m_connecting = false;
    bool m_open = false;
    // A close handshake is under way and has not reported yet; the deadline bounds it as well.
    bool m_closePending = false;
    bool m_closeTimedOut = false;

    struct Outgoing {
        std::string bytes;
        bool text;
    };
    // What a queued message costs: its bytes and its entry, so that empty messages count too.
    static std::size_t cost(Outgoing const& message) { return message.bytes.size() + sizeof(Outgoing); }
    // Drops the queued messages, all but the one being written when a write is in flight.
    void dropQueue();
    std::deque<Outgoing> m_queue;
    std::size_t m_queuedBytes = 0; // cost of every message in the queue, the one being written included
    bool m_writing = false;
    LoggerDetail::LogCollapserMaker m_collapser;
};

// The TLS layer of a wss stream. Its teardown (found by argument-dependent lookup, below) keeps
// the WebSocket outcome when the TLS shutdown after the close frames fails: devices commonly drop
// the TCP connection without a close_notify, or still send data the client no longer reads.
class TlsLayer : public boost::asio::ssl::stream<boost::asio::ip::tcp::socket> {
public:
    using boost::asio::ssl::stream<boost::asio::ip::tcp::socket>::stream;
};

namespace detail {
struct TlsTeardown {
    TlsLayer& stream;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code const& = boost::system::error_code())
    {
        if (!started) {
            started = true;
            stream.async_shutdown(std::move(self));
            return;
        }
        // The close frames have been exchanged, or the connection failed at the WebSocket level,
        // before the teardown: that outcome is the one to report, whatever the TLS shutdown says.
        self.complete(boost::system::error_code());
    }
};
} // namespace detail

template <class Handler>
void async_teardown(boost::beast::role_type, TlsLayer& stream, Handler&& handler)
{
    boost::asio::async_compose<Handler, void(boost::system::error_code)>(detail::TlsTeardown{stream}, handler, stream);
}

template <class NextLayer>
class WebSocketSessionImpl : public WebSocketSessionBase {
public:
    using WebSocketSessionBase::WebSocketSessionBase;
    ~WebSocketSessionImpl() override;

    void write(char const* data, unsigned long size, WebSocketClient::MessageType type) override;
    void close() override;
    void start() override;

protected:
    typedef boost::beast::websocket::stream<NextLayer> Stream;
    virtual std::unique_ptr<Stream> makeStream() = 0;
    virtual bool isTls() const = 0;
    boost::asio::ip::tcp::socket& socket();
    std::shared_ptr<WebSocketSessionImpl> self();

    void armDeadline();
    void disarmDeadline();
    // The error to report for a step that ended with error: timed out when the deadline cut it off,
    // aborted when a close came while connecting.
    boost::system::error_code stepError(boost::system::error_code const& error) const;

    void handleResolve(boost::system::error_code const& error, boost::asio::ip::tcp::resolver::results_type results);
    void handleConnect(boost::system::error_code const& error);
    void handleSslHandshake(boost::system::error_code const& error);
    void upgrade();
    void handleHandshake(boost::system::error_code const& error);
    void read();
    void handleRead(boost::system::error_code const& error, std::size_t bytes);
    void writeNext();
    void handleWrite(boost::system::error_code const& error, std::size_t bytes);
    void handleClose(boost::system::error_code const& error);

    std::unique_ptr<Stream> m_stream;
};

class WsSession : public WebSocketSessionImpl<boost::asio::ip::tcp::socket> {
public:
    WsSession(asio::ConnectionInfo const& connection, std::string const& target, boost::asio::io_context& io,
        std::shared_ptr<ILogger> const& logger);
    ~WsSession() override;

private:
    std::unique_ptr<Stream> makeStream() override;
    bool isTls() const override { return false; }
};

class WssSession : public WebSocketSessionImpl<TlsLayer> {
public:
    WssSession(asio::ConnectionInfo const& connection, std::string const& target, boost::asio::io_context& io,
        std::shared_ptr<ILogger> const& logger);
    ~WssSession() override;

private:
    std::unique_ptr<Stream> makeStream() override;
    bool isTls() const override { return true; }

    boost::asio::ssl::context m_sslContext;
};

} // namespace Utility
} // namespace Zelm
