// URL splitting for the simple URL forms devices and drivers use (RFC 3986 without IPv6 zone or
// userinfo subtleties) and the conversion into connection descriptions.
#include "net/Url.h"

#include <boost/algorithm/string/predicate.hpp>

#include "core/StringUtils.h"

namespace Zelm {
namespace Utility {
namespace {

inline bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

class UrlReader {
public:
    explicit UrlReader(std::string const& url) : s(url), end(url.size()) {}

    bool allAscii() const
    {
        for (char c : s) {
            if (static_cast<unsigned char>(c) > 127)
                return false;
        }
        return true;
    }

    // "scheme://": one or more characters other than ':' up to the first ':', then "//".
    boost::optional<std::string> scheme(std::size_t& p) const
    {
        std::size_t const colon = s.find(':', p);
        if (colon == std::string::npos || colon == p || s.compare(colon, 3, "://") != 0)
            return boost::none;
        std::string text = s.substr(p, colon - p);
        p = colon + 3;
        return text;
    }

    // A ':' that is followed by one or more digits and then by '/' or the end stands before a port.
    bool portColon(std::size_t q) const
    {
        if (q >= end || s[q] != ':')
            return false;
        std::size_t d = q + 1;
        while (d < end && isDigit(s[d]))
            ++d;
        return d > q + 1 && (d == end || s[d] == '/');
    }

    // The host runs to '@', '/' or a port's ':'; false when it would be empty.
    bool host(std::size_t& p, std::string* out) const
    {
        std::size_t q = p;
        while (q < end && s[q] != '@' && s[q] != '/' && !portColon(q))
            ++q;
        if (q == p)
            return false;
        if (out)
            *out = s.substr(p, q - p);
        p = q;
        return true;
    }

    // '+' is a blank, '%' and two hexadecimal digits a byte, any other character itself.
    void encodedChar(std::size_t& p, std::string& out) const
    {
        if (s[p] == '+') {
            out += ' ';
            ++p;
            return;
        }
        if (s[p] == '%' && p + 2 < end) {
            int const high = hexDigitValue(s[p + 1]);
            int const low = hexDigitValue(s[p + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                p += 3;
                return;
            }
        }
        out += s[p++];
    }

    // An '@' ends the password only when a host follows it and then '/', ':' or the end, so a
    // password may itself hold '@'.
    bool endsPassword(std::size_t q) const
    {
        if (s[q] != '@')
            return false;
        std::size_t h = q + 1;
        if (!host(h, nullptr))
            return false;
        return h == end || s[h] == '/' || s[h] == ':';
    }

    boost::optional<std::pair<std::string, std::string>> credentials(std::size_t& p) const
    {
        std::size_t q = p;
        std::string login;
        while (q < end && s[q] != ':')
            encodedChar(q, login);
        if (q >= end)
            return boost::none;
        ++q;
        std::string password;
        while (q < end && !endsPassword(q))
            encodedChar(q, password);
        if (q >= end)
            return boost::none;
        p = q + 1;
        return std::make_pair(login, password);
    }

    // ':' and a number. Absent (p unchanged) when no digits follow; false when they do but the
    // value is no TCP port: a port past 65535 is refused rather than cut to 16 bits.
    bool port(std::size_t& p, boost::optional<int>& out) const
    {
        out = boost::none;
        if (p >= end || s[p] != ':')
            return true;
        std::size_t q = p + 1;
        bool negative = false;
        if (q < end && (s[q] == '+' || s[q] == '-')) {
            negative = s[q] == '-';
            ++q;
        }
        if (q >= end || !isDigit(s[q]))
            return true;
        long long value = 0;
        for (; q < end && isDigit(s[q]); ++q) {
            if (value <= 65535)
                value = value * 10 + (s[q] - '0');
        }
        if (negative && value != 0)
            return false;
        if (value > 65535)
            return false;
        out = static_cast<int>(value);
        p = q;
        return true;
    }

    bool path(std::size_t p, std::string& out) const
    {
        if (s.find_first_of("\r\n", p) != std::string::npos)
            return false;
        out = s.substr(p);
        return true;
    }

    std::string const& s;
    std::size_t const end;
};

} // namespace

std::string UrlInfo::login() const
{
    return credentials ? credentials->first : std::string();
}

std::string UrlInfo::password() const
{
    return credentials ? credentials->second : std::string();
}

bool parseUrl(std::string const& url, UrlInfo& info)
{
    UrlReader reader(url);
    if (!reader.allAscii())
        return false;
    std::size_t p = 0;
    info.scheme = reader.scheme(p);
    info.credentials = reader.credentials(p);
    if (!reader.host(p, &info.host))
        return false;
    if (!reader.port(p, info.port))
        return false;
    return reader.path(p, info.path);
}

bool parseRtmpUrl(std::string const& url, UrlInfo& info)
{
    UrlReader reader(url);
    if (!reader.allAscii())
        return false;
    std::size_t p = 0;
    boost::optional<std::string> const scheme = reader.scheme(p);
    std::size_t const hostBegin = p;
    while (p < url.size() && url[p] != ':' && url[p] != '/')
        ++p;
    if (p == hostBegin)
        return false;
    std::string const host = url.substr(hostBegin, p - hostBegin);
    boost::optional<int> port;
    if (!reader.port(p, port))
        return false;
    std::string path;
    if (!reader.path(p, path))
        return false;
    info.scheme = scheme;
    info.host = host;
    info.port = port;
    info.path = path;
    return true;
}

boost::shared_ptr<asio::ConnectionInfo> genConnectionInfo(UrlInfo const& info)
{
    boost::shared_ptr<asio::ConnectionInfo> connection(new asio::ConnectionInfo());
    // A bracketed IPv6 host ("[fe80::1]") is resolved without its brackets.
    std::string host = info.host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (!asio::resolveAddress(host, connection->endpoint, std::string()))
        return boost::shared_ptr<asio::ConnectionInfo>();
    if (info.port) {
        if (*info.port < 0 || *info.port > 65535)
            return boost::shared_ptr<asio::ConnectionInfo>();
        connection->endpoint.port(static_cast<unsigned short>(*info.port));
        if (*info.port == asio::DEFAULT_HTTPS_PORT)
            connection->isHttps = 1;
    }
    connection->login = info.login();
    connection->setPassword(info.password());
    if (info.scheme && boost::algorithm::iequals(*info.scheme, asio::PROTOCOL_HTTPS)) {
        connection->isHttps = 1;
        if (!info.port || *info.port == 0)
            connection->endpoint.port(asio::DEFAULT_HTTPS_PORT);
    }
    return connection;
}

bool parseUrl(std::string const& url, boost::shared_ptr<asio::ConnectionInfo>& info, std::string* path,
    std::string* scheme)
{
    UrlInfo parsed;
    if (!parseUrl(url, parsed))
        return false;
    // genConnectionInfo has already applied the https scheme's TLS and default port.
    info = genConnectionInfo(parsed);
    if (!info)
        return false;
    if (parsed.scheme && scheme)
        *scheme = *parsed.scheme;
    if (path)
        *path = parsed.path;
    return true;
}

} // namespace Utility
} // namespace Zelm
