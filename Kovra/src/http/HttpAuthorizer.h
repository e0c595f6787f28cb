// Authorisers that produce the Authorization header of HTTP and RTSP requests: none, Basic
// (RFC 7617) and Digest (RFC 2617, MD5 with qop "auth"), and the choice among them from a 401.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "http/HttpHeaders.h"
#include "http/HttpMessage.h"
#include "sdk/Logger.h"

namespace Zelm {
namespace http {

namespace detail {

// One challenge of a WWW-Authenticate value (RFC 7235): its scheme as written, its parameters with
// names in lower case (the first occurrence of a name wins, quoted values taken whole between the
// quotes), where it begins in the value and its text up to the next challenge.
struct Challenge {
    std::string scheme;
    std::map<std::string, std::string> parameters;
    std::size_t begin;
    std::string text;
};

// The challenges of one header value, in order. A value may hold several ("Basic realm="a",
// Digest realm="b", nonce="c""); bytes that begin no item are skipped.
std::vector<Challenge> parseChallenges(std::string const& text);

} // namespace detail

class IHttpAuthorizer {
public:
    virtual ~IHttpAuthorizer() {}
    virtual std::string authMethod() const = 0;
    // The whole Authorization value, or empty for none; may throw std::exception.
    virtual std::string generateAuthHeader(std::string const& method, std::string const& uri,
        std::string const& user, std::string const& password) const = 0;

    // Stamps a request: digests its X-Location value instead of its URI when there is one, and
    // sets Authorization when the credential is not empty. A std::exception on the way is
    // swallowed and the request goes without Authorization (an earlier one is removed).
    void generateAuthHeader(HttpRequest& request, std::string const& user, std::string const& password) const;
    // The same, logging why a credential could not be made (at ERROR) through the request's logger.
    void generateAuthHeader(HttpRequest& request, std::string const& user, std::string const& password,
        ILogger* logger) const;
};

class EmptyAuthorizer : public IHttpAuthorizer, private boost::noncopyable {
public:
    static char const authMethodType[];
    using IHttpAuthorizer::generateAuthHeader;
    std::string authMethod() const override;
    std::string generateAuthHeader(std::string const& method, std::string const& uri, std::string const& user,
        std::string const& password) const override;
};

class BasicAuthorizer : public IHttpAuthorizer, private boost::noncopyable {
public:
    static char const authMethodType[];
    using IHttpAuthorizer::generateAuthHeader;
    std::string authMethod() const override;
    std::string generateAuthHeader(std::string const& method, std::string const& uri, std::string const& user,
        std::string const& password) const override;
};

class DigestAuthorizer : public IHttpAuthorizer, private boost::noncopyable {
public:
    static char const authMethodType[];
    using IHttpAuthorizer::generateAuthHeader;
    typedef std::map<std::string, std::string> Parameters;

    // Throws std::runtime_error "bad WWW-Authenticate response header!" when the challenge has no
    // Digest scheme (in any letter case) or no parameter after it.
    DigestAuthorizer(std::string const& challenge, ILogger* logger);

    // The parameters of the first Digest challenge, names in lower case, the first occurrence of a
    // name winning. Quoted values are taken whole (commas included), as the server wrote them
    // between the quotes.
    static Parameters parseWWWAuthenticate(std::string const& challenge, ILogger* logger);

    std::string authMethod() const override;
    std::string generateAuthHeader(std::string const& method, std::string const& uri, std::string const& user,
        std::string const& password) const override;

    // The response digest; with qop "auth" it counts the nonce and puts a fresh random client
    // nonce into cnonce.
    std::string createResponseValue(std::string const& method, std::string uri, std::string const& user,
        std::string const& password, std::string& cnonce) const;

    Parameters const& parameters() const { return m_parameters; }

private:
    std::string parameter(std::string const& name) const;
    std::string requiredParameter(std::string const& name) const;
    // "auth" when the challenge's qop list offers it, empty without qop; throws for a qop list
    // that lacks "auth".
    std::string chosenQop() const;

    Parameters m_parameters;
    mutable unsigned long long m_nonceCount = 0;
};

// After a 401: picks a scheme from the WWW-Authenticate challenges and installs a new authoriser.
// Digest wins over Basic whatever the order of the challenges; among several Digest challenges an
// MD5 one is taken. True when the request should be sent again. The decision and why a challenge
// is not answered go to the logger (may be null).
bool updateHttpAuthorizer(boost::shared_ptr<IHttpAuthorizer>& authorizer, HeaderMultimap const& headers,
    bool digestOnly, ILogger* logger);
bool updateHttpAuthorizer(boost::shared_ptr<IHttpAuthorizer>& authorizer, HttpResponse const& response,
    bool digestOnly, ILogger* logger);

} // namespace http
} // namespace Zelm
