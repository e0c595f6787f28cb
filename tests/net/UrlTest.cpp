/*
 * Checks how URL text becomes connection parameters, in two stages that are tested apart and then
 * together. parseUrl and parseRtmpUrl split text into a UrlInfo whose scheme, credentials and port
 * are optional; genConnectionInfo turns a UrlInfo into an endpoint with login data and an https
 * flag. The parseUrl overload taking a shared pointer runs from text to connection in one call.
 * Hosts that reach the second stage are numeric loopback or link-local addresses, so no name
 * lookup is needed. Refusal cases also check what the outputs hold after a failed call.
 */
#include <gtest/gtest.h>

#include "net/Url.h"

using namespace Zelm::Utility;
using boost::asio::ip::make_address;

namespace {

struct Expect {
    char const* url;
    char const* scheme;  // null: absent
    char const* login;   // null: no credentials
    char const* password;
    char const* host;
    int port;  // -1: absent
    char const* path;
};

} // namespace

TEST(ParseUrl, PiecesTable)
{
    // Credentials need a colon and end at the last @ before the path: "u:p@ss@host" gives password
    // "p@ss", but "user@host/x" has no colon, so the host is "user" and the rest is path. Escapes
    // and plus signs are decoded in credentials only, and malformed escapes such as "%4" stay as
    // written. Without brackets the last colon starts the port, so "fe80::1" becomes host "fe80:"
    // and port 1. A port is split off only before a slash or the end, hence the host
    // "host:80?a=1".
    Expect const cases[] = {
        {"rtsp://admin:pw@192.168.0.10:554/stream1", "rtsp", "admin", "pw", "192.168.0.10", 554, "/stream1"},
        {"192.168.0.10/cgi-bin/x", nullptr, nullptr, nullptr, "192.168.0.10", -1, "/cgi-bin/x"},
        {"192.168.0.10", nullptr, nullptr, nullptr, "192.168.0.10", -1, ""},
        {"http://u:p@ss@host/x", "http", "u", "p@ss", "host", -1, "/x"},
        {"http://u:p@ss@host:81", "http", "u", "p@ss", "host", 81, ""},
        {"http://user@host/x", "http", nullptr, nullptr, "user", -1, "@host/x"},
        {"http://a%41b+c:a%41b+c@h/", "http", "aAb c", "aAb c", "h", -1, "/"},
        {"http://a%4:%zz%@h/", "http", "a%4", "%zz%", "h", -1, "/"},
        {"http://:@h/", "http", "", "", "h", -1, "/"},
        {"http://host:80?a=1", "http", nullptr, nullptr, "host:80?a=1", -1, ""},
        {"http://host:80/?a=1", "http", nullptr, nullptr, "host", 80, "/?a=1"},
        {"http://[fe80::1]:80/x", "http", nullptr, nullptr, "[fe80::1]", 80, "/x"},
        {"rtsp://[::1]:8554", "rtsp", nullptr, nullptr, "[::1]", 8554, ""},
        {"http://fe80::1/x", "http", nullptr, nullptr, "fe80:", 1, "/x"},
        {"http://h%41/p%41", "http", nullptr, nullptr, "h%41", -1, "/p%41"},
        {"http://h\r/x", "http", nullptr, nullptr, "h\r", -1, "/x"},
        {"http://h:0/", "http", nullptr, nullptr, "h", 0, "/"},
        {"http://h:65535/", "http", nullptr, nullptr, "h", 65535, "/"},
    };
    for (auto const& c : cases) {
        UrlInfo info;
        ASSERT_TRUE(parseUrl(c.url, info)) << c.url;
        EXPECT_EQ(c.scheme != nullptr, bool(info.scheme)) << c.url;
        // The presence check above does not stop the test, so this guard keeps an empty optional
        // from being dereferenced.
        if (c.scheme && info.scheme)
            EXPECT_EQ(c.scheme, *info.scheme);
        EXPECT_EQ(c.login != nullptr, bool(info.credentials)) << c.url;
        EXPECT_EQ(c.login ? c.login : "", info.login()) << c.url;
        EXPECT_EQ(c.password ? c.password : "", info.password()) << c.url;
        EXPECT_EQ(c.host, info.host) << c.url;
        EXPECT_EQ(c.port >= 0, bool(info.port)) << c.url;
        if (c.port >= 0 && info.port)
            EXPECT_EQ(c.port, *info.port) << c.url;
        EXPECT_EQ(c.path, info.path) << c.url;
    }
}

// Besides bad ports, a line feed, a non-ASCII byte, an empty text and an empty host are refused. A
// lone carriage return is not: the table above accepts one in the host.
TEST(ParseUrl, Refusals)
{
    // Ports outside 0-65535 are refused, not cut to 16 bits (70000 would become 4464).
    char const* const bad[] = {"http://h:70000/x", "http://h:99999999999/x", "http://h:65536", "http://h/a\r\nX: y",
        "http://h/\n", "http://h\xC3\xA9/", "", "http:///x"};
    for (char const* url : bad) {
        UrlInfo info;
        EXPECT_FALSE(parseUrl(url, info)) << url;
    }
}

TEST(ParseRtmpUrl, Pieces)
{
    UrlInfo info;
    // Set beforehand to show that the RTMP parser leaves existing credentials alone.
    info.credentials = std::make_pair(std::string("keep"), std::string("me"));
    ASSERT_TRUE(parseRtmpUrl("rtmp://host:1935/app/stream", info));
    EXPECT_EQ("rtmp", *info.scheme);
    EXPECT_EQ("host", info.host);
    EXPECT_EQ(1935, *info.port);
    EXPECT_EQ("/app/stream", info.path);
    EXPECT_EQ("keep", info.login());

    // User info is not recognised here: the host stops at the first colon, and since "p@host" is
    // no port number, everything from that colon on becomes the path. The port 1935 left by the
    // previous call must be cleared.
    ASSERT_TRUE(parseRtmpUrl("rtmp://u:p@host:1935/app", info));
    EXPECT_EQ("u", info.host);
    EXPECT_FALSE(info.port);
    EXPECT_EQ(":p@host:1935/app", info.path);

    // A refused URL must not leave a half-written result, so host and path are compared with a
    // copy.
    UrlInfo before = info;
    EXPECT_FALSE(parseRtmpUrl("rtmp://host:70000/app", info));
    EXPECT_FALSE(parseRtmpUrl("rtmp:///app", info));
    EXPECT_EQ(before.host, info.host);
    EXPECT_EQ(before.path, info.path);
}

TEST(GenConnectionInfo, PortsSchemesAndBracketedHosts)
{
    // Port 443 means https even under an http scheme, and an https URL with no port or port 0 gets
    // 443. Plain http without a port yields 0, not 80. Brackets are removed before the address is
    // parsed.
    struct Case {
        char const* url;
        char const* address;
        unsigned short port;
        unsigned isHttps;
    } const cases[] = {
        {"http://127.0.0.1:443/", "127.0.0.1", 443, 1},
        {"https://127.0.0.1/", "127.0.0.1", 443, 1},
        {"HTTPS://127.0.0.1:0/", "127.0.0.1", 443, 1},
        {"https://127.0.0.1:8443/", "127.0.0.1", 8443, 1},
        {"http://127.0.0.1/", "127.0.0.1", 0, 0},
        {"rtsp://[::1]:8554/live", "::1", 8554, 0},
        {"http://[fe80::1]:80/x", "fe80::1", 80, 0},
    };
    for (auto const& c : cases) {
        UrlInfo info;
        ASSERT_TRUE(parseUrl(c.url, info)) << c.url;
        auto connection = genConnectionInfo(info);
        ASSERT_TRUE(connection) << c.url;
        EXPECT_EQ(make_address(c.address), connection->endpoint.address()) << c.url;
        EXPECT_EQ(c.port, connection->endpoint.port()) << c.url;
        EXPECT_EQ(c.isHttps, connection->isHttps) << c.url;
    }
    UrlInfo credentials;
    // The plus arrives as a space and the password's trailing colon is gone by the time the
    // connection is built.
    ASSERT_TRUE(parseUrl("http://admin:pa+ss:@127.0.0.1/", credentials));
    auto connection = genConnectionInfo(credentials);
    ASSERT_TRUE(connection);
    EXPECT_EQ("admin", connection->login);
    EXPECT_EQ("pa ss", connection->password);
    EXPECT_EQ(1u, connection->authKind);

    // A UrlInfo filled in by hand skips the parser's range check, so genConnectionInfo has to
    // refuse such ports itself; cut to 16 bits, -1 would become 65535.
    UrlInfo handMade;
    handMade.host = "127.0.0.1";
    handMade.port = 70000;
    EXPECT_FALSE(genConnectionInfo(handMade));
    handMade.port = -1;
    EXPECT_FALSE(genConnectionInfo(handMade));
}

TEST(ParseUrlToConnection, OutputsPathAndScheme)
{
    boost::shared_ptr<Zelm::asio::ConnectionInfo> info;
    std::string path = "old", scheme = "old";
    ASSERT_TRUE(parseUrl("https://127.0.0.1/desc.xml?x=1", info, &path, &scheme));
    EXPECT_EQ("/desc.xml?x=1", path);
    EXPECT_EQ("https", scheme);
    EXPECT_EQ(443, info->endpoint.port());
    EXPECT_EQ(1u, info->isHttps);

    // The scheme output is written only when the URL has one, so a caller's default survives; the
    // path is always replaced on success.
    scheme = "untouched";
    ASSERT_TRUE(parseUrl("127.0.0.1:8080/a", info, &path, &scheme));
    EXPECT_EQ("untouched", scheme);
    EXPECT_EQ("/a", path);
    EXPECT_EQ(8080, info->endpoint.port());
    ASSERT_TRUE(parseUrl("127.0.0.1", info, nullptr, nullptr));

    // Equality of shared pointers compares addresses: after a failure the caller still holds the
    // very same connection object.
    boost::shared_ptr<Zelm::asio::ConnectionInfo> kept = info;
    EXPECT_FALSE(parseUrl("http://h:70000/", info, &path, &scheme));
    EXPECT_EQ(kept, info);
}
