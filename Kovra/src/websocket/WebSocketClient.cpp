// WebSocket client for drivers: owns the current session, forwards send and stop to it and logs
// misuse. The session does the network work (WebSocketSession.cpp).
#include "websocket/WebSocketClient.h"

#include "LoggerHelper.h"
#include "LoggerLink.h"
#include "net/ConnectionInfo.h"
#include "websocket/WebSocketSession.h"

namespace Zelm {
namespace Utility {

WebSocketClient::WebSocketClient(boost::asio::io_context& io, boost::shared_ptr<asio::ConnectionInfo> const& connection,
    std::string const& target, ILogger* logger, RequestDecorator const& decorator)
    : m_io(io)
    , m_connection(connection)
    , m_target(target)
    , m_decorator(decorator)
    , m_timeout(asio::DEFAULT_CONNECT_TIMEOUT)
    , m_alive(std::make_shared<std::atomic<bool>>(true))
{
    // The decorator and the link under it live as long as the last session that logs through them.
    // A session outlives its client until its last pending operation has ended, and logs on the
    // way ("Operation cancelled", a failed step): the destructor cuts the link to the driver's logger.
    struct Loggers {
        Loggers(void const* owner, ILogger* logger)
            // A decorator given by the caller already writes its own prefix.
            : link(logger), decorator(owner, &link, !LoggerDetail::isDecorator(logger))
        {
        }
        LoggerLink link;
        ConnectionLoggerDecorator decorator;
    };
    auto const loggers = std::make_shared<Loggers>(this, logger);
    if (connection) {
        boost::system::error_code ignored;
        loggers->decorator.setPrefixText(connection->endpoint.address().to_string(ignored));
    }
    m_logger = std::shared_ptr<ILogger>(loggers, &loggers->decorator);
    m_driverLogger = std::shared_ptr<LoggerLink>(loggers, &loggers->link);
}

WebSocketClient::~WebSocketClient()
{
    // A session outlives its client until its last pending operation ends: without this it would
    // go on reading and calling the callbacks, into a driver that has gone with the client.
    m_alive->store(false);
    if (m_session) {
        m_session->close();
        m_session.reset();
    }
    // The ends of the pending operations still log, but no more into the driver's logger.
    m_driverLogger->cut();
}

void WebSocketClient::start(ErrorCallback const& onConnect, ErrorCallback const& onError, MessageCallback const& onMessage)
{
    if (!m_connection) {
        ZELM_ERROR(m_logger.get(), "No ConnectionInfo provided!");
        return;
    }
    if (m_session) {
        ZELM_DEBUG(m_logger.get(), "Already started!");
        return;
    }
    if (m_connection->isHttps == 1)
        m_session = std::make_shared<WssSession>(*m_connection, m_target, m_io, m_logger);
    else
        m_session = std::make_shared<WsSession>(*m_connection, m_target, m_io, m_logger);
    if (m_decorator)
        m_session->setRequestDecorator(m_decorator);
    m_session->setTimeout(m_timeout);
    std::shared_ptr<std::atomic<bool>> const alive = m_alive;
    m_session->run(
        [alive, onConnect](boost::system::error_code const& error) {
            if (*alive)
                onConnect(error);
        },
        [alive, onError](boost::system::error_code const& error) {
            if (*alive)
                onError(error);
        },
        [alive, onMessage](char const* data, unsigned long size, MessageType type) {
            if (*alive)
                onMessage(data, size, type);
        });
}

void WebSocketClient::stop()
{
    if (!m_session) {
        ZELM_DEBUG(m_logger.get(), "Already stopped!");
        return;
    }
    m_session->close();
    m_session.reset();
}

void WebSocketClient::send(char const* data, unsigned long size, MessageType type) const
{
    if (!m_session) {
        ZELM_DEBUG(m_logger.get(), "Nothing sent because need to init a client first!");
        return;
    }
    m_session->write(data, size, type);
}

} // namespace Utility
} // namespace Zelm
