// Connection descriptions: where a device is and with which credentials, read from the host's
// connection strings ("[protocol://]host:port:login:password[:]"), with options, splitting, display
// forms without credentials and the OAuth2 description.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "sdk/Logger.h"

namespace Zelm {
namespace http {
class IHttpAuthorizer;
}

namespace asio {

extern std::string const PROTOCOL_HTTPS;
extern unsigned short const DEFAULT_HTTPS_PORT;
// Default connect, request and read timeout of the clients, and the silence limit of the stream
// filters' timeout watch.
extern boost::posix_time::time_duration const DEFAULT_CONNECT_TIMEOUT;

class ConnectionInfo {
public:
    // The values of isHttps.
    enum ConnectionType : std::uint32_t {
        PLAIN_TCP = 0,
        TLS = 1,
    };

    // Stores the password; a trailing ':' is removed and means: send no credentials until the
    // server asks, and then answer Digest only (authKind 1).
    void setPassword(std::string const& value);
    // A new authoriser the caller owns: Basic for authKind 0, the empty one otherwise and for a
    // description without credentials (a device with authorisation off may refuse even an empty
    // Basic credential).
    http::IHttpAuthorizer* createDefaultAuthorizer() const;
    // A login or a password to answer a challenge with.
    bool hasCredentials() const { return !login.empty() || !password.empty(); }

    boost::asio::ip::tcp::endpoint endpoint;
    std::string login;
    // 0: Basic credentials with the first request; 1: none until challenged, then Digest only;
    // 2: OAuth2 or no authorisation.
    std::uint32_t authKind = 0;
    // 1: the device is reached over TLS.
    std::uint32_t isHttps = 0;
    std::string password;
};

typedef boost::function<bool(std::string const& host, boost::asio::ip::tcp::endpoint& endpoint,
    std::string const& service)>
    Resolver;

// Reads a connection string; empty when it cannot be read or its host not resolved. Logs nothing.
boost::shared_ptr<ConnectionInfo> parseConnectionInfo(char const* text);
// The forward reading, then the reverse one (which lets the host hold ':' for IPv6). The logger
// (may be null) never sees a password: connection strings are logged in their display form.
boost::shared_ptr<ConnectionInfo> parseConnectionInfoImpl(char const* text, ILogger* logger, Resolver resolver);
// Synchronous name resolution (getaddrinfo with AI_ADDRCONFIG); with an empty service the
// endpoint keeps its port.
bool resolveAddress(std::string const& host, boost::asio::ip::tcp::endpoint& endpoint, std::string const& service);

// Splits at the last three ':' from the end.
void splitConnectionInfo(std::string const& text, std::string& address, std::string& port, std::string& login,
    std::string& password);
// Splits at the first "://"; false (outputs untouched) without one.
bool getProtocol(std::string const& text, std::string& protocol, std::string& rest);
// The connection string without login and password ("[protocol://]host:port"), split the way the
// parser reads it, so that no part of a password ever shows.
std::string addressStringToDisplay(std::string const& text);

boost::shared_ptr<ConnectionInfo> changePort(boost::shared_ptr<ConnectionInfo> info, unsigned short port);
boost::shared_ptr<ConnectionInfo> changeAddress(boost::shared_ptr<ConnectionInfo> info,
    boost::asio::ip::tcp::endpoint const& endpoint);

// Options "key=value;key=value": the first occurrence of a key (or an entry already in the map) wins.
void extractAdditionalOptions(std::string const& text, std::map<std::string, std::string>& options);
std::string makeAdditionalOptionString(std::map<std::string, std::string> const& options);

// A connection string whose address field holds the host, blanks and options. On failure error
// holds "Incorrect ip address string. Value: ..." or "Can't parse connection string" and the
// result is empty; success leaves error untouched.
boost::shared_ptr<ConnectionInfo> parseConnectionInfoWithOptions(char const* text, std::string& address,
    std::map<std::string, std::string>& options, std::string& error);

// A description for the OAuth2 exchange: login and password are the client id and secret.
class OAuth2ConnectionInfo : public ConnectionInfo {
public:
    explicit OAuth2ConnectionInfo(boost::shared_ptr<ConnectionInfo> const& info);
    OAuth2ConnectionInfo(OAuth2ConnectionInfo const&) = delete;
    OAuth2ConnectionInfo& operator=(OAuth2ConnectionInfo const&) = delete;

    std::string authorizationUri;
    std::string tokenUri;
    std::string authorizationCode;
    std::string accessToken;
    boost::mutex mutex;
};

boost::shared_ptr<OAuth2ConnectionInfo> parseOAuth2ConnectionInfo(char const* text);

} // namespace asio
} // namespace Zelm
