/*
 * Feeds connection strings through the parser with a stub in place of DNS, then checks the
 * description that comes out, the hosts the stub was asked for and the log records. The parser
 * makes a forward reading first and a reverse one when that fails, so a row may pass through
 * either. The Parsed object carries result, resolver calls and logger together, and a new one per
 * text keeps the records of different texts apart. The last two tests leave the stub out: one goes
 * through the real resolver and checks the defaults, the other checks which authorizer a
 * description yields.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/HttpAuthorizer.h"
#include "net/ConnectionInfo.h"
#include "support/RecordingLogger.h"

using namespace Zelm::asio;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using KovraTest::RecordingLogger;

namespace {

// Name resolution without DNS: two known names, everything else unknown.
struct StubResolver {
    // Points to a list outside the resolver, because operator() is const and the resolver itself
    // is a temporary that parse() builds. The list must outlive the parse call.
    std::vector<std::string>* calls;
    bool operator()(std::string const& host, tcp::endpoint& endpoint, std::string const&) const
    {
        // Recorded before the lookup, so a host that turns out to be unknown is counted too.
        calls->push_back(host);
        static std::map<std::string, char const*> const names = {{"camera", "10.1.1.1"}, {"cam.local", "10.1.1.2"}};
        auto const it = names.find(host);
        if (it == names.end())
            return false;
        // Replaces the address only; the port in the endpoint stays as the parser set it.
        endpoint.address(make_address(it->second));
        return true;
    }
};

struct Parsed {
    boost::shared_ptr<ConnectionInfo> info;
    std::vector<std::string> resolved;
    RecordingLogger logger;
};

// Fills an object of the caller because the parser gets the addresses of its logger and its list.
// Neither is cleared here, so a second parse into the same object would add to the first one's
// records.
void parse(char const* text, Parsed& out)
{
    out.info = parseConnectionInfoImpl(text, &out.logger, StubResolver{&out.resolved});
}

} // namespace

TEST(ConnectionString, ReadingsTable)
{
    struct Case {
        char const* text;
        char const* address;  // null: no description
        unsigned short port;
        char const* login;
        char const* password;
        // One ':' at the very end is cut off the password and gives kind 1, but only in the
        // forward reading: the IPv6 row with the same ending loses the ':' and stays at kind 0.
        unsigned authKind;
        // The prefix is matched without regard to case, and neither "http" nor "rtsp" sets the
        // flag.
        unsigned isHttps;
    } const cases[] = {
        {"192.168.0.10:80:admin:S3cret", "192.168.0.10", 80, "admin", "S3cret", 0, 0},
        {"https://192.168.0.10:0:admin:S3cret", "192.168.0.10", 443, "admin", "S3cret", 0, 1},
        {"HTTPS://192.168.0.10:0:admin:S3cret", "192.168.0.10", 443, "admin", "S3cret", 0, 1},
        {"https://192.168.0.10:8443:admin:S3cret", "192.168.0.10", 8443, "admin", "S3cret", 0, 1},
        {"http://192.168.0.10:0:admin:S3cret", "192.168.0.10", 0, "admin", "S3cret", 0, 0},
        {"rtsp://192.168.0.10:554:admin:S3cret", "192.168.0.10", 554, "admin", "S3cret", 0, 0},
        {"192.168.0.10:80:admin:S3:cr:et", "192.168.0.10", 80, "admin", "S3:cr:et", 0, 0},
        {"192.168.0.10:80:admin:S3cret:", "192.168.0.10", 80, "admin", "S3cret", 1, 0},
        {"192.168.0.10:80:admin::", "192.168.0.10", 80, "admin", "", 1, 0},
        {"192.168.0.10:80::", "192.168.0.10", 80, "", "", 0, 0},
        // IPv6: the forward reading cuts out "fe80" and refuses it, the reverse one reads the host.
        {"fe80::1:80:admin:S3cret", "fe80::1", 80, "admin", "S3cret", 0, 0},
        {"https://fe80::1:80:admin:S3cret", "fe80::1", 80, "admin", "S3cret", 0, 1},
        {"fe80::1:80:admin:S3cret:", "fe80::1", 80, "admin", "S3cret", 0, 0},
        {"::1:8080:admin:S3cret", "::1", 8080, "admin", "S3cret", 0, 0},
        {"https://::1::admin:S3cret", "::1", 443, "admin", "S3cret", 0, 1},
        {"2001:db8::7:554:ad:min:S3cret", "2001:db8::7", 554, "ad:min", "S3cret", 0, 0},
        // Names: with a dot the forward reading resolves, without one only the reverse reading does.
        {"cam.local:80:admin:S3cret", "10.1.1.2", 80, "admin", "S3cret", 0, 0},
        {"camera:80:admin:S3cret", "10.1.1.1", 80, "admin", "S3cret", 0, 0},
        {"cafe:80:admin:S3cret", nullptr, 0, "", "", 0, 0},
        {"unknown.host:80:admin:S3cret", nullptr, 0, "", "", 0, 0},
        // An empty port fails the forward reading and is port 0 in the reverse one.
        {"192.168.0.10::admin:S3cret", "192.168.0.10", 0, "admin", "S3cret", 0, 0},
        {"192.168.0.10:70000:admin:S3cret", nullptr, 0, "", "", 0, 0},
        {"192.168.0.10:80:admin", nullptr, 0, "", "", 0, 0},
        {"192.168.0.10", nullptr, 0, "", "", 0, 0},
        {"", nullptr, 0, "", "", 0, 0},
    };
    for (auto const& c : cases) {
        Parsed p;
        parse(c.text, p);
        if (!c.address) {
            EXPECT_FALSE(p.info) << c.text;
            continue;
        }
        // Must be an ASSERT: the lines below dereference the description, and a null one would end
        // the whole run.
        ASSERT_TRUE(p.info) << c.text;
        EXPECT_EQ(make_address(c.address), p.info->endpoint.address()) << c.text;
        EXPECT_EQ(c.port, p.info->endpoint.port()) << c.text;
        EXPECT_EQ(c.login, p.info->login) << c.text;
        EXPECT_EQ(c.password, p.info->password) << c.text;
        EXPECT_EQ(c.authKind, p.info->authKind) << c.text;
        EXPECT_EQ(c.isHttps, p.info->isHttps) << c.text;
    }
}

// A dotless host made of hex digits only could be a piece of an IPv6 address, so "cafe" is refused
// without a lookup, whereas "camera" holds 'm' and 'r' and is looked up as a name.
TEST(ConnectionString, HexOnlyHostsAndLiteralsNeverReachTheResolver)
{
    Parsed cafe;
    parse("cafe:80:a:b", cafe);
    EXPECT_TRUE(cafe.resolved.empty());
    Parsed literal;
    parse("fe80::1:80:a:b", literal);
    EXPECT_TRUE(literal.resolved.empty());
    Parsed named;
    parse("camera:80:a:b", named);
    // Comparing the whole list also proves a single lookup: the forward reading gave up on the
    // dotless name without asking.
    EXPECT_EQ(std::vector<std::string>{"camera"}, named.resolved);
}

// Checks the exact messages too, since they show how much of the text is quoted: host and port, as
// in 'fe80::1:80', but neither login nor password.
TEST(ConnectionString, LogTextsNeverShowThePassword)
{
    // An IPv6 text gets the forward "incorrect address" message on every parse; failures quote the text.
    Parsed v6;
    parse("fe80::1:80:admin:Pa55word", v6);
    ASSERT_TRUE(v6.info);
    EXPECT_TRUE(v6.logger.contains(" parseConnectionInfoForward: incorrect address: 'fe80::1:80'"));
    EXPECT_TRUE(v6.logger.contains(" parseConnectionInfoReverse: don't use resolveAddress, address is IPv6: fe80::1"));
    // The first record comes from the forward reading, which fixes the order of the two.
    EXPECT_EQ("parseConnectionInfoForward", v6.logger.records().front().function);

    Parsed v4;
    parse("192.168.0.10:80:admin:Pa55word", v4);
    EXPECT_TRUE(v4.logger.contains(" parseConnectionInfoForward: don't use resolveAddress, address is IPv4: 192.168.0.10"));

    // Texts that fail in different ways, some with ':' inside the password. Split from the end,
    // "camera2:80:admin:Pa55:word" has "word" as password and "Pa55" as login, so a message that
    // drops just the last field would still show half of the password.
    char const* const failing[] = {"x:Pa55word", "a b:Pa55word", "camera2:80:admin:Pa55:word",
        "cafe:80:admin:Pa55word", "192.168.0.10:70000:admin:Pa55word", "192.168.0.10:80:admin:Pa55word:x:y"};
    for (char const* text : failing) {
        Parsed p;
        parse(text, p);
        for (auto const& record : p.logger.records()) {
            // Both halves are searched for separately, because a password cut at its ':' would not
            // be found as a whole.
            EXPECT_EQ(std::string::npos, record.text.find("Pa55")) << text << ": " << record.text;
            EXPECT_EQ(std::string::npos, record.text.find("word")) << text << ": " << record.text;
        }
    }
    Parsed dotless;
    parse("camera2:80:admin:Pa55word", dotless);
    EXPECT_TRUE(dotless.logger.contains(
        " parseConnectionInfoForward: address is not ipv4 or does not contain dots: 'camera2:80'"));
    Parsed bad;
    parse("192.168.0.10:70000:admin:Pa55word", bad);
    EXPECT_TRUE(bad.logger.contains(" parseConnectionInfoForward: exception: "));
    Parsed unreadable;
    parse("x:Pa55word", unreadable);
    // Even with a single ':' the part behind it counts as secret, so only 'x' is quoted.
    EXPECT_TRUE(unreadable.logger.contains(" parseConnectionInfoReverse: cannot parse string 'x'"));
}

TEST(ConnectionString, RealResolverAndDefaults)
{
    auto info = parseConnectionInfo("127.0.0.1:8080:u:p");
    ASSERT_TRUE(info);
    EXPECT_EQ(8080, info->endpoint.port());
    EXPECT_FALSE(parseConnectionInfo("cafe:80:u:p"));

    // The endpoint goes in with port 554, and an empty service must leave that port alone; the
    // call with "8080" then shows that a given service replaces it.
    tcp::endpoint endpoint(make_address("0.0.0.0"), 554);
    ASSERT_TRUE(resolveAddress("127.0.0.1", endpoint, ""));
    EXPECT_EQ(make_address("127.0.0.1"), endpoint.address());
    EXPECT_EQ(554, endpoint.port());
    ASSERT_TRUE(resolveAddress("::1", endpoint, "8080"));
    EXPECT_EQ(8080, endpoint.port());
    // A failed lookup must not change the endpoint, so address and port are compared together.
    tcp::endpoint untouched(make_address("10.0.0.1"), 1);
    EXPECT_FALSE(resolveAddress("", untouched, ""));
    EXPECT_EQ(tcp::endpoint(make_address("10.0.0.1"), 1), untouched);

    ConnectionInfo fresh;
    EXPECT_EQ(0u, fresh.authKind);
    EXPECT_EQ(0u, fresh.isHttps);
    EXPECT_EQ(0, fresh.endpoint.port());
    EXPECT_TRUE(fresh.endpoint.address().is_v4());
    EXPECT_EQ("https", PROTOCOL_HTTPS);
    EXPECT_EQ(443, DEFAULT_HTTPS_PORT);
    EXPECT_EQ(10000, DEFAULT_CONNECT_TIMEOUT.total_milliseconds());
}

TEST(ConnectionInfo, DefaultAuthorizerFollowsAuthKind)
{
    // Only kind 0 yields Basic by default. Kinds 1 and 2 yield "None" although a login is set.
    for (unsigned kind : {0u, 1u, 2u}) {
        ConnectionInfo info;
        info.authKind = kind;
        info.login = "admin";
        boost::shared_ptr<Zelm::http::IHttpAuthorizer> authorizer(info.createDefaultAuthorizer());
        EXPECT_EQ(kind == 0 ? "Basic" : "None", authorizer->authMethod()) << kind;
    }
    // Without credentials nothing is sent, not even an empty Basic credential ("Og==").
    ConnectionInfo anonymous;
    EXPECT_FALSE(anonymous.hasCredentials());
    EXPECT_EQ("None", boost::shared_ptr<Zelm::http::IHttpAuthorizer>(anonymous.createDefaultAuthorizer())->authMethod());
    // One of the two fields is enough: a password without a login already brings Basic back.
    anonymous.password = "p";
    EXPECT_EQ("Basic", boost::shared_ptr<Zelm::http::IHttpAuthorizer>(anonymous.createDefaultAuthorizer())->authMethod());
    ConnectionInfo info;
    info.setPassword("a::");
    EXPECT_EQ("a:", info.password);  // only one ':' is removed
    // The ':' that setPassword removed is also what moved the kind from 0 to 1.
    EXPECT_EQ(1u, info.authKind);
}
