// RTSP tunnelled through an HTTP or HTTPS server (the GET/POST pair tied by an "x-sessioncookie"
// header, as QuickTime defined it and servers such as GStreamer's speak it): the server's answers
// and interleaved media come back on a GET whose connection is the RTSP connection itself, and
// the client's requests and frames go out as the Base64 body of a POST on a second connection.
// Both HTTP exchanges run on the HTTP client's step machine, with step lists of their own.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/deadline_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "AsyncHttp.h"
#include "LoggerHelper.h"

namespace Zelm {
namespace http {

namespace detail {

// What the response step needs of a context: the parsed answer and a body it may drop.
class TunnelContextBase : public SocketHolderContext {
public:
    explicit TunnelContextBase(boost::asio::io_context& io) : SocketHolderContext(io) {}

    HttpResponse response;
    std::vector<char> body;
};

} // namespace detail

// The GET's context: its connection is the RTSP connection, borrowed from the caller for the
// exchange (the plain socket moved in, or the TLS stream adopted) and handed back after it.
class SocketRefContext : public detail::TunnelContextBase {
public:
    explicit SocketRefContext(boost::asio::io_context& io) : TunnelContextBase(io) {}

    // The first connect step takes the borrowed connection as the caller made it.
    bool useGivenConnection = true;
};

// The POST's context: a connection of its own, and the timer of the short wait for an answer.
class PostContext : public detail::TunnelContextBase {
public:
    explicit PostContext(boost::asio::io_context& io) : TunnelContextBase(io), waitTimer(io) {}

    boost::asio::deadline_timer waitTimer;
};

// GET step 0: the connection the caller made, on the first pass; after a challenge or a closed
// connection the connection is made anew as for any HTTP request.
struct ConnectGiven {
    template <class Op, class Handler>
    void operator()(Op& op, Handler handler)
    {
        if (op.useGivenConnection) {
            op.useGivenConnection = false;
            if (op.socket.is_open() || isSslOpen(op)) {
                handler(boost::system::error_code());
                return;
            }
        }
        Connect()(op, handler);
    }
};

// POST step 2: servers answer a tunnel's POST only to refuse it (a challenge, an error), and do
// so at once; a server that accepts it stays silent for good. So the step waits a short time for
// bytes: bytes go on to the response step, silence ends the set-up with success. The wait is a
// timer, never a sleep: every stream on the io_context goes on meanwhile. A read rather than a
// look at the socket's pending bytes, since a TLS server may send session tickets that are no
// answer.
struct WaitForData {
    template <class Op, class Handler>
    void operator()(Op& op, Handler handler)
    {
        boost::shared_ptr<int> state = boost::make_shared<int>(0); // 0 waiting, 1 read ended, 2 time is up
        Op* const target = &op;
        boost::system::error_code ignored;
        op.waitTimer.expires_from_now(wait, ignored);
        op.waitTimer.async_wait([target, state](boost::system::error_code const& ec) {
            if (ec || *state != 0)
                return;
            *state = 2;
            boost::system::error_code none;
            if (target->socket.is_open())
                target->socket.cancel(none);
            else if (isSslOpen(*target))
                target->sslStream().lowest_layer().cancel(none);
        });
        bool const started = detail::withStream(op, [&](auto& stream) {
            stream.async_read_some(op.responseBuffer.prepare(4096),
                [target, state, handler](boost::system::error_code const& ec, std::size_t n) {
                    bool const timeUp = *state == 2;
                    *state = 1;
                    boost::system::error_code none;
                    target->waitTimer.cancel(none);
                    if (n != 0) {
                        target->responseBuffer.commit(n);
                        handler(boost::system::error_code());
                        return;
                    }
                    handler(timeUp ? detail::makeChangeStep(detail::FINISH_STEPS) : ec);
                });
        });
        if (!started) {
            *state = 1;
            op.waitTimer.cancel(ignored);
            handler(Utility::makeZelmError(256));
        }
    }

    boost::posix_time::time_duration wait = boost::posix_time::milliseconds(500);
};

typedef std::tuple<ConnectGiven, SendRequest, ReadResponse<true>> GetSteps;
typedef std::tuple<Connect, SendRequest, WaitForData, ReadResponse<true>> PostSteps;

// Must be owned by a boost::shared_ptr. Everything runs on the io_context of the caller's socket,
// which the caller keeps alive (and does not use) until the set-up handler has run.
class RTSPoverHTTP : public LoggerOwner, public boost::enable_shared_from_this<RTSPoverHTTP> {
public:
    typedef boost::function<void(boost::system::error_code const&)> InitializeHandler;
    typedef boost::function<void(boost::system::error_code const&, unsigned long)> WriteHandler;
    typedef std::tuple<Translate<2, 1, 0>> GetCodesMap;
    typedef std::tuple<Translate<3, 1, 0>> PostCodesMap;
    typedef AsyncComplexOperation<GetSteps, SocketRefContext, GetCodesMap> GetOperation;
    typedef AsyncComplexOperation<PostSteps, PostContext, PostCodesMap> PostOperation;

    // The handler runs once, posted: with the set-up's result, or with the constructor's refusal
    // (socket not open 261, URL unusable 10); an empty TLS holder has nothing to post on, and its
    // 261 is answered inside the constructor. url: rewritten in place by an "X-Location" header;
    // headers: the caller's extra headers, which lose "X-Location" (and an "Authorization" when
    // the location changed). login and password serve when the URL carries no login.
    RTSPoverHTTP(boost::asio::ip::tcp::socket& socket, std::string& url, std::string const& login,
        std::string const& password, unsigned int cseq, InitializeHandler handler, HeaderMultimap& headers,
        ILogger* logger);
    RTSPoverHTTP(std::unique_ptr<SslStream>& stream, std::string& url, std::string const& login,
        std::string const& password, unsigned int cseq, InitializeHandler handler, HeaderMultimap& headers,
        ILogger* logger);
    ~RTSPoverHTTP() override;

    // Runs the GET, then the POST; a tunnel whose constructor refused does nothing here.
    void start();
    // One whole RTSP request, or raw bytes (interleaved frames), each Base64-encoded on its own
    // and queued behind the writes before it; the handler gets the write's result and the count
    // of Base64 characters written.
    void postRequest(std::string const& request, WriteHandler&& handler);
    void writeData(std::vector<char> const& data, WriteHandler&& handler);
    // Moves what came behind the GET answer's head (the start of the RTSP stream) to the buffer.
    void takeStreamBytes(boost::asio::streambuf& into);

    bool initialized() const { return m_initialized; }
    std::string const& sessionCookie() const { return m_sessionCookie; }
    boost::shared_ptr<GetOperation> const& getOperation() const { return m_getOperation; }
    boost::shared_ptr<PostOperation> const& postOperation() const { return m_postOperation; }

private:
    struct PendingWrite {
        boost::shared_ptr<std::string> encoded;
        WriteHandler handler;
    };

    void initializeInternal(boost::asio::io_context& io, std::string& url, std::string const& login,
        std::string const& password, HeaderMultimap& headers, asio::ConnectionInfo::ConnectionType connectionType,
        boost::asio::ip::tcp::endpoint const& peer);
    void handleGetRequest(boost::system::error_code const& error);
    void callHandler(boost::system::error_code const& error);
    void asyncWriteImpl(std::string encoded, WriteHandler&& handler);
    void startWrite();
    void handleWrite(boost::system::error_code const& error, std::size_t bytes);
    // Returns the borrowed RTSP connection to the caller.
    void giveBack();

    // Null only when the TLS constructor was given an empty holder.
    boost::asio::io_context* const m_io;
    std::string m_sessionCookie;
    boost::shared_ptr<PostOperation> m_postOperation;
    boost::shared_ptr<GetOperation> m_getOperation;
    InitializeHandler m_initializeHandler;
    std::string m_url;
    std::string m_cseq;
    bool m_initialized = false;
    bool m_started = false;

    // The caller's connection while the GET holds it.
    boost::asio::ip::tcp::socket* m_callerSocket = nullptr;
    std::unique_ptr<SslStream>* m_callerStream = nullptr;
    bool m_borrowed = false;

    std::deque<PendingWrite> m_writes;
    std::size_t m_waitingBytes = 0; // Base64 text of the writes behind the one in flight
    bool m_writing = false;
};

namespace detail {
// The tunnel's session cookie: 128 bits from the system's cryptographic random source, as hex.
// A cookie that can be guessed lets a third party attach its own POST to the client's GET.
std::string makeSessionCookie();
} // namespace detail

} // namespace http
} // namespace Zelm
