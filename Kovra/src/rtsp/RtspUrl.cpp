// URL helpers of the RTSP clients: track URLs from control attributes (RFC 2326 section C.1.1),
// scheme tests, URL host text (RFC 3986 section 3.2.2) and credentials taken out of URLs.
#include "rtsp/RtspUrl.h"

#include <cctype>

#include <boost/algorithm/string/predicate.hpp>

#include "http/UrlMask.h"
#include "net/Url.h"

namespace Zelm {
namespace http {

void appendUrlPath(std::string& out, std::string const& base, std::string const& path)
{
    out.clear();
    if (!base.empty()) {
        out = base;
        if (out.back() != '/')
            out += '/';
    }
    if (!path.empty())
        out.append(path, path.front() == '/' ? 1 : 0, std::string::npos);
}

bool isRtspUrl(std::string const& text)
{
    return boost::algorithm::istarts_with(text, "rtsp://");
}

bool isHttpUrl(std::string const& text)
{
    return boost::algorithm::istarts_with(text, "http://") || boost::algorithm::istarts_with(text, "https://");
}

std::string urlHostText(boost::asio::ip::address const& address)
{
    if (address.is_v6())
        return "[" + address.to_string() + "]";
    return address.to_string();
}

std::string bareHost(std::string const& host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

std::string removeUrlCredentials(std::string const& url, std::string* login, std::string* password)
{
    std::size_t const schemeEnd = url.find("://");
    std::size_t const authority = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    std::size_t authorityEnd = url.find_first_of("/?#", authority);
    if (authorityEnd == std::string::npos)
        authorityEnd = url.size();
    // The last '@' of the authority ends the user information: a password may hold '@' itself.
    std::size_t const at = url.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at == std::string::npos || at < authority || at >= authorityEnd)
        return url;
    std::string const stripped = url.substr(0, authority) + url.substr(at + 1);
    Utility::UrlInfo info;
    if (Utility::parseUrl(url, info) && info.credentials) {
        if (login)
            *login = info.login();
        if (password)
            *password = info.password();
    } else {
        // Not a URL the parser takes whole: split the user information as written.
        std::string const userInfo = url.substr(authority, at - authority);
        std::size_t const colon = userInfo.find(':');
        if (login)
            *login = userInfo.substr(0, colon);
        if (password)
            *password = colon == std::string::npos ? std::string() : userInfo.substr(colon + 1);
    }
    return stripped;
}

std::string requestForLog(std::string const& bytes)
{
    std::string out;
    std::size_t p = 0;
    while (p < bytes.size()) {
        std::size_t end = bytes.find('\n', p);
        end = end == std::string::npos ? bytes.size() : end + 1;
        std::string line = bytes.substr(p, end - p);
        if (p == 0) {
            // The request line's URI: devices take credentials as query parameters too.
            std::size_t const uri = line.find(' ');
            std::size_t const uriEnd = uri == std::string::npos ? uri : line.find(' ', uri + 1);
            if (uriEnd != std::string::npos)
                line = line.substr(0, uri + 1) + detail::maskUrlPassword(line.substr(uri + 1, uriEnd - uri - 1))
                    + line.substr(uriEnd);
        }
        static char const name[] = "authorization:";
        if (line.size() >= sizeof(name) - 1) {
            bool same = true;
            for (std::size_t i = 0; i + 1 < sizeof(name) && same; ++i)
                same = std::tolower(static_cast<unsigned char>(line[i])) == name[i];
            if (same)
                line = "Authorization: \r\n";
        }
        out += line;
        p = end;
    }
    return out;
}

} // namespace http
} // namespace Zelm
