// URLs given to the library (RTSP URLs, SSDP LOCATION, RTMP addresses) split into their pieces and
// turned into connection descriptions (RFC 3986 in the simple form devices use).
#pragma once

#include <string>
#include <utility>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "net/ConnectionInfo.h"

namespace Zelm {
namespace Utility {

struct UrlInfo {
    std::string login() const;
    std::string password() const;

    boost::optional<std::string> scheme;
    // Login and password, '+' and %XX decoded.
    boost::optional<std::pair<std::string, std::string>> credentials;
    // Not decoded; a bracketed IPv6 host keeps its brackets here.
    std::string host;
    boost::optional<int> port;
    // Everything after host and port, query and fragment included; not decoded.
    std::string path;
};

// "[scheme://][login:password@]host[:port][path]", 7-bit text only. False when the URL does not
// match as a whole or its port lies outside 0-65535.
bool parseUrl(std::string const& url, UrlInfo& info);
// "[scheme://]host[:port][path]"; on success scheme, host, port and path are replaced.
bool parseRtmpUrl(std::string const& url, UrlInfo& info);
// Resolves the host (a bracketed IPv6 host without its brackets) and fills port, credentials and
// TLS (https scheme, or port 443). Empty when the host cannot be resolved or the port is out of range.
boost::shared_ptr<asio::ConnectionInfo> genConnectionInfo(UrlInfo const& info);
// Parse and convert in one; path and scheme (may be null) receive those pieces.
bool parseUrl(std::string const& url, boost::shared_ptr<asio::ConnectionInfo>& info, std::string* path,
    std::string* scheme);

} // namespace Utility
} // namespace Zelm
