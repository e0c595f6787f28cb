// HTTP request and response (RFC 7230) and the exported method and header names.
#include "http/HttpMessage.h"

#include <istream>
#include <ostream>
#include <sstream>

#include <boost/lexical_cast.hpp>

namespace Zelm {
namespace http {

std::string const HTTP_METHOD_GET = "GET";
std::string const HTTP_METHOD_POST = "POST";
std::string const HTTP_METHOD_PUT = "PUT";
std::string const HTTP_METHOD_DELETE = "DELETE";
std::string const HTTP_HEADER_AUTHORIZATION = "Authorization";
std::string const HTTP_HEADER_CONTENT_LENGTH = "Content-Length";
std::string const HTTP_HEADER_CONTENT_TYPE = "Content-Type";
std::string const CONTEXT_TYPE_TEXT = "text/plain";
std::string const CONTEXT_TYPE_JPEG = "image/jpeg";
std::string const HTTP_HEADER_CONTENT_BASE = "Content-Base";
std::string const HTTP_HEADER_CONTENT_DESCRIPTION = "Content-Description";
std::string const HTTP_HEADER_HOST = "Host";
std::string const HTTP_HEADER_ACCEPT = "Accept";
std::string const HTTP_HEADER_SESSION = "Session";
std::string const HTTP_HEADER_TRANSPORT = "Transport";
std::string const HTTP_HEADER_TRANSFER_ENCODING = "Transfer-Encoding";
std::string const HTTP_HEADER_CONNECTION = "Connection";
std::string const HTTP_HEADER_SET_COOKIE = "Set-Cookie";
std::string const HTTP_HEADER_COOKIE = "Cookie";
std::string const HTTP_HEADER_WWW_AUTHENTICATE = "WWW-Authenticate";
std::string const HTTP_HEADER_USER_AGENT = "User-Agent";
std::string const HTTP_HEADER_XSESSIONCOOKIE = "x-sessioncookie";
std::string const HTTP_HEADER_PRAGMA = "Pragma";
std::string const HTTP_HEADER_CACHE_CONTROL = "Cache-Control";
std::string const HTTP_HEADER_XLOCATION = "X-Location";
std::string const HTTP_HEADER_XCSRFTOKEN = "X-csrftoken";

HttpRequest::HttpRequest(std::string const& method, std::string const& uri) : method(method), uri(uri) {}

namespace {

std::string hostHeaderValue(boost::asio::ip::tcp::endpoint const& endpoint)
{
    boost::asio::ip::address const address = endpoint.address();
    std::string text;
    if (address.is_v6()) {
        // The zone of a link-local address means nothing to the server: it is left out.
        boost::asio::ip::address_v6 v6 = address.to_v6();
        v6.scope_id(0);
        text = "[" + v6.to_string() + "]";
    } else {
        text = address.to_string();
    }
    unsigned short const port = endpoint.port();
    if (port != 0 && port != 80 && port != 443)
        text += ":" + std::to_string(port);
    return text;
}

} // namespace

HttpRequest& HttpRequest::host(boost::asio::ip::tcp::endpoint const& endpoint)
{
    if (headers.get(HTTP_HEADER_HOST).empty())
        headers.set(HTTP_HEADER_HOST, hostHeaderValue(endpoint));
    return *this;
}

std::ostream& operator<<(std::ostream& out, HttpRequest const& request)
{
    if (!isSingleLine(request.method) || !isSingleLine(request.uri)) {
        out.setstate(std::ios_base::failbit);
        return out;
    }
    // The head is built aside so that a refused header leaves nothing half-written.
    std::ostringstream head;
    head << request.method << " " << request.uri << " HTTP/1.1\r\n" << request.headers;
    if (!head) {
        out.setstate(std::ios_base::failbit);
        return out;
    }
    return out << head.str();
}

HttpResponse& HttpResponse::operator=(Utility::StatusLine const& line)
{
    status = line.statusCode;
    if (line.reason)
        reason = *line.reason;
    return *this;
}

int HttpResponse::contentLength() const
{
    std::string const& text = headers.get(HTTP_HEADER_CONTENT_LENGTH);
    int value = -1;
    if (text.empty() || !boost::conversion::try_lexical_convert(text, value))
        return -1;
    return value;
}

std::istream& operator>>(std::istream& in, HttpResponse& response)
{
    std::string protocol;
    in >> protocol;
    int status = 0;
    if (!(in >> status)) {
        response.status = 0;
        return in;
    }
    response.status = status;
    std::getline(in, response.reason);
    in >> response.headers;
    return in;
}

int translateResponseError(HttpResponse const& response)
{
    if (response.status == 401)
        return 265;
    if (isSuccessStatus(response.status))
        return 0;
    return 256;
}

int translateResponseError(boost::shared_ptr<HttpResponse> response)
{
    if (!response)
        return 4;
    return translateResponseError(*response);
}

} // namespace http
} // namespace Zelm
