// URL helpers of the RTSP client: track URLs, scheme tests, URL text of addresses, credentials
// taken out of URLs, and the client's URL and transport-name utilities.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "rtsp/RTSPClient.h"
#include "rtsp/RtspUrl.h"

using namespace Zelm::http;
using Zelm::Utility::RTSPClient;

namespace {

TEST(AppendUrlPath, ExactlyOneSlashBetweenBaseAndPath)
{
    struct Case {
        char const* base;
        char const* path;
        char const* joined;
    } const cases[] = {
        {"rtsp://cam/live", "trackID=1", "rtsp://cam/live/trackID=1"},
        {"rtsp://cam/live/", "/trackID=1", "rtsp://cam/live/trackID=1"},
        {"rtsp://cam/live/", "trackID=1", "rtsp://cam/live/trackID=1"},
        {"", "/a", "a"},
        {"rtsp://cam/live", "", "rtsp://cam/live/"},
        {"", "", ""},
    };
    for (auto const& c : cases) {
        std::string out = "stale";
        appendUrlPath(out, c.base, c.path);
        EXPECT_EQ(c.joined, out) << c.base << " + " << c.path;
    }
}

TEST(UrlSchemes, CaseInsensitivePrefixes)
{
    EXPECT_TRUE(isRtspUrl("RTSP://cam/x"));
    EXPECT_TRUE(isRtspUrl("rtsp://"));
    EXPECT_FALSE(isRtspUrl("rtsp:/cam"));
    EXPECT_FALSE(isRtspUrl(""));
    EXPECT_FALSE(isRtspUrl("trackID=1"));
    EXPECT_TRUE(isHttpUrl("HTTP://cam"));
    EXPECT_TRUE(isHttpUrl("hTtPs://"));
    EXPECT_FALSE(isHttpUrl("rtsp://cam"));
    EXPECT_FALSE(isHttpUrl(""));
}

TEST(RemoveUrlCredentials, TakesLoginAndPasswordOut)
{
    std::string login;
    std::string password;
    EXPECT_EQ(
        "rtsp://10.0.0.5:554/live", removeUrlCredentials("rtsp://admin:s3cret@10.0.0.5:554/live", &login, &password));
    EXPECT_EQ("admin", login);
    EXPECT_EQ("s3cret", password);
    EXPECT_EQ("rtsp://cam/x", removeUrlCredentials("rtsp://user:p%40ss@cam/x", &login, &password));
    EXPECT_EQ("p@ss", password);
    // An '@' later in the URL is not user information.
    login = "kept";
    EXPECT_EQ("rtsp://cam/a@b", removeUrlCredentials("rtsp://cam/a@b", &login, &password));
    EXPECT_EQ("kept", login);
    EXPECT_EQ("rtsp://[::1]:8554/x", removeUrlCredentials("rtsp://u:p@[::1]:8554/x"));
}

TEST(ClientUrl, PortAndIpv6Brackets)
{
    auto info = boost::make_shared<Zelm::asio::ConnectionInfo>();
    info->endpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("10.1.2.3"), 0);
    EXPECT_EQ("rtsp://10.1.2.3/live", RTSPClient::url(info, "/live"));
    info->endpoint.port(8554);
    EXPECT_EQ("rtsp://10.1.2.3:8554/live", RTSPClient::url(info, "/live"));
    info->endpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("::1"), 554);
    EXPECT_EQ("rtsp://[::1]:554/x", RTSPClient::url(info, "/x"));
    EXPECT_EQ("", RTSPClient::url(boost::shared_ptr<Zelm::asio::ConnectionInfo>(), "/x"));
    EXPECT_EQ("[fe80::1]", urlHostText(boost::asio::ip::make_address("fe80::1")));

    info->endpoint.port(8554);
    info->login = "admin";
    auto moved = Zelm::Utility::setDefaultRtspPort(info);
    ASSERT_TRUE(moved);
    EXPECT_NE(info.get(), moved.get());
    EXPECT_EQ(554, moved->endpoint.port());
    EXPECT_EQ(8554, info->endpoint.port());
    EXPECT_EQ("admin", moved->login);
    EXPECT_FALSE(Zelm::Utility::setDefaultRtspPort(boost::shared_ptr<Zelm::asio::ConnectionInfo>()));
}

TEST(RequestForLog, HidesTheAuthorizationAndPasswordsInTheRequestLine)
{
    std::string const request = "DESCRIBE rtsp://cam/live?user=admin&password=s3cret RTSP/1.0\r\n"
                                "CSeq: 2\r\nAuthorization: Basic YWRtaW46czNjcmV0\r\n\r\n";
    std::string const shown = requestForLog(request);
    EXPECT_EQ(std::string::npos, shown.find("s3cret")) << shown;
    EXPECT_EQ(std::string::npos, shown.find("YWRtaW46czNjcmV0")) << shown;
    EXPECT_EQ(0u, shown.find("DESCRIBE rtsp://cam/live?user=admin&password=*** RTSP/1.0\r\nCSeq: 2\r\n")) << shown;
}

TEST(TransportProtocolNames, ExactTable)
{
    char const* const names[] = {"udp", "tcp", "multicast", "rtspoverhttp", "ssl/tcp", "rtspoverhttps"};
    for (std::uint32_t i = 0; i < 6; ++i) {
        EXPECT_STREQ(names[i], RTSPClient::getTransportProtocolName(static_cast<RTSPClient::TransportProtocol>(i)));
        EXPECT_EQ(i, RTSPClient::getTransportProtocol(names[i]));
    }
    EXPECT_STREQ("", RTSPClient::getTransportProtocolName(RTSPClient::NO_PROTOCOL));
    EXPECT_EQ(RTSPClient::NO_PROTOCOL, RTSPClient::getTransportProtocol("TCP"));
    EXPECT_EQ(RTSPClient::NO_PROTOCOL, RTSPClient::getTransportProtocol(nullptr));
}

} // namespace
