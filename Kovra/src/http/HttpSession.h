// The blocking side of the HTTP/1.1 client (RFC 7230): a connect and single transfers with
// deadlines, a session that performs request and response over one TCP connection with Basic or
// Digest authorisation, and one-shot GET and POST calls that return host codes. Everything runs
// the socket's io_context in the calling thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "http/HttpAuthorizer.h"
#include "http/HttpMessage.h"
#include "net/ConnectionInfo.h"
#include "sdk/Logger.h"

namespace Zelm {
namespace asio {

namespace detail {
// Throws every stored error.
struct ThrowTransferError {
    static void apply(boost::system::error_code const& ec)
    {
        if (ec)
            throw boost::system::system_error(ec);
    }
};
} // namespace detail

// One transfer on a socket with a deadline: the caller starts the asynchronous transfer with
// handleTransfer as its completion, then calls run. Further transfers re-arm with arm().
template <class Policy>
class TimedTransferer {
public:
    TimedTransferer(boost::asio::ip::tcp::socket& s, boost::posix_time::time_duration const& timeout)
        : socket(s), timer(static_cast<boost::asio::io_context&>(s.get_executor().context()))
    {
        arm(timeout);
    }

    void arm(boost::posix_time::time_duration const& timeout)
    {
        boost::system::error_code ec;
        timer.expires_from_now(timeout, ec);
        if (ec)
            throw boost::system::system_error(ec, "expires_from_now");
        timer.async_wait([this](boost::system::error_code const& e) { handleTimer(e); });
    }

    void handleTransfer(boost::system::error_code const& ec, std::size_t n)
    {
        bytesTransferred = n;
        boost::system::error_code ignored;
        timer.cancel(ignored);
        if (ec && !error)
            error = ec;
    }

    void handleTimer(boost::system::error_code const& ec)
    {
        if (ec == boost::asio::error::operation_aborted)
            return;
        error = boost::system::error_code(110, boost::system::system_category());
        timedOut = true;
        boost::system::error_code ignored;
        socket.close(ignored);
    }

    void run()
    {
        error = boost::system::error_code();
        auto& io = static_cast<boost::asio::io_context&>(socket.get_executor().context());
        io.restart();
        io.run();
        Policy::apply(error);
    }

    boost::asio::ip::tcp::socket& socket;
    std::uint64_t bytesTransferred = 0;
    bool timedOut = false;
    boost::asio::deadline_timer timer;
    boost::system::error_code error;
};

// Connects within the timeout; throws boost::system::system_error otherwise (ETIMEDOUT after the
// deadline, the connect's error else).
void timedConnect(boost::asio::ip::tcp::socket& s, boost::asio::ip::tcp::endpoint const& ep,
    boost::posix_time::time_duration const& timeout, ILogger* logger);

// Connects, sends the request head and reads the response head; the socket stays open and buf
// keeps the bytes after the head.
boost::shared_ptr<http::HttpResponse> connectHTTP(boost::asio::ip::tcp::socket& s, boost::asio::streambuf& buf,
    http::HttpRequest const& request, boost::asio::ip::tcp::endpoint const& ep,
    boost::posix_time::time_duration const& timeout);
// A GET of the URI with Host and the description's authorisation, answering one challenge.
boost::shared_ptr<http::HttpResponse> connectHTTP(boost::asio::ip::tcp::socket& s, boost::asio::streambuf& buf,
    std::string const& uri, boost::shared_ptr<ConnectionInfo> info, boost::posix_time::time_duration const& timeout);

} // namespace asio

namespace http {

// Writes the request head within the timeout; throws boost::system::system_error on failure
// (EINVAL for a head that holds a line break of its own).
void sendRequest(boost::asio::ip::tcp::socket& s, HttpRequest const& request,
    boost::posix_time::time_duration const& timeout);

// Request and response over one TCP connection. Its request fields (method, URI, headers) stay
// from one exchange to the next, except that a get never carries the length of an earlier post.
class HttpSession : public HttpRequest, private boost::noncopyable {
public:
    struct NoWaitResponse {
    };

    // Throws boost::system::system_error with EINVAL for an empty description.
    explicit HttpSession(boost::shared_ptr<asio::ConnectionInfo> info);

    // One exchange: a response in every normal return (status 0 when not waited for). A chunked
    // reply is decoded; one challenge is answered on a fresh connection. With keepConnection the
    // socket stays open only after an answer read to its end that the server keeps open.
    boost::shared_ptr<HttpResponse> sendRequest(std::vector<char>* responseBody, std::string const* requestBody,
        bool waitResponse);
    boost::shared_ptr<HttpResponse> get(std::string const& uri, std::vector<char>* body);
    void get(std::string const& uri, NoWaitResponse);
    boost::shared_ptr<HttpResponse> post(std::string const& uri, std::string const& body, std::vector<char>* out);
    void post(std::string const& uri, std::string const& body, NoWaitResponse);
    // Reads a response body: exactly contentLength bytes (never more), or with a negative length
    // up to the end of the stream, each read within 10 s.
    void readHttpContent(boost::asio::ip::tcp::socket& s, std::vector<char>& body, boost::asio::streambuf& buf,
        int contentLength);
    // Reads a chunked body, chunk after chunk, each within the timeout. True when what follows
    // the last chunk (the empty line, trailer fields) was in the buffer too and has been dropped.
    bool readChunkedContent(boost::asio::ip::tcp::socket& s, std::vector<char>& body, boost::asio::streambuf& buf);

    boost::posix_time::time_duration timeout;
    bool keepConnection = false;
    boost::shared_ptr<asio::ConnectionInfo> connectionInfo;
    boost::shared_ptr<IHttpAuthorizer> authorizer;
    boost::asio::io_context ioContext;
    boost::asio::ip::tcp::socket socket;
    // Where the session says why a device refuses its credentials; may be null.
    ILogger* logger = nullptr;

private:
    boost::shared_ptr<HttpResponse> exchange(std::vector<char>* responseBody, std::string const* requestBody,
        bool waitResponse, bool mayRetry);
};

// One GET; the host code of its response (0 for 200 to 299 and 302, 265 for 401, 256 otherwise,
// the translated error of a failure). The body is not read.
int httpGet(boost::shared_ptr<asio::ConnectionInfo> info, std::string const& url, ILogger* logger,
    boost::posix_time::seconds timeout);
// One POST with the extra headers (may be null).
int httpPost(boost::shared_ptr<asio::ConnectionInfo> info, std::string const& url, std::string const& body,
    ILogger* logger, HttpHeaders* headers);

} // namespace http
} // namespace Zelm
