// The asynchronous HTTP/1.1 client (RFC 7230, RFC 7235): the contexts and steps that the step
// machine of AsyncComplexOperation.h runs for requests, server-sent events (the WHATWG event-stream
// format) and the OAuth2 authorisation-code exchange (RFC 6749), and the entry points drivers call.
// The steps are templates over the operation so that the file uploader and the RTSP-over-HTTP
// tunnel run them in step lists of their own.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include "AsyncComplexOperation.h"
#include "Limits.h"
#include "core/Errors.h"
#include "filters/ChunkedTransfer.h"
#include "http/HttpAuthorizer.h"
#include "http/HttpMessage.h"
#include "net/ConnectionInfo.h"

namespace Zelm {
namespace http {

typedef boost::function<void(boost::system::error_code const&, std::vector<char> const&, HttpResponse const&)>
    AsyncHandler;

namespace detail {

// The value of an exact decimal Content-Length: digits only, one leading '+' accepted.
bool parseContentLength(std::string const& text, std::uint64_t& value);
// True for the ways a peer ends a connection under a read: end of stream, and for TLS the
// truncated stream (OpenSSL 3 reports a close without close_notify so) or the old short read.
bool isConnectionClosed(boost::system::error_code const& ec, bool sslOpen);
// Percent-encodes everything but RFC 3986's unreserved characters.
std::string percentEncode(std::string const& text);
// The Transfer-Encoding value names the chunked coding alone (any letter case, blanks around).
bool isChunkedCoding(std::string const& value);
// The TLS server name: the host part of a Host header the caller set, else empty (the connect
// step then sends the address; an IPv6 literal is no server name).
std::string serverNameOf(HttpHeaders const& headers);

inline boost::system::error_code invalidArgument()
{
    return Utility::makeSystemError(22);
}
inline boost::system::error_code messageTooLong()
{
    return Utility::makeSystemError(90);
}

// Runs f on the open connection: the plain socket, else the TLS stream. False when neither is open.
template <class Context, class F>
bool withStream(Context& context, F&& f)
{
    if (context.socket.is_open()) {
        f(context.socket);
        return true;
    }
    if (isSslOpen(context)) {
        f(context.sslStream());
        return true;
    }
    return false;
}

// Read condition of a response head: a line feed, any number of carriage returns, a line feed.
// Past the head limit without an end, the read completes with the too-large flag set.
class responseHeadEnd {
public:
    responseHeadEnd(boost::asio::streambuf const& buffer, bool& tooLarge, std::size_t limit)
        : m_buffer(&buffer), m_tooLarge(&tooLarge), m_limit(limit)
    {
    }

    template <class Iterator>
    std::pair<Iterator, bool> operator()(Iterator begin, Iterator end) const
    {
        if (begin == end)
            return std::make_pair(begin, false);
        char const* const first = &*begin;
        std::size_t const size = static_cast<std::size_t>(end - begin);
        char const* const last = first + size;
        char const* p = first;
        while (p != last) {
            char const* lf = static_cast<char const*>(std::memchr(p, '\n', static_cast<std::size_t>(last - p)));
            if (!lf)
                break;
            char const* q = lf + 1;
            while (q != last && *q == '\r')
                ++q;
            if (q == last) {
                if (m_buffer->size() > m_limit)
                    break;
                return std::make_pair(begin + (lf - first), false);
            }
            if (*q == '\n')
                return std::make_pair(begin + (q + 1 - first), true);
            p = lf + 1;
        }
        if (m_buffer->size() > m_limit) {
            *m_tooLarge = true;
            return std::make_pair(end, true);
        }
        return std::make_pair(end, false);
    }

private:
    boost::asio::streambuf const* m_buffer;
    bool* m_tooLarge;
    std::size_t m_limit;
};

// Server-sent events (the WHATWG event-stream format): lines end in CR LF, LF or CR, and an empty
// line ends an event. From first, which begins a line: the end of the first event (just behind its
// empty line), or null when the bytes hold none yet; resume (when given) then receives the start
// of the line where a search with more bytes may go on. A CR that is the last byte ends an empty
// line at once: the event is whole, and an LF that follows later is an empty line of its own, a
// block without fields, which is no event.
inline char const* eventEnd(char const* first, char const* last, char const** resume = nullptr)
{
    char const* line = first;
    for (;;) {
        char const* p = line;
        while (p != last && *p != '\r' && *p != '\n')
            ++p;
        if (p == last)
            break;
        bool const empty = p == line;
        char const* next = p + 1;
        if (*p == '\r') {
            if (next == last) {
                if (empty)
                    return next;
                break; // CR LF or CR: not known yet whether an empty line follows
            }
            if (*next == '\n')
                ++next;
        }
        if (empty)
            return next;
        line = next;
    }
    if (resume)
        *resume = line;
    return nullptr;
}

// True when the block holds a field: a line that is neither empty nor a comment (":" first).
// Servers send comment blocks as keep-alives; a block without a field is no event.
inline bool hasEventField(char const* first, char const* last)
{
    bool lineStart = true;
    for (char const* p = first; p != last; ++p) {
        if (*p == '\r' || *p == '\n') {
            lineStart = true;
            continue;
        }
        if (lineStart && *p != ':')
            return true;
        lineStart = false;
    }
    return false;
}

// Read condition of one server-sent event. Past the event limit the read completes with the
// too-large flag set.
class EventEndMatch {
public:
    EventEndMatch(boost::asio::streambuf const& buffer, bool& tooLarge) : m_buffer(&buffer), m_tooLarge(&tooLarge) {}

    template <class Iterator>
    std::pair<Iterator, bool> operator()(Iterator begin, Iterator end) const
    {
        if (begin == end)
            return std::make_pair(begin, false);
        char const* const first = &*begin;
        char const* const last = first + (end - begin);
        char const* resume = first;
        if (char const* const found = eventEnd(first, last, &resume))
            return std::make_pair(begin + (found - first), true);
        if (m_buffer->size() > Limits::HTTP_SSE_EVENT_SIZE) {
            *m_tooLarge = true;
            return std::make_pair(end, true);
        }
        // The next search starts at the line that is not known to be complete.
        return std::make_pair(begin + (resume - first), false);
    }

private:
    boost::asio::streambuf const* m_buffer;
    bool* m_tooLarge;
};

// Completion condition of a body read: pieces of up to 256 KiB per read, about what a socket's
// receive buffer holds on a LAN or loopback. Fewer, larger reads cost fewer system calls and
// reactor rounds per body (16 KiB pieces made a 1 MiB body twice as costly). Every piece that
// arrived gives the step a fresh deadline: a long body that keeps coming is no silent peer.
template <class Op>
class ReadPiece {
public:
    ReadPiece(Op& op, std::size_t total) : m_op(&op), m_total(total) {}
    std::size_t operator()(boost::system::error_code const& ec, std::size_t done) const
    {
        if (ec || done >= m_total)
            return 0;
        if (done > m_seen) {
            m_seen = done;
            m_op->extendDeadline();
        }
        return std::min<std::size_t>(262144, m_total - done);
    }

private:
    Op* m_op;
    std::size_t m_total;
    mutable std::size_t m_seen = 0;
};

// Storage of finished large bodies, kept per thread for the next large body. A fresh megabyte from
// the allocator costs a page fault per 4 KiB page (large blocks go back to the system when freed),
// which is more than reading the body from the socket. A recycled vector keeps its size, so that
// the next body of about that size is not zero-filled first: its reader overwrites every byte.
class BodyStorage {
public:
    // Makes body a vector of exactly size bytes, on recycled storage when some is large enough.
    // The bytes are unspecified: the caller writes all of them, or zeroes what it did not write.
    static void take(std::vector<char>& body, std::size_t size);
    // Keeps the body's storage for a later take (within the per-thread bound) and empties body.
    static void give(std::vector<char>& body);
};

// Drops what the previous response left in the head buffer and empties response and body.
template <class Context>
void resetResponse(Context& context)
{
    context.responseBuffer.consume(context.responseBuffer.size());
    context.response = HttpResponse();
    context.body.clear();
}

// Line ends at the front of a head: what a device left behind its previous answer on a kept
// connection (an extra CR LF after a body is a common firmware slip). They belong to no head.
inline std::size_t leadingLineEnds(char const* data, std::size_t n)
{
    std::size_t k = 0;
    while (k < n && (data[k] == '\r' || data[k] == '\n'))
        ++k;
    return k;
}

// The end of what follows the last chunk's size line: the empty line, or trailer fields and the
// empty line after them; 0 when it is not in the bytes yet.
inline std::size_t trailerEnd(char const* data, std::size_t size)
{
    if (size >= 2 && data[0] == '\r' && data[1] == '\n')
        return 2;
    if (size >= 1 && data[0] == '\n')
        return 1;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] != '\n')
            continue;
        std::size_t j = i + 1;
        while (j < size && data[j] == '\r')
            ++j;
        if (j < size && data[j] == '\n')
            return j + 1;
    }
    return 0;
}

// A body read to its end: the connection may carry the next request when the server keeps it
// and nothing but line ends came behind the body (other bytes there mean the answer was not
// what its head said).
template <class Context>
void bodyComplete(Context& context)
{
    char const* const rest = boost::asio::buffer_cast<char const*>(context.responseBuffer.data());
    std::size_t const size = context.responseBuffer.size();
    context.reusable = context.persistent && leadingLineEnds(rest, size) == size;
}

// Serialises the request (Host and Authorization stamped, Content-Length for a body) and writes it
// with the body in one write on the open connection.
template <class Op, class Handler>
void writeRequest(Op& op, HttpRequest& request, std::string const* body, Handler handler)
{
    request.host(op.connection->endpoint);
    if (op.authorizer)
        op.authorizer->generateAuthHeader(request, op.connection->login, op.connection->password, op.logger);
    if (body)
        request.headers.set(HTTP_HEADER_CONTENT_LENGTH, std::to_string(body->size()));
    boost::shared_ptr<std::string> head = boost::make_shared<std::string>();
    {
        std::ostringstream text;
        text << request;
        // A method, URI or header with CR or LF would write lines of its own: refused.
        if (!text) {
            handler(invalidArgument());
            return;
        }
        *head = text.str();
    }
    std::array<boost::asio::const_buffer, 2> buffers = {
        boost::asio::buffer(*head), body ? boost::asio::buffer(*body) : boost::asio::const_buffer()};
    bool const started = withStream(op, [&](auto& stream) {
        boost::asio::async_write(stream, buffers,
            [head, handler](boost::system::error_code const& ec, std::size_t) { handler(ec); });
    });
    if (!started)
        handler(Utility::makeZelmError(256));
}

// True when the Connection value lists the option (comma-separated, any letter case).
bool hasConnectionOption(std::string const& value, char const* option);

// Parses the head (status line and headers, n bytes) into a fresh response: success for 200 to
// 299 and 302, the status in the HTTP category otherwise, 256 when it does not parse (the
// response then stays empty: no header of a broken head is taken for the device's word).
// persistent (when given) tells whether the server keeps the connection open after this answer:
// HTTP/1.1 unless it says "Connection: close", HTTP/1.0 only with "Connection: keep-alive".
inline boost::system::error_code parseResponseHead(char const* data, std::size_t n, HttpResponse& response,
    bool* persistent = nullptr)
{
    char const* first = data;
    char const* const last = data + n;
    Utility::StatusLine line;
    response = HttpResponse();
    if (persistent)
        *persistent = false;
    if (!Utility::parseStatusLine(first, last, line) || !Utility::parseHeaders(first, last, response.headers)) {
        response = HttpResponse();
        return Utility::makeZelmError(256);
    }
    response = line;
    if (persistent) {
        std::string const& connection = response.headers.get(HTTP_HEADER_CONNECTION);
        bool const http11 = line.majorVersion > 1 || (line.majorVersion == 1 && line.minorVersion >= 1);
        *persistent = http11 ? !hasConnectionOption(connection, "close") : hasConnectionOption(connection, "keep-alive");
    }
    if (isSuccessStatus(response.status))
        return boost::system::error_code();
    return makeHttpError(response.status);
}

// An interim answer (RFC 7231 section 6.2): 100 Continue, 102 Processing, 103 Early Hints and the
// like come before the final answer, also unasked. 101 is not one: after it the connection speaks
// another protocol, and no HTTP answer follows.
inline bool isInterimStatus(int status)
{
    return status >= 100 && status <= 199 && status != 101;
}

// Reads and parses a response head into the context's response, skipping interim answers; the
// handler gets success for 200 to 299 and 302, the status in the HTTP category otherwise, 256 for
// a head that does not parse (or an endless run of interim answers), 263 with no open connection,
// "message too long" past the head limit, or the read error.
template <class Op, class Handler>
void readResponseHead(Op& op, bool& tooLarge, Handler handler, unsigned interim = 0)
{
    tooLarge = false;
    bool* const tooLargeFlag = &tooLarge;
    Op* const target = &op;
    bool const started = withStream(op, [&](auto& stream) {
        boost::asio::async_read_until(stream, op.responseBuffer,
            responseHeadEnd(op.responseBuffer, tooLarge, Limits::HTTP_RESPONSE_HEAD_SIZE),
            [handler, tooLargeFlag, target, interim](boost::system::error_code const& ec, std::size_t read) {
                std::size_t n = read;
                Op& operation = *target;
                if (ec) {
                    handler(ec);
                    return;
                }
                if (*tooLargeFlag) {
                    ZELM_ERROR(operation.logger, " Response head longer than " << Limits::HTTP_RESPONSE_HEAD_SIZE
                                                                              << " bytes");
                    handler(messageTooLong());
                    return;
                }
                char const* data = boost::asio::buffer_cast<char const*>(operation.responseBuffer.data());
                if (std::size_t const skip = leadingLineEnds(data, n)) {
                    operation.responseBuffer.consume(skip);
                    if (skip == n) {
                        readResponseHead(operation, *tooLargeFlag, handler, interim);
                        return;
                    }
                    data += skip;
                    n -= skip;
                }
                boost::system::error_code const result =
                    parseResponseHead(data, n, operation.response, &operation.persistent);
                operation.responseBuffer.consume(n);
                if (result.category() == get_http_category() && isInterimStatus(result.value())) {
                    if (interim + 1 > Limits::HTTP_INTERIM_RESPONSES) {
                        ZELM_ERROR(operation.logger, " More than " << Limits::HTTP_INTERIM_RESPONSES
                                                                   << " interim answers without a final one");
                        operation.response = HttpResponse();
                        handler(Utility::makeZelmError(256));
                        return;
                    }
                    ZELM_DEBUG(operation.logger, " Skipping interim answer " << result.value() << " "
                                                                             << operation.response.reason);
                    operation.response = HttpResponse();
                    // A server that says it is at work has not gone silent.
                    operation.extendDeadline();
                    readResponseHead(operation, *tooLargeFlag, handler, interim + 1);
                    return;
                }
                handler(result);
            });
    });
    if (!started) {
        ZELM_ERROR(op.logger, " ReadResponse - no sockets are opened");
        handler(Utility::makeZelmError(263));
    }
}

template <class T>
struct HasRequestBody {
    template <class U>
    static auto test(U* u) -> decltype(u->requestBody, std::true_type());
    static std::false_type test(...);
    static constexpr bool value = decltype(test(static_cast<T*>(nullptr)))::value;
};

// Context pieces of the request kinds.
class AsyncGetExContext : public SocketHolderContext {
public:
    AsyncGetExContext(boost::asio::io_context& io, AsyncHandler handler)
        : SocketHolderContext(io), handler(std::move(handler))
    {
    }
    AsyncGetExContext(AsyncGetExContext const&) = delete;
    AsyncGetExContext& operator=(AsyncGetExContext const&) = delete;
    ~AsyncGetExContext() { BodyStorage::give(body); }
    // Every run starts with a fresh response, body and head buffer: nothing of the previous
    // exchange on a reused operation leaks into the next.
    void onStart()
    {
        resetResponse(*this);
        persistent = false;
        reusable = false;
    }
    // A kept connection carries the next run only when this one read its answer to the end and
    // the server keeps it open: after an error status (whose body was not read), a body cut off,
    // or "Connection: close", the next request would meet the rest of this answer or a closed
    // peer. Such a connection is closed here; the next run connects anew.
    void onFinish()
    {
        if (!reusable)
            handleTimeout(*this);
    }

    HttpResponse response;
    std::vector<char> body;
    // The most body bytes read into memory; a caller that fetches small documents lowers it.
    std::size_t bodyLimit = Limits::HTTP_RESPONSE_BODY_SIZE;
    AsyncHandler handler;
    // The last answer was read to its end on a connection the server keeps open.
    bool reusable = false;
};

class AsyncSseExContext : public AsyncGetExContext {
public:
    AsyncSseExContext(boost::asio::io_context& io, AsyncHandler handler) : AsyncGetExContext(io, std::move(handler)) {}

    int streamTimeout = 0;
    void* operationSelf = nullptr;
};

class AsyncPostExContext : public AsyncGetExContext {
public:
    AsyncPostExContext(boost::asio::io_context& io, AsyncHandler handler, std::string body)
        : AsyncGetExContext(io, std::move(handler)), requestBody(std::move(body))
    {
    }

    std::string requestBody;
};

// The token of an OAuth2 description is obtained by one operation at a time. Operations that find
// neither a token nor a free gate queue here and are resumed (on their own io_context) when the
// holder has stored the token or ended; nothing blocks a thread.
class TokenGate {
public:
    typedef boost::function<void()> Resume;
    // True: the caller holds the gate. False: it waits; ticket identifies the wait.
    static bool acquire(void const* description, void const* holder, Resume resume, std::uint64_t& ticket);
    static void release(void const* description, void const* holder);
    static void withdraw(void const* description, std::uint64_t ticket);
};

class OAuth2AsyncGetExContext : public AsyncGetExContext {
public:
    OAuth2AsyncGetExContext(boost::asio::io_context& io, AsyncHandler handler)
        : AsyncGetExContext(io, std::move(handler))
    {
    }
    void onStart()
    {
        AsyncGetExContext::onStart();
        phase = 2;
    }
    void onFinish()
    {
        releaseToken();
        AsyncGetExContext::onFinish();
    }
    void releaseToken()
    {
        if (holdsToken && oauth2Connection)
            TokenGate::release(oauth2Connection.get(), this);
        holdsToken = false;
    }

    std::uint32_t phase = 2;
    boost::shared_ptr<asio::OAuth2ConnectionInfo> oauth2Connection;
    HttpHeaders tokenRequestHeaders;
    bool holdsToken = false;
    std::uint64_t waitTicket = 0;
};

} // namespace detail

// Step 0: connects the plain socket anew, or opens TLS with the client certificate "Kovra.crt"
// from the library's directory; an open TLS connection is used again.
struct Connect {
    template <class Op, class Handler>
    void operator()(Op& op, Handler handler)
    {
        boost::system::error_code ec;
        boost::asio::ip::tcp::endpoint const endpoint = op.connection->endpoint;
        if (!op.connection->isHttps) {
            if (op.socket.is_open()) {
                op.socket.close(ec);
                if (ec) {
                    handler(ec);
                    return;
                }
            }
            op.socket.open(endpoint.protocol(), ec);
            if (ec) {
                boost::asio::post(op.ioContext, [handler, ec]() { handler(ec); });
                return;
            }
            op.socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
            op.socket.async_connect(endpoint, handler);
            return;
        }
        if (&op.sslStream() == &makeFakeSocket()) {
            handler(Utility::makeZelmError(262));
            return;
        }
        if (isSslOpen(op)) {
            handler(ec);
            return;
        }
        if (!loadClientCertificate(op.sslContext(), ec)) {
            handler(ec);
            return;
        }
        op.resetSslStream();
        auto& lowest = op.sslStream().lowest_layer();
        lowest.open(endpoint.protocol(), ec);
        if (ec) {
            boost::asio::post(op.ioContext, [handler, ec]() { handler(ec); });
            return;
        }
        lowest.set_option(boost::asio::ip::tcp::no_delay(true), ec);
        setServerName(op.sslStream(), op.serverName.empty() ? endpoint.address().to_string() : op.serverName);
        Op* const target = &op;
        lowest.async_connect(endpoint, [handler, target](boost::system::error_code const& error) {
            if (error) {
                handler(error);
                return;
            }
            target->sslStream().async_handshake(boost::asio::ssl::stream_base::client, handler);
        });
    }

    // Loads "Kovra.crt" (PEM) into the context, replacing an earlier certificate.
    static bool loadClientCertificate(boost::asio::ssl::context& context, boost::system::error_code& ec);
    static void setServerName(SslStream& stream, std::string const& name);
};

// Writes the request; the POST and PUT kinds write Content-Length and the body with it.
struct SendRequest {
    SendRequest() : request(HTTP_METHOD_GET, "/") {}

    template <class Op, class Handler>
    void operator()(Op& op, Handler handler)
    {
        std::string const* body = nullptr;
        if constexpr (detail::HasRequestBody<Op>::value)
            body = &op.requestBody;
        detail::writeRequest(op, request, body, handler);
    }

    HttpRequest request;
};

// Reads and judges the response head. With HandleChallenge (every kind but OAuth2) a 401 that the
// authoriser can answer drains the challenge's body and goes back to Connect (code 1), and a
// connection the server closed before answering is made anew once per run (code 1).
template <bool HandleChallenge = true>
struct ReadResponse {
    template <class Op, class Handler>
    void operator()(Op& op, Handler handler)
    {
        ReadResponse* const self = this;
        Op* const target = &op;
        detail::readResponseHead(op, m_tooLarge,
            [self, target, handler](boost::system::error_code const& ec) { self->judge(*target, ec, handler); });
    }

    // A new run may reconnect once and answer challenges again.
    void reset()
    {
        retried = false;
        m_challenges = 0;
    }

    template <class Op, class Handler>
    void judge(Op& op, boost::system::error_code const& ec, Handler const& handler)
    {
        if (!HandleChallenge || !ec) {
            handler(ec);
            return;
        }
        if (ec.category() == get_http_category() && ec.value() == 401) {
            if (!op.connection->hasCredentials()) {
                ZELM_WARNING(op.logger, " Authorization required and the connection has no credentials");
                handler(ec);
                return;
            }
            // A server that keeps answering with a fresh challenge must not hold the client in a loop.
            if (m_challenges >= Limits::HTTP_CHALLENGE_RETRIES) {
                ZELM_WARNING(op.logger, " Authorization refused: the server challenged " << m_challenges
                                                                                         << " answers in a row");
                handler(ec);
                return;
            }
            if (updateHttpAuthorizer(op.authorizer, op.response, op.connection->authKind == 1, op.logger)) {
                ++m_challenges;
                drainChallenge(op, handler);
            } else {
                handler(ec);
            }
            return;
        }
        if (detail::isConnectionClosed(ec, isSslOpen(op))) {
            if (retried) {
                handler(ec);
                return;
            }
            detail::resetResponse(op);
            handleTimeout(op);
            retried = true;
            handler(detail::makeChangeStep(1));
            return;
        }
        handler(ec);
    }

    template <class Op, class Handler>
    void drainChallenge(Op& op, Handler const& handler)
    {
        std::string const text = op.response.headers.get(HTTP_HEADER_CONTENT_LENGTH);
        if (text.empty()) {
            // The body's end is unknown: a kept TLS connection could not be used again.
            bool const tls = isSslOpen(op);
            detail::resetResponse(op);
            if (tls)
                handleTimeout(op);
            handler(detail::makeChangeStep(1));
            return;
        }
        std::uint64_t length = 0;
        if (!detail::parseContentLength(text, length)) {
            handler(detail::invalidArgument());
            return;
        }
        std::uint64_t const buffered = op.responseBuffer.size();
        detail::resetResponse(op);
        if (length <= buffered) {
            handler(detail::makeChangeStep(1));
            return;
        }
        if (length - buffered > Limits::HTTP_CHALLENGE_BODY_SIZE) {
            // Not worth reading: the connection is made anew instead.
            handleTimeout(op);
            handler(detail::makeChangeStep(1));
            return;
        }
        boost::shared_ptr<std::vector<char>> scratch =
            boost::make_shared<std::vector<char>>(static_cast<std::size_t>(length - buffered));
        bool const started = detail::withStream(op, [&](auto& stream) {
            boost::asio::async_read(stream, boost::asio::buffer(*scratch),
                [scratch, handler](boost::system::error_code const& ec, std::size_t) {
                    handler(ec ? ec : detail::makeChangeStep(1));
                });
        });
        if (!started)
            handler(Utility::makeZelmError(256));
    }

    bool retried = false;

private:
    bool m_tooLarge = false;
    unsigned m_challenges = 0;
};

// Chooses the body reader: code 2 chunked, code 1 by Content-Length or to the end of the stream.
struct CheckTransferEncoding {
    template <class Op, class Handler>
    void operator()(Op& op, Handler handler)
    {
        std::string const& value = op.response.headers.get(HTTP_HEADER_TRANSFER_ENCODING);
        if (value.empty())
            handler(detail::makeChangeStep(1));
        else if (detail::isChunkedCoding(value))
            handler(detail::makeChangeStep(2));
        else
            handler(boost::asio::error::no_data);
    }
};

// Reads a chunked body, one chunk per read, into the body; each chunk gives the step a fresh
// deadline.
struct ReadChunkedBody {
    template <class Op, class Handler>
    void operator()(Op& op, Handler handler)
    {
        op.body.clear();
        next(op, handler);
    }

    template <class Op, class Handler>
    void next(Op& op, Handler const& handler)
    {
        chunkSize = 0;
        lineLength = 0;
        ReadChunkedBody* const self = this;
        Op* const target = &op;
        bool const started = detail::withStream(op, [&](auto& stream) {
            boost::asio::async_read_until(stream, op.responseBuffer, ChunkReadMatch(chunkSize, lineLength),
                [self, target, handler](boost::system::error_code const& ec, std::size_t) {
                    self->onChunk(*target, ec, handler);
                });
        });
        if (!started)
            handler(Utility::makeZelmError(256));
    }

    template <class Op, class Handler>
    void onChunk(Op& op, boost::system::error_code const& ec, Handler const& handler)
    {
        if (ec) {
            handler(ec);
            return;
        }
        if (lineLength == 0) {
            ZELM_ERROR(op.logger, " Malformed chunk-size line in a chunked body");
            handler(detail::invalidArgument());
            return;
        }
        if (chunkSize == 0) {
            op.responseBuffer.consume(static_cast<std::size_t>(lineLength));
            if (dropTrailer(op))
                detail::bodyComplete(op);
            handler(boost::system::error_code());
            return;
        }
        if (op.body.size() + chunkSize > op.bodyLimit) {
            ZELM_ERROR(op.logger, " Chunked body longer than " << op.bodyLimit << " bytes");
            handler(detail::messageTooLong());
            return;
        }
        char const* const data = boost::asio::buffer_cast<char const*>(op.responseBuffer.data()) + lineLength;
        op.body.insert(op.body.end(), data, data + chunkSize);
        op.responseBuffer.consume(static_cast<std::size_t>(lineLength + chunkSize));
        // Chunks that keep coming are no silent peer: the deadline bounds the wait for the next.
        op.extendDeadline();
        next(op, handler);
    }

    // The empty line (and trailer fields) after the last chunk. Only a kept connection cares:
    // when the end is not in the buffer yet, the connection is not used again rather than waited
    // on, because some devices never send it. True when the end was dropped.
    template <class Op>
    static bool dropTrailer(Op& op)
    {
        std::size_t const end =
            detail::trailerEnd(boost::asio::buffer_cast<char const*>(op.responseBuffer.data()), op.responseBuffer.size());
        if (end == 0)
            return false;
        op.responseBuffer.consume(end);
        return true;
    }

    std::uint64_t chunkSize = 0;
    std::uint64_t lineLength = 0;
};

// Completes at once with code -2: the operation finishes with success.
struct FinishOperation {
    template <class Op, class Handler>
    void operator()(Op&, Handler handler)
    {
        handler(detail::makeChangeStep(detail::FINISH_STEPS));
    }
};
// The same step under the other name it is known by.
using FinishSteps = FinishOperation;

// Reads exactly Content-Length bytes (never more), or without a length everything up to the end
// of the stream; a 204 has no body. The deadline bounds a silence of the peer, not the whole body,
// and a body cut short is handed over as what arrived.
struct ReadContentLengthBody {
    template <class Op, class Handler>
    void operator()(Op& op, Handler handler)
    {
        std::string const& text = op.response.headers.get(HTTP_HEADER_CONTENT_LENGTH);
        if (!text.empty()) {
            std::uint64_t length = 0;
            if (!detail::parseContentLength(text, length)) {
                handler(detail::invalidArgument());
                return;
            }
            if (length > op.bodyLimit) {
                ZELM_ERROR(op.logger, " Body of " << length << " bytes is longer than " << op.bodyLimit);
                handler(detail::messageTooLong());
                return;
            }
            std::size_t const size = static_cast<std::size_t>(length);
            std::size_t const have = std::min(op.responseBuffer.size(), size);
            char const* const data = boost::asio::buffer_cast<char const*>(op.responseBuffer.data());
            // The body is read in place, at its final size: no growth by doubling, no copy.
            detail::BodyStorage::take(op.body, size);
            if (have != 0)
                std::memcpy(op.body.data(), data, have);
            op.responseBuffer.consume(have);
            if (have == size) {
                detail::bodyComplete(op);
                handler(boost::system::error_code());
                return;
            }
            Op* const target = &op;
            bool const started = detail::withStream(op, [&](auto& stream) {
                boost::asio::async_read(stream, boost::asio::buffer(op.body.data() + have, size - have),
                    detail::ReadPiece<Op>(op, size - have),
                    [target, have, handler](boost::system::error_code const& ec, std::size_t n) {
                        // A body cut short is handed over as the bytes that arrived, never padded
                        // to its announced length.
                        if (ec)
                            target->body.resize(have + n);
                        else
                            detail::bodyComplete(*target);
                        handler(ec);
                    });
            });
            if (!started) {
                op.body.resize(have);
                handler(Utility::makeZelmError(256));
            }
            return;
        }
        if (op.response.status == 204) {
            detail::bodyComplete(op);
            handler(boost::system::error_code());
            return;
        }
        char const* const data = boost::asio::buffer_cast<char const*>(op.responseBuffer.data());
        op.body.assign(data, data + op.responseBuffer.size());
        op.responseBuffer.consume(op.responseBuffer.size());
        readToEnd(op, handler, op.body.size());
    }

    // The body holds filled bytes read so far; its size past them is room for the next read.
    template <class Op, class Handler>
    static void readToEnd(Op& op, Handler const& handler, std::size_t filled)
    {
        static std::size_t const step = 65536;
        if (filled >= op.bodyLimit) {
            op.body.resize(filled);
            ZELM_ERROR(op.logger, " Body longer than " << op.bodyLimit << " bytes");
            handler(detail::messageTooLong());
            return;
        }
        // The room grows only once the reads have filled it: a peer that sends a few bytes per
        // read must not cost a zero-filled step per read.
        if (op.body.size() == filled)
            op.body.resize(std::min(filled + step, op.bodyLimit));
        Op* const target = &op;
        bool const started = detail::withStream(op, [&](auto& stream) {
            stream.async_read_some(boost::asio::buffer(op.body.data() + filled, op.body.size() - filled),
                [handler, filled, target](boost::system::error_code const& ec, std::size_t n) {
                    Op& operation = *target;
                    if (ec) {
                        operation.body.resize(filled + n);
                        bool const ended = detail::isConnectionClosed(ec, isSslOpen(operation));
                        // The peer closed its side to end the body (HTTP/1.0 and streams): a kept
                        // TLS connection is no longer usable by the next request.
                        if (ended)
                            handleTimeout(operation);
                        handler(ended ? boost::system::error_code() : ec);
                        return;
                    }
                    operation.extendDeadline();
                    readToEnd(operation, handler, filled + n);
                });
        });
        if (!started) {
            op.body.resize(filled);
            handler(Utility::makeZelmError(256));
        }
    }
};
// The same step under the other name it is known by.
using ReadContentBody = ReadContentLengthBody;

// Server-sent events: from here on each wait for an event has the stream timeout.
struct SetEventTimeout {
    template <class Op, class Handler>
    void operator()(Op& op, Handler handler)
    {
        if (op.operationSelf)
            op.timeout = op.streamTimeout > 0 ? boost::posix_time::seconds(op.streamTimeout)
                                              : boost::posix_time::time_duration(asio::DEFAULT_CONNECT_TIMEOUT);
        handler(boost::system::error_code());
    }
};
// The same step under the other name it is known by.
using SetStreamTimeout = SetEventTimeout;

// Hands each event of the stream, raw and with its empty line, to the user handler, then runs
// itself again (code 1). Blocks without a field (comments sent as keep-alives) are no events and
// are not delivered. The end of the stream finishes the operation with success; an event that the
// stream cut off is not delivered, as the event-stream format wants. A stream sent with the
// chunked coding (as HTTP/1.1 servers send streams of unknown length) is decoded first.
struct ReadEvent {
    template <class Op, class Handler>
    void operator()(Op& op, Handler handler)
    {
        if (!m_checked) {
            m_checked = true;
            m_chunked = detail::isChunkedCoding(op.response.headers.get(HTTP_HEADER_TRANSFER_ENCODING));
        }
        if (m_chunked) {
            nextDecoded(op, handler);
            return;
        }
        bool* const tooLarge = &m_tooLarge;
        m_tooLarge = false;
        Op* const target = &op;
        bool const started = detail::withStream(op, [&](auto& stream) {
            boost::asio::async_read_until(stream, op.responseBuffer, detail::EventEndMatch(op.responseBuffer, m_tooLarge),
                [handler, tooLarge, target](boost::system::error_code const& ec, std::size_t n) {
                    Op& operation = *target;
                    if (ec) {
                        ended(operation, ec, handler);
                        return;
                    }
                    if (*tooLarge) {
                        tooLong(operation, handler);
                        return;
                    }
                    char const* const data = boost::asio::buffer_cast<char const*>(operation.responseBuffer.data());
                    deliver(operation, data, n, handler);
                    operation.responseBuffer.consume(n);
                    // A keep-alive comment too is a sign of life: the next wait has a fresh deadline.
                    handler(detail::makeChangeStep(1));
                });
        });
        if (!started)
            handler(Utility::makeZelmError(256));
    }

    void reset()
    {
        m_checked = false;
        m_chunked = false;
        m_decoded.clear();
    }

private:
    template <class Op, class Handler>
    static void ended(Op& op, boost::system::error_code const& ec, Handler const& handler)
    {
        if (detail::isConnectionClosed(ec, isSslOpen(op))) {
            op.body.clear();
            handler(boost::system::error_code());
        } else {
            handler(ec);
        }
    }

    template <class Op, class Handler>
    static void tooLong(Op& op, Handler const& handler)
    {
        ZELM_ERROR(op.logger, " Server-sent event longer than " << Limits::HTTP_SSE_EVENT_SIZE << " bytes");
        handler(detail::messageTooLong());
    }

    template <class Op, class Handler>
    static void deliver(Op& op, char const* data, std::size_t size, Handler const&)
    {
        if (!detail::hasEventField(data, data + size))
            return;
        op.body.assign(data, data + size);
        if (op.handler)
            op.handler(boost::system::error_code(), op.body, HttpResponse());
        op.body.clear();
    }

    // One event from the decoded bytes, reading further chunks until one is whole.
    template <class Op, class Handler>
    void nextDecoded(Op& op, Handler const& handler)
    {
        char const* const first = m_decoded.data();
        if (char const* const found = detail::eventEnd(first, first + m_decoded.size())) {
            std::size_t const n = static_cast<std::size_t>(found - first);
            deliver(op, first, n, handler);
            m_decoded.erase(0, n);
            handler(detail::makeChangeStep(1));
            return;
        }
        if (m_decoded.size() > Limits::HTTP_SSE_EVENT_SIZE) {
            tooLong(op, handler);
            return;
        }
        m_chunkSize = 0;
        m_lineLength = 0;
        ReadEvent* const self = this;
        Op* const target = &op;
        bool const started = detail::withStream(op, [&](auto& stream) {
            boost::asio::async_read_until(stream, op.responseBuffer, ChunkReadMatch(m_chunkSize, m_lineLength),
                [self, target, handler](boost::system::error_code const& ec, std::size_t) {
                    Op& operation = *target;
                    if (ec) {
                        ended(operation, ec, handler);
                        return;
                    }
                    if (self->m_lineLength == 0) {
                        handler(detail::invalidArgument());
                        return;
                    }
                    if (self->m_chunkSize == 0) {
                        // The last chunk: the stream is over.
                        operation.body.clear();
                        handler(boost::system::error_code());
                        return;
                    }
                    char const* const data =
                        boost::asio::buffer_cast<char const*>(operation.responseBuffer.data()) + self->m_lineLength;
                    self->m_decoded.append(data, static_cast<std::size_t>(self->m_chunkSize));
                    operation.responseBuffer.consume(static_cast<std::size_t>(self->m_lineLength + self->m_chunkSize));
                    self->nextDecoded(operation, handler);
                });
        });
        if (!started)
            handler(Utility::makeZelmError(256));
    }

    bool m_tooLarge = false;
    bool m_checked = false;
    bool m_chunked = false;
    std::string m_decoded;
    std::uint64_t m_chunkSize = 0;
    std::uint64_t m_lineLength = 0;
};
// The same step under the other name it is known by.
using ReadEvents = ReadEvent;

// OAuth2 step 1: code 2 when the description holds a token; code 1 when this operation is to
// obtain it. While another operation obtains it, this one waits in the description's queue.
struct CheckToken {
    template <class Op, class Handler>
    void operator()(Op& op, Handler handler)
    {
        asio::OAuth2ConnectionInfo& description = *op.oauth2Connection;
        {
            boost::mutex::scoped_lock lock(description.mutex);
            if (!description.accessToken.empty()) {
                lock.unlock();
                handler(detail::makeChangeStep(2));
                return;
            }
        }
        CheckToken* const self = this;
        Op* const target = &op;
        std::uint64_t ticket = 0;
        detail::TokenGate::Resume resume = [self, target, handler]() {
            boost::asio::post(target->ioContext, [self, target, handler]() {
                Op& waiting = *target;
                if (!waiting.pendingAbort || !waiting.running())
                    return;
                waiting.pendingAbort.clear();
                (*self)(waiting, handler);
            });
        };
        if (detail::TokenGate::acquire(&description, &op, resume, ticket)) {
            // The holder may have stored a token between the look and the gate.
            boost::mutex::scoped_lock lock(description.mutex);
            if (!description.accessToken.empty()) {
                lock.unlock();
                detail::TokenGate::release(&description, &op);
                handler(detail::makeChangeStep(2));
                return;
            }
            lock.unlock();
            op.holdsToken = true;
            op.phase = 0;
            handler(detail::makeChangeStep(1));
            return;
        }
        op.waitTicket = ticket;
        void const* const key = &description;
        op.pendingAbort = [key, ticket, handler]() {
            detail::TokenGate::withdraw(key, ticket);
            handler(boost::asio::error::operation_aborted);
        };
    }
};
// The same step under the other name it is known by.
using CheckAccessToken = CheckToken;

// OAuth2 step 2: the authorisation-code request (phase 0) or the token request (phase 1) on the
// open connection; code 4 once written.
struct RequestAuthorization {
    template <class Op, class Handler>
    void operator()(Op& op, Handler handler)
    {
        asio::OAuth2ConnectionInfo& description = *op.oauth2Connection;
        std::string uri;
        if (op.phase == 0) {
            if (!isSingleLine(description.login)) {
                handler(detail::invalidArgument());
                return;
            }
            uri = description.authorizationUri + "?response_type=code&client_id=" + detail::percentEncode(description.login);
        } else if (op.phase == 1) {
            uri = buildTokenRequestUri(op);
            if (uri.empty()) {
                handler(detail::invalidArgument());
                return;
            }
        } else {
            handler(Utility::makeZelmError(256));
            return;
        }
        m_request = HttpRequest(HTTP_METHOD_GET, uri);
        m_request.headers = op.tokenRequestHeaders;
        detail::writeRequest(op, m_request, nullptr, [handler](boost::system::error_code const& ec) {
            handler(ec ? ec : detail::makeChangeStep(4));
        });
    }

    // The token request target; building it empties the stored authorisation code. Empty when
    // the code, the login or the password holds a line break, which would split the request line.
    template <class Context>
    static std::string buildTokenRequestUri(Context& context)
    {
        asio::OAuth2ConnectionInfo& description = *context.oauth2Connection;
        std::string code;
        {
            boost::mutex::scoped_lock lock(description.mutex);
            code.swap(description.authorizationCode);
        }
        if (!isSingleLine(code) || !isSingleLine(description.login) || !isSingleLine(description.password))
            return std::string();
        return description.tokenUri + "?grant_type=authorization_code&code=" + detail::percentEncode(code)
            + "&client_id=" + detail::percentEncode(description.login)
            + "&client_secret=" + detail::percentEncode(description.password);
    }

private:
    HttpRequest m_request{HTTP_METHOD_GET, "/"};
};
// The same step under the other name it is known by.
using SendTokenRequest = RequestAuthorization;

// OAuth2 step 3: the user's request with "?access_token=" and the token appended to its URI
// ("&access_token=" when it has a query).
struct SendAuthorizedRequest {
    template <class Op, class Handler>
    void operator()(Op& op, Handler handler)
    {
        std::string token;
        {
            boost::mutex::scoped_lock lock(op.oauth2Connection->mutex);
            token = op.oauth2Connection->accessToken;
        }
        if (!isSingleLine(token)) {
            handler(detail::invalidArgument());
            return;
        }
        // A URI that has a query already takes the token as one more parameter of it.
        char const* const separator = baseUri.find('?') == std::string::npos ? "?" : "&";
        request.uri = baseUri + separator + "access_token=" + detail::percentEncode(token);
        detail::writeRequest(op, request, nullptr, handler);
    }

    // The user's URI as the entry point gave it; the token suffix is added to it on every sending.
    std::string baseUri;
    HttpRequest request{HTTP_METHOD_GET, "/"};
};

// The value of the JSON string member key, found by text search: after "key":" up to the next
// double quote (or the end). No blanks around the colon, no unescaping.
std::string extractJsonString(std::string const& key, std::vector<char> const& body);

// OAuth2 step 7: stores the code (phase 0, then code 2) or the token (phase 1, then code 3), or
// ends the user's request (phase 2, success).
struct ProcessAuthorizationResponse {
    template <class Op, class Handler>
    void operator()(Op& op, Handler handler)
    {
        asio::OAuth2ConnectionInfo& description = *op.oauth2Connection;
        if (op.phase == 0) {
            std::string code = extractJsonString("code", op.body);
            {
                boost::mutex::scoped_lock lock(description.mutex);
                description.authorizationCode.swap(code);
            }
            op.responseBuffer.consume(op.responseBuffer.size());
            op.body.clear();
            op.phase = 1;
            handler(detail::makeChangeStep(2));
            return;
        }
        if (op.phase == 1) {
            std::string token = extractJsonString("access_token", op.body);
            {
                boost::mutex::scoped_lock lock(description.mutex);
                description.accessToken.swap(token);
            }
            op.responseBuffer.consume(op.responseBuffer.size());
            op.body.clear();
            op.releaseToken();
            op.phase = 2;
            handler(detail::makeChangeStep(3));
            return;
        }
        handler(boost::system::error_code());
    }
};
// The same step under the other name it is known by.
using HandleTokenResponse = ProcessAuthorizationResponse;

// OAuth2 step 10: back to step 7 after a body read by length (code 7).
struct ReturnToProcessing {
    template <class Op, class Handler>
    void operator()(Op&, Handler handler)
    {
        handler(detail::makeChangeStep(7));
    }
};
// The same step under the other name it is known by.
using ReturnToTokenResponse = ReturnToProcessing;

typedef std::tuple<Connect, SendRequest, ReadResponse<>, CheckTransferEncoding, ReadChunkedBody, FinishOperation,
    ReadContentLengthBody>
    AsyncRequestSteps;
typedef std::tuple<Translate<2, 1, 0>, Translate<3, 1, 6>, Translate<3, 2, 4>> AsyncRequestCodesMap;

typedef std::tuple<Connect, SendRequest, ReadResponse<>, SetEventTimeout, ReadEvent> SseSteps;
typedef std::tuple<Translate<2, 1, 0>, Translate<4, 1, 4>> SseCodesMap;

typedef std::tuple<Connect, CheckToken, RequestAuthorization, SendAuthorizedRequest, ReadResponse<false>,
    CheckTransferEncoding, ReadChunkedBody, ProcessAuthorizationResponse, FinishOperation, ReadContentLengthBody, ReturnToProcessing>
    OAuth2AsyncRequestSteps;
typedef std::tuple<Translate<1, 1, 2>, Translate<1, 2, 3>, Translate<2, 4, 4>, Translate<5, 2, 6>, Translate<5, 1, 9>,
    Translate<7, 2, 2>, Translate<7, 3, 3>, Translate<10, 7, 7>>
    OAuth2AsyncRequestCodesMap;

typedef AsyncComplexOperation<AsyncRequestSteps, detail::AsyncGetExContext, AsyncRequestCodesMap> AsyncGetExOperation;
typedef AsyncComplexOperation<AsyncRequestSteps, detail::AsyncPostExContext, AsyncRequestCodesMap>
    AsyncPostExOperation;
typedef AsyncComplexOperation<SseSteps, detail::AsyncSseExContext, SseCodesMap> AsyncSseExOperation;
typedef AsyncComplexOperation<OAuth2AsyncRequestSteps, detail::OAuth2AsyncGetExContext, OAuth2AsyncRequestCodesMap>
    OAuth2AsyncGetExOperation;

typedef boost::shared_ptr<ICancellation> CancellationPtr;

namespace detail {

// The final handler the entry points install: hands the context's body and response to the user
// handler with the operation's result.
template <class OpPtr>
class AsyncExHandlerWrapper {
public:
    explicit AsyncExHandlerWrapper(OpPtr const& operation) : m_operation(operation) {}
    void operator()(boost::system::error_code const& ec) const
    {
        if (OpPtr operation = m_operation.lock())
            operation->handler(ec, operation->body, operation->response);
    }

private:
    boost::weak_ptr<typename OpPtr::element_type> m_operation;
};

} // namespace detail

// The entry points. The URL is the request target as it goes into the request line. The handler
// must not be empty (std::invalid_argument otherwise) and runs on the io_context, exactly once per
// request (the event kind also once per event before). A timeout above 0 replaces the default
// step timeout of 10 s. An out-pointer that holds an operation reuses it (its open TLS connection
// with it); one that is empty receives the new operation.
CancellationPtr asyncGetEx(boost::shared_ptr<asio::ConnectionInfo> connection, std::string const& url,
    boost::asio::io_context& io, AsyncHandler handler, boost::shared_ptr<AsyncGetExOperation>* out = nullptr);
CancellationPtr asyncGetEx(boost::shared_ptr<asio::ConnectionInfo> connection, std::string const& url,
    boost::asio::io_context& io, AsyncHandler handler, HttpHeaders const& headers,
    boost::shared_ptr<AsyncGetExOperation>* out = nullptr);
CancellationPtr asyncGetEx(boost::shared_ptr<asio::ConnectionInfo> connection, std::string const& url,
    boost::asio::io_context& io, int timeout, AsyncHandler handler, boost::shared_ptr<AsyncGetExOperation>* out = nullptr);
CancellationPtr asyncGetEx(boost::shared_ptr<asio::ConnectionInfo> connection, HttpRequest const& request,
    boost::asio::io_context& io, AsyncHandler handler, boost::shared_ptr<AsyncGetExOperation>* out = nullptr);
CancellationPtr asyncGetEx(boost::shared_ptr<asio::ConnectionInfo> connection, HttpRequest const& request,
    boost::asio::io_context& io, int timeout, AsyncHandler handler, boost::shared_ptr<AsyncGetExOperation>* out,
    ILogger* logger);

CancellationPtr asyncDeleteEx(boost::shared_ptr<asio::ConnectionInfo> connection, std::string const& url,
    boost::asio::io_context& io, AsyncHandler handler, boost::shared_ptr<AsyncGetExOperation>* out = nullptr);
CancellationPtr asyncDeleteEx(boost::shared_ptr<asio::ConnectionInfo> connection, std::string const& url,
    boost::asio::io_context& io, AsyncHandler handler, HttpHeaders const& headers,
    boost::shared_ptr<AsyncGetExOperation>* out = nullptr);

CancellationPtr asyncPostEx(boost::shared_ptr<asio::ConnectionInfo> connection, std::string const& url,
    std::string const& body, boost::asio::io_context& io, AsyncHandler handler, HttpHeaders const& headers,
    boost::shared_ptr<AsyncPostExOperation>* out = nullptr);
CancellationPtr asyncPostEx(boost::shared_ptr<asio::ConnectionInfo> connection, std::string const& url,
    std::string const& body, boost::asio::io_context& io, int timeout, AsyncHandler handler, HttpHeaders const& headers,
    boost::shared_ptr<AsyncPostExOperation>* out, ILogger* logger);
CancellationPtr asyncPostEx(boost::shared_ptr<asio::ConnectionInfo> connection, HttpRequest const& request,
    std::string const& body, boost::asio::io_context& io, int timeout, AsyncHandler handler,
    boost::shared_ptr<AsyncPostExOperation>* out, ILogger* logger);

CancellationPtr asyncPutEx(boost::shared_ptr<asio::ConnectionInfo> connection, std::string const& url,
    std::string const& body, boost::asio::io_context& io, AsyncHandler handler,
    boost::shared_ptr<AsyncPostExOperation>* out = nullptr);
CancellationPtr asyncPutEx(boost::shared_ptr<asio::ConnectionInfo> connection, std::string const& url,
    std::string const& body, boost::asio::io_context& io, AsyncHandler handler, ILogger* logger,
    boost::shared_ptr<AsyncPostExOperation>* out);
CancellationPtr asyncPutEx(boost::shared_ptr<asio::ConnectionInfo> connection, std::string const& url,
    std::string const& body, boost::asio::io_context& io, AsyncHandler handler, ILogger* logger,
    HttpHeaders const& headers, boost::shared_ptr<AsyncPostExOperation>* out);
CancellationPtr asyncPutEx(boost::shared_ptr<asio::ConnectionInfo> connection, std::string const& url,
    std::string const& body, boost::asio::io_context& io, int timeout, AsyncHandler handler,
    boost::shared_ptr<AsyncPostExOperation>* out, ILogger* logger);

// Server-sent events: connect, request and head with 10 s each, then every wait for an event with
// the timeout (10 s when it is 0 or less). The URL form sends Accept "text/event-stream" and
// Cache-Control "no-cache", and no credentials when the description has neither login nor
// password; the caller's description is never changed.
CancellationPtr asyncSseEx(boost::shared_ptr<asio::ConnectionInfo> connection, std::string const& url,
    boost::asio::io_context& io, int timeout, AsyncHandler handler, boost::shared_ptr<AsyncSseExOperation>* out,
    ILogger* logger);
CancellationPtr asyncSseEx(boost::shared_ptr<asio::ConnectionInfo> connection, HttpRequest const& request,
    boost::asio::io_context& io, int timeout, AsyncHandler handler, boost::shared_ptr<AsyncSseExOperation>* out,
    ILogger* logger);

// A GET that carries the description's OAuth2 access token, obtained first with the
// authorisation-code grant when the description has none.
CancellationPtr oAuth2AsyncGetEx(boost::shared_ptr<asio::OAuth2ConnectionInfo> connection, std::string const& url,
    boost::asio::io_context& io, AsyncHandler handler, HttpHeaders const& headers,
    boost::shared_ptr<OAuth2AsyncGetExOperation>* out = nullptr);
CancellationPtr oAuth2AsyncGetEx(boost::shared_ptr<asio::OAuth2ConnectionInfo> connection, std::string const& url,
    boost::asio::io_context& io, AsyncHandler handler, boost::shared_ptr<OAuth2AsyncGetExOperation>* out = nullptr);

// Blocking GETs on a private io_context in the calling thread. The body is written only on
// success with a non-empty body; failures are logged at INFO when infoOnFailure is set, at ERROR
// otherwise, and then the request's own lines (refused credentials, a step's time-out) too.
boost::system::error_code syncHttpGet(boost::shared_ptr<asio::ConnectionInfo> const& connection, std::string const& url,
    ILogger* logger, std::string& body, HttpHeaders const& headers, bool infoOnFailure);
boost::system::error_code syncHttpGet(boost::shared_ptr<asio::ConnectionInfo> const& connection, std::string const& url,
    ILogger* logger, std::string& body, int timeout, HttpHeaders const& headers, bool infoOnFailure);
boost::system::error_code oAuth2syncHttpGet(boost::shared_ptr<asio::OAuth2ConnectionInfo> const& connection,
    std::string const& url, ILogger* logger, std::string& body, HttpHeaders const& headers, bool infoOnFailure);

} // namespace http
} // namespace Zelm

namespace boost {
namespace asio {
template <>
struct is_match_condition<Zelm::http::detail::responseHeadEnd> : public boost::true_type {
};
template <>
struct is_match_condition<Zelm::http::detail::EventEndMatch> : public boost::true_type {
};
} // namespace asio
} // namespace boost
