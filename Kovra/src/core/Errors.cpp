// Error categories and their translation into host codes.
#include "core/Errors.h"

#include <cerrno>
#include <string>

namespace Zelm {
namespace Utility {

char const* zelm_category_impl::name() const noexcept
{
    return "Zelm.errors";
}

std::string zelm_category_impl::message(int value) const
{
    switch (value) {
    case 1: return "General error";
    case 2: return "Unknown error";
    case 3: return "The operation is already in progress";
    case 4: return "Internal error";
    case 5: return "The object doesn't have such property";
    case 6: return "Specified value is out of range";
    case 7: return "The specified property type is invalid";
    case 8: return "Command is unsupported";
    case 9: return "This operation can't be performed on object in current state";
    case 10: return "Invalid parameters";
    case 265: return "Authorization failed";
    case 769: return "Wrong device detected";
    default: return "PELTO Error " + std::to_string(value);
    }
}

boost::system::error_category const& get_zelm_category()
{
    static zelm_category_impl const instance;
    return instance;
}

boost::system::error_category const& zelm_category = get_zelm_category();

long translateSystemError(boost::system::error_code const& ec)
{
    int const value = ec.value();
    if (value == 0)
        return 0;
    boost::system::error_category const& category = ec.category();
    if (category == get_zelm_category())
        return value;
    if (category == http::get_http_category())
        return value == 401 ? 265 : 256;
    if (category == boost::system::system_category()) {
        switch (value) {
        case EACCES: return 257;
        case EAFNOSUPPORT: return 258;
        case EADDRINUSE: return 259;
        case ECONNREFUSED: return 260;
        case ECONNRESET: return 261;
        case EHOSTUNREACH: return 262;
        case ENETDOWN: return 263;
        case ENOENT: return 264;
        default: return 256;
        }
    }
    return 2;
}

} // namespace Utility

namespace http {

char const* http_category_impl::name() const noexcept
{
    return "Zelm.http.errors";
}

std::string http_category_impl::message(int status) const
{
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-authoritative information";
    case 204: return "No content";
    case 205: return "Reset content";
    case 206: return "Partial content";
    case 300: return "Multiple choices";
    case 301: return "Moved permanently";
    case 302: return "Found";
    case 303: return "See other";
    case 304: return "Not modified";
    case 305: return "Use proxy";
    case 307: return "Temporary redirect";
    case 400: return "Bad request";
    case 401: return "Unauthorized";
    case 402: return "Payment required";
    case 403: return "Forbidden";
    case 404: return "Not found";
    case 405: return "Method not allowed";
    case 406: return "Not acceptable";
    case 407: return "Proxy authentication required";
    case 408: return "Request time-out";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length required";
    case 412: return "Precondition failed";
    case 413: return "Request entity too large";
    case 414: return "Request URI too large";
    case 415: return "Unsupported media type";
    case 416: return "Requested range not satisfiable";
    case 417: return "Expectation failed";
    case 500: return "Internal server error";
    case 501: return "Not implemented";
    case 502: return "Bad gateway";
    case 503: return "Service unavailable";
    case 504: return "Gateway time-out";
    case 505: return "HTTP version not supported";
    default: return "Unknown HTTP error";
    }
}

boost::system::error_category const& get_http_category()
{
    static http_category_impl const instance;
    return instance;
}

boost::system::error_category const& http_category = get_http_category();

} // namespace http
} // namespace Zelm
