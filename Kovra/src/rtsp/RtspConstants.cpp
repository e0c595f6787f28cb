// RTSP 1.0 (RFC 2326) method and header names shared by the library's RTSP clients.
#include "rtsp/RtspConstants.h"

#include <cstring>

#include "core/Errors.h"

namespace Zelm {
namespace http {

// Defines the names shared by the RTSP clients and holds three small helpers: a token check for
// method names, a table from status codes to reason phrases, and a message builder on top of that
// table. The strings are namespace-scope objects that may be built at run time, so a static
// initialiser in another source file must not rely on them. The helpers keep no state.
std::string const RTSP_METHOD_OPTIONS = "OPTIONS";
std::string const RTSP_METHOD_DESCRIBE = "DESCRIBE";
std::string const RTSP_METHOD_SETUP = "SETUP";
std::string const RTSP_METHOD_PLAY = "PLAY";
std::string const RTSP_METHOD_TEARDOWN = "TEARDOWN";
std::string const RTSP_METHOD_GET_PARAMETER = "GET_PARAMETER";
std::string const RTSP_METHOD_SET_PARAMETER = "SET_PARAMETER";
std::string const RTSP_METHOD_PAUSE = "PAUSE";

std::string const CONTENT_TYPE_SDP = "application/sdp";

std::string const RTSP_HEADER_CSEQ = "CSeq";
std::string const RTSP_HEADER_RANGE = "Range";
std::string const RTSP_HEADER_SCALE = "Scale";
std::string const RTSP_HEADER_RTP_INFO = "RTP-Info";
std::string const RTSP_HEADER_REQUIRE = "Require";
std::string const RTSP_HEADER_IMMEDIATE = "Immediate";
std::string const RTSP_HEADER_BLOCKSIZE = "Blocksize";
std::string const RTSP_RATE_CONTROL = "Rate-Control";

bool isRtspToken(std::string const& text)
{
    // The loop below would let an empty text through without testing anything, so it is refused
    // here.
    if (text.empty())
        return false;
    for (char c : text) {
        // Bytes from 0x80 up are negative where char is signed; as unsigned values they fall under
        // the 0x7f test. A NUL is caught by the first test, before strchr could match it with the
        // list's own terminator. So "GET_PARAMETER" passes and "GET PARAMETER" fails at the blank.
        unsigned char const u = static_cast<unsigned char>(c);
        // CTLs, blanks, non-ASCII and the tspecials of RFC 2326 section 15.1 are not token characters.
        if (u <= 0x20 || u >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr)
            return false;
    }
    return true;
}

// The phrases are string literals, so the pointer stays valid for good and nobody frees it. Test
// it for null before building a std::string from it.
char const* rtspStatusReason(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 250: return "Low on Storage Space";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Moved Temporarily";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Time-out";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Large";
    case 415: return "Unsupported Media Type";
    case 451: return "Parameter Not Understood";
    case 452: return "Conference Not Found";
    case 453: return "Not Enough Bandwidth";
    case 454: return "Session Not Found";
    case 455: return "Method Not Valid in This State";
    case 456: return "Header Field Not Valid for Resource";
    case 457: return "Invalid Range";
    case 458: return "Parameter Is Read-Only";
    case 459: return "Aggregate operation not allowed";
    case 460: return "Only aggregate operation allowed";
    case 461: return "Unsupported transport";
    case 462: return "Destination unreachable";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Time-out";
    case 505: return "RTSP Version not supported";
    case 551: return "Option not supported";
    default: return nullptr;
    }
}

std::string rtspErrorMessage(boost::system::error_code const& error)
{
    // A value has meaning only within its category: a system error that happens to be numbered 404
    // must not read as "Not Found".
    if (error.category() == get_http_category())
        if (char const* reason = rtspStatusReason(error.value()))
            return reason;
    // An HTTP-category status without a phrase in the table also ends here.
    return error.message();
}

} // namespace http
} // namespace Zelm
