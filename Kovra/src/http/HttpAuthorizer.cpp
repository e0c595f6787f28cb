// Basic (RFC 7617) and Digest (RFC 2617: MD5, qop "auth") authorisers and the scheme choice after a
// 401 answer.
#include "http/HttpAuthorizer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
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

// RFC 7230 tchar: what a scheme or parameter name is made of.
inline bool isTokenChar(char c)
{
    return isWordChar(c) || (c != '\0' && std::strchr("!#$%&'*+-.^`|~", c) != nullptr);
}
inline bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string lowerCase(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

} // namespace

namespace detail {

std::vector<Challenge> parseChallenges(std::string const& text)
{
    std::vector<Challenge> challenges;
    std::size_t const end = text.size();
    std::size_t pos = 0;
    // Set right after a scheme: what follows it before a comma may be a token68 ("Negotiate
    // YII...==") instead of parameters.
    bool afterScheme = false;
    while (pos < end) {
        while (pos < end && (isSpace(text[pos]) || text[pos] == ',')) {
            if (text[pos] == ',')
                afterScheme = false;
            ++pos;
        }
        if (pos >= end)
            break;
        std::size_t const start = pos;
        if (afterScheme) {
            afterScheme = false;
            std::size_t r = pos;
            while (r < end && (isWordChar(text[r]) || (text[r] != '\0' && std::strchr("-._~+/", text[r]) != nullptr)))
                ++r;
            std::size_t const run = r;
            while (r < end && text[r] == '=')
                ++r;
            std::size_t t = r;
            while (t < end && isBlank(text[t]))
                ++t;
            bool const token68 = run > pos && (t >= end || text[t] == ',' || text[t] == '\r' || text[t] == '\n');
            if (token68) {
                pos = t;
                continue;
            }
        }
        while (pos < end && isTokenChar(text[pos]))
            ++pos;
        if (pos == start) {
            ++pos; // a byte that begins no item
            continue;
        }
        std::string const name = text.substr(start, pos - start);
        std::size_t q = pos;
        while (q < end && isBlank(text[q]))
            ++q;
        if (q >= end || text[q] != '=') {
            // A token not followed by '=' begins a challenge: its scheme.
            if (!challenges.empty())
                challenges.back().text = text.substr(challenges.back().begin, start - challenges.back().begin);
            challenges.push_back(Challenge{name, std::map<std::string, std::string>(), start, std::string()});
            pos = q;
            afterScheme = true;
            continue;
        }
        // name = value: a quoted-string taken whole (commas included), else a value up to the
        // next comma or line end. A token68 ("abc==") has nothing but '=' after it.
        ++q;
        while (q < end && isBlank(text[q]))
            ++q;
        std::string value;
        bool closed = false;
        if (q < end && text[q] == '"') {
            std::size_t r = q + 1;
            while (r < end && text[r] != '"') {
                if (text[r] == '\\' && r + 1 < end)
                    ++r;
                ++r;
            }
            if (r < end) {
                value = text.substr(q + 1, r - q - 1);
                pos = r + 1;
                closed = true;
            }
        }
        if (!closed) {
            std::size_t const valueBegin = q;
            while (q < end && !endsParameter(text[q]))
                ++q;
            std::size_t valueEnd = q;
            while (valueEnd > valueBegin && isSpace(text[valueEnd - 1]))
                --valueEnd;
            value = text.substr(valueBegin, valueEnd - valueBegin);
            pos = q;
            if (value.find_first_not_of('=') == std::string::npos)
                continue; // token68 padding, or a name without a value
        }
        // Names are case-insensitive (RFC 7235): cameras write "Realm" and "NONCE". The first
        // occurrence of a name wins.
        if (!challenges.empty())
            challenges.back().parameters.insert(std::make_pair(lowerCase(name), value));
    }
    if (!challenges.empty())
        challenges.back().text = text.substr(challenges.back().begin);
    return challenges;
}

} // namespace detail

void IHttpAuthorizer::generateAuthHeader(HttpRequest& request, std::string const& user,
    std::string const& password) const
{
    generateAuthHeader(request, user, password, nullptr);
}

void IHttpAuthorizer::generateAuthHeader(HttpRequest& request, std::string const& user, std::string const& password,
    ILogger* logger) const
{
    std::string credential;
    try {
        std::string const& location = request.headers.get(HTTP_HEADER_XLOCATION);
        credential = generateAuthHeader(request.method, location.empty() ? request.uri : location, user, password);
    } catch (std::exception const& e) {
        // Sent without Authorization: the server's next 401 reaches updateHttpAuthorizer. A
        // request sent again after a challenge still carries the credential of its first attempt
        // (a Basic one holds the password): that one must not go to a server that asked for another.
        ZELM_ERROR(logger, " " << authMethod() << " authorization not sent: " << e.what());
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
    // The first Digest challenge of the value, its scheme in any letter case (RFC 7235).
    for (detail::Challenge const& item : detail::parseChallenges(challenge)) {
        if (boost::algorithm::iequals(item.scheme, authMethodType)) {
            if (item.parameters.empty())
                break;
            return item.parameters;
        }
    }
    throw std::runtime_error("bad WWW-Authenticate response header!");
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
        if (boost::algorithm::iequals(offered.substr(b, e - b), "auth"))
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

bool isScheme(detail::Challenge const& challenge, char const* scheme)
{
    return boost::algorithm::iequals(challenge.scheme, scheme);
}

std::string parameterOf(detail::Challenge const& challenge, char const* name)
{
    auto const it = challenge.parameters.find(name);
    return it == challenge.parameters.end() ? std::string() : it->second;
}

// Among Digest challenges, the first that asks for MD5 or names no algorithm, since that is the
// one this authoriser can answer; else the first one.
detail::Challenge const* chooseDigestChallenge(std::vector<detail::Challenge> const& challenges)
{
    detail::Challenge const* first = nullptr;
    for (detail::Challenge const& challenge : challenges) {
        if (!isScheme(challenge, DigestAuthorizer::authMethodType))
            continue;
        std::string const algorithm = parameterOf(challenge, "algorithm");
        if (algorithm.empty() || boost::algorithm::iequals(algorithm, "MD5"))
            return &challenge;
        if (!first)
            first = &challenge;
    }
    return first;
}

std::string schemesOf(std::vector<detail::Challenge> const& challenges)
{
    std::string text;
    for (detail::Challenge const& challenge : challenges)
        text += (text.empty() ? "" : ", ") + challenge.scheme;
    return text.empty() ? std::string("none") : text;
}

} // namespace

bool updateHttpAuthorizer(boost::shared_ptr<IHttpAuthorizer>& authorizer, HeaderMultimap const& headers,
    bool digestOnly, ILogger* logger)
{
    try {
        auto const range = headers.equal_range(HTTP_HEADER_WWW_AUTHENTICATE);
        if (range.first == range.second) {
            ZELM_WARNING(logger, " Authorization refused: the 401 carries no WWW-Authenticate challenge");
            return false;
        }
        // Every challenge of every value, in the order the server sent them; a value may hold
        // several (RFC 7235), and schemes are matched as tokens in any letter case.
        std::vector<detail::Challenge> challenges;
        for (auto it = range.first; it != range.second; ++it) {
            std::vector<detail::Challenge> found = detail::parseChallenges(it->second);
            challenges.insert(challenges.end(), found.begin(), found.end());
        }
        // Digest wins whatever the order of the challenges: taking Basic because it came first
        // would hand the password over in the clear to whoever answered.
        detail::Challenge const* const chosen = chooseDigestChallenge(challenges);
        if (!chosen) {
            bool const basicOffered = std::any_of(challenges.begin(), challenges.end(),
                [](detail::Challenge const& c) { return isScheme(c, BasicAuthorizer::authMethodType); });
            if (digestOnly) {
                ZELM_WARNING(logger, " Authorization refused: the server offers no Digest challenge (schemes: "
                                         << schemesOf(challenges) << ") and this connection answers Digest only");
                return false;
            }
            if (authorizer && authorizer->authMethod() == BasicAuthorizer::authMethodType) {
                ZELM_WARNING(logger, " Authorization refused: the server does not accept the Basic credentials");
                return false;
            }
            if (basicOffered)
                ZELM_DEBUG(logger, " Answering the server's Basic challenge");
            else
                ZELM_WARNING(logger, " No supported authorization scheme offered (schemes: " << schemesOf(challenges)
                                                                                         << "), trying Basic");
            authorizer.reset(new BasicAuthorizer());
            return true;
        }
        if (authorizer && authorizer->authMethod() == DigestAuthorizer::authMethodType) {
            // Only a stale nonce makes the same credentials worth sending again.
            if (!boost::algorithm::iequals(parameterOf(*chosen, "stale"), "true")) {
                ZELM_WARNING(logger, " Authorization refused: the server does not accept the Digest credentials");
                return false;
            }
            ZELM_DEBUG(logger, " Update autorization");
        } else {
            ZELM_DEBUG(logger, " Answering the server's Digest challenge");
        }
        std::string const algorithm = parameterOf(*chosen, "algorithm");
        if (!algorithm.empty() && !boost::algorithm::iequals(algorithm, "MD5"))
            ZELM_WARNING(logger, " Digest challenge asks for algorithm " << algorithm << ", answered with MD5");
        authorizer.reset(new DigestAuthorizer(chosen->text, logger));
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
