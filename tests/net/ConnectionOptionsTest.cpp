/*
 * Checks the helpers around the connection string: splitting it from the end, cutting off the
 * protocol, shortening it for display, and reading options written behind the host. The later
 * tests start from parsed descriptions and check that changing port or address works on a copy,
 * and that the OAuth2 reading puts its own kind over the one the plain reading found. Most cases
 * also look at the output arguments, since what a helper leaves in them after a failure or a
 * missing field matters to its caller.
 */
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "net/ConnectionInfo.h"

using namespace Zelm::asio;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

// The last three ':' separate the fields and whatever stands before them is the address, so
// "fe80::1:80:admin:pw" leaves "fe80::1" whole. With fewer separators the fields fill from the
// right: "80:admin:pw" has no address, and "nothing" is all password.
TEST(SplitConnectionInfo, FromTheEnd)
{
    struct Case {
        char const* text;
        char const* address;
        char const* port;
        char const* login;
        char const* password;
    } const cases[] = {
        {"192.168.0.10:80:admin:pw", "192.168.0.10", "80", "admin", "pw"},
        {"fe80::1:80:admin:pw", "fe80::1", "80", "admin", "pw"},
        {"https://192.168.0.10:0:admin:pw", "https://192.168.0.10", "0", "admin", "pw"},
        {"admin:pw", "", "", "admin", "pw"},
        {"80:admin:pw", "", "80", "admin", "pw"},
        {"nothing", "", "", "", "nothing"},
        {"", "", "", "", ""},
    };
    for (auto const& c : cases) {
        // Filled with "x" so that a field the split fails to overwrite shows up: a missing field
        // must come back empty, not with its old value.
        std::string address = "x", port = "x", login = "x", password = "x";
        splitConnectionInfo(c.text, address, port, login, password);
        EXPECT_EQ(c.address, address) << c.text;
        EXPECT_EQ(c.port, port) << c.text;
        EXPECT_EQ(c.login, login) << c.text;
        EXPECT_EQ(c.password, password) << c.text;
    }
}

TEST(GetProtocol, SplitsAtFirstSeparator)
{
    std::string protocol = "keep", rest = "keep";
    EXPECT_FALSE(getProtocol("192.168.0.10:80", protocol, rest));
    // Without a separator the outputs keep what they held, so a caller may preset them.
    EXPECT_EQ("keep", protocol);
    ASSERT_TRUE(getProtocol("https://a://b", protocol, rest));
    EXPECT_EQ("https", protocol);
    EXPECT_EQ("a://b", rest);
}

TEST(AddressStringToDisplay, NeverShowsAnyPartOfThePassword)
{
    struct Case {
        char const* text;
        char const* shown;
    } const cases[] = {
        {"192.168.0.10:80:admin:pw", "192.168.0.10:80"},
        {"https://192.168.0.10:0:admin:pw", "https://192.168.0.10:0"},
        // The forward reading lets the password hold ':': the last three ':' are not the fields.
        {"192.168.0.10:80:user:Pa:55:wd", "192.168.0.10:80"},
        {"cam.local:80:user:Pa:55:wd", "cam.local:80"},
        {"fe80::1:80:user:Pa55wd", "fe80::1:80"},
        {"camera:80:user:Pa55wd:", "camera:80"},
        {"nocolon", "nocolon"},
        {"10.0.0.1:8080", "10.0.0.1:8080"},
        {"admin:Pa55wd", "admin"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.shown, addressStringToDisplay(c.text)) << c.text;
}

TEST(AdditionalOptions, ExtractAndWrite)
{
    std::map<std::string, std::string> options = {{"z", "old"}};
    // Entries already in the map win over the text, so "z" stays "old", and the first of two equal
    // keys wins, so "a" stays "1". An item is split at its first '=', which gives "b" the value
    // "x=y"; the empty item and "c", which has no '=', are skipped.
    extractAdditionalOptions("a=1;b=x=y;;c;a=2;z=new", options);
    EXPECT_EQ((std::map<std::string, std::string>{{"a", "1"}, {"b", "x=y"}, {"z", "old"}}), options);
    // The pairs come out in key order, as the map sorts them, each closed by ';' including the
    // last.
    EXPECT_EQ("a=1;b=2;", makeAdditionalOptionString({{"b", "2"}, {"a", "1"}}));
    EXPECT_EQ("", makeAdditionalOptionString({}));
}

TEST(ConnectionInfoWithOptions, ParsesHostOptionsAndReportsErrors)
{
    std::string address, error;
    std::map<std::string, std::string> options;
    // Several spaces between host and options count as one separator. The address handed back is
    // the full connection string with the options taken out, ready for a plain parse.
    auto info = parseConnectionInfoWithOptions("192.168.0.10  a=1;b=2:80:admin:pw", address, options, error);
    ASSERT_TRUE(info);
    EXPECT_EQ(make_address("192.168.0.10"), info->endpoint.address());
    EXPECT_EQ(80, info->endpoint.port());
    EXPECT_EQ("admin", info->login);
    EXPECT_EQ("192.168.0.10:80:admin:pw", address);
    EXPECT_EQ((std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}), options);
    EXPECT_EQ("", error);

    // A failure leaves no description behind: a default one (0.0.0.0:0) would pass for a device.
    for (char const* text : {"a b c:80:admin:pw", "   :80:admin:pw"}) {
        error.clear();
        EXPECT_FALSE(parseConnectionInfoWithOptions(text, address, options, error)) << text;
        std::string field = text;
        field = field.substr(0, field.find(':'));
        // Three words or none in the host field are refused. The message quotes that field only,
        // here "a b c" or the three spaces, and so leaves out login and password.
        EXPECT_EQ("Incorrect ip address string. Value: " + field, error);
    }
    error.clear();
    // Here the host field splits properly into "cafe" and "x=1"; it is the parse of the remaining
    // string that fails, hence the other message.
    EXPECT_FALSE(parseConnectionInfoWithOptions("cafe x=1:80:admin:pw", address, options, error));
    EXPECT_EQ("Can't parse connection string", error);
}

TEST(ChangePortAndAddress, CopyTheDescription)
{
    // A null description is accepted and gives null back.
    EXPECT_FALSE(changePort(boost::shared_ptr<ConnectionInfo>(), 80));
    EXPECT_FALSE(changeAddress(boost::shared_ptr<ConnectionInfo>(), tcp::endpoint()));
    auto info = parseConnectionInfo("https://192.168.0.10:0:admin:pw:");
    ASSERT_TRUE(info);
    auto moved = changePort(info, 8443);
    ASSERT_TRUE(moved);
    EXPECT_NE(info.get(), moved.get());
    EXPECT_EQ(8443, moved->endpoint.port());
    // The source keeps its port: descriptions are held by shared pointers, and a change in place
    // would reach every other holder.
    EXPECT_EQ(443, info->endpoint.port());
    EXPECT_EQ(info->login, moved->login);
    EXPECT_EQ(info->password, moved->password);
    // The kind comes from the ':' at the end of the source text and has to survive the copy, as
    // does the https flag.
    EXPECT_EQ(1u, moved->authKind);
    EXPECT_EQ(1u, moved->isHttps);
    auto other = changeAddress(info, tcp::endpoint(make_address("::1"), 81));
    EXPECT_EQ(tcp::endpoint(make_address("::1"), 81), other->endpoint);
    EXPECT_EQ(make_address("192.168.0.10"), info->endpoint.address());
}

TEST(OAuth2ConnectionInfo, AlwaysKindTwo)
{
    EXPECT_FALSE(parseOAuth2ConnectionInfo("cafe:80:a:b"));
    auto info = parseOAuth2ConnectionInfo("https://192.168.0.10:0:client:secret:");
    ASSERT_TRUE(info);
    // The ':' at the end would mean kind 1 in a plain reading; here it is still removed from the
    // secret, but the kind becomes 2.
    EXPECT_EQ(2u, info->authKind);
    EXPECT_EQ("client", info->login);
    EXPECT_EQ("secret", info->password);
    EXPECT_EQ(1u, info->isHttps);
    EXPECT_EQ(443, info->endpoint.port());
    EXPECT_TRUE(info->authorizationUri.empty() && info->tokenUri.empty() && info->authorizationCode.empty()
                && info->accessToken.empty());
    // A secret that itself ends in ':' keeps it: the first reading already took the marker off.
    auto colon = parseOAuth2ConnectionInfo("192.168.0.10:80:client:se::");
    ASSERT_TRUE(colon);
    EXPECT_EQ("se:", colon->password);
    EXPECT_EQ(2u, colon->authKind);
}
