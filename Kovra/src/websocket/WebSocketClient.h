// WebSocket client for drivers (RFC 6455 over ws and wss): opens one connection to a device,
// delivers every received message through a callback, sends text or binary messages and closes.
// All network work runs in the session (WebSocketSession.h) on the caller's io_context.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "sdk/Logger.h"

namespace Zelm {
class LoggerLink;
namespace asio {
class ConnectionInfo;
}
namespace Utility {

class WebSocketSessionBase;

class WebSocketClient {
public:
    enum MessageType { Binary = 0, Text = 1 };

    typedef std::function<void(boost::system::error_code const&)> ErrorCallback;
    typedef std::function<void(char const*, unsigned long, MessageType)> MessageCallback;
    typedef std::function<void(boost::beast::http::request<boost::beast::http::empty_body>&)> RequestDecorator;

    WebSocketClient(boost::asio::io_context& io, boost::shared_ptr<asio::ConnectionInfo> const& connection,
        std::string const& target, ILogger* logger, RequestDecorator const& decorator = RequestDecorator());
    // Stops the current session as stop() does. No callback given to start runs afterwards, also
    // not the end of a close begun by an earlier stop(), and nothing more is logged through the
    // logger given to the constructor: the targets they capture and the logger may be gone.
    ~WebSocketClient();
    WebSocketClient(WebSocketClient const&) = delete;
    WebSocketClient& operator=(WebSocketClient const&) = delete;

    // Creates a session and starts connecting; onConnect reports the outcome once, onError a
    // failed read or write and the end of a close, onMessage every message received, whole.
    void start(ErrorCallback const& onConnect, ErrorCallback const& onError, MessageCallback const& onMessage);
    // Closes the current session (also one still connecting) and drops it. The end of the close
    // comes through onError once, within the time-out below: a close the device does not answer,
    // or that waits behind a write the device never takes, is cut off and reported as timed out.
    void stop();
    // Sends one message: Binary for 0, text for every other value. The bytes are copied, so the
    // caller may reuse them at once; messages go out one after the other, in order. What waits
    // behind the message being written is bounded (Limits::WEBSOCKET_SEND_QUEUE_SIZE): a send
    // past it is dropped and reported through onError as no_buffer_space.
    void send(char const* data, unsigned long size, MessageType type) const;

    // Bound on each step of the connection (resolution, TCP connection, TLS handshake, upgrade)
    // and on the close handshake; for sessions started afterwards.
    void setTimeout(boost::posix_time::time_duration const& timeout) { m_timeout = timeout; }

private:
    boost::asio::io_context& m_io;
    std::shared_ptr<WebSocketSessionBase> m_session;
    boost::shared_ptr<asio::ConnectionInfo> m_connection;
    std::string m_target;
    // The decorator over the driver's logger that the sessions share, and its cut-off link to
    // the driver's logger.
    std::shared_ptr<ILogger> m_logger;
    std::shared_ptr<LoggerLink> m_driverLogger;
    RequestDecorator m_decorator;
    boost::posix_time::time_duration m_timeout;
    // Cleared by the destructor; every callback handed to a session checks it first.
    std::shared_ptr<std::atomic<bool>> m_alive;
};

} // namespace Utility
} // namespace Zelm
