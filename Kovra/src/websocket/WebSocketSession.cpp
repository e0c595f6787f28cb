// WebSocket sessions: the connection sequence, one answer to a 401 challenge, the read loop, the
// write queue and the close handshake of WebSocketClient's connections (RFC 6455).
#include "websocket/WebSocketSession.h"

#include <chrono>
#include <type_traits>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/version.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include "Limits.h"
#include "LoggerHelper.h"
#include "http/HttpAuthorizer.h"
#include "http/HttpConstants.h"
#include "net/ConnectionInfo.h"

namespace Zelm {
namespace Utility {

namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

bool holdsLineBreak(std::string const& text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}

} // namespace

WebSocketSessionBase::WebSocketSessionBase(asio::ConnectionInfo const& connection, std::string const& target,
    boost::asio::io_context& io, std::shared_ptr<ILogger> const& logger)
    : m_host([&connection] {
        error_code ignored;
        return connection.endpoint.address().to_string(ignored);
    }())
    , m_port(connection.endpoint.port())
    , m_target(target)
    , m_login(connection.login)
    , m_password(connection.password)
    , m_authKind(connection.authKind)
    , m_io(io)
    , m_logger(logger)
    , m_resolver(io)
    , m_deadline(io)
    , m_timeout(asio::DEFAULT_CONNECT_TIMEOUT)
{
}

WebSocketSessionBase::~WebSocketSessionBase() = default;

void WebSocketSessionBase::run(ErrorCallback const& onConnect, ErrorCallback const& onError,
    MessageCallback const& onMessage)
{
    ZELM_DEBUG(logger(), "Running");
    m_closing = false;
    // On the retry after a 401 these are the session's own callbacks.
    m_onConnect = onConnect;
    m_onError = onError;
    m_onMessage = onMessage;
    start();
}

std::string WebSocketSessionBase::hostField(std::string const& host, unsigned short port, bool tls)
{
    std::string field = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != (tls ? 443 : 80))
        field += ":" + std::to_string(port);
    return field;
}

bool WebSocketSessionBase::updateAutrhozationScheme()
{
    // Every challenge of every WWW-Authenticate field, in the order the device sent them. Digest
    // wins whatever the order: answering a Basic challenge that came first would hand the password
    // over in the clear to a device that also accepts Digest.
    std::vector<http::detail::Challenge> challenges;
    for (auto const& field : m_response) {
        if (!boost::algorithm::iequals(field.name_string(), http::HTTP_HEADER_WWW_AUTHENTICATE))
            continue;
        std::vector<http::detail::Challenge> found = http::detail::parseChallenges(std::string(field.value()));
        challenges.insert(challenges.end(), found.begin(), found.end());
    }
    auto const offers = [&challenges](char const* scheme) {
        for (auto const& challenge : challenges)
            if (boost::algorithm::iequals(challenge.scheme, scheme))
                return &challenge;
        return static_cast<http::detail::Challenge const*>(nullptr);
    };
    if (http::detail::Challenge const* digest = offers(http::DigestAuthorizer::authMethodType)) {
        ZELM_DEBUG(logger(), "A remote device required authorization. Try DIGEST authorization");
        try {
            m_authorizer.reset(new http::DigestAuthorizer(digest->text, nullptr));
        } catch (std::exception const& e) {
            // A challenge without the parameters a credential needs cannot be answered; the
            // refused upgrade goes to the caller instead of an exception on the io thread.
            ZELM_ERROR(logger(), "Digest challenge cannot be answered: " << e.what());
            return false;
        }
        return true;
    }
    if (m_authKind == 1) {
        // The connection answers Digest only: its password is never sent in the clear.
        ZELM_ERROR(logger(), "A remote device required authorization without a Digest challenge, but this "
                             "connection answers Digest only");
        return false;
    }
    if (offers(http::BasicAuthorizer::authMethodType)) {
        ZELM_DEBUG(logger(), "A remote device required authorization. Try BASIC authorization");
        m_authorizer.reset(new http::BasicAuthorizer());
        return true;
    }
    ZELM_DEBUG(logger(), "A remote device required authorization, but failed to determine authorization scheme!");
    m_authorizer.reset(new http::EmptyAuthorizer());
    return true;
}

std::string WebSocketSessionBase::credential() const
{
    if (!m_authorizer)
        return std::string();
    try {
        std::string value = m_authorizer->generateAuthHeader(http::HTTP_METHOD_GET, m_target, m_login, m_password);
        return holdsLineBreak(value) ? std::string() : value;
    } catch (std::exception const& e) {
        ZELM_ERROR(logger(), m_authorizer->authMethod() << " authorization not sent: " << e.what());
        return std::string();
    }
}

void WebSocketSessionBase::reportConnect(error_code const& error)
{
    if (!m_connecting)
        return;
    m_connecting = false;
    m_onConnect(error);
}

void WebSocketSessionBase::reportError(error_code const& error)
{
    m_onError(error);
}

void WebSocketSessionBase::dropQueue()
{
    // A message being written stays until its write completes: the stream still reads from it.
    bool const keepFront = m_writing && !m_queue.empty();
    m_queue.erase(keepFront ? m_queue.begin() + 1 : m_queue.begin(), m_queue.end());
    m_queuedBytes = keepFront ? cost(m_queue.front()) : 0;
}

template <class NextLayer>
WebSocketSessionImpl<NextLayer>::~WebSocketSessionImpl() = default;

template <class NextLayer>
boost::asio::ip::tcp::socket& WebSocketSessionImpl<NextLayer>::socket()
{
    return boost::beast::get_lowest_layer(*m_stream);
}

template <class NextLayer>
std::shared_ptr<WebSocketSessionImpl<NextLayer>> WebSocketSessionImpl<NextLayer>::self()
{
    return std::static_pointer_cast<WebSocketSessionImpl>(shared_from_this());
}

template <class NextLayer>
void WebSocketSessionImpl<NextLayer>::armDeadline()
{
    std::uint64_t const id = ++m_deadlineId;
    m_deadline.expires_after(std::chrono::microseconds(m_timeout.total_microseconds()));
    m_deadline.async_wait([self = self(), id](error_code const& error) {
        if (error || id != self->m_deadlineId || (!self->m_connecting && !self->m_closePending))
            return;
        // Cutting the socket ends every pending step, a write that the device never takes and a
        // close handshake it never answers included; their handlers report the time-out.
        if (self->m_connecting)
            self->m_timedOut = true;
        else
            self->m_closeTimedOut = true;
        error_code ignored;
        self->m_resolver.cancel();
        self->socket().close(ignored);
    });
}

template <class NextLayer>
void WebSocketSessionImpl<NextLayer>::disarmDeadline()
{
    ++m_deadlineId;
    m_deadline.cancel();
}

template <class NextLayer>
error_code WebSocketSessionImpl<NextLayer>::stepError(error_code const& error) const
{
    if (m_timedOut)
        return boost::asio::error::timed_out;
    if (m_closing)
        return boost::asio::error::operation_aborted;
    return error;
}

template <class NextLayer>
void WebSocketSessionImpl<NextLayer>::start()
{
    // A new stream for each attempt: after a refused upgrade the old one (and for wss its TLS
    // state) is spent, and the retry needs a TCP connection and TLS handshake of its own.
    m_stream = makeStream();
    m_open = false;
    m_timedOut = false;
    m_connecting = true;
    m_response = websocket::response_type();
    m_stream->read_message_max(Limits::WEBSOCKET_MESSAGE_SIZE);
    websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(boost::beast::role_type::client);
    timeouts.handshake_timeout = std::chrono::microseconds(m_timeout.total_microseconds());
    m_stream->set_option(timeouts);

    if (holdsLineBreak(m_target)) {
        ZELM_ERROR(logger(), "Request target refused: it holds a line break");
        boost::asio::post(m_io, [self = self()] { self->reportConnect(boost::asio::error::invalid_argument); });
        return;
    }
    armDeadline();
    m_resolver.async_resolve(m_host, std::to_string(m_port),
        [self = self()](error_code const& error, boost::asio::ip::tcp::resolver::results_type results) {
            self->handleResolve(error, results);
        });
}

template <class NextLayer>
void WebSocketSessionImpl<NextLayer>::handleResolve(error_code const& error,
    boost::asio::ip::tcp::resolver::results_type results)
{
    if (error || m_closing || m_timedOut) {
        error_code const reported = stepError(error ? error : boost::asio::error::operation_aborted);
        ZELM_ERROR(logger(), "Resolve finished with errc and msg: " << reported.value() << " " << reported.message());
        disarmDeadline();
        return reportConnect(reported);
    }
    armDeadline();
    boost::asio::async_connect(socket(), results,
        [self = self()](error_code const& error, boost::asio::ip::tcp::endpoint const&) {
            self->handleConnect(error);
        });
}

template <class NextLayer>
void WebSocketSessionImpl<NextLayer>::handleConnect(error_code const& error)
{
    if (error || m_closing || m_timedOut) {
        error_code const reported = stepError(error ? error : boost::asio::error::operation_aborted);
        ZELM_ERROR(logger(), "Connect finished with errc and msg: " << reported.value() << " " << reported.message());
        disarmDeadline();
        error_code ignored;
        socket().close(ignored);
        return reportConnect(reported);
    }
    if constexpr (std::is_same<NextLayer, boost::asio::ip::tcp::socket>::value) {
        upgrade();
    } else {
        // SNI carries host names only (RFC 6066 section 3): an address literal is not sent.
        error_code notAnAddress;
        boost::asio::ip::make_address(m_host, notAnAddress);
        if (notAnAddress)
            SSL_set_tlsext_host_name(m_stream->next_layer().native_handle(), m_host.c_str());
        armDeadline();
        m_stream->next_layer().async_handshake(boost::asio::ssl::stream_base::client,
            [self = self()](error_code const& error) { self->handleSslHandshake(error); });
    }
}

template <class NextLayer>
void WebSocketSessionImpl<NextLayer>::handleSslHandshake(error_code const& error)
{
    if (error || m_closing || m_timedOut) {
        error_code const reported = stepError(error ? error : boost::asio::error::operation_aborted);
        ZELM_ERROR(logger(),
            "SSL handshake finished with errc and msg: " << reported.value() << " " << reported.message());
        disarmDeadline();
        error_code ignored;
        socket().close(ignored);
        return reportConnect(reported);
    }
    upgrade();
}

template <class NextLayer>
void WebSocketSessionImpl<NextLayer>::upgrade()
{
    armDeadline();
    std::string const value = credential();
    RequestDecorator const decorator = m_decorator;
    m_stream->set_option(websocket::stream_base::decorator([value, decorator](websocket::request_type& request) {
        if (!value.empty())
            request.set(boost::beast::http::field::authorization, value);
        if (decorator)
            decorator(request);
        if (request.find(boost::beast::http::field::user_agent) == request.end())
            request.set(boost::beast::http::field::user_agent, BOOST_BEAST_VERSION_STRING);
    }));
    m_stream->async_handshake(m_response, hostField(m_host, m_port, isTls()), m_target,
        [self = self()](error_code const& error) { self->handleHandshake(error); });
}

template <class NextLayer>
void WebSocketSessionImpl<NextLayer>::handleHandshake(error_code const& error)
{
    disarmDeadline();
    if (error && !m_closing && !m_timedOut && m_response.result() == boost::beast::http::status::unauthorized
        && !m_authorizer
        && m_response.find(http::HTTP_HEADER_WWW_AUTHENTICATE) != m_response.end() && updateAutrhozationScheme()) {
        // Nothing is reported for the refused first attempt. The retry runs from a fresh handler,
        // outside the stream that is replaced.
        // The attempt counts as connecting until the retry runs, so a stop in between ends it.
        boost::asio::post(m_io, [self = self()] {
            if (self->m_closing)
                return self->reportConnect(boost::asio::error::operation_aborted);
            self->run(self->m_onConnect, self->m_onError, self->m_onMessage);
        });
        return;
    }
    if (error || m_closing || m_timedOut) {
        error_code const reported = stepError(error ? error : boost::asio::error::operation_aborted);
        ZELM_ERROR(logger(), "WSHandshake finished with errc and msg: " << reported.value() << " " << reported.message());
        error_code ignored;
        socket().close(ignored);
        return reportConnect(reported);
    }
    if (m_response.result() != boost::beast::http::status::switching_protocols) {
        ZELM_ERROR(logger(), "A remote device did not return correct response HTTP protocol switch code 101");
        error_code ignored;
        socket().close(ignored);
        return reportConnect(websocket::error::upgrade_declined);
    }
    // After the upgrade the stream is idle-bounded only by the device. The close handshake is
    // bounded by the session's own deadline, which also covers a close waiting behind a write
    // that never completes.
    websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(boost::beast::role_type::client);
    timeouts.handshake_timeout = websocket::stream_base::none();
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    m_stream->set_option(timeouts);
    m_open = true;
    reportConnect(error_code());
    if (!m_closing)
        read();
}

template <class NextLayer>
void WebSocketSessionImpl<NextLayer>::read()
{
    m_stream->async_read(m_readBuffer,
        [self = self()](error_code const& error, std::size_t bytes) { self->handleRead(error, bytes); });
}

template <class NextLayer>
void WebSocketSessionImpl<NextLayer>::handleRead(error_code const& error, std::size_t bytes)
{
    if (m_closing) {
        ZELM_DEBUG(logger(), "Operation cancelled");
        return;
    }
    if (error) {
        ZELM_ERROR(logger(), "Read finished with an error errc and msg: " << error.value() << " " << error.message());
        m_open = false;
        return reportError(error);
    }
    auto const data = static_cast<char const*>(m_readBuffer.data().data());
    m_onMessage(data, bytes, m_stream->got_binary() ? WebSocketClient::Binary : WebSocketClient::Text);
    m_readBuffer.consume(bytes);
    // A stop from inside the callback leaves the rest to the close handshake.
    if (!m_closing)
        read();
}

template <class NextLayer>
void WebSocketSessionImpl<NextLayer>::write(char const* data, unsigned long size, WebSocketClient::MessageType type)
{
    if (m_closing) {
        ZELM_DEBUG(logger(), "Operation cancelled");
        return;
    }
    if (!m_open) {
        // Nothing to write on yet, or any more.
        boost::asio::post(m_io, [self = self()] {
            if (self->m_closing)
                return;
            ZELM_ERROR(self->logger(), "Write error");
            self->reportError(boost::asio::error::operation_aborted);
        });
        return;
    }
    // A device that stops reading would otherwise let the queue grow without bound. What waits
    // behind the message being written is bounded; a message into an empty queue always goes.
    std::size_t const waiting = m_queuedBytes - (m_writing ? cost(m_queue.front()) : 0);
    std::size_t const needed = size + sizeof(Outgoing);
    if (waiting > 0 && waiting + needed > Limits::WEBSOCKET_SEND_QUEUE_SIZE) {
        ZELM_LOG_COLLAPSED(m_collapser, logger(), LogLevel::Error, 100,
            "Send queue full: message of " << size << " bytes refused, " << waiting << " bytes waiting (limit "
                                            << Limits::WEBSOCKET_SEND_QUEUE_SIZE << ")");
        boost::asio::post(m_io, [self = self()] {
            if (!self->m_closing)
                self->reportError(boost::asio::error::no_buffer_space);
        });
        return;
    }
    // Copied into the queue: the caller cannot learn when a write completes, and a second write
    // may not start before the first has.
    m_queue.push_back(Outgoing{std::string(data, size), type != WebSocketClient::Binary});
    m_queuedBytes += cost(m_queue.back());
    writeNext();
}

template <class NextLayer>
void WebSocketSessionImpl<NextLayer>::writeNext()
{
    if (m_writing || m_queue.empty() || m_closing)
        return;
    m_writing = true;
    m_stream->text(m_queue.front().text);
    m_stream->async_write(boost::asio::buffer(m_queue.front().bytes),
        [self = self()](error_code const& error, std::size_t bytes) { self->handleWrite(error, bytes); });
}

template <class NextLayer>
void WebSocketSessionImpl<NextLayer>::handleWrite(error_code const& error, std::size_t)
{
    m_writing = false;
    m_queuedBytes -= cost(m_queue.front());
    m_queue.pop_front();
    if (m_closing) {
        ZELM_DEBUG(logger(), "Operation cancelled");
        dropQueue();
        return;
    }
    if (error) {
        ZELM_ERROR(logger(), "Write error");
        reportError(error);
    }
    writeNext();
}

template <class NextLayer>
void WebSocketSessionImpl<NextLayer>::close()
{
    ZELM_DEBUG(logger(), "Closing");
    m_closing = true;
    if (m_connecting) {
        // A stop while connecting ends the attempt: the pending step completes aborted and reports
        // through onConnect, and the close reports that nothing was open to close.
        disarmDeadline();
        m_resolver.cancel();
        error_code ignored;
        if (m_stream)
            socket().close(ignored);
        boost::asio::post(m_io, [self = self()] { self->handleClose(boost::asio::error::operation_aborted); });
        return;
    }
    if (!m_stream || !m_open) {
        // Nothing open to close: the attempt failed, or the connection has already ended. The
        // stream is not asked, it would only say that its socket is gone.
        error_code ignored;
        if (m_stream)
            socket().close(ignored);
        boost::asio::post(m_io, [self = self()] { self->handleClose(boost::asio::error::operation_aborted); });
        return;
    }
    m_closePending = true;
    m_closeTimedOut = false;
    armDeadline();
    m_stream->async_close(websocket::close_code::normal,
        [self = self()](error_code const& error) { self->handleClose(error); });
}

template <class NextLayer>
void WebSocketSessionImpl<NextLayer>::handleClose(error_code const& error)
{
    if (m_closePending) {
        m_closePending = false;
        disarmDeadline();
    }
    m_open = false;
    dropQueue();
    // The close reports what it achieved, on ws as on wss. A close cut off by the deadline is a
    // time-out, whatever the cut socket made the stream say.
    reportError(m_closeTimedOut ? error_code(boost::asio::error::timed_out) : error);
}

template class WebSocketSessionImpl<boost::asio::ip::tcp::socket>;
template class WebSocketSessionImpl<TlsLayer>;

WsSession::WsSession(asio::ConnectionInfo const& connection, std::string const& target, boost::asio::io_context& io,
    std::shared_ptr<ILogger> const& logger)
    : WebSocketSessionImpl(connection, target, io, logger)
{
}

WsSession::~WsSession()
{
    m_stream.reset();
}

std::unique_ptr<WsSession::Stream> WsSession::makeStream()
{
    return std::unique_ptr<Stream>(new Stream(m_io));
}

WssSession::WssSession(asio::ConnectionInfo const& connection, std::string const& target, boost::asio::io_context& io,
    std::shared_ptr<ILogger> const& logger)
    : WebSocketSessionImpl(connection, target, io, logger)
    , m_sslContext(boost::asio::ssl::context::sslv23_client)
{
}

WssSession::~WssSession()
{
    // The TLS stream before the context it was made from.
    m_stream.reset();
}

std::unique_ptr<WssSession::Stream> WssSession::makeStream()
{
    return std::unique_ptr<Stream>(new Stream(m_io, m_sslContext));
}

} // namespace Utility
} // namespace Zelm
