// The asynchronous HTTP client's non-template parts: the step-change category, the socket holder,
// the placeholder TLS stream, the OAuth2 token gate, the entry points and the blocking GETs that
// run them on a private io_context.
#include "AsyncHttp.h"

#include <list>
#include <map>
#include <mutex>
#include <stdexcept>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/Utility.h"
#include "http/UrlMask.h"

namespace Zelm {
namespace http {

namespace detail {

char const* change_step_category::name() const noexcept
{
    return "Kovra.http.changestep";
}

std::string change_step_category::message(int) const
{
    return "Internal error: invalid step specified";
}

boost::system::error_category const& get_change_step_category()
{
    static change_step_category const instance;
    return instance;
}

bool parseContentLength(std::string const& text, std::uint64_t& value)
{
    std::size_t i = 0;
    if (i < text.size() && text[i] == '+')
        ++i;
    if (i == text.size())
        return false;
    std::uint64_t result = 0;
    for (; i < text.size(); ++i) {
        char const c = text[i];
        if (c < '0' || c > '9')
            return false;
        if (result > (UINT64_MAX - 9) / 10)
            return false;
        result = result * 10 + static_cast<unsigned>(c - '0');
    }
    value = result;
    return true;
}

bool isConnectionClosed(boost::system::error_code const& ec, bool sslOpen)
{
    if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated)
        return true;
    if (ec.category() == boost::asio::error::get_ssl_category()) {
        // OpenSSL 1.0's "short read" (library 20, reason 219) and OpenSSL 3's unexpected EOF.
        if (ec.value() == 0x140000DB)
            return true;
        if (ERR_GET_LIB(static_cast<unsigned long>(ec.value())) == ERR_LIB_SSL
            && ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            return true;
    }
    return sslOpen && ec.message() == "short read";
}

std::string percentEncode(std::string const& text)
{
    static char const hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        unsigned char const c = static_cast<unsigned char>(ch);
        bool const unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
            || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

bool isChunkedCoding(std::string const& value)
{
    return boost::algorithm::iequals(boost::algorithm::trim_copy_if(value, boost::algorithm::is_any_of(" \t")),
        "chunked");
}

bool hasConnectionOption(std::string const& value, char const* option)
{
    std::size_t pos = 0;
    while (pos <= value.size()) {
        std::size_t comma = value.find(',', pos);
        if (comma == std::string::npos)
            comma = value.size();
        if (boost::algorithm::iequals(
                boost::algorithm::trim_copy_if(value.substr(pos, comma - pos), boost::algorithm::is_any_of(" \t")),
                option))
            return true;
        pos = comma + 1;
    }
    return false;
}

std::string serverNameOf(HttpHeaders const& headers)
{
    std::string const& host = headers.get(HTTP_HEADER_HOST);
    if (!host.empty() && host[0] != '[') {
        std::size_t const colon = host.find(':');
        return host.substr(0, colon);
    }
    return std::string();
}

namespace {

struct Waiter {
    std::uint64_t ticket;
    TokenGate::Resume resume;
};

struct Gate {
    void const* holder = nullptr;
    std::list<Waiter> waiters;
};

std::mutex& gateMutex()
{
    static std::mutex instance;
    return instance;
}

std::map<void const*, Gate>& gates()
{
    static std::map<void const*, Gate> instance;
    return instance;
}

std::uint64_t nextTicket = 0;

} // namespace

bool TokenGate::acquire(void const* description, void const* holder, Resume resume, std::uint64_t& ticket)
{
    std::lock_guard<std::mutex> lock(gateMutex());
    Gate& gate = gates()[description];
    if (!gate.holder || gate.holder == holder) {
        gate.holder = holder;
        return true;
    }
    ticket = ++nextTicket;
    gate.waiters.push_back(Waiter{ticket, std::move(resume)});
    return false;
}

void TokenGate::release(void const* description, void const* holder)
{
    std::list<Waiter> woken;
    {
        std::lock_guard<std::mutex> lock(gateMutex());
        auto it = gates().find(description);
        if (it == gates().end() || it->second.holder != holder)
            return;
        woken.swap(it->second.waiters);
        gates().erase(it);
    }
    // Every waiter looks again: it finds the token, or the first of them obtains it.
    for (Waiter& waiter : woken)
        waiter.resume();
}

void TokenGate::withdraw(void const* description, std::uint64_t ticket)
{
    std::lock_guard<std::mutex> lock(gateMutex());
    auto it = gates().find(description);
    if (it == gates().end())
        return;
    it->second.waiters.remove_if([ticket](Waiter const& waiter) { return waiter.ticket == ticket; });
    if (!it->second.holder && it->second.waiters.empty())
        gates().erase(it);
}

} // namespace detail

SslStream& makeFakeSocket()
{
    static boost::asio::io_context io;
    static boost::asio::ssl::context context(boost::asio::ssl::context::sslv23);
    static SslStream stream(io, context);
    return stream;
}

SocketHolderContext::SocketHolderContext(boost::asio::io_context& io)
    : ioContext(io), socket(io), responseBuffer()
{
    responseBuffer.prepare(128);
}

SocketHolderContext::~SocketHolderContext() {}

boost::asio::ssl::context& SocketHolderContext::sslContext()
{
    // Devices present self-signed certificates: the peer is not verified (the default mode).
    if (!m_sslContext)
        m_sslContext.reset(new boost::asio::ssl::context(boost::asio::ssl::context::sslv23));
    return *m_sslContext;
}

SslStream& SocketHolderContext::sslStream()
{
    if (!m_sslStream)
        m_sslStream.reset(new SslStream(ioContext, sslContext()));
    return *m_sslStream;
}

void SocketHolderContext::resetSslStream()
{
    m_sslStream.reset(new SslStream(ioContext, sslContext()));
}

void handleTimeout(SocketHolderContext& context)
{
    boost::system::error_code ignored;
    if (context.socket.is_open()) {
        context.socket.close(ignored);
        return;
    }
    if (!context.hasSslStream() || &context.sslStream() == &makeFakeSocket())
        return;
    auto& lowest = context.sslStream().lowest_layer();
    if (lowest.is_open()) {
        lowest.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        lowest.close(ignored);
    }
}

bool Connect::loadClientCertificate(boost::asio::ssl::context& context, boost::system::error_code& ec)
{
    std::string path;
    try {
        path = Utility::getCurrentSharedLibLocation() + "Kovra.crt";
    } catch (std::exception const&) {
        ec = Utility::makeSystemError(2);
        return false;
    }
    context.use_certificate_file(path, boost::asio::ssl::context::pem, ec);
    return !ec;
}

void Connect::setServerName(SslStream& stream, std::string const& name)
{
    if (!name.empty())
        SSL_set_tlsext_host_name(stream.native_handle(), name.c_str());
}

namespace {

// Bodies below this come quickly from the allocator's free lists: not worth keeping.
constexpr std::size_t RECYCLED_BODY_MIN = 65536;

// Maps the pages of fresh storage in one call: a page fault per 4 KiB page on first touch costs
// several times more, in a virtual machine above all. Only a hint; kernels before 5.14 refuse it.
void prefault(char* data, std::size_t size)
{
#ifdef MADV_POPULATE_WRITE
    std::uintptr_t const page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    std::uintptr_t const first = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    std::uintptr_t const last = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
    if (last > first)
        madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)size;
#endif
}

struct RecycledBodies {
    std::vector<std::vector<char>> items;
    std::size_t bytes = 0;
    ~RecycledBodies();
};

// Set once the thread's store is destroyed: a context destroyed later in the thread's exit
// (held by a static, say) frees its body instead of touching the store.
thread_local bool t_recycledBodiesGone = false;
thread_local RecycledBodies t_recycledBodies;

RecycledBodies::~RecycledBodies()
{
    t_recycledBodiesGone = true;
}

} // namespace

void detail::BodyStorage::take(std::vector<char>& body, std::size_t size)
{
    if (size >= RECYCLED_BODY_MIN && body.capacity() < size && !t_recycledBodiesGone) {
        // The smallest kept vector that holds the body.
        std::vector<std::vector<char>>& items = t_recycledBodies.items;
        std::size_t best = items.size();
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].capacity() >= size && (best == items.size() || items[i].capacity() < items[best].capacity()))
                best = i;
        }
        if (best != items.size()) {
            t_recycledBodies.bytes -= items[best].capacity();
            body.swap(items[best]);
            items[best].swap(items.back());
            items.pop_back();
        }
    }
    if (body.capacity() < size && size >= RECYCLED_BODY_MIN) {
        body.reserve(size);
        prefault(body.data(), size);
    }
    body.resize(size);
}

void detail::BodyStorage::give(std::vector<char>& body)
{
    std::size_t const capacity = body.capacity();
    if (capacity >= RECYCLED_BODY_MIN && !t_recycledBodiesGone
        && t_recycledBodies.bytes + capacity <= Limits::HTTP_RECYCLED_BODY_BYTES) {
        t_recycledBodies.items.emplace_back();
        t_recycledBodies.items.back().swap(body);
        t_recycledBodies.bytes += capacity;
        return;
    }
    std::vector<char>().swap(body);
}

std::string extractJsonString(std::string const& key, std::vector<char> const& body)
{
    std::string const pattern = "\"" + key + "\":\"";
    std::string const text(body.begin(), body.end());
    std::size_t const at = text.find(pattern);
    if (at == std::string::npos)
        return std::string();
    std::size_t const start = at + pattern.size();
    std::size_t const end = text.find('"', start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

namespace {

void requireHandler(AsyncHandler const& handler)
{
    if (!handler)
        throw std::invalid_argument("asynchronous HTTP request without a completion handler");
}

void postFailure(boost::asio::io_context& io, AsyncHandler const& handler, int code)
{
    boost::asio::post(io, [handler, code]() { handler(Utility::makeZelmError(code), std::vector<char>(), HttpResponse()); });
}

// A new operation, or the one the out-pointer holds (whose handler becomes this call's).
template <class Op, class... Args>
boost::shared_ptr<Op> makeOperation(boost::asio::io_context& io, AsyncHandler const& handler, boost::shared_ptr<Op>* out,
    Args&&... args)
{
    if (out && *out) {
        if (!(*out)->running())
            (*out)->handler = handler;
        return *out;
    }
    boost::shared_ptr<Op> op = boost::make_shared<Op>(io, handler, std::forward<Args>(args)...);
    if (out)
        *out = op;
    return op;
}

// The common sequence: fill the operation and start it at step 0, or report a missing
// description (256) or a run still in progress on a reused operation (3) through the handler.
template <class Op>
CancellationPtr startRequestOperation(boost::shared_ptr<Op> const& op, boost::shared_ptr<asio::ConnectionInfo> const& connection,
    HttpRequest& request, HttpRequest const& given, bool setLogger, ILogger* logger, AsyncHandler const& handler)
{
    CancellationPtr cancellation = boost::make_shared<BaseCancellation<Op>>(op);
    // Two chains of steps on one context would corrupt both requests.
    if (op->running()) {
        postFailure(op->ioContext, handler, Utility::ALREADY_IN_PROGRESS);
        return cancellation;
    }
    if (!connection) {
        postFailure(op->ioContext, op->handler, 256);
        return cancellation;
    }
    op->connection = connection;
    op->authorizer.reset(connection->createDefaultAuthorizer());
    if (setLogger)
        op->logger = logger;
    request = given;
    op->serverName = detail::serverNameOf(given.headers);
    op->start(detail::AsyncExHandlerWrapper<boost::shared_ptr<Op>>(op), 0);
    return cancellation;
}

void applyTimeout(boost::posix_time::time_duration& target, int timeout)
{
    if (timeout > 0)
        target = boost::posix_time::seconds(timeout);
}

HttpRequest makeRequest(std::string const& method, std::string const& uri, HttpHeaders const& headers)
{
    HttpRequest request(method, uri);
    request.headers = headers;
    return request;
}

CancellationPtr getKind(boost::shared_ptr<asio::ConnectionInfo> const& connection, HttpRequest const& request,
    boost::asio::io_context& io, int timeout, AsyncHandler const& handler, boost::shared_ptr<AsyncGetExOperation>* out,
    bool setLogger, ILogger* logger)
{
    requireHandler(handler);
    boost::shared_ptr<AsyncGetExOperation> op = makeOperation<AsyncGetExOperation>(io, handler, out);
    if (!op->running())
        applyTimeout(op->timeout, timeout);
    return startRequestOperation(op, connection, std::get<1>(op->steps).request, request, setLogger, logger, handler);
}

CancellationPtr postKind(boost::shared_ptr<asio::ConnectionInfo> const& connection, HttpRequest const& request,
    std::string const& body, boost::asio::io_context& io, int timeout, AsyncHandler const& handler,
    boost::shared_ptr<AsyncPostExOperation>* out, bool setLogger, ILogger* logger)
{
    requireHandler(handler);
    boost::shared_ptr<AsyncPostExOperation> op = makeOperation<AsyncPostExOperation>(io, handler, out, body);
    if (!op->running()) {
        op->requestBody = body;
        applyTimeout(op->timeout, timeout);
    }
    return startRequestOperation(op, connection, std::get<1>(op->steps).request, request, setLogger, logger, handler);
}

CancellationPtr sseKind(boost::shared_ptr<asio::ConnectionInfo> const& connection, HttpRequest const& request,
    boost::asio::io_context& io, int timeout, AsyncHandler const& handler, boost::shared_ptr<AsyncSseExOperation>* out,
    ILogger* logger)
{
    requireHandler(handler);
    boost::shared_ptr<AsyncSseExOperation> op = makeOperation<AsyncSseExOperation>(io, handler, out);
    if (!op->running()) {
        op->operationSelf = op.get();
        if (timeout > 0)
            op->streamTimeout = timeout;
        op->timeout = asio::DEFAULT_CONNECT_TIMEOUT;
    }
    return startRequestOperation(op, connection, std::get<1>(op->steps).request, request, true, logger, handler);
}

} // namespace

CancellationPtr asyncGetEx(boost::shared_ptr<asio::ConnectionInfo> connection, std::string const& url,
    boost::asio::io_context& io, AsyncHandler handler, boost::shared_ptr<AsyncGetExOperation>* out)
{
    return getKind(connection, HttpRequest(HTTP_METHOD_GET, url), io, 0, handler, out, true, nullptr);
}

CancellationPtr asyncGetEx(boost::shared_ptr<asio::ConnectionInfo> connection, std::string const& url,
    boost::asio::io_context& io, AsyncHandler handler, HttpHeaders const& headers,
    boost::shared_ptr<AsyncGetExOperation>* out)
{
    return getKind(connection, makeRequest(HTTP_METHOD_GET, url, headers), io, 0, handler, out, true, nullptr);
}

CancellationPtr asyncGetEx(boost::shared_ptr<asio::ConnectionInfo> connection, std::string const& url,
    boost::asio::io_context& io, int timeout, AsyncHandler handler, boost::shared_ptr<AsyncGetExOperation>* out)
{
    return getKind(connection, HttpRequest(HTTP_METHOD_GET, url), io, timeout, handler, out, true, nullptr);
}

CancellationPtr asyncGetEx(boost::shared_ptr<asio::ConnectionInfo> connection, HttpRequest const& request,
    boost::asio::io_context& io, AsyncHandler handler, boost::shared_ptr<AsyncGetExOperation>* out)
{
    return getKind(connection, request, io, 0, handler, out, false, nullptr);
}

CancellationPtr asyncGetEx(boost::shared_ptr<asio::ConnectionInfo> connection, HttpRequest const& request,
    boost::asio::io_context& io, int timeout, AsyncHandler handler, boost::shared_ptr<AsyncGetExOperation>* out,
    ILogger* logger)
{
    return getKind(connection, request, io, timeout, handler, out, true, logger);
}

CancellationPtr asyncDeleteEx(boost::shared_ptr<asio::ConnectionInfo> connection, std::string const& url,
    boost::asio::io_context& io, AsyncHandler handler, boost::shared_ptr<AsyncGetExOperation>* out)
{
    return getKind(connection, HttpRequest(HTTP_METHOD_DELETE, url), io, 0, handler, out, true, nullptr);
}

CancellationPtr asyncDeleteEx(boost::shared_ptr<asio::ConnectionInfo> connection, std::string const& url,
    boost::asio::io_context& io, AsyncHandler handler, HttpHeaders const& headers,
    boost::shared_ptr<AsyncGetExOperation>* out)
{
    return getKind(connection, makeRequest(HTTP_METHOD_DELETE, url, headers), io, 0, handler, out, true, nullptr);
}

CancellationPtr asyncPostEx(boost::shared_ptr<asio::ConnectionInfo> connection, std::string const& url,
    std::string const& body, boost::asio::io_context& io, AsyncHandler handler, HttpHeaders const& headers,
    boost::shared_ptr<AsyncPostExOperation>* out)
{
    return postKind(connection, makeRequest(HTTP_METHOD_POST, url, headers), body, io, 0, handler, out, true, nullptr);
}

CancellationPtr asyncPostEx(boost::shared_ptr<asio::ConnectionInfo> connection, std::string const& url,
    std::string const& body, boost::asio::io_context& io, int timeout, AsyncHandler handler, HttpHeaders const& headers,
    boost::shared_ptr<AsyncPostExOperation>* out, ILogger* logger)
{
    return postKind(connection, makeRequest(HTTP_METHOD_POST, url, headers), body, io, timeout, handler, out, true,
        logger);
}

CancellationPtr asyncPostEx(boost::shared_ptr<asio::ConnectionInfo> connection, HttpRequest const& request,
    std::string const& body, boost::asio::io_context& io, int timeout, AsyncHandler handler,
    boost::shared_ptr<AsyncPostExOperation>* out, ILogger* logger)
{
    return postKind(connection, request, body, io, timeout, handler, out, true, logger);
}

CancellationPtr asyncPutEx(boost::shared_ptr<asio::ConnectionInfo> connection, std::string const& url,
    std::string const& body, boost::asio::io_context& io, AsyncHandler handler,
    boost::shared_ptr<AsyncPostExOperation>* out)
{
    return asyncPutEx(connection, url, body, io, handler, static_cast<ILogger*>(nullptr), out);
}

CancellationPtr asyncPutEx(boost::shared_ptr<asio::ConnectionInfo> connection, std::string const& url,
    std::string const& body, boost::asio::io_context& io, AsyncHandler handler, ILogger* logger,
    boost::shared_ptr<AsyncPostExOperation>* out)
{
    return postKind(connection, HttpRequest(HTTP_METHOD_PUT, url), body, io, 0, handler, out, true, logger);
}

CancellationPtr asyncPutEx(boost::shared_ptr<asio::ConnectionInfo> connection, std::string const& url,
    std::string const& body, boost::asio::io_context& io, AsyncHandler handler, ILogger* logger,
    HttpHeaders const& headers, boost::shared_ptr<AsyncPostExOperation>* out)
{
    return postKind(connection, makeRequest(HTTP_METHOD_PUT, url, headers), body, io, 0, handler, out, true, logger);
}

CancellationPtr asyncPutEx(boost::shared_ptr<asio::ConnectionInfo> connection, std::string const& url,
    std::string const& body, boost::asio::io_context& io, int timeout, AsyncHandler handler,
    boost::shared_ptr<AsyncPostExOperation>* out, ILogger* logger)
{
    return postKind(connection, HttpRequest(HTTP_METHOD_PUT, url), body, io, timeout, handler, out, true, logger);
}

CancellationPtr asyncSseEx(boost::shared_ptr<asio::ConnectionInfo> connection, std::string const& url,
    boost::asio::io_context& io, int timeout, AsyncHandler handler, boost::shared_ptr<AsyncSseExOperation>* out,
    ILogger* logger)
{
    HttpRequest request(HTTP_METHOD_GET, url);
    request.headers.set(HTTP_HEADER_ACCEPT, "text/event-stream");
    request.headers.set(HTTP_HEADER_CACHE_CONTROL, "no-cache");
    // Without credentials no authorisation header is sent. The caller's description is shared
    // with other requests and threads, so the change goes into a copy.
    if (connection && connection->login.empty() && connection->password.empty() && connection->authKind != 2) {
        boost::shared_ptr<asio::ConnectionInfo> copy = boost::make_shared<asio::ConnectionInfo>(*connection);
        copy->authKind = 2;
        connection = copy;
    }
    return sseKind(connection, request, io, timeout, handler, out, logger);
}

CancellationPtr asyncSseEx(boost::shared_ptr<asio::ConnectionInfo> connection, HttpRequest const& request,
    boost::asio::io_context& io, int timeout, AsyncHandler handler, boost::shared_ptr<AsyncSseExOperation>* out,
    ILogger* logger)
{
    return sseKind(connection, request, io, timeout, handler, out, logger);
}

CancellationPtr oAuth2AsyncGetEx(boost::shared_ptr<asio::OAuth2ConnectionInfo> connection, std::string const& url,
    boost::asio::io_context& io, AsyncHandler handler, HttpHeaders const& headers,
    boost::shared_ptr<OAuth2AsyncGetExOperation>* out)
{
    requireHandler(handler);
    boost::shared_ptr<OAuth2AsyncGetExOperation> op = makeOperation<OAuth2AsyncGetExOperation>(io, handler, out);
    if (!op->running()) {
        op->oauth2Connection = connection;
        op->tokenRequestHeaders = headers;
        std::get<3>(op->steps).baseUri = url;
    }
    return startRequestOperation(op, connection, std::get<3>(op->steps).request, makeRequest(HTTP_METHOD_GET, url, headers), true,
        nullptr, handler);
}

CancellationPtr oAuth2AsyncGetEx(boost::shared_ptr<asio::OAuth2ConnectionInfo> connection, std::string const& url,
    boost::asio::io_context& io, AsyncHandler handler, boost::shared_ptr<OAuth2AsyncGetExOperation>* out)
{
    return oAuth2AsyncGetEx(connection, url, io, handler, HttpHeaders(), out);
}

namespace {

// The completion of the blocking GETs: the result, and the body only on success with content.
AsyncHandler syncCompletion(boost::system::error_code& result, std::string& body, ILogger* logger,
    std::string const& url, bool infoOnFailure)
{
    unsigned const level = infoOnFailure ? LogLevel::Info : LogLevel::Error;
    std::string const shown = detail::maskUrlPassword(url);
    return [&result, &body, logger, shown, level](boost::system::error_code const& ec, std::vector<char> const& data,
               HttpResponse const&) {
        if (ec) {
            ZELM_LOG(logger, level, " HTTP request is finished with error: " << ec.message() << ", request: " << shown);
            result = ec;
            return;
        }
        if (data.empty()) {
            ZELM_LOG(logger, level, " HTTP responce is empty, request: " << shown);
            result = Utility::makeZelmError(Utility::GENERAL_ERROR);
            return;
        }
        body.assign(data.begin(), data.end());
    };
}

} // namespace

boost::system::error_code syncHttpGet(boost::shared_ptr<asio::ConnectionInfo> const& connection, std::string const& url,
    ILogger* logger, std::string& body, HttpHeaders const& headers, bool infoOnFailure)
{
    return syncHttpGet(connection, url, logger, body, 0, headers, infoOnFailure);
}

boost::system::error_code syncHttpGet(boost::shared_ptr<asio::ConnectionInfo> const& connection, std::string const& url,
    ILogger* logger, std::string& body, int timeout, HttpHeaders const& headers, bool infoOnFailure)
{
    boost::asio::io_context io;
    boost::system::error_code result;
    // The request itself says why a device refuses its credentials (and when a step timed out),
    // unless the caller wants its failures quiet, at INFO.
    asyncGetEx(connection, makeRequest(HTTP_METHOD_GET, url, headers), io, timeout,
        syncCompletion(result, body, logger, url, infoOnFailure), nullptr, infoOnFailure ? nullptr : logger);
    io.run();
    return result;
}

boost::system::error_code oAuth2syncHttpGet(boost::shared_ptr<asio::OAuth2ConnectionInfo> const& connection,
    std::string const& url, ILogger* logger, std::string& body, HttpHeaders const& headers, bool infoOnFailure)
{
    boost::asio::io_context io;
    boost::system::error_code result;
    oAuth2AsyncGetEx(connection, url, io, syncCompletion(result, body, logger, url, infoOnFailure), headers);
    io.run();
    return result;
}

} // namespace http
} // namespace Zelm
