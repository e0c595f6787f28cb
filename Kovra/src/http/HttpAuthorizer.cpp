// Basic (RFC 7617) and Digest (RFC 2617: MD5, qop "auth") authorisers and the scheme choice after a
// 401 answer.
#include "http/HttpAuthorizer.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <openssl/rand.h>

#include "LoggerHelper.h"
#include "core/Base64.h"
#include "core/Md5.h"

namespace Zelm {
namespace http {
namespace {

std::string md5Hex(std::string const& text)
{
    Utility::md5 digest(text.data(), static_cast<unsigned int>(text.size()));
    return digest.digest().hex_str_value();
}

inline bool isWordChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
inline bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
// Ends a parameter: the list separator or the end of a line.
inline bool endsParameter(char c)
{
    return c == ',' || c == '\r' || c == '\n';
}

// A value echoed between double quotes of the Authorization header: a '"', CR or LF in it would
// end the quoted string early and let the server (or whoever sets a login) write further
// parameters or header lines of its own, so it is refused.
void checkQuotable(std::string const& value, char const* what)
{
    if (value.find_first_of("\"\r\n") != std::string::npos)
        throw std::runtime_error(std::string("Digest Authorization: refused ") + what
                                 + " holding a quote or a line break");
}

// A value echoed without quotes must be a plain token.
void checkToken(std::string const& value, char const* what)
{
    for (char c : value) {
        if (!(isWordChar(c) || c == '-' || c == '.'))
            throw std::runtime_error(std::string("Digest Authorization: refused ") + what + " that is not a token");
    }
}

std::string randomClientNonce()
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("Digest Authorization: no random bytes for the client nonce");
    static char const hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * sizeof bytes);
    for (unsigned char b : bytes) {
        text += hex[b >> 4];
        text += hex[b & 0x0F];
    }
    return text;
}

} // namespace

void IHttpAuthorizer::generateAuthHeader(HttpRequest& request, std::string const& user,
    std::string const& password) const
{
    std::string credential;
    try {
        std::string const& location = request.headers.get(HTTP_HEADER_XLOCATION);
        credential = generateAuthHeader(request.method, location.empty() ? request.uri : location, user, password);
    } catch (std::exception const&) {
        // Sent without Authorization: the server's next 401 reaches updateHttpAuthorizer. A
        // request sent again after a challenge still carries the credential of its first attempt
        // (a Basic one holds the password): that one must not go to a server that asked for another.
        request.headers.remove(HTTP_HEADER_AUTHORIZATION);
        return;
    }
    if (!credential.empty())
        request.headers.set(HTTP_HEADER_AUTHORIZATION, credential);
}

char const EmptyAuthorizer::authMethodType[] = "None";
char const BasicAuthorizer::authMethodType[] = "Basic";
char const DigestAuthorizer::authMethodType[] = "Digest";

std::string EmptyAuthorizer::authMethod() const
{
    return authMethodType;
}

std::string EmptyAuthorizer::generateAuthHeader(std::string const&, std::string const&, std::string const&,
    std::string const&) const
{
    return std::string();
}

std::string BasicAuthorizer::authMethod() const
{
    return authMethodType;
}

std::string BasicAuthorizer::generateAuthHeader(std::string const&, std::string const&, std::string const& user,
    std::string const& password) const
{
    return "Basic " + Base64::Encode(user + ":" + password);
}

DigestAuthorizer::DigestAuthorizer(std::string const& challenge, ILogger* logger)
    : m_parameters(parseWWWAuthenticate(challenge, logger))
{
}

std::string DigestAuthorizer::authMethod() const
{
    return authMethodType;
}

DigestAuthorizer::Parameters DigestAuthorizer::parseWWWAuthenticate(std::string const& challenge, ILogger*)
{
    std::size_t const scheme = challenge.find("Digest");
    if (challenge.empty() || scheme == std::string::npos)
        throw std::runtime_error("bad WWW-Authenticate response header!");
    Parameters parameters;
    std::string const& text = challenge;
    std::size_t const end = text.size();
    std::size_t pos = scheme + 6;
    while (pos < end) {
        while (pos < end && !isWordChar(text[pos]))
            ++pos;
        if (pos >= end)
            break;
        std::size_t const nameBegin = pos;
        while (pos < end && isWordChar(text[pos]))
            ++pos;
        std::string const name = text.substr(nameBegin, pos - nameBegin);
        while (pos < end && isSpace(text[pos]) && !endsParameter(text[pos]))
            ++pos;
        if (pos >= end || text[pos] != '=') {
            // A word without a value (another scheme's name, a stray token): skip to the next item.
            while (pos < end && !endsParameter(text[pos]) && text[pos] != '"')
                ++pos;
            continue;
        }
        ++pos;
        while (pos < end && isSpace(text[pos]) && !endsParameter(text[pos]))
            ++pos;
        std::string value;
        bool closed = false;
        if (pos < end && text[pos] == '"') {
            // A quoted-string runs to the next unescaped quote; commas inside belong to it.
            std::size_t q = pos + 1;
            while (q < end && text[q] != '"') {
                if (text[q] == '\\' && q + 1 < end)
                    ++q;
                ++q;
            }
            if (q < end) {
                value = text.substr(pos + 1, q - pos - 1);
                pos = q + 1;
                closed = true;
            }
        }
        if (!closed) {
            std::size_t const valueBegin = pos;
            while (pos < end && !endsParameter(text[pos]))
                ++pos;
            std::size_t valueEnd = pos;
            while (valueEnd > valueBegin && isSpace(text[valueEnd - 1]))
                --valueEnd;
            value = text.substr(valueBegin, valueEnd - valueBegin);
        }
        parameters.insert(std::make_pair(name, value));
    }
    if (parameters.empty())
        throw std::runtime_error("bad WWW-Authenticate response header!");
    return parameters;
}

std::string DigestAuthorizer::parameter(std::string const& name) const
{
    auto const it = m_parameters.find(name);
    return it == m_parameters.end() ? std::string() : it->second;
}

std::string DigestAuthorizer::requiredParameter(std::string const& name) const
{
    auto const it = m_parameters.find(name);
    if (it == m_parameters.end())
        throw std::runtime_error("Digest Authorization challenge not found!");
    return it->second;
}

std::string DigestAuthorizer::chosenQop() const
{
    std::string const offered = parameter("qop");
    if (offered.empty())
        return std::string();
    // The challenge's qop is a comma-separated list ("auth,auth-int"); only "auth" is spoken.
    std::size_t pos = 0;
    while (pos <= offered.size()) {
        std::size_t comma = offered.find(',', pos);
        if (comma == std::string::npos)
            comma = offered.size();
        std::size_t b = pos;
        std::size_t e = comma;
        while (b < e && isSpace(offered[b]))
            ++b;
        while (e > b && isSpace(offered[e - 1]))
            --e;
        if (offered.compare(b, e - b, "auth") == 0)
            return "auth";
        pos = comma + 1;
    }
    throw std::runtime_error("unsuported \"quality of protection\" value (qop) in digest authorization");
}

std::string DigestAuthorizer::createResponseValue(std::string const& method, std::string uri, std::string const& user,
    std::string const& password, std::string& cnonce) const
{
    std::string const realm = requiredParameter("realm");
    std::string const nonce = requiredParameter("nonce");
    std::string const ha1 = md5Hex(user + ":" + realm + ":" + password);
    std::string const qop = chosenQop();
    std::string const ha2 = md5Hex(method + ":" + uri);
    if (qop.empty())
        return md5Hex(ha1 + ":" + nonce + ":" + ha2);
    ++m_nonceCount;
    char nc[32];
    std::snprintf(nc, sizeof nc, "%08llx", m_nonceCount);
    // RFC 2617 wants the client nonce unpredictable; it comes from the system's CSPRNG.
    cnonce = randomClientNonce();
    return md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
}

std::string DigestAuthorizer::generateAuthHeader(std::string const& method, std::string const& uri,
    std::string const& user, std::string const& password) const
{
    std::string const realm = requiredParameter("realm");
    std::string const nonce = requiredParameter("nonce");
    std::string const algorithm = parameter("algorithm");
    std::string const opaque = parameter("opaque");
    checkQuotable(user, "a user name");
    checkQuotable(uri, "a uri");
    checkQuotable(realm, "a realm");
    checkQuotable(nonce, "a nonce");
    checkQuotable(opaque, "an opaque value");
    checkToken(algorithm, "an algorithm");
    if (!isSingleLine(method))
        throw std::runtime_error("Digest Authorization: refused a method holding a line break");

    std::string cnonce;
    std::string const response = createResponseValue(method, uri, user, password, cnonce);
    std::string const qop = chosenQop();

    std::string header = "Digest";
    header += " username=\"" + user + "\"";
    header += ", realm=\"" + realm + "\"";
    header += ", nonce=\"" + nonce + "\"";
    header += ", uri=\"" + uri;
    // A trailing backslash would escape the closing quote.
    if (!uri.empty() && uri.back() == '\\')
        header += "\\";
    header += "\"";
    header += ", response=\"" + response + "\"";
    if (!algorithm.empty())
        header += ", algorithm=" + algorithm;
    if (!opaque.empty())
        header += ", opaque=\"" + opaque + "\"";
    if (!qop.empty()) {
        char nc[32];
        std::snprintf(nc, sizeof nc, "%08llx", m_nonceCount);
        header += ", qop=" + qop;
        header += std::string(", nc=") + nc;
        header += ", cnonce=\"" + cnonce + "\"";
    }
    return header;
}

namespace {

// Among Digest challenges (values naming "digest" in any case), the first that asks for MD5 or
// names no algorithm, since that is the one this authoriser can answer; else the first one.
std::string const* chooseDigestChallenge(std::vector<std::string const*> const& candidates)
{
    for (std::string const* value : candidates) {
        try {
            DigestAuthorizer::Parameters const parameters = DigestAuthorizer::parseWWWAuthenticate(*value, nullptr);
            auto const it = parameters.find("algorithm");
            if (it == parameters.end() || it->second.empty() || boost::algorithm::iequals(it->second, "MD5"))
                return value;
        } catch (std::exception const&) {
        }
    }
    return candidates.empty() ? nullptr : candidates.front();
}

} // namespace

bool updateHttpAuthorizer(boost::shared_ptr<IHttpAuthorizer>& authorizer, HeaderMultimap const& headers,
    bool digestOnly, ILogger* logger)
{
    try {
        auto const range = headers.equal_range(HTTP_HEADER_WWW_AUTHENTICATE);
        if (range.first == range.second)
            return false;
        // Digest wins whatever the order of the challenges: taking Basic because it came first
        // would hand the password over in the clear to whoever answered.
        std::vector<std::string const*> digest;
        for (auto it = range.first; it != range.second; ++it) {
            if (boost::algorithm::to_lower_copy(it->second).find("digest") != std::string::npos)
                digest.push_back(&it->second);
        }
        std::string const* const chosen = chooseDigestChallenge(digest);
        if (!chosen) {
            if (digestOnly)
                return false;
            if (authorizer && authorizer->authMethod() == BasicAuthorizer::authMethodType)
                return false;
            authorizer.reset(new BasicAuthorizer());
            return true;
        }
        if (authorizer && authorizer->authMethod() == DigestAuthorizer::authMethodType) {
            if (boost::algorithm::to_lower_copy(*chosen).find("stale=true") == std::string::npos)
                return false;
            ZELM_DEBUG(logger, " Update autorization");
        }
        authorizer.reset(new DigestAuthorizer(*chosen, logger));
        return true;
    } catch (std::exception const& e) {
        ZELM_ERROR(logger, " " << e.what());
        return false;
    }
}

bool updateHttpAuthorizer(boost::shared_ptr<IHttpAuthorizer>& authorizer, HttpResponse const& response,
    bool digestOnly, ILogger* logger)
{
    if (response.status != 401)
        return false;
    return updateHttpAuthorizer(authorizer, response.headers, digestOnly, logger);
}

} // namespace http
} // namespace Zelm
