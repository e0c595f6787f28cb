// URL helpers of the RTSP clients: joining a session URL with a track's control attribute
// (RFC 2326 section C.1.1), telling RTSP and HTTP URLs apart, writing an address into a URL
// (RFC 3986: IPv6 literals in brackets) and taking credentials out of a URL.
#pragma once

#include <string>

#include <boost/asio/ip/address.hpp>

namespace Zelm {
namespace http {

// out = base, exactly one '/', then path without its leading '/'. An empty base gives the path
// without its leading '/'; an empty path gives the base with a trailing '/'.
void appendUrlPath(std::string& out, std::string const& base, std::string const& path);
// "rtsp://" at the start, any letter case.
bool isRtspUrl(std::string const& text);
// "http://" or "https://" at the start, any letter case.
bool isHttpUrl(std::string const& text);

// The address as the host part of a URL: an IPv6 literal in brackets, an IPv4 one as it is.
std::string urlHostText(boost::asio::ip::address const& address);
// The host part of a URL as an address or name: a bracketed IPv6 literal ("[::1]") loses its brackets.
std::string bareHost(std::string const& host);

// The URL without the "login:password@" part of its authority; the credentials (percent- and
// '+'-decoded, as UrlInfo reads them) go to login and password when those are not null. A text
// without credentials comes back unchanged and leaves login and password alone.
std::string removeUrlCredentials(std::string const& url, std::string* login = nullptr, std::string* password = nullptr);

// A request's text as logged: an Authorization line keeps its name, never its value.
std::string requestForLog(std::string const& bytes);

} // namespace http
} // namespace Zelm
