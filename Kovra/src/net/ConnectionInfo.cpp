// Connection strings read into connection descriptions: two regular-expression readings (forward,
// and over the reversed text so that a host may hold ':'), name resolution, options and display forms.
#include "net/ConnectionInfo.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>
#include <boost/regex.hpp>

#include "LoggerHelper.h"
#include "http/HttpAuthorizer.h"

namespace Zelm {
namespace asio {

std::string const PROTOCOL_HTTPS = "https";
unsigned short const DEFAULT_HTTPS_PORT = 443;
boost::posix_time::time_duration const DEFAULT_CONNECT_TIMEOUT = boost::posix_time::seconds(10);

namespace {

// Both readings must match the whole text; Perl backtracking gives the shortest-first (*?, +?)
// and longest-first (*) choices the format relies on. "." also matches line breaks.
boost::regex const forwardPattern("(?:([A-Za-z0-9_]+?)://)?(.+?):([0-9]*):(.*?):(.*)",
    boost::regex::perl | boost::regex::mod_s);
// Matched against the reversed text: optional trailing ':', password, login, port, host, then the
// reversed "://" and protocol.
boost::regex const reversePattern(":?(.*?):(.*?):([0-9]*?):(.+?)(?://:([A-Za-z0-9_]+?))?",
    boost::regex::perl | boost::regex::mod_s);

struct Fields {
    bool hasProtocol = false;
    std::string protocol;
    std::string host;
    std::string port;
    std::string login;
    std::string password;
};

bool matchForward(std::string const& text, Fields& fields)
{
    boost::smatch match;
    if (!boost::regex_match(text, match, forwardPattern))
        return false;
    fields.hasProtocol = match[1].matched;
    fields.protocol = match[1].str();
    fields.host = match[2].str();
    fields.port = match[3].str();
    fields.login = match[4].str();
    fields.password = match[5].str();
    return true;
}

std::string reversed(std::string text)
{
    std::reverse(text.begin(), text.end());
    return text;
}

// The text is matched reversed, so every capture is turned back before it is stored.
bool matchReverse(std::string const& text, Fields& fields)
{
    std::string const backwards = reversed(text);
    boost::smatch match;
    if (!boost::regex_match(backwards, match, reversePattern))
        return false;
    fields.password = reversed(match[1].str());
    fields.login = reversed(match[2].str());
    fields.port = reversed(match[3].str());
    fields.host = reversed(match[4].str());
    fields.hasProtocol = match[5].matched;
    fields.protocol = reversed(match[5].str());
    return true;
}

// The pieces that the forward pattern cuts out of IPv6 addresses (fe80) look like this, and so do
// dot-less names made only of hexadecimal letters and digits (cafe).
bool isHexOnly(std::string const& host)
{
    return host.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
}

bool isLiteralAddress(std::string const& host)
{
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    return !ec;
}

// What the forward reading accepts without asking the resolver.
bool forwardTakesHost(std::string const& host)
{
    return !isHexOnly(host) && (isLiteralAddress(host) || host.find('.') != std::string::npos);
}

bool isHttpsProtocol(Fields const& fields)
{
    return fields.hasProtocol && boost::algorithm::iequals(fields.protocol, PROTOCOL_HTTPS);
}

boost::shared_ptr<ConnectionInfo> finish(boost::shared_ptr<ConnectionInfo> info, Fields const& fields,
    unsigned short port)
{
    if (isHttpsProtocol(fields)) {
        info->isHttps = 1;
        if (port == 0)
            port = DEFAULT_HTTPS_PORT;
    }
    info->endpoint.port(port);
    info->login = fields.login;
    info->setPassword(fields.password);
    return info;
}

boost::shared_ptr<ConnectionInfo> parseConnectionInfoForward(std::string const& text, Resolver resolver,
    ILogger* logger)
{
    try {
        boost::shared_ptr<ConnectionInfo> info(new ConnectionInfo());
        Fields fields;
        if (!matchForward(text, fields)) {
            ZELM_ERROR(logger,
                " parseConnectionInfoForward: cannot parse string '" << addressStringToDisplay(text) << "'");
            return boost::shared_ptr<ConnectionInfo>();
        }
        if (isHexOnly(fields.host)) {
            ZELM_ERROR(logger, " parseConnectionInfoForward: incorrect address: '" << addressStringToDisplay(text) << "'");
            return boost::shared_ptr<ConnectionInfo>();
        }
        boost::system::error_code ec;
        boost::asio::ip::address const address = boost::asio::ip::make_address(fields.host, ec);
        if (!ec) {
            ZELM_DEBUG(logger, " parseConnectionInfoForward: don't use resolveAddress, address is IPv4: " << address);
            info->endpoint.address(address);
        } else {
            if (fields.host.find('.') == std::string::npos) {
                ZELM_ERROR(logger, " parseConnectionInfoForward: address is not ipv4 or does not contain dots: '"
                                       << addressStringToDisplay(text) << "'");
                return boost::shared_ptr<ConnectionInfo>();
            }
            boost::asio::ip::tcp::endpoint resolved;
            if (!resolver || !resolver(fields.host, resolved, std::string()))
                return boost::shared_ptr<ConnectionInfo>();
            info->endpoint.address(resolved.address());
        }
        unsigned short const port = boost::lexical_cast<unsigned short>(fields.port);
        return finish(info, fields, port);
    } catch (std::exception const& e) {
        ZELM_ERROR(logger, " parseConnectionInfoForward: exception: " << e.what());
        return boost::shared_ptr<ConnectionInfo>();
    }
}

boost::shared_ptr<ConnectionInfo> parseConnectionInfoReverse(std::string const& text, Resolver resolver,
    ILogger* logger)
{
    try {
        boost::shared_ptr<ConnectionInfo> info(new ConnectionInfo());
        Fields fields;
        if (!matchReverse(text, fields)) {
            ZELM_ERROR(logger,
                " parseConnectionInfoReverse: cannot parse string '" << addressStringToDisplay(text) << "'");
            return boost::shared_ptr<ConnectionInfo>();
        }
        if (isHexOnly(fields.host)) {
            ZELM_ERROR(logger, " parseConnectionInfoReverse: incorrect address: '" << addressStringToDisplay(text) << "'");
            return boost::shared_ptr<ConnectionInfo>();
        }
        boost::system::error_code ec;
        boost::asio::ip::address const address = boost::asio::ip::make_address(fields.host, ec);
        if (!ec) {
            ZELM_DEBUG(logger, " parseConnectionInfoReverse: don't use resolveAddress, address is IPv6: " << address);
            info->endpoint.address(address);
        } else {
            boost::asio::ip::tcp::endpoint resolved;
            if (!resolver || !resolver(fields.host, resolved, std::string()))
                return boost::shared_ptr<ConnectionInfo>();
            info->endpoint.address(resolved.address());
        }
        unsigned short const port = fields.port.empty() ? 0 : boost::lexical_cast<unsigned short>(fields.port);
        return finish(info, fields, port);
    } catch (std::exception const& e) {
        ZELM_ERROR(logger, " parseConnectionInfoReverse: exception: " << e.what());
        return boost::shared_ptr<ConnectionInfo>();
    }
}

} // namespace

void ConnectionInfo::setPassword(std::string const& value)
{
    password = value;
    if (!password.empty() && password.back() == ':') {
        authKind = 1;
        password.pop_back();
    }
}

http::IHttpAuthorizer* ConnectionInfo::createDefaultAuthorizer() const
{
    if (authKind == 0 && hasCredentials())
        return new http::BasicAuthorizer();
    return new http::EmptyAuthorizer();
}

boost::shared_ptr<ConnectionInfo> parseConnectionInfo(char const* text)
{
    return parseConnectionInfoImpl(text, nullptr, &resolveAddress);
}

boost::shared_ptr<ConnectionInfo> parseConnectionInfoImpl(char const* text, ILogger* logger, Resolver resolver)
{
    std::string const connection = text ? text : "";
    boost::shared_ptr<ConnectionInfo> info = parseConnectionInfoForward(connection, resolver, logger);
    if (info)
        return info;
    return parseConnectionInfoReverse(connection, resolver, logger);
}

bool resolveAddress(std::string const& host, boost::asio::ip::tcp::endpoint& endpoint, std::string const& service)
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    boost::system::error_code ec;
    boost::asio::ip::tcp::resolver::results_type const results
        = resolver.resolve(host, service, boost::asio::ip::tcp::resolver::address_configured, ec);
    if (ec || results.empty())
        return false;
    unsigned short const port = endpoint.port();
    endpoint = results.begin()->endpoint();
    if (service.empty())
        endpoint.port(port);
    return true;
}

void splitConnectionInfo(std::string const& text, std::string& address, std::string& port, std::string& login,
    std::string& password)
{
    address.clear();
    port.clear();
    login.clear();
    password.clear();
    std::string* const fields[] = {&password, &login, &port};
    std::size_t end = text.size();
    for (std::string* field : fields) {
        std::size_t const colon = end == 0 ? std::string::npos : text.rfind(':', end - 1);
        if (colon == std::string::npos) {
            *field = text.substr(0, end);
            return;
        }
        *field = text.substr(colon + 1, end - colon - 1);
        end = colon;
    }
    address = text.substr(0, end);
}

bool getProtocol(std::string const& text, std::string& protocol, std::string& rest)
{
    std::size_t const p = text.find("://");
    if (p == std::string::npos)
        return false;
    protocol = text.substr(0, p);
    rest = text.substr(p + 3);
    return true;
}

std::string addressStringToDisplay(std::string const& text)
{
    if (text.find(':') == std::string::npos)
        return text;
    // Split as the parser reads: the forward reading lets a password hold ':', so splitting at
    // the last three ':' would show the front of such a password.
    Fields fields;
    try {
        if ((matchForward(text, fields) && forwardTakesHost(fields.host)) || matchReverse(text, fields))
            return (fields.hasProtocol ? fields.protocol + "://" : std::string()) + fields.host + ":" + fields.port;
    } catch (std::exception const&) {
        // The regular-expression engine gives up on pathological texts; fall through.
    }
    std::string address, port, login, password;
    splitConnectionInfo(text, address, port, login, password);
    if (!address.empty() || !port.empty())
        return address + ":" + port;
    // One ':': "host:port" is shown whole, "login:password" only up to the ':'.
    if (!password.empty() && password.find_first_not_of("0123456789") == std::string::npos)
        return text;
    return login;
}

boost::shared_ptr<ConnectionInfo> changePort(boost::shared_ptr<ConnectionInfo> info, unsigned short port)
{
    if (!info)
        return boost::shared_ptr<ConnectionInfo>();
    boost::shared_ptr<ConnectionInfo> copy(new ConnectionInfo(*info));
    copy->endpoint.port(port);
    return copy;
}

boost::shared_ptr<ConnectionInfo> changeAddress(boost::shared_ptr<ConnectionInfo> info,
    boost::asio::ip::tcp::endpoint const& endpoint)
{
    if (!info)
        return boost::shared_ptr<ConnectionInfo>();
    boost::shared_ptr<ConnectionInfo> copy(new ConnectionInfo(*info));
    copy->endpoint.address(endpoint.address());
    copy->endpoint.port(endpoint.port());
    return copy;
}

void extractAdditionalOptions(std::string const& text, std::map<std::string, std::string>& options)
{
    std::size_t begin = 0;
    while (begin <= text.size()) {
        std::size_t end = text.find(';', begin);
        if (end == std::string::npos)
            end = text.size();
        std::string const piece = text.substr(begin, end - begin);
        std::size_t const equals = piece.find('=');
        if (!piece.empty() && equals != std::string::npos)
            options.insert(std::make_pair(piece.substr(0, equals), piece.substr(equals + 1)));
        begin = end + 1;
    }
}

std::string makeAdditionalOptionString(std::map<std::string, std::string> const& options)
{
    std::string text;
    for (auto const& option : options)
        text += option.first + "=" + option.second + ";";
    return text;
}

boost::shared_ptr<ConnectionInfo> parseConnectionInfoWithOptions(char const* text, std::string& address,
    std::map<std::string, std::string>& options, std::string& error)
{
    std::string const connection = text ? text : "";
    address = connection;
    std::string addressPart, port, login, password;
    splitConnectionInfo(connection, addressPart, port, login, password);
    std::vector<std::string> pieces;
    std::size_t begin = 0;
    while (begin < addressPart.size()) {
        std::size_t end = addressPart.find(' ', begin);
        if (end == std::string::npos)
            end = addressPart.size();
        if (end > begin)
            pieces.push_back(addressPart.substr(begin, end - begin));
        begin = end + 1;
    }
    if (pieces.empty() || pieces.size() > 2) {
        // No description at all: a default one (0.0.0.0:0) would pass for a parsed device.
        error = "Incorrect ip address string. Value: " + addressPart;
        return boost::shared_ptr<ConnectionInfo>();
    }
    address = pieces[0] + ":" + port + ":" + login + ":" + password;
    boost::shared_ptr<ConnectionInfo> info = parseConnectionInfo(address.c_str());
    if (!info) {
        error = "Can't parse connection string";
        return info;
    }
    if (pieces.size() == 2)
        extractAdditionalOptions(pieces[1], options);
    return info;
}

OAuth2ConnectionInfo::OAuth2ConnectionInfo(boost::shared_ptr<ConnectionInfo> const& info)
{
    endpoint = info->endpoint;
    login = info->login;
    // The password was read through setPassword already; reading it again would strip a second
    // trailing ':' that belongs to the secret.
    password = info->password;
    authKind = 2;
    isHttps = info->isHttps;
}

boost::shared_ptr<OAuth2ConnectionInfo> parseOAuth2ConnectionInfo(char const* text)
{
    boost::shared_ptr<ConnectionInfo> const info = parseConnectionInfo(text);
    if (!info)
        return boost::shared_ptr<OAuth2ConnectionInfo>();
    return boost::make_shared<OAuth2ConnectionInfo>(info);
}

} // namespace asio
} // namespace Zelm
