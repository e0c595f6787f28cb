// The RTSP client session's connection (RFC 2326): connect over TCP or TLS, number, authorise,
// write and time requests, read the one byte stream of answers and interleaved frames, match
// answers to requests by CSeq, resynchronise after bytes that do not parse, and end once.
#include "rtsp/RTSPClientSession.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include "Limits.h"
#include "core/Errors.h"
#include "core/FileLogger.h"
#include "http/HttpConstants.h"
#include "net/Url.h"
#include "rtsp/RtspConstants.h"
#include "rtsp/RtspUrl.h"

namespace Zelm {
namespace Utility {
namespace {

boost::system::error_code const SUCCESS;

boost::system::error_code operationCanceled()
{
    return makeSystemError(ECANCELED);
}

std::string describe(boost::system::error_code const& ec)
{
    return ec.message() + ". " + ec.category().name() + ":" + std::to_string(ec.value());
}

std::chrono::steady_clock::duration toSteady(boost::posix_time::time_duration const& duration)
{
    return std::chrono::microseconds(duration.total_microseconds());
}

// A header read as an unsigned decimal number: 0 when it is missing, not all digits (leading
// zeros are fine) or above 32 bits.
std::uint32_t unsignedHeader(http::HeaderMultimap const& headers, std::string const& name)
{
    auto found = headers.find(name);
    if (found == headers.end() || found->second.empty())
        return 0;
    std::uint64_t value = 0;
    for (char c : found->second) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 0xffffffffULL)
            return 0;
    }
    return static_cast<std::uint32_t>(value);
}

// Whether buffered bytes can be the start of a status line ("RTSP/1.0 200 OK"; "HTTP/" from
// servers that answer in the other protocol's words).
bool mayBeginAnswer(unsigned char const* data, std::size_t size)
{
    std::size_t const n = std::min<std::size_t>(size, 5);
    bool rtsp = true;
    bool http = true;
    for (std::size_t i = 0; i < n; ++i) {
        char const c = static_cast<char>(std::toupper(data[i]));
        rtsp = rtsp && c == "RTSP/"[i];
        http = http && c == "HTTP/"[i];
    }
    return rtsp || http;
}

} // namespace

RTSPClient::Session::Session(RTSPClient& client, StartHandler handler, std::string const& url,
    std::string const& login, std::string const& password, std::uint32_t steps, TransportProtocol transport,
    bool digestOnly)
    : m_client(client),
      m_startHandler(std::move(handler)),
      m_connectTimer(client.ioContext),
      m_keepAliveTimer(client.ioContext),
      m_readBuffer(Limits::RTSP_READ_BUFFER_SIZE),
      m_url(url),
      m_login(login),
      m_password(password),
      m_steps(steps),
      m_transport(transport),
      m_digestOnly(digestOnly)
{
    UrlInfo info;
    if (parseUrl(url, info))
        m_host = http::bareHost(info.host);
}

RTSPClient::Session::~Session()
{
    if (m_startHandler) {
        StartHandler handler = std::move(m_startHandler);
        boost::system::error_code const result = m_result;
        boost::asio::post(io(), [handler, result] { handler(result); });
    }
}

boost::asio::io_context& RTSPClient::Session::io()
{
    return m_socket ? m_socket->get_io_context() : m_client.ioContext;
}

// ------------------------------------------------------------------------------------------------ connection

void RTSPClient::Session::connect(boost::asio::ip::tcp::endpoint const& endpoint, ISocket* socket)
{
    std::unique_ptr<ISocket> given(socket);
    if (m_client.logger->prefixText().empty())
        m_client.logger->setPrefixText(endpoint.address().to_string());
    startSessionTimer(m_connectTimer, m_client.requestTimeout, "connect timeout");
    switch (m_transport) {
    case SSL_TCP:
        m_transport = TCP;
        // fall through
    case RTSP_OVER_HTTPS:
        if (!given) {
            auto tls = std::make_unique<SslSocketWrapper>(m_client.ioContext, boost::asio::ssl::context::tls_client);
            tls->setServerName(m_host);
            given = std::move(tls);
        }
        break;
    default:
        if (!given)
            given = std::make_unique<TcpSocketWrapper>(m_client.ioContext);
        break;
    }
    m_socket = std::move(given);
    if (m_client.tcpReceiveBufferSize != 0) {
        try {
            m_socket->open(endpoint.protocol());
        } catch (boost::system::system_error const& e) {
            finish(e.code(), __LINE__, __func__, "open");
            return;
        }
        boost::system::error_code const ec = m_socket->set_option(boost::any(
            boost::asio::socket_base::receive_buffer_size(static_cast<int>(m_client.tcpReceiveBufferSize))));
        if (ec)
            ZELM_WARNING(logger(), "Failed to set buffer size: " << describe(ec));
    }
    boost::shared_ptr<Session> self = shared_from_this();
    try {
        m_socket->async_connect(endpoint, [self](boost::system::error_code const& ec) { self->handleConnect(ec); });
    } catch (boost::system::system_error const& e) {
        ZELM_ERROR(logger(), "Socket async connect failed: " << e.what());
        finish(e.code(), __LINE__, __func__, "async connect");
    }
}

void RTSPClient::Session::handleConnect(boost::system::error_code const& error)
{
    if (error) {
        finish(error, __LINE__, __func__);
        return;
    }
    if (m_ended)
        return;
    cancelSessionTimer(m_connectTimer);
    if ((m_transport == RTSP_OVER_HTTP || m_transport == RTSP_OVER_HTTPS) && !m_tunnel) {
        TcpSocketWrapper* const tcp = dynamic_cast<TcpSocketWrapper*>(m_socket.get());
        SslSocketWrapper* const tls = dynamic_cast<SslSocketWrapper*>(m_socket.get());
        if (!tcp && !tls) {
            finish(makeZelmError(INVALID_PARAMETERS), __LINE__, __func__, "Unsupported type of socket");
            return;
        }
        // The tunnel's GET takes this CSeq; it calls handleConnect again once it is up or failed.
        ++m_cseq;
        boost::shared_ptr<Session> self = shared_from_this();
        http::RTSPoverHTTP::InitializeHandler done = [self](boost::system::error_code const& ec) {
            self->handleConnect(ec);
        };
        try {
            if (tls) {
                m_tunnel = boost::make_shared<http::RTSPoverHTTP>(tls->streamHolder(), m_url, m_login, m_password,
                    m_cseq, done, m_client.extraHeaders, logger());
            } else {
                m_tunnel = boost::make_shared<http::RTSPoverHTTP>(
                    tcp->socket(), m_url, m_login, m_password, m_cseq, done, m_client.extraHeaders, logger());
            }
        } catch (std::exception const& e) {
            // No random bytes for the session cookie: no tunnel, and nothing may escape this handler.
            ZELM_ERROR(logger(), " Cannot make the HTTP tunnel: " << e.what());
            finish(makeZelmError(GENERAL_ERROR), __LINE__, __func__, "HTTP tunnel");
            return;
        }
        m_tunnel->start();
        return;
    }
    if (m_tunnel) {
        // What the server sent behind the GET answer's head is the start of the RTSP stream.
        try {
            m_tunnel->takeStreamBytes(m_readBuffer);
        } catch (std::length_error const&) {
            finish(makeSystemError(EMSGSIZE), __LINE__, __func__, "tunnel answer larger than the read buffer");
            return;
        }
    }
    m_connected = true;
    handleReadGeneric(SUCCESS, 0);
    if (m_pendingRequests.empty()) {
        processNextStep(boost::none, http::HttpHeaders());
        return;
    }
    // Requests made before the connection was up get their CSeq now, in their order.
    std::list<RequestPtr> waiting;
    waiting.swap(m_pendingRequests);
    bool stepWaiting = false;
    for (RequestPtr const& request : waiting) {
        stepWaiting = stepWaiting || request->defaultStep;
        postRequest(request);
    }
    // A caller's request made while connecting must not keep the steps of start from running.
    if (!stepWaiting)
        processNextStep(boost::none, http::HttpHeaders());
}

// ------------------------------------------------------------------------------------------------ requests

void RTSPClient::Session::postRequest(Request const& request)
{
    postRequest(request.data());
}

void RTSPClient::Session::postRequest(RequestPtr request)
{
    if (m_finished || m_ended) {
        m_tunnel.reset();
        ZELM_DEBUG(logger(), "Ignoring post request " << request->method << " because shutting down.");
        callRequestHandler(operationCanceled(), request, Body());
        return;
    }
    if (!m_connected) {
        m_pendingRequests.push_back(request);
        return;
    }
    if (!m_sessionId.empty() && request->headers.find(http::HTTP_HEADER_SESSION) == request->headers.end())
        request->headers.add(http::HTTP_HEADER_SESSION, m_sessionId);
    if (request->uri.empty())
        request->uri = m_url;
    UrlInfo info;
    if (parseUrl(m_url, info) && info.path.find("rtspproxy") != std::string::npos) {
        std::string const& path = info.path;
        request->uri = (info.scheme ? *info.scheme : std::string("rtsp")) + "://" + info.host
            + path.substr(path.find("rtspproxy") + std::strlen("rtspproxy"));
    }
    // Credentials never travel in a request line (a Content-Base or a control may carry them).
    request->uri = http::removeUrlCredentials(request->uri);
    // Text that would break the request line: refused, as a header value with CR or LF is.
    if (!http::isRtspToken(request->method) || !http::isSingleLine(request->uri)
        || request->uri.find(' ') != std::string::npos) {
        ZELM_ERROR(logger(), " Refusing request with invalid method or URI");
        callRequestHandler(makeSystemError(EINVAL), request, Body());
        return;
    }
    m_pendingRequests.push_back(request);
    request->cseq = ++m_cseq;
    startRequestTimer(request);
    if (m_authorizer) {
        std::string credential;
        try {
            credential = m_authorizer->generateAuthHeader(request->method, request->uri, m_login, m_password);
        } catch (std::exception const& e) {
            ZELM_WARNING(logger(), "generateAuthHeader return error: " << e.what());
        }
        if (!credential.empty())
            request->headers.set(http::HTTP_HEADER_AUTHORIZATION, credential);
    }
    request->headers.remove(http::RTSP_HEADER_CSEQ);
    std::ostringstream out;
    out << request->method << ' ' << request->uri << ' ' << request->version << "\r\n"
        << http::RTSP_HEADER_CSEQ << ": " << request->cseq << "\r\n"
        << request->headers;
    if (!out) {
        m_pendingRequests.remove(request);
        ZELM_ERROR(logger(), " Refusing request " << request->method << " with a header that holds CR or LF");
        callRequestHandler(makeSystemError(EINVAL), request, Body());
        return;
    }
    request->requestBytes = out.str();
    ZELM_DEBUG(logger(),
        "Sending request:\n"
            << LoggerDetail::prepareBuffer(http::requestForLog(request->requestBytes), "\t\t"));
    if (m_transport == RTSP_OVER_HTTP || m_transport == RTSP_OVER_HTTPS) {
        if (m_tunnel) {
            boost::shared_ptr<Session> self = shared_from_this();
            m_tunnel->postRequest(request->requestBytes,
                [self](boost::system::error_code const& ec, unsigned long n) { self->handlePostRequest(ec, n); });
            return;
        }
        ZELM_ERROR(logger(), "rtspOverHttpRequester is null ");
    }
    std::vector<char> bytes(request->requestBytes.begin(), request->requestBytes.end());
    boost::shared_ptr<Session> self = shared_from_this();
    write(SharedBuffer(std::move(bytes)),
        [self](boost::system::error_code const& ec, std::size_t n) { self->handlePostRequest(ec, n); });
}

void RTSPClient::Session::handlePostRequest(boost::system::error_code const& error, unsigned long)
{
    if (!error)
        return;
    ZELM_ERROR(logger(), "Failed to send request: " << describe(error));
    finish(error, __LINE__, __func__);
}

void RTSPClient::Session::startRequestTimer(RequestPtr request)
{
    boost::posix_time::time_duration const timeout = request->method == http::RTSP_METHOD_TEARDOWN
        ? boost::posix_time::seconds(2)
        : m_client.requestTimeout;
    SessionTimer& timer = request->timer;
    std::uint64_t const generation = ++timer.generation;
    boost::system::error_code ec;
    timer.timer.expires_from_now(toSteady(timeout), ec);
    if (ec) {
        ZELM_WARNING(logger(), "Failed to set timer: " << describe(ec));
        return;
    }
    timer.waiting = true;
    boost::shared_ptr<Session> self = shared_from_this();
    timer.timer.async_wait([self, request, generation](boost::system::error_code const& error) {
        self->handleRequestTimeout(error, request, generation);
    });
}

void RTSPClient::Session::handleRequestTimeout(
    boost::system::error_code const& error, RequestPtr request, std::uint64_t generation)
{
    // Any error is a cancelled wait; another generation is a wait replaced by a later one.
    if (error || generation != request->timer.generation)
        return;
    request->timer.waiting = false;
    auto const pending = std::find(m_pendingRequests.begin(), m_pendingRequests.end(), request);
    if (pending == m_pendingRequests.end()) {
        // Its head has arrived, its body has not: the byte stream is stuck inside an answer and
        // cannot go on. The body read ends with the session and answers the request, once.
        finish(boost::system::error_code(ETIMEDOUT, boost::system::generic_category()), __LINE__, __func__,
            "answer body timeout");
        return;
    }
    m_pendingRequests.erase(pending);
    // A camera that never answers its keep-alive would write a line every period for ever.
    if (request->handler == &Session::handleKeepAliveCommand)
        ZELM_LOG_COLLAPSED(m_collapser, logger(), LogLevel::Error, 100, " Timeout of request " << request->method);
    else
        ZELM_ERROR(logger(), " Timeout of request " << request->method);
    callRequestHandler(boost::system::error_code(ETIMEDOUT, boost::system::generic_category()), request, Body());
}

void RTSPClient::Session::callRequestHandler(boost::system::error_code const& error, RequestPtr request, Body body)
{
    if (request->timer.waiting) {
        ++request->timer.generation;
        request->timer.waiting = false;
        request->timer.timer.cancel();
    }
    if (!request->handler) {
        finish(error, __LINE__, __func__);
        return;
    }
    (this->*request->handler)(error, request, body);
}

// ------------------------------------------------------------------------------------------------ writes

void RTSPClient::Session::write(SharedBuffer buffer, SocketTransferHandler handler)
{
    if (m_ended || !m_socket) {
        if (handler)
            boost::asio::post(io(), [handler] { handler(boost::asio::error::operation_aborted, 0); });
        return;
    }
    if (m_writes.size() >= Limits::RTSP_WRITE_QUEUE) {
        ZELM_LOG_COLLAPSED(m_collapser, logger(), LogLevel::Warning, 100,
            " Write queue of the RTSP connection is full; dropping a write of " << buffer.size() << " bytes");
        if (handler)
            boost::asio::post(io(), [handler] { handler(makeSystemError(ENOBUFS), 0); });
        return;
    }
    m_writes.push_back(PendingWrite{std::move(buffer), std::move(handler)});
    if (!m_writeInFlight)
        startWrite();
}

void RTSPClient::Session::startWrite()
{
    m_writeInFlight = true;
    boost::shared_ptr<Session> self = shared_from_this();
    m_socket->async_write_some(m_writes.front().buffer,
        [self](boost::system::error_code const& ec, std::size_t bytes) { self->handleWrite(ec, bytes); });
}

void RTSPClient::Session::handleWrite(boost::system::error_code const& error, std::size_t bytes)
{
    m_writeInFlight = false;
    PendingWrite done = std::move(m_writes.front());
    m_writes.pop_front();
    // The next write starts before the handler runs: a write the handler adds goes behind it.
    if (!m_writes.empty() && !error && !m_ended)
        startWrite();
    if (done.handler)
        done.handler(error, bytes);
    // A failed write on the connection leaves it unusable for every later one.
    if (error && !m_ended)
        finish(error, __LINE__, __func__, "write");
}

void RTSPClient::Session::failPendingWrites()
{
    // The write in flight (at the front) completes by itself once the socket is closed.
    while (m_writes.size() > (m_writeInFlight ? 1u : 0u)) {
        SocketTransferHandler handler = std::move(m_writes.back().handler);
        m_writes.pop_back();
        if (handler)
            boost::asio::post(io(), [handler] { handler(boost::asio::error::operation_aborted, 0); });
    }
}

// ------------------------------------------------------------------------------------------------ reading

void RTSPClient::Session::readSome()
{
    boost::shared_ptr<Session> self = shared_from_this();
    boost::asio::streambuf::mutable_buffers_type space = m_readBuffer.prepare(8192);
    m_socket->async_read_some(boost::asio::mutable_buffer(space.data(), space.size()),
        [self](boost::system::error_code const& ec, std::size_t bytes) {
            if (bytes)
                self->m_readBuffer.commit(bytes);
            self->handleReadGeneric(ec, 0);
        });
}

void RTSPClient::Session::handleReadGeneric(boost::system::error_code const& error, unsigned long)
{
    if (error) {
        finish(error, __LINE__, __func__);
        return;
    }
    if (m_ended)
        return;
    if (m_readBuffer.size() < 4) {
        m_framesInRow = 0;
        readSome();
        return;
    }
    if (m_resynchronizing) {
        findCorrectRtspMagic();
        return;
    }
    boost::shared_ptr<Session> self = shared_from_this();
    unsigned char const* data = static_cast<unsigned char const*>(m_readBuffer.data().data());
    if (data[0] == '\r' || data[0] == '\n') {
        // Cameras put line ends between interleaved frames and in front of answers; they belong to
        // nothing and are passed over, not taken for an answer that does not parse.
        std::size_t blank = 1;
        while (blank < m_readBuffer.size() && (data[blank] == '\r' || data[blank] == '\n'))
            ++blank;
        m_readBuffer.consume(blank);
        handleReadGeneric(SUCCESS, 0);
        return;
    }
    if (data[0] != static_cast<unsigned char>(http::RTSP_INTERLEAVED_MAGIC)) {
        m_framesInRow = 0;
        // Bytes that cannot begin a status line are no answer: waiting for the end of a header
        // block behind them would stall the media until binary data happens to hold one.
        if (!mayBeginAnswer(data, m_readBuffer.size())) {
            handleUnparsableResponse();
            return;
        }
        m_socket->async_read_until_header_end(m_readBuffer,
            [self](boost::system::error_code const& ec, std::size_t bytes) { self->handleReadResponse(ec, bytes); });
        return;
    }
    long const length = (static_cast<long>(data[2]) << 8) | data[3];
    long const missing = length + 4 - static_cast<long>(m_readBuffer.size());
    if (missing <= 0) {
        // A frame already buffered is handled without a read; after eleven in a row the next one
        // is posted, so that other handlers of the io_context get their turn.
        if (m_framesInRow < 11) {
            ++m_framesInRow;
            handleReadPacket(SUCCESS, 0);
        } else {
            m_framesInRow = 0;
            boost::asio::post(io(), [self] { self->handleReadPacket(SUCCESS, 0); });
        }
        return;
    }
    m_framesInRow = 0;
    m_socket->async_read(m_readBuffer, static_cast<std::size_t>(missing),
        [self](boost::system::error_code const& ec, std::size_t bytes) { self->handleReadPacket(ec, bytes); });
}

void RTSPClient::Session::handleReadResponse(boost::system::error_code const& error, unsigned long bytes)
{
    // A full read buffer without the end of a header block is bytes that are no answer.
    bool const unterminated = error == boost::asio::error::not_found;
    if (error && !unterminated) {
        finish(error, __LINE__, __func__);
        return;
    }
    if (m_ended)
        return;
    char const* data = static_cast<char const*>(m_readBuffer.data().data());
    StatusLine statusLine;
    http::HeaderMultimap headers;
    bool parsed = false;
    if (!unterminated) {
        ZELM_DEBUG(logger(), "Received server response:\n" << LoggerDetail::prepareBuffer(data, data + bytes, "\t\t"));
        char const* p = data;
        char const* const end = data + bytes;
        parsed = bytes <= Limits::RTSP_HEADER_BLOCK_SIZE && parseStatusLine(p, end, statusLine)
            && parseHeaders(p, end, headers);
    }
    if (!parsed) {
        handleUnparsableResponse();
        return;
    }
    m_readBuffer.consume(bytes);
    if (statusLine.statusCode >= 100 && statusLine.statusCode <= 199) {
        // An interim answer ("100 Continue", as some cameras send before a slow DESCRIBE) says
        // that the final one is coming: its request stays pending.
        if (++m_interimResponses > Limits::RTSP_INTERIM_RESPONSES) {
            ZELM_ERROR(logger(), " " << m_interimResponses << " interim answers in a row. Closing connection!");
            finish(makeZelmError(256), __LINE__, __func__);
            return;
        }
        ZELM_DEBUG(logger(), "Skipping interim answer " << statusLine.statusCode);
        handleReadGeneric(SUCCESS, 0);
        return;
    }
    m_interimResponses = 0;
    std::uint32_t const cseq = unsignedHeader(headers, http::RTSP_HEADER_CSEQ);
    RequestPtr request;
    auto dummy = [this, cseq]() {
        RequestPtr made = boost::make_shared<RequestData>(m_client.ioContext);
        made->handler = &Session::handleKeepAliveCommand;
        made->cseq = cseq;
        return made;
    };
    if (m_pendingRequests.empty()) {
        if (++m_unmatchedResponses > Limits::RTSP_UNMATCHED_RESPONSES) {
            ZELM_ERROR(logger(), "No requests in queue. Error occurred to often. Closing connection!");
            finish(makeZelmError(256), __LINE__, __func__);
            return;
        }
        request = dummy();
        ZELM_WARNING(
            logger(), "No requests in queue. Generating dummy. Do nothing because we do not send any requests.");
    } else {
        auto found = m_pendingRequests.begin();
        while (found != m_pendingRequests.end() && (*found)->cseq != cseq)
            ++found;
        if (found != m_pendingRequests.end()) {
            request = *found;
            m_pendingRequests.erase(found);
        } else if (cseq == 0 && m_pendingRequests.size() == 1) {
            // Devices that leave CSeq out of their answers: the one request waiting is the one answered.
            request = m_pendingRequests.front();
            m_pendingRequests.clear();
        } else {
            request = dummy();
            ZELM_LOG_COLLAPSED(m_collapser, logger(), LogLevel::Warning, 100,
                "Request with cseq " << cseq
                                     << " is not found in queue. Generating dummy. Do nothing because we do not send "
                                        "any requests.");
        }
        m_unmatchedResponses = 0;
    }
    // The request's time-out stays armed until its handler runs: a body announced and never sent
    // would otherwise leave the session waiting for it for ever (handleRequestTimeout).
    request->statusLine = statusLine;
    request->responseHeaders = std::move(headers);
    request->contentLength = unsignedHeader(request->responseHeaders, http::HTTP_HEADER_CONTENT_LENGTH);
    if (request->contentLength > Limits::RTSP_CONTENT_LENGTH) {
        ZELM_ERROR(logger(), " Content-Length " << request->contentLength << " of the answer to " << request->method
                                                << " is above the limit of " << Limits::RTSP_CONTENT_LENGTH);
        finish(makeSystemError(EMSGSIZE), __LINE__, __func__, "Content-Length above the limit");
        callRequestHandler(operationCanceled(), request, Body());
        return;
    }
    if (request->contentLength > m_readBuffer.size()) {
        boost::shared_ptr<Session> self = shared_from_this();
        m_socket->async_read(m_readBuffer, request->contentLength - m_readBuffer.size(),
            [self, request](
                boost::system::error_code const& ec, std::size_t) { self->processRTSPMessage(ec, request); });
        return;
    }
    processRTSPMessage(SUCCESS, request);
}

void RTSPClient::Session::handleUnparsableResponse()
{
    if (!m_client.restoreTcpStream) {
        ZELM_ERROR(logger(), "Failed to parse response. Restoring rtsp/tcp stream is disabled, connection will be "
                             "dropped at client side.");
        finish(makeZelmError(256), __LINE__, __func__);
        return;
    }
    std::string sequences = "Last correct RTP sequences is ";
    for (TrackPtr const& track : m_tracks)
        if (track->lastRtpSequence != 0)
            sequences += "[channel:" + std::to_string(track->channel)
                + " sequence:" + std::to_string(track->lastRtpSequence) + "]";
    // Per packet on a broken stream: collapsed, as every condition a camera can repeat per frame.
    ZELM_LOG_COLLAPSED(m_collapser, logger(), LogLevel::Warning, 100, "Failed to parse response. " << sequences);
    // The byte that began the failed answer begins nothing: without dropping it, a status line
    // that does not parse would be taken up again as the point of resynchronisation, for ever.
    m_readBuffer.consume(1);
    m_resynchronizing = true;
    handleReadGeneric(SUCCESS, 0);
}

void RTSPClient::Session::processRTSPMessage(boost::system::error_code const& error, RequestPtr request)
{
    if (error || m_ended) {
        finish(error, __LINE__, __func__);
        // The request left the pending list when its head arrived: it hears of the end here.
        callRequestHandler(operationCanceled(), request, Body());
        return;
    }
    std::size_t const length = std::min<std::size_t>(request->contentLength, m_readBuffer.size());
    char const* data = static_cast<char const*>(m_readBuffer.data().data());
    Body const body(data, data + length);
    int const status = request->statusLine.statusCode;
    if ((status >= 200 && status <= 299) || status == 302) {
        callRequestHandler(SUCCESS, request, body);
        m_readBuffer.consume(length);
        handleReadGeneric(SUCCESS, 0);
        return;
    }
    boost::system::error_code const failure = http::makeHttpError(status);
    if (status == 401 && m_login.empty() && m_password.empty()) {
        // Answering with an empty login only earns the same refusal (and counts as a failed
        // login on devices that lock accounts).
        ZELM_WARNING(logger(), " Authorization required for " << request->method
                                                              << " and the session has no credentials");
    } else if (status == 401 && !request->method.empty() && request->authResends < Limits::RTSP_AUTH_RESENDS
        && http::updateHttpAuthorizer(m_authorizer, request->responseHeaders, m_digestOnly, logger())) {
        ZELM_INFO(logger(), "Changing authorization scheme to " << m_authorizer->authMethod() << " for request "
                                                                << request->method);
        m_readBuffer.consume(length);
        ++request->authResends;
        postRequest(request);
        handleReadGeneric(SUCCESS, 0);
        return;
    }
    ZELM_DEBUG(logger(), "Received RTSP response with error: "
            << status << " " << (request->statusLine.reason ? " " + *request->statusLine.reason : std::string("--"))
            << "\n" << LoggerDetail::prepareBuffer(data, data + length, "\t\t"));
    callRequestHandler(failure, request, body);
    m_readBuffer.consume(length);
    handleReadGeneric(SUCCESS, 0);
}

void RTSPClient::Session::findCorrectRtspMagic()
{
    std::size_t const size = m_readBuffer.size();
    char const* data = static_cast<char const*>(m_readBuffer.data().data());
    boost::shared_ptr<Session> self = shared_from_this();
    auto again = [this, self] { boost::asio::post(io(), [self] { self->handleReadGeneric(SUCCESS, 0); }); };
    static char const answer[] = "RTSP/";
    std::size_t const answerLength = sizeof(answer) - 1;
    // A candidate is a '$', or the start of an answer: after garbage ahead of an answer the stream
    // is back in step at its status line, also in a session that has no interleaved channel.
    std::size_t at = 0;
    for (; at < size; ++at) {
        if (data[at] == http::RTSP_INTERLEAVED_MAGIC)
            break;
        if (data[at] == 'R' && std::memcmp(data + at, answer, std::min(answerLength, size - at)) == 0)
            break;
    }
    if (at == size) {
        m_readBuffer.consume(size);
        again();
        return;
    }
    if (at > 0) {
        m_readBuffer.consume(at);
        again();
        return;
    }
    if (data[0] == 'R') {
        if (size < answerLength) {
            m_socket->async_read(m_readBuffer, answerLength - size,
                [self](boost::system::error_code const& ec, std::size_t) { self->handleReadGeneric(ec, 0); });
            return;
        }
        m_resynchronizing = false;
        ZELM_LOG_COLLAPSED(
            m_collapser, logger(), LogLevel::Warning, 100, "RTSP(TCP) stream restored at a server response");
        handleReadGeneric(SUCCESS, 0);
        return;
    }
    int const channel = static_cast<unsigned char>(data[1]);
    bool plausible = false;
    for (TrackPtr const& track : m_tracks)
        plausible = plausible || (track->channel >= 0 && (track->channel == channel || track->channel == channel - 1));
    if (!plausible) {
        m_readBuffer.consume(1);
        again();
        return;
    }
    long const length
        = (static_cast<long>(static_cast<unsigned char>(data[2])) << 8) | static_cast<unsigned char>(data[3]);
    long const need = length - static_cast<long>(size) + 5;
    if (need > 0) {
        m_socket->async_read(m_readBuffer, static_cast<std::size_t>(need),
            [self](boost::system::error_code const& ec, std::size_t) { self->handleReadGeneric(ec, 0); });
        return;
    }
    if (data[length + 4] == http::RTSP_INTERLEAVED_MAGIC) {
        m_resynchronizing = false;
        unsigned const sequence = length >= 4
            ? (static_cast<unsigned>(static_cast<unsigned char>(data[6])) << 8) | static_cast<unsigned char>(data[7])
            : 0;
        ZELM_LOG_COLLAPSED(
            m_collapser, logger(), LogLevel::Warning, 100, "RTSP(TCP) stream restored from RTP seq = " << sequence);
        handleReadGeneric(SUCCESS, 0);
        return;
    }
    m_readBuffer.consume(1);
    again();
}

// ------------------------------------------------------------------------------------------------ end

void RTSPClient::Session::finish(
    boost::system::error_code const& error, unsigned int line, char const* function, char const* reason)
{
    // Once, whether or not the socket was ever opened: a session whose connect failed at once (a
    // missing certificate, a failed open) still records its error for the StartHandler.
    if (m_ended)
        return;
    m_ended = true;
    ILogger* const log = logger();
    if (error && LoggerDetail::levelPasses(log, LogLevel::Error)) {
        std::ostringstream text;
        text << " Ending RTSP session with error (code " << error.value() << "): " << http::rtspErrorMessage(error)
             << ":";
        if (reason)
            text << " Reason : " << reason;
        log->Log(LogLevel::Error, __FILE__, static_cast<int>(line), function, text.str().c_str());
    }
    if (!m_tracks.empty())
        m_tracks.front()->filter.logLastFrameStatistic();
    if (m_socket)
        m_socket->close();
    if (!m_finished) {
        m_result = error;
        m_finished = true;
    }
    for (TrackPtr const& track : m_tracks) {
        track->closeSockets();
        cancelSessionTimer(track->rtpTimer);
        track->reportTimerIdle.store(1);
        ++track->reportGeneration;
        track->reportTimer.cancel();
    }
    std::list<RequestPtr> pending;
    pending.swap(m_pendingRequests);
    for (RequestPtr const& request : pending)
        callRequestHandler(operationCanceled(), request, Body());
    failPendingWrites();
    cancelSessionTimer(m_connectTimer);
    m_keepAliveTimerIdle.store(1);
    ++m_keepAliveGeneration;
    m_keepAliveTimer.cancel();
    m_tunnel.reset();
}

void RTSPClient::Session::startSessionTimer(
    SessionTimer& timer, boost::posix_time::time_duration const& duration, char const* reason)
{
    if (m_finished || m_ended || duration.is_special() || duration.is_negative())
        return;
    timer.deadline = std::chrono::steady_clock::now() + toSteady(duration);
    timer.reason = reason;
    if (timer.waiting)
        return; // the pending wait sees the new deadline when it expires
    boost::system::error_code ec;
    timer.timer.expires_at(timer.deadline, ec);
    if (ec) {
        ZELM_WARNING(logger(), "Failed to set timer: " << describe(ec));
        return;
    }
    timer.waiting = true;
    std::uint64_t const generation = timer.generation;
    boost::shared_ptr<Session> self = shared_from_this();
    SessionTimer* const target = &timer;
    timer.timer.async_wait([self, target, generation](boost::system::error_code const& error) {
        self->handleSessionTimeout(error, target, generation, target->reason);
    });
}

void RTSPClient::Session::cancelSessionTimer(SessionTimer& timer)
{
    ++timer.generation;
    if (timer.waiting) {
        timer.waiting = false;
        timer.timer.cancel();
    }
}

void RTSPClient::Session::handleSessionTimeout(
    boost::system::error_code const& error, SessionTimer* timer, std::uint64_t generation, char const* reason)
{
    if (generation != timer->generation)
        return; // cancelled, and perhaps armed again since
    timer->waiting = false;
    if (error || m_ended)
        return;
    if (std::chrono::steady_clock::now() < timer->deadline) {
        // The deadline moved while the wait ran: wait for the rest.
        std::chrono::steady_clock::time_point const deadline = timer->deadline;
        char const* const current = timer->reason;
        boost::system::error_code ec;
        timer->timer.expires_at(deadline, ec);
        if (ec) {
            ZELM_WARNING(logger(), "Failed to set timer: " << describe(ec));
            return;
        }
        timer->waiting = true;
        boost::shared_ptr<Session> self = shared_from_this();
        timer->timer.async_wait([self, timer, generation, current](boost::system::error_code const& next) {
            self->handleSessionTimeout(next, timer, generation, timer->reason ? timer->reason : current);
        });
        return;
    }
    finish(boost::system::error_code(ETIMEDOUT, boost::system::generic_category()), __LINE__, __func__, reason);
}

} // namespace Utility
} // namespace Zelm
