#include <map>

#include <boost/regex.hpp>

#include <gtest/gtest.h>

#include "support/RecordingLogger.h"
#include "core/Md5.h"
#include "http/HttpAuthorizer.h"

using namespace Zelm::http;
using KovraTest::RecordingLogger;

namespace {

std::string md5(std::string const& text)
{
    Zelm::Utility::md5 digest(text.data(), static_cast<unsigned int>(text.size()));
    return digest.digest().hex_str_value();
}

// RFC 2617 section 3.2.2.1, computed independently of the authoriser.
std::string expectedResponse(std::string const& user, std::string const& realm, std::string const& password,
    std::string const& method, std::string const& uri, std::string const& nonce, std::string const& nc,
    std::string const& cnonce, std::string const& qop)
{
    std::string const ha1 = md5(user + ":" + realm + ":" + password);
    std::string const ha2 = md5(method + ":" + uri);
    if (qop.empty())
        return md5(ha1 + ":" + nonce + ":" + ha2);
    return md5(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
}

std::map<std::string, std::string> fieldsOf(std::string const& header)
{
    std::map<std::string, std::string> fields;
    boost::regex const field("([a-z]+)=(\"([^\"]*)\"|[^, ]*)");
    for (auto it = boost::sregex_iterator(header.begin(), header.end(), field); it != boost::sregex_iterator(); ++it)
        fields[(*it)[1]] = (*it)[3].matched ? (*it)[3].str() : (*it)[2].str();
    return fields;
}

HttpHeaders challenges(std::initializer_list<char const*> values)
{
    HttpHeaders headers;
    for (char const* value : values)
        headers.insert(std::make_pair("WWW-Authenticate", value));
    return headers;
}

} // namespace

TEST(DigestAuthorizer, Rfc2617WorkedExample)
{
    // The example of RFC 2617 section 3.5, with its fixed client nonce.
    EXPECT_EQ("6629fae49393a05397450978507c4ef1",
        expectedResponse("Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html",
            "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth"));

    DigestAuthorizer digest("Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
        nullptr);
    EXPECT_EQ("auth,auth-int", digest.parameters().at("qop"));  // a quoted list is read whole
    std::string const header = digest.generateAuthHeader("GET", "/dir/index.html", "Mufasa", "Circle Of Life");
    auto fields = fieldsOf(header);
    EXPECT_EQ("auth", fields["qop"]);
    EXPECT_EQ("00000001", fields["nc"]);
    EXPECT_EQ("5ccc069c403ebaf9f0171e9517f40e41", fields["opaque"]);
    EXPECT_EQ(expectedResponse("Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html",
                  "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", fields["cnonce"], "auth"),
        fields["response"]);
}

TEST(DigestAuthorizer, HeaderFieldsInOrderWithCountedNonceAndRandomClientNonce)
{
    DigestAuthorizer digest("Digest realm=\"cam\", nonce=\"abc\", qop=auth", nullptr);
    EXPECT_EQ("cam", digest.parameters().at("realm"));
    EXPECT_EQ("abc", digest.parameters().at("nonce"));
    EXPECT_EQ("auth", digest.parameters().at("qop"));
    EXPECT_EQ("Digest", digest.authMethod());

    std::string const first = digest.generateAuthHeader("GET", "/a", "admin", "secret");
    std::string const second = digest.generateAuthHeader("GET", "/a", "admin", "secret");
    boost::regex const shape("Digest username=\"admin\", realm=\"cam\", nonce=\"abc\", uri=\"/a\", "
                           "response=\"[0-9a-f]{32}\", qop=auth, nc=(0000000[12]), cnonce=\"([0-9a-f]{32})\"");
    boost::smatch m1, m2;
    ASSERT_TRUE(boost::regex_match(first, m1, shape)) << first;
    ASSERT_TRUE(boost::regex_match(second, m2, shape)) << second;
    EXPECT_EQ("00000001", m1[1]);
    EXPECT_EQ("00000002", m2[1]);
    EXPECT_NE(m1[2], m2[2]);
    // Not the RFC-2617-optional derived form MD5(realm nonce nc): unpredictable bytes instead.
    EXPECT_NE(md5("cam" "abc" "00000001"), m1[2].str());
    EXPECT_EQ(expectedResponse("admin", "cam", "secret", "GET", "/a", "abc", "00000002", m2[2], "auth"),
        fieldsOf(second)["response"]);
}

TEST(DigestAuthorizer, WithoutQopAndWithAlgorithmAndOpaque)
{
    DigestAuthorizer plain("Digest realm=\"r\", nonce=\"n\"", nullptr);
    std::string const header = plain.generateAuthHeader("DESCRIBE", "rtsp://cam/x", "u", "p");
    EXPECT_EQ("Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"rtsp://cam/x\", response=\""
                  + expectedResponse("u", "r", "p", "DESCRIBE", "rtsp://cam/x", "n", "", "", "") + "\"",
        header);
    std::string cnonce = "untouched";
    plain.createResponseValue("GET", "/", "u", "p", cnonce);
    EXPECT_EQ("untouched", cnonce);

    DigestAuthorizer full("Digest realm=\"r\", nonce=\"n\", algorithm=MD5, opaque=\"op\", realm=\"other\"", nullptr);
    EXPECT_EQ("r", full.parameters().at("realm"));  // the first occurrence wins
    EXPECT_EQ("Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"/\", response=\""
                  + expectedResponse("u", "r", "p", "GET", "/", "n", "", "", "") + "\", algorithm=MD5, opaque=\"op\"",
        full.generateAuthHeader("GET", "/", "u", "p"));

    DigestAuthorizer backslash("Digest realm=r, nonce=n", nullptr);
    EXPECT_NE(std::string::npos, backslash.generateAuthHeader("GET", "C:\\", "u", "p").find("uri=\"C:\\\\\""));
}

TEST(DigestAuthorizer, ParseFailuresAndMissingOrUnsupportedParameters)
{
    for (char const* bad : {"", "Basic realm=x", "Basic realm=\"Digest x\"", "Digest", "Digest ,,,", "Digestive a=b"}) {
        try {
            DigestAuthorizer::parseWWWAuthenticate(bad, nullptr);
            ADD_FAILURE() << bad;
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ("bad WWW-Authenticate response header!", e.what());
        }
    }
    DigestAuthorizer noNonce("Digest realm=\"r\"", nullptr);
    try {
        noNonce.generateAuthHeader("GET", "/", "u", "p");
        ADD_FAILURE();
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ("Digest Authorization challenge not found!", e.what());
    }
    DigestAuthorizer authInt("Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", nullptr);
    try {
        authInt.generateAuthHeader("GET", "/", "u", "p");
        ADD_FAILURE();
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ("unsuported \"quality of protection\" value (qop) in digest authorization", e.what());
    }
    HttpRequest request("GET", "/");
    authInt.generateAuthHeader(request, "u", "p");
    EXPECT_EQ(0u, request.headers.count("Authorization"));
}

TEST(DigestAuthorizer, SchemeAndParameterNamesInAnyCase)
{
    // Schemes and parameter names are case-insensitive (RFC 7235); cameras write them in capitals.
    struct Case {
        char const* challenge;
        char const* qop;  // in the header, empty: none
    } const cases[] = {
        {"DIGEST realm=\"cam\", nonce=\"abc\", qop=\"auth\"", "auth"},
        {"Digest REALM=\"cam\", Nonce=\"abc\", QOP=\"AUTH\"", "auth"},
        {"digest realm=cam,nonce=abc", ""},
        {"Basic realm=\"x\", DiGeSt realm=\"cam\" nonce=\"abc\"", ""},
        {"Negotiate YIIabc+/==, Digest realm=\"cam\", nonce=\"abc\", qop=\"auth,auth-int\"", "auth"},
    };
    for (auto const& c : cases) {
        DigestAuthorizer digest(c.challenge, nullptr);
        EXPECT_EQ("cam", digest.parameters().at("realm")) << c.challenge;
        std::string const header = digest.generateAuthHeader("GET", "/a", "admin", "secret");
        auto fields = fieldsOf(header);
        EXPECT_EQ("abc", fields["nonce"]) << c.challenge;
        EXPECT_EQ(c.qop, fields["qop"]) << c.challenge;
        EXPECT_EQ(expectedResponse("admin", "cam", "secret", "GET", "/a", "abc", fields["nc"], fields["cnonce"], c.qop),
            fields["response"])
            << c.challenge;
    }
}

TEST(Challenges, ListOfChallengesInOneValue)
{
    auto const list = detail::parseChallenges(
        "Negotiate, Basic realm=\"a, b\", Digest realm=\"c\", nonce=\"n\", stale=TRUE, Bearer x==");
    ASSERT_EQ(4u, list.size());
    EXPECT_EQ("Negotiate", list[0].scheme);
    EXPECT_TRUE(list[0].parameters.empty());
    EXPECT_EQ("Basic", list[1].scheme);
    EXPECT_EQ("a, b", list[1].parameters.at("realm"));
    EXPECT_EQ("Digest", list[2].scheme);
    EXPECT_EQ("Digest realm=\"c\", nonce=\"n\", stale=TRUE, ", list[2].text);
    EXPECT_EQ(3u, list[2].parameters.size());
    EXPECT_EQ("Bearer", list[3].scheme);
    EXPECT_TRUE(list[3].parameters.empty());
}

TEST(DigestAuthorizer, ServerValuesThatWouldBreakTheHeaderAreRefused)
{
    // A realm or nonce with a quote or line break, echoed as is, would write parameters or header
    // lines of the server's choosing into our request.
    std::map<std::string, std::string> const bad = {
        {"realm", "Digest realm=\"a\\\"b\", nonce=\"n\""},
        {"nonce", "Digest realm=\"r\", nonce=\"n\r\nX-Injected: 1\""},
        {"opaque", "Digest realm=\"r\", nonce=\"n\", opaque=\"o\\\"p\""},
        {"algorithm", "Digest realm=\"r\", nonce=\"n\", algorithm=\"MD5, qop=auth\""},
    };
    for (auto const& c : bad) {
        DigestAuthorizer digest(c.second, nullptr);
        EXPECT_THROW(digest.generateAuthHeader("GET", "/", "u", "p"), std::runtime_error) << c.first;
        HttpRequest request("GET", "/");
        digest.generateAuthHeader(request, "u", "p");
        EXPECT_EQ(0u, request.headers.count("Authorization")) << c.first;
    }
    DigestAuthorizer digest("Digest realm=\"r\", nonce=\"n\"", nullptr);
    EXPECT_THROW(digest.generateAuthHeader("GET", "/", "a\"b", "p"), std::runtime_error);
}

TEST(DigestAuthorizer, FailedStampDropsTheCredentialOfTheFirstAttempt)
{
    // The first attempt went with Basic; the server's Digest challenge cannot be answered, so the
    // retry must not carry the Basic credential (the password in Base64) again.
    for (char const* challenge : {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", "Digest realm=\"r\""}) {
        HttpRequest request("GET", "/");
        BasicAuthorizer().generateAuthHeader(request, "u", "p");
        ASSERT_EQ(1u, request.headers.count("Authorization"));
        DigestAuthorizer(challenge, nullptr).generateAuthHeader(request, "u", "p");
        EXPECT_EQ(0u, request.headers.count("Authorization")) << challenge;
    }
}

TEST(Authorizers, StampingRequests)
{
    HttpRequest request("GET", "/cgi?x=1");
    BasicAuthorizer basic;
    EXPECT_EQ("Basic", basic.authMethod());
    EXPECT_EQ("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", basic.generateAuthHeader("", "", "Aladdin", "open sesame"));
    request.headers.set("Authorization", "old");
    basic.generateAuthHeader(request, "Aladdin", "open sesame");
    EXPECT_EQ(1u, request.headers.count("Authorization"));
    EXPECT_EQ("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", request.headers.get("Authorization"));

    EmptyAuthorizer empty;
    EXPECT_EQ("None", empty.authMethod());
    HttpRequest bare("GET", "/");
    empty.generateAuthHeader(bare, "u", "p");
    EXPECT_TRUE(bare.headers.empty());

    // The X-Location value is digested and written as uri instead of the request's own target.
    DigestAuthorizer digest("Digest realm=\"r\", nonce=\"n\"", nullptr);
    HttpRequest located("GET", "/tunnel");
    located.headers.set("X-Location", "/real/target");
    digest.generateAuthHeader(located, "u", "p");
    auto fields = fieldsOf(located.headers.get("Authorization"));
    EXPECT_EQ("/real/target", fields["uri"]);
    EXPECT_EQ(expectedResponse("u", "r", "p", "GET", "/real/target", "n", "", "", ""), fields["response"]);
}

TEST(UpdateHttpAuthorizer, SchemeChoice)
{
    struct Case {
        char const* name;
        std::initializer_list<char const*> values;
        bool digestOnly;
        bool result;
        char const* method;  // of the installed authoriser afterwards (start: none installed)
    };
    Case const cases[] = {
        {"digest", {"Digest realm=\"r\", nonce=\"n\""}, false, true, "Digest"},
        {"basic before digest", {"Basic realm=\"r\"", "Digest realm=\"r\", nonce=\"n\""}, false, true, "Digest"},
        {"both in one value", {"Basic realm=\"r\", Digest realm=\"d\", nonce=\"n\""}, false, true, "Digest"},
        {"basic only", {"Basic realm=\"r\""}, false, true, "Basic"},
        {"basic only, digest only", {"Basic realm=\"r\""}, true, false, nullptr},
        {"negotiate", {"Negotiate"}, false, true, "Basic"},
        {"negotiate, digest only", {"Negotiate"}, true, false, nullptr},
        {"no challenge", {}, false, false, nullptr},
        {"digest in capitals", {"DIGEST realm=\"r\", nonce=\"n\""}, false, true, "Digest"},
        {"digest in capitals, digest only", {"DIGEST realm=\"r\", nonce=\"n\""}, true, true, "Digest"},
        {"basic whose realm names digest", {"Basic realm=\"Digest area\""}, true, false, nullptr},
        {"negotiate token, then digest", {"Negotiate YIIabc==, Digest realm=\"r\", nonce=\"n\""}, true, true,
            "Digest"},
    };
    for (auto const& c : cases) {
        boost::shared_ptr<IHttpAuthorizer> authorizer;
        RecordingLogger logger;
        EXPECT_EQ(c.result, updateHttpAuthorizer(authorizer, challenges(c.values), c.digestOnly, &logger)) << c.name;
        if (c.method) {
            ASSERT_TRUE(authorizer) << c.name;
            EXPECT_EQ(c.method, authorizer->authMethod()) << c.name;
        } else {
            EXPECT_FALSE(authorizer) << c.name;
        }
    }
}

TEST(UpdateHttpAuthorizer, PrefersMd5AmongDigestChallenges)
{
    boost::shared_ptr<IHttpAuthorizer> authorizer;
    ASSERT_TRUE(updateHttpAuthorizer(authorizer,
        challenges({"Digest realm=\"r\", nonce=\"n1\", algorithm=SHA-256", "Digest realm=\"r\", nonce=\"n2\", algorithm=MD5"}),
        false, nullptr));
    auto const* digest = dynamic_cast<DigestAuthorizer const*>(authorizer.get());
    ASSERT_NE(nullptr, digest);
    EXPECT_EQ("n2", digest->parameters().at("nonce"));
}

TEST(UpdateHttpAuthorizer, RetriesOnlyWhenSomethingChanged)
{
    RecordingLogger logger;
    boost::shared_ptr<IHttpAuthorizer> authorizer(new BasicAuthorizer());
    EXPECT_FALSE(updateHttpAuthorizer(authorizer, challenges({"Basic realm=\"r\""}), false, &logger));
    EXPECT_EQ("Basic", authorizer->authMethod());

    ASSERT_TRUE(updateHttpAuthorizer(authorizer, challenges({"Digest realm=\"r\", nonce=\"n\""}), false, &logger));
    IHttpAuthorizer const* const first = authorizer.get();
    EXPECT_FALSE(updateHttpAuthorizer(authorizer, challenges({"Digest realm=\"r\", nonce=\"n2\""}), false, &logger));
    EXPECT_EQ(first, authorizer.get());
    EXPECT_FALSE(logger.contains("Update autorization"));

    EXPECT_TRUE(updateHttpAuthorizer(authorizer, challenges({"Digest realm=\"r\", nonce=\"n3\", STALE=TRUE"}), false,
        &logger));
    EXPECT_NE(first, authorizer.get());
    EXPECT_EQ("n3", dynamic_cast<DigestAuthorizer const&>(*authorizer).parameters().at("nonce"));
    EXPECT_TRUE(logger.contains(" Update autorization"));
    EXPECT_EQ("updateHttpAuthorizer", logger.records().back().function);

    // Stale in any form servers write it; a stale parameter that is not "true" is no new nonce.
    for (char const* stale : {"stale=\"true\"", "Stale=True"}) {
        IHttpAuthorizer const* const before = authorizer.get();
        std::string const value = std::string("Digest realm=\"r\", nonce=\"n4\", ") + stale;
        EXPECT_TRUE(updateHttpAuthorizer(authorizer, challenges({value.c_str()}), false, nullptr)) << stale;
        EXPECT_NE(before, authorizer.get()) << stale;
    }
    EXPECT_FALSE(updateHttpAuthorizer(authorizer, challenges({"Digest realm=\"r\", nonce=\"n5\", stale=false, "
                                                              "opaque=\"stale=true\""}),
        false, nullptr));
}

TEST(UpdateHttpAuthorizer, DecisionsAndRefusalsAreLogged)
{
    struct Case {
        char const* name;
        std::initializer_list<char const*> values;
        bool digestOnly;
        char const* installed;  // authoriser in place before, null: none
        unsigned level;
        char const* text;
    } const cases[] = {
        {"no challenge", {}, false, nullptr, 2, "the 401 carries no WWW-Authenticate challenge"},
        {"digest only", {"Basic realm=\"r\"", "Negotiate"}, true, nullptr, 2,
            "offers no Digest challenge (schemes: Basic, Negotiate) and this connection answers Digest only"},
        {"basic refused", {"Basic realm=\"r\""}, false, "Basic", 2, "does not accept the Basic credentials"},
        {"digest refused", {"Digest realm=\"r\", nonce=\"n\""}, false, "Digest", 2,
            "does not accept the Digest credentials"},
        {"unsupported scheme", {"Negotiate"}, false, nullptr, 2,
            "No supported authorization scheme offered (schemes: Negotiate), trying Basic"},
        {"sha-256 only", {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256"}, false, nullptr, 2,
            "asks for algorithm SHA-256, answered with MD5"},
        {"digest answered", {"Digest realm=\"r\", nonce=\"n\""}, false, nullptr, 0, "Answering the server's Digest"},
        {"basic answered", {"Basic realm=\"r\""}, false, nullptr, 0, "Answering the server's Basic"},
    };
    for (auto const& c : cases) {
        RecordingLogger logger;
        boost::shared_ptr<IHttpAuthorizer> authorizer;
        if (c.installed && std::string(c.installed) == "Basic")
            authorizer.reset(new BasicAuthorizer());
        else if (c.installed)
            authorizer.reset(new DigestAuthorizer("Digest realm=\"r\", nonce=\"old\"", nullptr));
        updateHttpAuthorizer(authorizer, challenges(c.values), c.digestOnly, &logger);
        bool found = false;
        for (auto const& record : logger.records())
            found = found || (record.level == c.level && record.text.find(c.text) != std::string::npos);
        EXPECT_TRUE(found) << c.name;
    }

    // A credential that cannot be made is said so, through the request's logger.
    RecordingLogger logger;
    HttpRequest request("GET", "/");
    DigestAuthorizer("Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", nullptr)
        .generateAuthHeader(request, "u", "p", &logger);
    EXPECT_EQ(0u, request.headers.count("Authorization"));
    EXPECT_TRUE(logger.contains(" Digest authorization not sent: unsuported \"quality of protection\""));
}

TEST(UpdateHttpAuthorizer, LogsUnparsableDigestAtErrorAndKeepsAuthorizer)
{
    RecordingLogger logger(3);
    boost::shared_ptr<IHttpAuthorizer> authorizer(new BasicAuthorizer());
    IHttpAuthorizer const* const before = authorizer.get();
    EXPECT_FALSE(updateHttpAuthorizer(authorizer, challenges({"DIGEST ,,"}), false, &logger));
    EXPECT_EQ(before, authorizer.get());
    ASSERT_EQ(1u, logger.count());
    EXPECT_EQ(3u, logger.records()[0].level);
    EXPECT_NE(std::string::npos, logger.records()[0].text.find("bad WWW-Authenticate response header!"));
    EXPECT_FALSE(updateHttpAuthorizer(authorizer, challenges({"DIGEST ,,"}), false, nullptr));
}

TEST(UpdateHttpAuthorizer, ResponseOverloadLooksOnlyAt401)
{
    for (int status : {200, 403, 401}) {
        HttpResponse response;
        response.status = status;
        response.headers.add("WWW-Authenticate", "Basic realm=\"r\"");
        boost::shared_ptr<IHttpAuthorizer> authorizer;
        EXPECT_EQ(status == 401, updateHttpAuthorizer(authorizer, response, false, nullptr)) << status;
    }
}
