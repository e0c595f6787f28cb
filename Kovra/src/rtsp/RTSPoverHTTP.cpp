// The RTSP-over-HTTP tunnel: set-up of the GET and POST exchanges on the step machine, the
// redirection by "X-Location", and the Base64 write queue of the POST connection.
#include "rtsp/RTSPoverHTTP.h"

#include <sstream>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <openssl/rand.h>

#include "core/Base64.h"
#include "core/Errors.h"
#include "core/FileLogger.h"
#include "http/HttpConstants.h"
#include "http/UrlMask.h"
#include "net/Url.h"
#include "rtsp/RtspConstants.h"
#include "rtsp/RtspUrl.h"

namespace Zelm {
namespace http {

namespace {

std::string const TUNNELLED_CONTENT_TYPE = "application/x-rtsp-tunnelled";
// What the POST announces: servers read its body as an endless stream and never count it.
std::string const TUNNEL_CONTENT_LENGTH = "32767";
std::string const NO_CACHE = "no-cache";

int defaultPort(boost::optional<std::string> const& scheme, bool tls)
{
    if (tls)
        return asio::DEFAULT_HTTPS_PORT;
    if (scheme && (*scheme == "http" || *scheme == "HTTP"))
        return 80;
    return DEFAULT_RTSP_PORT;
}

} // namespace

namespace detail {

std::string makeSessionCookie()
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("RTSP over HTTP: no random bytes for the session cookie");
    static char const hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += hex[b >> 4];
        text += hex[b & 0x0F];
    }
    return text;
}

} // namespace detail

RTSPoverHTTP::RTSPoverHTTP(boost::asio::ip::tcp::socket& socket, std::string& url, std::string const& login,
    std::string const& password, unsigned int cseq, InitializeHandler handler, HeaderMultimap& headers,
    ILogger* logger)
    : LoggerOwner(logger, ""),
      m_io(&static_cast<boost::asio::io_context&>(socket.get_executor().context())),
      m_sessionCookie(detail::makeSessionCookie()),
      m_initializeHandler(std::move(handler)),
      m_url(url),
      m_cseq(std::to_string(cseq))
{
    ZELM_DEBUG(this->logger(), " Created tcp for " << detail::maskUrlPassword(url));
    if (!socket.is_open()) {
        ZELM_ERROR(this->logger(), " Rtsp socket not opened");
        callHandler(Utility::makeZelmError(261));
        return;
    }
    boost::system::error_code ec;
    boost::asio::ip::tcp::endpoint const peer = socket.remote_endpoint(ec);
    m_getOperation = boost::make_shared<GetOperation>(*m_io);
    m_getOperation->socket = std::move(socket);
    m_callerSocket = &socket;
    m_borrowed = true;
    initializeInternal(*m_io, url, login, password, headers, asio::ConnectionInfo::PLAIN_TCP,
        ec ? boost::asio::ip::tcp::endpoint() : peer);
}

RTSPoverHTTP::RTSPoverHTTP(std::unique_ptr<SslStream>& stream, std::string& url, std::string const& login,
    std::string const& password, unsigned int cseq, InitializeHandler handler, HeaderMultimap& headers,
    ILogger* logger)
    : LoggerOwner(logger, ""),
      // An empty holder has no io_context: the refusal below is answered without one.
      m_io(stream ? &static_cast<boost::asio::io_context&>(stream->get_executor().context()) : nullptr),
      m_sessionCookie(detail::makeSessionCookie()),
      m_initializeHandler(std::move(handler)),
      m_url(url),
      m_cseq(std::to_string(cseq))
{
    ZELM_DEBUG(this->logger(), " Created ssl for " << detail::maskUrlPassword(url));
    if (!stream || !stream->lowest_layer().is_open()) {
        ZELM_ERROR(this->logger(), " Rtsp socket not opened");
        callHandler(Utility::makeZelmError(261));
        return;
    }
    boost::system::error_code ec;
    boost::asio::ip::tcp::endpoint const peer = stream->lowest_layer().remote_endpoint(ec);
    m_getOperation = boost::make_shared<GetOperation>(*m_io);
    m_getOperation->adoptSslStream(std::move(stream));
    m_callerStream = &stream;
    m_borrowed = true;
    initializeInternal(*m_io, url, login, password, headers, asio::ConnectionInfo::TLS,
        ec ? boost::asio::ip::tcp::endpoint() : peer);
}

RTSPoverHTTP::~RTSPoverHTTP()
{
    ZELM_DEBUG(logger(), " Destroying m_initialized=" << (m_initialized ? 1 : 0));
    if (m_postOperation)
        handleTimeout(*m_postOperation);
    if (m_borrowed && m_getOperation) {
        // The GET still runs on the caller's connection: it is closed under it (the pending step
        // ends on its own), and the caller keeps a closed connection of its own.
        handleTimeout(*m_getOperation);
        if (m_callerStream) {
            boost::asio::ssl::context context(boost::asio::ssl::context::sslv23);
            *m_callerStream = std::make_unique<SslStream>(*m_io, context);
        }
    }
    m_postOperation.reset();
    m_getOperation.reset();
    // Writes still queued (the one in flight among them) are answered, once each.
    for (PendingWrite& write : m_writes) {
        if (WriteHandler handler = std::move(write.handler))
            boost::asio::post(*m_io, [handler]() { handler(boost::asio::error::operation_aborted, 0); });
    }
}

void RTSPoverHTTP::initializeInternal(boost::asio::io_context& io, std::string& url, std::string const& login,
    std::string const& password, HeaderMultimap& headers, asio::ConnectionInfo::ConnectionType connectionType,
    boost::asio::ip::tcp::endpoint const& peer)
{
    Utility::UrlInfo info;
    if (!Utility::parseUrl(url, info)) {
        ZELM_ERROR(logger(), " Invalid Rtsp url: \"" << detail::maskUrlPassword(url) << "\"");
        callHandler(Utility::makeZelmError(Utility::INVALID_PARAMETERS));
        return;
    }
    m_postOperation = boost::make_shared<PostOperation>(io);
    boost::shared_ptr<asio::ConnectionInfo> connection = Utility::genConnectionInfo(info);
    if (!connection) {
        ZELM_ERROR(logger(),
            " Cannot generate ConnectionInfo, invalid Rtsp url: \"" << detail::maskUrlPassword(url) << "\"");
        callHandler(Utility::makeZelmError(Utility::INVALID_PARAMETERS));
        return;
    }
    if (connection->login.empty()) {
        connection->login = login;
        connection->setPassword(password);
    }
    // The POST must reach the server the GET reached: the RTSP connection's own peer, which the
    // client chose (and resolved) already. A URL without a port means its scheme's default.
    if (peer.port() != 0)
        connection->endpoint = peer;
    else if (!info.port)
        connection->endpoint.port(
            static_cast<unsigned short>(defaultPort(info.scheme, connectionType == asio::ConnectionInfo::TLS)));

    HttpHeaders working;
    working.insert(headers.begin(), headers.end());
    auto const location = headers.find(HTTP_HEADER_XLOCATION);
    if (location != headers.end()) {
        std::string const target = location->second;
        headers.erase(location);
        working.clear();
        working.insert(headers.begin(), headers.end());
        if (target != info.path) {
            Utility::UrlInfo parsed;
            if (Utility::parseUrl(target, parsed) && parsed.scheme) {
                url = target;
            } else {
                int const port = info.port ? *info.port : connection->endpoint.port();
                url = (info.scheme ? *info.scheme : std::string("rtsp")) + "://" + info.host + ":"
                    + std::to_string(port) + target;
            }
            ZELM_DEBUG(logger(), " change location to:\n" << detail::maskUrlPassword(url));
            auto const authorization = headers.find(HTTP_HEADER_AUTHORIZATION);
            if (authorization != headers.end())
                headers.erase(authorization);
        }
    }
    // No credential before the server asks: a challenge on either connection is answered with
    // the scheme it offers (Digest over Basic when both are offered).
    connection->authKind = 2;
    connection->isHttps = connectionType;

    std::string const path = info.path.empty() ? std::string("/") : info.path;
    std::string const serverName = bareHost(info.host);
    boost::system::error_code ec;
    boost::asio::ip::make_address(serverName, ec);
    for (detail::TunnelContextBase* context :
        {static_cast<detail::TunnelContextBase*>(m_getOperation.get()),
            static_cast<detail::TunnelContextBase*>(m_postOperation.get())}) {
        context->connection = connection;
        // The steps say through the tunnel's logger why a server refuses the credentials.
        context->logger = logger();
        context->authorizer.reset(connection->createDefaultAuthorizer());
        // Server name indication takes host names only.
        context->serverName = ec ? serverName : std::string();
    }

    HttpRequest& post = std::get<1>(m_postOperation->steps).request;
    post = HttpRequest(HTTP_METHOD_POST, path);
    post.headers = working;
    post.headers.set(HTTP_HEADER_XSESSIONCOOKIE, m_sessionCookie);
    post.headers.set(HTTP_HEADER_PRAGMA, NO_CACHE);
    post.headers.set(HTTP_HEADER_CACHE_CONTROL, NO_CACHE);

    HttpRequest& get = std::get<1>(m_getOperation->steps).request;
    get = HttpRequest(HTTP_METHOD_GET, path);
    get.headers = post.headers;
    get.headers.add(HTTP_HEADER_ACCEPT, TUNNELLED_CONTENT_TYPE);
    get.headers.add(RTSP_HEADER_CSEQ, m_cseq);
    if (get.headers.get(HTTP_HEADER_HOST).empty())
        get.headers.add(HTTP_HEADER_HOST, info.port ? info.host + ":" + std::to_string(*info.port) : info.host);

    post.headers.add(HTTP_HEADER_CONTENT_TYPE, TUNNELLED_CONTENT_TYPE);
    post.headers.add(HTTP_HEADER_CONTENT_LENGTH, TUNNEL_CONTENT_LENGTH);

    std::ostringstream text;
    text << get;
    ZELM_DEBUG(logger(), " GET request:\n" << LoggerDetail::prepareBuffer(requestForLog(text.str()), "\t\t"));
}

void RTSPoverHTTP::start()
{
    if (m_started || m_initialized || !m_getOperation || !m_postOperation || !m_getOperation->connection)
        return;
    m_started = true;
    boost::weak_ptr<RTSPoverHTTP> weak = shared_from_this();
    m_getOperation->start(
        [weak](boost::system::error_code const& ec) {
            if (boost::shared_ptr<RTSPoverHTTP> self = weak.lock())
                self->handleGetRequest(ec);
        },
        0);
}

void RTSPoverHTTP::giveBack()
{
    if (!m_borrowed)
        return;
    m_borrowed = false;
    if (m_callerSocket) {
        *m_callerSocket = std::move(m_getOperation->socket);
        return;
    }
    std::unique_ptr<SslStream> stream = m_getOperation->releaseSslStream();
    if (!stream) {
        boost::asio::ssl::context context(boost::asio::ssl::context::sslv23);
        stream = std::make_unique<SslStream>(*m_io, context);
    }
    *m_callerStream = std::move(stream);
}

void RTSPoverHTTP::handleGetRequest(boost::system::error_code const& error)
{
    giveBack();
    if (error) {
        ZELM_ERROR(logger(), " GetRequest faled:\n" << error.value() << ", " << error.message());
        callHandler(error);
        return;
    }
    ZELM_DEBUG(logger(), " GetRequest finised");
    boost::weak_ptr<RTSPoverHTTP> weak = shared_from_this();
    m_postOperation->start(
        [weak](boost::system::error_code const& ec) {
            if (boost::shared_ptr<RTSPoverHTTP> self = weak.lock())
                self->callHandler(ec);
        },
        0);
}

void RTSPoverHTTP::callHandler(boost::system::error_code const& error)
{
    ZELM_DEBUG(logger(), " Initialization is finished,"
            << " m_initializeHandler=" << (m_initializeHandler ? 1 : 0) << " ec=" << error.value());
    m_initialized = true;
    InitializeHandler handler;
    handler.swap(m_initializeHandler);
    if (!handler)
        return;
    if (m_io)
        boost::asio::post(*m_io, [handler, error]() { handler(error); });
    else
        handler(error);
}

void RTSPoverHTTP::takeStreamBytes(boost::asio::streambuf& into)
{
    if (!m_getOperation)
        return;
    boost::asio::streambuf& from = m_getOperation->responseBuffer;
    std::size_t const n = from.size();
    if (n == 0)
        return;
    boost::asio::buffer_copy(into.prepare(n), from.data());
    into.commit(n);
    from.consume(n);
}

void RTSPoverHTTP::postRequest(std::string const& request, WriteHandler&& handler)
{
    // A tunnel whose URL was refused has no POST connection to write on.
    if (!m_postOperation || !m_postOperation->connection) {
        ZELM_ERROR(logger(), " PostConnector is closed. Rtsp request: \"" << requestForLog(request) << "\"");
        if (handler)
            handler(Utility::makeZelmError(4), 0);
        return;
    }
    if (m_postOperation->connection->isHttps == 1)
        ZELM_DEBUG(logger(), "RTSPoverHTTP data:\n" << requestForLog(request));
    asyncWriteImpl(Base64::base64Encode(request), std::move(handler));
}

void RTSPoverHTTP::writeData(std::vector<char> const& data, WriteHandler&& handler)
{
    if (!m_postOperation || !m_postOperation->connection) {
        ZELM_ERROR(logger(), " PostConnector is closed. Write data: \"" << data.size() << " bytes\"");
        if (handler)
            handler(Utility::makeZelmError(4), 0);
        return;
    }
    // Frames are not logged: one line per media packet would flood the log on the hot path.
    asyncWriteImpl(Base64::base64Encode(data), std::move(handler));
}

void RTSPoverHTTP::asyncWriteImpl(std::string encoded, WriteHandler&& handler)
{
    // A write into an empty queue always goes; behind it, both the count and the bytes are bounded.
    if (m_writes.size() >= Limits::RTSP_WRITE_QUEUE
        || (!m_writes.empty() && m_waitingBytes + encoded.size() > Limits::RTSP_TUNNEL_WRITE_QUEUE_BYTES)) {
        if (handler)
            boost::asio::post(*m_io, [handler]() { handler(Utility::makeSystemError(ENOBUFS), 0); });
        return;
    }
    // One write at a time on the POST connection: two overlapping writes, each cut short by the
    // socket, would mix their Base64 text and the server would decode garbage.
    if (!m_writes.empty())
        m_waitingBytes += encoded.size();
    m_writes.push_back(PendingWrite{boost::make_shared<std::string>(std::move(encoded)), std::move(handler)});
    if (!m_writing)
        startWrite();
}

void RTSPoverHTTP::startWrite()
{
    m_writing = true;
    // The write keeps the connection and the text alive, not the tunnel: a server that stops
    // reading must not keep a released tunnel (and its connections) for ever.
    boost::weak_ptr<RTSPoverHTTP> weak = shared_from_this();
    boost::shared_ptr<PostOperation> const operation = m_postOperation;
    boost::shared_ptr<std::string> const encoded = m_writes.front().encoded;
    auto done = [weak, operation, encoded](boost::system::error_code const& ec, std::size_t n) {
        if (boost::shared_ptr<RTSPoverHTTP> self = weak.lock())
            self->handleWrite(ec, n);
    };
    bool const started = detail::withStream(*m_postOperation, [&](auto& stream) {
        boost::asio::async_write(stream, boost::asio::buffer(*encoded), done);
    });
    if (!started)
        boost::asio::post(*m_io, [done]() { done(boost::asio::error::not_connected, 0); });
}

void RTSPoverHTTP::handleWrite(boost::system::error_code const& error, std::size_t bytes)
{
    m_writing = false;
    PendingWrite finished = std::move(m_writes.front());
    m_writes.pop_front();
    if (!m_writes.empty()) {
        m_waitingBytes -= m_writes.front().encoded->size();
        startWrite();
    }
    if (finished.handler)
        finished.handler(error, bytes);
}

} // namespace http
} // namespace Zelm
