#include <sstream>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "http/HttpMessage.h"

using namespace Zelm;
using namespace Zelm::http;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

TEST(HttpConstants, ExactTexts)
{
    struct Case {
        std::string const& constant;
        char const* text;
    } const cases[] = {
        {HTTP_METHOD_GET, "GET"},
        {HTTP_METHOD_POST, "POST"},
        {HTTP_METHOD_PUT, "PUT"},
        {HTTP_METHOD_DELETE, "DELETE"},
        {HTTP_HEADER_AUTHORIZATION, "Authorization"},
        {HTTP_HEADER_CONTENT_LENGTH, "Content-Length"},
        {HTTP_HEADER_CONTENT_TYPE, "Content-Type"},
        {CONTEXT_TYPE_TEXT, "text/plain"},
        {CONTEXT_TYPE_JPEG, "image/jpeg"},
        {HTTP_HEADER_CONTENT_BASE, "Content-Base"},
        {HTTP_HEADER_CONTENT_DESCRIPTION, "Content-Description"},
        {HTTP_HEADER_HOST, "Host"},
        {HTTP_HEADER_ACCEPT, "Accept"},
        {HTTP_HEADER_SESSION, "Session"},
        {HTTP_HEADER_TRANSPORT, "Transport"},
        {HTTP_HEADER_TRANSFER_ENCODING, "Transfer-Encoding"},
        {HTTP_HEADER_CONNECTION, "Connection"},
        {HTTP_HEADER_SET_COOKIE, "Set-Cookie"},
        {HTTP_HEADER_COOKIE, "Cookie"},
        {HTTP_HEADER_WWW_AUTHENTICATE, "WWW-Authenticate"},
        {HTTP_HEADER_USER_AGENT, "User-Agent"},
        {HTTP_HEADER_XSESSIONCOOKIE, "x-sessioncookie"},
        {HTTP_HEADER_PRAGMA, "Pragma"},
        {HTTP_HEADER_CACHE_CONTROL, "Cache-Control"},
        {HTTP_HEADER_XLOCATION, "X-Location"},
        {HTTP_HEADER_XCSRFTOKEN, "X-csrftoken"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.text, c.constant);
    EXPECT_TRUE(HttpHeaders::EMPTY_STRING.empty());
}

TEST(HttpRequest, HeadIsWrittenWithHeadersInNameOrder)
{
    HttpRequest request("GET", "/a?b=1");
    request.headers.add("Host", "10.0.0.1");
    request.headers.add("Authorization", "Basic x");
    std::ostringstream out;
    out << request;
    EXPECT_EQ("GET /a?b=1 HTTP/1.1\r\nAuthorization: Basic x\r\nHost: 10.0.0.1\r\n\r\n", out.str());
}

TEST(HttpRequest, LineBreaksInRequestLineOrHeadersAreRefused)
{
    HttpRequest request("GET", "/a HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET /b");
    std::ostringstream out;
    out << request;
    EXPECT_TRUE(out.fail());
    EXPECT_EQ("", out.str());

    HttpRequest second("GET", "/ok");
    second.headers.insert(std::make_pair("Cookie", "a=1\r\nX: 2"));
    std::ostringstream out2;
    out2 << second;
    EXPECT_TRUE(out2.fail());
    EXPECT_EQ("", out2.str());
}

TEST(HttpRequest, HostBracketsIpv6AndWritesNonDefaultPorts)
{
    struct Case {
        char const* address;
        unsigned short port;
        char const* host;
    } const cases[] = {
        {"10.0.0.1", 80, "10.0.0.1"},
        {"10.0.0.1", 443, "10.0.0.1"},
        {"10.0.0.1", 0, "10.0.0.1"},
        {"10.0.0.1", 8080, "10.0.0.1:8080"},
        {"::1", 80, "[::1]"},
        {"::1", 8554, "[::1]:8554"},
        {"fe80::1%1", 8080, "[fe80::1]:8080"},
    };
    for (auto const& c : cases) {
        HttpRequest request("GET", "/");
        request.host(tcp::endpoint(make_address(c.address), c.port));
        EXPECT_EQ(c.host, request.headers.get("Host")) << c.address;
    }
    HttpRequest request("GET", "/");
    request.headers.set("Host", "camera:81");
    request.host(tcp::endpoint(make_address("10.0.0.1"), 80)).host(tcp::endpoint(make_address("10.0.0.2"), 80));
    EXPECT_EQ(1u, request.headers.count("host"));
    EXPECT_EQ("camera:81", request.headers.get("Host"));
}

TEST(HttpResponse, ReadFromStream)
{
    std::istringstream in("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
    HttpResponse response;
    in >> response;
    EXPECT_EQ(200, response.status);
    EXPECT_EQ(" OK\r", response.reason);
    EXPECT_EQ(1u, response.headers.size());
    EXPECT_EQ(3, response.contentLength());

    std::istringstream bad("HTTP/1.1 abc OK\r\n\r\n");
    HttpResponse failed;
    bad >> failed;
    EXPECT_TRUE(bad.fail());
    EXPECT_EQ(0, failed.status);
}

TEST(HttpResponse, ContentLengthIsStrict)
{
    struct Case {
        char const* value;
        int expected;
    } const cases[] = {{"3", 3}, {"abc", -1}, {"", -1}, {"99999999999", -1}, {"-5", -5}, {"12 ", -1}, {"0x10", -1}};
    for (auto const& c : cases) {
        HttpResponse response;
        response.headers.insert(std::make_pair("Content-Length", c.value));
        EXPECT_EQ(c.expected, response.contentLength()) << c.value;
    }
    EXPECT_EQ(-1, HttpResponse().contentLength());
}

TEST(HttpResponse, StatusLineAssignmentKeepsOldReasonWhenAbsent)
{
    HttpResponse response;
    response.reason = "Old";
    Utility::StatusLine line;
    line.statusCode = 404;
    response = line;
    EXPECT_EQ(404, response.status);
    EXPECT_EQ("Old", response.reason);
    line.reason = std::string("Not Found");
    response = line;
    EXPECT_EQ("Not Found", response.reason);
}

TEST(HttpResponse, TranslateResponseError)
{
    struct Case {
        int status;
        int code;
    } const cases[] = {{200, 0}, {204, 0}, {299, 0}, {302, 0}, {301, 256}, {304, 256}, {404, 256}, {500, 256},
        {401, 265}, {0, 256}, {-1, 256}};
    for (auto const& c : cases) {
        HttpResponse response;
        response.status = c.status;
        EXPECT_EQ(c.code, translateResponseError(response)) << c.status;
        EXPECT_EQ(c.code, translateResponseError(boost::make_shared<HttpResponse>(response)));
    }
    EXPECT_EQ(4, translateResponseError(boost::shared_ptr<HttpResponse>()));
}
