// The HTTP/1.1 message model (RFC 7230): the request that is sent and the response that came back,
// shared by the synchronous and asynchronous clients, the RTSP tunnel and discovery.
#pragma once

#include <iosfwd>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>

#include "http/HttpConstants.h"
#include "http/HttpHeaders.h"

namespace Zelm {
namespace http {

class HttpRequest {
public:
    HttpRequest(std::string const& method, std::string const& uri);

    // Sets Host from the endpoint unless a non-empty Host is already there (callers may set their
    // own). An IPv6 address is bracketed and a port other than 80 and 443 is written after it:
    // servers answer 400 to "Host: ::1", and a device on 8080 expects its port in Host.
    HttpRequest& host(boost::asio::ip::tcp::endpoint const& endpoint);

    std::string method;
    std::string uri;
    HttpHeaders headers;
};

// Writes the request head. A method, URI or header holding CR or LF would let the text write
// lines of its own: then nothing is written and failbit is set, which the caller checks before
// sending.
std::ostream& operator<<(std::ostream& out, HttpRequest const& request);

class HttpResponse {
public:
    HttpResponse() = default;
    HttpResponse& operator=(Utility::StatusLine const& line);

    // Content-Length as a number; -1 when it is absent or not a plain decimal int.
    int contentLength() const;

    std::string reason;
    int status = 0;
    HttpHeaders headers;
};

// Reads the status line (the reason keeps its leading blank and the line's CR) and the headers.
std::istream& operator>>(std::istream& in, HttpResponse& response);

// The statuses the library takes for an answered request: 200 to 299, and 302.
inline bool isSuccessStatus(int status)
{
    return (status >= 200 && status <= 299) || status == 302;
}

// Host code of a response: 265 for 401, 0 for 2xx and 302, 256 otherwise; 4 for no response.
int translateResponseError(HttpResponse const& response);
int translateResponseError(boost::shared_ptr<HttpResponse> response);

} // namespace http
} // namespace Zelm
