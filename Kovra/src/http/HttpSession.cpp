// Blocking HTTP: timed connect and transfers, the session, the one-shot calls.
#include "http/HttpSession.h"

#include <sstream>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/optional.hpp>

#include "AsyncHttp.h"
#include "LoggerHelper.h"
#include "core/Errors.h"
#include "http/UrlMask.h"

namespace Zelm {
namespace http {

namespace {

// Throws every stored error except the end of the stream (a body read up to the close).
struct HandleHttpContentError {
    static void apply(boost::system::error_code const& ec)
    {
        if (ec && ec != boost::asio::error::eof)
            throw boost::system::system_error(ec);
    }
};

boost::asio::io_context& contextOf(boost::asio::ip::tcp::socket& s)
{
    return static_cast<boost::asio::io_context&>(s.get_executor().context());
}

// Reads the head up to LF CR* LF (within the head limit) and parses it, skipping interim (1xx)
// answers and line ends left in front of it; the bytes after the head stay in buf. An unparsable
// head gives status 0. persistent (when given): whether the server keeps the connection open.
boost::shared_ptr<HttpResponse> readHead(boost::asio::ip::tcp::socket& s, boost::asio::streambuf& buf,
    boost::posix_time::time_duration const& timeout, bool* persistent = nullptr)
{
    auto response = boost::make_shared<HttpResponse>();
    for (unsigned interim = 0;;) {
        bool tooLarge = false;
        asio::TimedTransferer<asio::detail::ThrowTransferError> transfer(s, timeout);
        boost::asio::async_read_until(s, buf, detail::responseHeadEnd(buf, tooLarge, Limits::HTTP_RESPONSE_HEAD_SIZE),
            [&transfer](boost::system::error_code const& ec, std::size_t n) { transfer.handleTransfer(ec, n); });
        transfer.run();
        if (tooLarge)
            throw boost::system::system_error(detail::messageTooLong());
        std::size_t n = static_cast<std::size_t>(transfer.bytesTransferred);
        char const* data = boost::asio::buffer_cast<char const*>(buf.data());
        if (std::size_t const skip = detail::leadingLineEnds(data, n)) {
            buf.consume(skip);
            if (skip == n)
                continue;
            data += skip;
            n -= skip;
        }
        // The callers judge the status themselves; only the parse matters here.
        detail::parseResponseHead(data, n, *response, persistent);
        buf.consume(n);
        if (!detail::isInterimStatus(response->status))
            return response;
        if (interim++ >= Limits::HTTP_INTERIM_RESPONSES)
            throw boost::system::system_error(Utility::makeZelmError(256));
    }
}

} // namespace

void sendRequest(boost::asio::ip::tcp::socket& s, HttpRequest const& request,
    boost::posix_time::time_duration const& timeout)
{
    boost::asio::streambuf buffer;
    std::ostream out(&buffer);
    out << request;
    if (!out)
        throw boost::system::system_error(detail::invalidArgument());
    asio::TimedTransferer<asio::detail::ThrowTransferError> transfer(s, timeout);
    boost::asio::async_write(s, buffer,
        [&transfer](boost::system::error_code const& ec, std::size_t n) { transfer.handleTransfer(ec, n); });
    transfer.run();
}

HttpSession::HttpSession(boost::shared_ptr<asio::ConnectionInfo> info)
    : HttpRequest(HTTP_METHOD_GET, "/"), timeout(asio::DEFAULT_CONNECT_TIMEOUT), connectionInfo(std::move(info)),
      socket(ioContext)
{
    if (!connectionInfo)
        throw boost::system::system_error(Utility::makeSystemError(22));
    authorizer.reset(connectionInfo->createDefaultAuthorizer());
}

boost::shared_ptr<HttpResponse> HttpSession::sendRequest(std::vector<char>* responseBody,
    std::string const* requestBody, bool waitResponse)
{
    return exchange(responseBody, requestBody, waitResponse, true);
}

boost::shared_ptr<HttpResponse> HttpSession::exchange(std::vector<char>* responseBody, std::string const* requestBody,
    bool waitResponse, bool mayRetry)
{
    if (authorizer)
        authorizer->generateAuthHeader(*this, connectionInfo->login, connectionInfo->password, logger);
    host(connectionInfo->endpoint);
    try {
        if (!socket.is_open())
            asio::timedConnect(socket, connectionInfo->endpoint, timeout, nullptr);
        http::sendRequest(socket, *this, timeout);
        if (requestBody) {
            asio::TimedTransferer<asio::detail::ThrowTransferError> transfer(socket, timeout);
            boost::asio::async_write(socket, boost::asio::buffer(*requestBody),
                [&transfer](boost::system::error_code const& ec, std::size_t n) { transfer.handleTransfer(ec, n); });
            transfer.run();
        }
        boost::shared_ptr<HttpResponse> response = boost::make_shared<HttpResponse>();
        // Whether the socket may carry the next exchange: only after an answer read to its end
        // that the server keeps open; the rest of an unread body would be read as the next head.
        bool reusable = false;
        if (waitResponse) {
            boost::asio::streambuf buffer;
            bool persistent = false;
            response = readHead(socket, buffer, timeout, &persistent);
            int const status = response->status;
            bool complete = status == 204 || status == 304 || (status >= 100 && status <= 199);
            if (responseBody && !complete) {
                if (detail::isChunkedCoding(response->headers.get(HTTP_HEADER_TRANSFER_ENCODING))) {
                    complete = readChunkedContent(socket, *responseBody, buffer);
                } else {
                    int const length = response->contentLength();
                    readHttpContent(socket, *responseBody, buffer, length);
                    complete = length >= 0;
                }
            }
            reusable = persistent && complete && buffer.size() == 0;
            if (response->status == 401 && !connectionInfo->hasCredentials())
                ZELM_WARNING(logger, " Authorization required and the connection has no credentials");
            // One answer to a challenge: a server that keeps asking must not hold the caller.
            if (mayRetry && connectionInfo->hasCredentials()
                && updateHttpAuthorizer(authorizer, *response, connectionInfo->authKind == 1, logger)) {
                boost::system::error_code ignored;
                socket.close(ignored);
                return exchange(responseBody, requestBody, true, false);
            }
        }
        if (!keepConnection || !reusable) {
            boost::system::error_code ignored;
            socket.close(ignored);
        }
        return response;
    } catch (std::exception const&) {
        boost::system::error_code ignored;
        socket.close(ignored);
        throw;
    }
}

boost::shared_ptr<HttpResponse> HttpSession::get(std::string const& uri, std::vector<char>* body)
{
    method = HTTP_METHOD_GET;
    this->uri = uri;
    // The length of an earlier post would announce a body this request does not have.
    headers.remove(HTTP_HEADER_CONTENT_LENGTH);
    return sendRequest(body, nullptr, true);
}

void HttpSession::get(std::string const& uri, NoWaitResponse)
{
    method = HTTP_METHOD_GET;
    this->uri = uri;
    headers.remove(HTTP_HEADER_CONTENT_LENGTH);
    sendRequest(nullptr, nullptr, false);
}

boost::shared_ptr<HttpResponse> HttpSession::post(std::string const& uri, std::string const& body,
    std::vector<char>* out)
{
    method = HTTP_METHOD_POST;
    this->uri = uri;
    headers.set(HTTP_HEADER_CONTENT_LENGTH, std::to_string(body.size()));
    return sendRequest(out, &body, true);
}

void HttpSession::post(std::string const& uri, std::string const& body, NoWaitResponse)
{
    method = HTTP_METHOD_POST;
    this->uri = uri;
    headers.set(HTTP_HEADER_CONTENT_LENGTH, std::to_string(body.size()));
    sendRequest(nullptr, &body, false);
}

void HttpSession::readHttpContent(boost::asio::ip::tcp::socket& s, std::vector<char>& body,
    boost::asio::streambuf& buf, int contentLength)
{
    char const* const data = boost::asio::buffer_cast<char const*>(buf.data());
    body.assign(data, data + buf.size());
    buf.consume(buf.size());
    if (contentLength >= 0) {
        std::size_t const length = static_cast<std::size_t>(contentLength);
        if (length > Limits::HTTP_RESPONSE_BODY_SIZE)
            throw boost::system::system_error(detail::messageTooLong());
        if (length <= body.size()) {
            // Bytes past the length belong to no body of ours.
            body.resize(length);
            return;
        }
        std::size_t const have = body.size();
        body.resize(length);
        asio::TimedTransferer<asio::detail::ThrowTransferError> transfer(s, timeout);
        boost::asio::async_read(s, boost::asio::buffer(body.data() + have, length - have),
            [&transfer](boost::system::error_code const& ec, std::size_t n) { transfer.handleTransfer(ec, n); });
        try {
            transfer.run();
        } catch (...) {
            // A body cut short holds what arrived, never zeros up to its announced length.
            body.resize(have + static_cast<std::size_t>(transfer.bytesTransferred));
            throw;
        }
        return;
    }
    std::size_t received = body.size();
    asio::TimedTransferer<HandleHttpContentError> transfer(s, asio::DEFAULT_CONNECT_TIMEOUT);
    for (bool first = true;; first = false) {
        if (received >= Limits::HTTP_RESPONSE_BODY_SIZE) {
            body.resize(received);
            throw boost::system::system_error(detail::messageTooLong());
        }
        if (body.size() == received)
            body.resize(std::min(received + 65536, Limits::HTTP_RESPONSE_BODY_SIZE));
        if (!first)
            transfer.arm(asio::DEFAULT_CONNECT_TIMEOUT);
        transfer.bytesTransferred = 0;
        s.async_read_some(boost::asio::buffer(body.data() + received, body.size() - received),
            [&transfer](boost::system::error_code const& ec, std::size_t n) { transfer.handleTransfer(ec, n); });
        try {
            transfer.run();
        } catch (...) {
            body.resize(received);
            throw;
        }
        if (transfer.bytesTransferred == 0) {
            body.resize(received);
            return;
        }
        received += static_cast<std::size_t>(transfer.bytesTransferred);
    }
}

bool HttpSession::readChunkedContent(boost::asio::ip::tcp::socket& s, std::vector<char>& body,
    boost::asio::streambuf& buf)
{
    body.clear();
    for (;;) {
        std::uint64_t chunkSize = 0;
        std::uint64_t lineLength = 0;
        asio::TimedTransferer<asio::detail::ThrowTransferError> transfer(s, timeout);
        boost::asio::async_read_until(s, buf, ChunkReadMatch(chunkSize, lineLength),
            [&transfer](boost::system::error_code const& ec, std::size_t n) { transfer.handleTransfer(ec, n); });
        transfer.run();
        if (lineLength == 0)
            throw boost::system::system_error(detail::invalidArgument());
        if (chunkSize == 0) {
            buf.consume(static_cast<std::size_t>(lineLength));
            // Some devices never send the empty line after the last chunk: it is not waited for.
            std::size_t const end = detail::trailerEnd(boost::asio::buffer_cast<char const*>(buf.data()), buf.size());
            buf.consume(end);
            return end != 0;
        }
        if (body.size() + chunkSize > Limits::HTTP_RESPONSE_BODY_SIZE)
            throw boost::system::system_error(detail::messageTooLong());
        char const* const data = boost::asio::buffer_cast<char const*>(buf.data()) + lineLength;
        body.insert(body.end(), data, data + chunkSize);
        buf.consume(static_cast<std::size_t>(lineLength + chunkSize));
    }
}

int httpGet(boost::shared_ptr<asio::ConnectionInfo> info, std::string const& url, ILogger* logger,
    boost::posix_time::seconds timeout)
{
    if (!info)
        return 256;
    // The address and the masked URL are built only for a failure that is logged.
    try {
        HttpSession session(info);
        session.timeout = timeout;
        session.logger = logger;
        return translateResponseError(session.get(url, nullptr));
    } catch (boost::system::system_error const& e) {
        ZELM_ERROR(logger, "System error with ip [" << info->endpoint.address() << "] with url \""
                                                    << detail::maskUrlPassword(url) << "\", code:" << e.code());
        return static_cast<int>(Utility::translateSystemError(e.code()));
    } catch (std::exception const& e) {
        ZELM_ERROR(logger, "Error with ip [" << info->endpoint.address() << "] with url \""
                                             << detail::maskUrlPassword(url) << "\", code:" << e.what());
        return 1;
    }
}

int httpPost(boost::shared_ptr<asio::ConnectionInfo> info, std::string const& url, std::string const& body,
    ILogger* logger, HttpHeaders* headers)
{
    if (!info)
        return 256;
    try {
        HttpSession session(info);
        session.logger = logger;
        if (headers)
            for (auto const& header : *headers)
                session.headers.add(header.first, header.second);
        return translateResponseError(session.post(url, body, nullptr));
    } catch (boost::system::system_error const& e) {
        ZELM_ERROR(logger, e.code());
        return static_cast<int>(Utility::translateSystemError(e.code()));
    } catch (std::exception const& e) {
        ZELM_ERROR(logger, e.what());
        return 1;
    }
}

} // namespace http

namespace asio {

void timedConnect(boost::asio::ip::tcp::socket& s, boost::asio::ip::tcp::endpoint const& ep,
    boost::posix_time::time_duration const& timeout, ILogger* logger)
{
    boost::asio::io_context& io = http::contextOf(s);
    boost::optional<boost::system::error_code> timerResult;
    boost::optional<boost::system::error_code> connectResult;
    boost::asio::deadline_timer timer(io);
    timer.expires_from_now(timeout);
    timer.async_wait([&timerResult](boost::system::error_code const& ec) { timerResult = ec; });
    try {
        s.async_connect(ep, [&connectResult](boost::system::error_code const& ec) { connectResult = ec; });
    } catch (boost::system::system_error const& e) {
        ZELM_ERROR(logger, "Socket async connect failed: " << e.what());
    }
    io.restart();
    for (;;) {
        if (io.run_one() == 0) {
            if (!timerResult || *timerResult == boost::asio::error::operation_aborted)
                break;
            boost::system::error_code ignored;
            s.close(ignored);
            throw boost::system::system_error(boost::system::error_code(110, boost::system::system_category()));
        }
        if (connectResult) {
            boost::system::error_code ignored;
            timer.cancel(ignored);
        } else if (timerResult) {
            boost::system::error_code ec;
            s.close(ec);
            if (ec)
                throw boost::system::system_error(ec, "close");
        }
    }
    if (connectResult && *connectResult) {
        // A socket whose connect failed cannot connect again.
        boost::system::error_code ignored;
        s.close(ignored);
        throw boost::system::system_error(*connectResult);
    }
}

boost::shared_ptr<http::HttpResponse> connectHTTP(boost::asio::ip::tcp::socket& s, boost::asio::streambuf& buf,
    http::HttpRequest const& request, boost::asio::ip::tcp::endpoint const& ep,
    boost::posix_time::time_duration const& timeout)
{
    timedConnect(s, ep, timeout, nullptr);
    http::sendRequest(s, request, timeout);
    return http::readHead(s, buf, timeout);
}

boost::shared_ptr<http::HttpResponse> connectHTTP(boost::asio::ip::tcp::socket& s, boost::asio::streambuf& buf,
    std::string const& uri, boost::shared_ptr<ConnectionInfo> info, boost::posix_time::time_duration const& timeout)
{
    if (!info)
        throw boost::system::system_error(boost::system::error_code(103, boost::system::system_category()));
    http::HttpRequest request(http::HTTP_METHOD_GET, uri);
    request.host(info->endpoint);
    boost::shared_ptr<http::IHttpAuthorizer> authorizer(info->createDefaultAuthorizer());
    authorizer->generateAuthHeader(request, info->login, info->password);
    boost::shared_ptr<http::HttpResponse> response = connectHTTP(s, buf, request, info->endpoint, timeout);
    if (info->hasCredentials() && http::updateHttpAuthorizer(authorizer, *response, info->authKind == 1, nullptr)) {
        authorizer->generateAuthHeader(request, info->login, info->password);
        boost::system::error_code ignored;
        s.close(ignored);
        buf.consume(buf.size());
        return connectHTTP(s, buf, request, info->endpoint, timeout);
    }
    return response;
}

} // namespace asio
} // namespace Zelm
