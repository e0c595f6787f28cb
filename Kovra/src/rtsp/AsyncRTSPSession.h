// The light asynchronous RTSP 1.0 control session (RFC 2326) under the RTP readers: one TCP
// connection, OPTIONS and DESCRIBE by itself on connect, then SETUP over UDP or interleaved TCP,
// PLAY, TEARDOWN and any other method, each answered through a completion handler.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "AsyncComplexOperation.h"
#include "http/HttpHeaders.h"
#include "net/ConnectionInfo.h"
#include "rtsp/Socket.h"
#include "sdp/SessionDescription.h"

namespace Zelm {
namespace http {

// What the session and its pending handlers share: the connection, buffers and session headers.
struct AsyncRTSPContext;

// The library's placeholder TLS stream (makeFakeSocket): this session speaks plain TCP only.
SslStream& getSslSocket(AsyncRTSPContext& context);

class AsyncRTSPSession : private boost::noncopyable {
public:
    // (error, answer status: 0 when no status line could be read)
    typedef boost::function<void(boost::system::error_code const&, int)> Handler;
    // (error, status, client port, interleaved channel: -1 when the answer names none)
    typedef boost::function<void(boost::system::error_code const&, int, int, int)> SetupHandler;

    // port: the RTSP port; the description gives the address and the credentials.
    AsyncRTSPSession(boost::asio::io_context& io, boost::shared_ptr<asio::ConnectionInfo> info,
        std::string const& url, int port);
    // Closes the connection; a pending handler then runs with operation_aborted. Sends nothing.
    ~AsyncRTSPSession();

    // Every handler runs exactly once, on the io_context, never inside the call that started it;
    // one whose operation never completes (the io_context is destroyed) runs with
    // operation_aborted when it is released. Only one request with a handler may be outstanding:
    // the next starts from the handler of the previous one. Requests without a handler may be
    // written at any time; writes are queued, one in flight.

    // Connects, sends OPTIONS, then DESCRIBE; the handler gets the DESCRIBE result (200 once the
    // body was read, whether or not it parsed: sessionDescriptions() is empty then) or the first failure.
    void connect(Handler handler);
    void setupUDP(std::string const& track, int clientPort, SetupHandler handler);
    void setupTCP(std::string const& track, int channel, SetupHandler handler);
    // SETUP for the track's control (absolute, or relative to url()) with the Transport header
    // already among the session headers.
    void setupRTSP(std::string const& track, SetupHandler handler);
    void play(Handler handler);
    void teardown(Handler handler);
    void sendRequest(std::string const& method, Handler handler);
    // Sends TEARDOWN and closes the connection once it is written; reads no answer.
    void teardown();
    // Sends the request and reads no answer (a keep-alive); a later answer is skipped by CSeq or,
    // on an interleaved connection, by the frame filter.
    void sendRequest(std::string const& method);
    // Closes the connection; pending operations end with operation_aborted.
    void close();

    std::vector<Utility::SDP::SessionDescription> const& sessionDescriptions() const;
    std::string const& url() const;
    std::string const& sessionId() const;
    int sessionTimeout() const;
    int cseq() const;
    HttpHeaders const& sessionHeaders() const;
    // The connection and its read buffer, for a reader that takes the interleaved media from them.
    Utility::TcpSocketWrapper& socket();
    boost::asio::streambuf& responseBuffer();

private:
    boost::shared_ptr<AsyncRTSPContext> m_state;
};

} // namespace http
} // namespace Zelm
