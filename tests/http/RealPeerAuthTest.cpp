// Requests stamped by the authorisers against real servers (lighttpd and apache2 from Debian) with
// Basic and Digest (MD5, qop=auth) on loopback; the server is started by tests/peers/http-auth-peers.sh.
#include <memory>
#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "http/HttpAuthorizer.h"
#include "net/ConnectionInfo.h"
#include "support/HttpPeer.h"

using namespace Zelm;
using namespace Zelm::http;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

namespace {

struct Reply {
    bool parsed = false;
    HttpResponse response;
    std::string body;
};

// One request on a fresh connection, read to the end (Connection: close); the head goes through
// the library's own status-line and header grammars.
Reply exchange(tcp::endpoint const& endpoint, HttpRequest request)
{
    request.headers.set(HTTP_HEADER_CONNECTION, "close");
    request.host(endpoint);
    std::ostringstream head;
    head << request;
    EXPECT_TRUE(head.good());

    boost::asio::io_context io;
    tcp::socket socket(io);
    socket.connect(endpoint);
    boost::asio::write(socket, boost::asio::buffer(head.str()));
    std::string data;
    boost::system::error_code ec;
    boost::asio::read(socket, boost::asio::dynamic_buffer(data), ec);
    EXPECT_EQ(boost::asio::error::eof, ec) << ec.message();

    Reply reply;
    char const* first = data.data();
    char const* const last = data.data() + data.size();
    Utility::StatusLine line;
    if (Utility::parseStatusLine(first, last, line) && Utility::parseHeaders(first, last, reply.response.headers)) {
        reply.parsed = true;
        reply.response = line;
        reply.body.assign(first, last);
    }
    return reply;
}

class RealPeer : public ::testing::Test {
protected:
    // Starts the server; a server that does not come up fails the test loudly.
    void start(std::string const& server)
    {
        m_peer.reset(new KovraTest::HttpPeer(server, false));
        ASSERT_TRUE(m_peer->started()) << m_peer->failure();
        m_port = m_peer->port();
    }

    tcp::endpoint endpoint(char const* address = "127.0.0.1") const
    {
        return tcp::endpoint(make_address(address), m_port);
    }

    boost::shared_ptr<asio::ConnectionInfo> description(std::string const& credentials) const
    {
        auto info = asio::parseConnectionInfo(("127.0.0.1:" + std::to_string(m_port) + ":" + credentials).c_str());
        EXPECT_TRUE(info);
        return info;
    }

    // The client's road: the description's default authoriser stamps the request; after a 401
    // updateHttpAuthorizer picks the scheme and the request goes once more.
    Reply get(asio::ConnectionInfo const& info, boost::shared_ptr<IHttpAuthorizer>& authorizer, std::string const& uri,
        tcp::endpoint const& to)
    {
        HttpRequest request(HTTP_METHOD_GET, uri);
        authorizer->generateAuthHeader(request, info.login, info.password);
        Reply reply = exchange(to, request);
        if (reply.response.status == 401
            && updateHttpAuthorizer(authorizer, reply.response, info.authKind == 1, nullptr)) {
            HttpRequest retry(HTTP_METHOD_GET, uri);
            authorizer->generateAuthHeader(retry, info.login, info.password);
            reply = exchange(to, retry);
        }
        return reply;
    }

    void checkServer(bool sha256Location)
    {
        // Kind 0: Basic goes with the first request.
        {
            auto info = description("admin:secret");
            boost::shared_ptr<IHttpAuthorizer> authorizer(info->createDefaultAuthorizer());
            EXPECT_EQ("Basic", authorizer->authMethod());
            Reply reply = get(*info, authorizer, "/basic/index.txt", endpoint());
            ASSERT_TRUE(reply.parsed);
            EXPECT_EQ(200, reply.response.status);
            EXPECT_EQ("basic ok\n", reply.body);
            // Host "[::1]:port": the server must accept our bracketed IPv6 Host with its port.
            Reply v6 = get(*info, authorizer, "/basic/index.txt", endpoint("::1"));
            EXPECT_EQ(200, v6.response.status) << v6.body;
            EXPECT_EQ(401, get(*description("admin:wrong"), authorizer, "/basic/index.txt", endpoint()).response.status);
        }
        // Kind 1: nothing until challenged, then Digest; the same authoriser counts nc 1, 2, 3.
        {
            auto info = description("admin:secret:");
            ASSERT_EQ(1u, info->authKind);
            boost::shared_ptr<IHttpAuthorizer> authorizer(info->createDefaultAuthorizer());
            Reply reply = get(*info, authorizer, "/digest/index.txt", endpoint());
            ASSERT_TRUE(reply.parsed);
            EXPECT_EQ("Digest", authorizer->authMethod());
            EXPECT_EQ(200, reply.response.status) << reply.body;
            EXPECT_EQ("digest ok\n", reply.body);
            for (int i = 0; i < 2; ++i) {
                Reply again = get(*info, authorizer, "/digest/index.txt", endpoint());
                EXPECT_EQ(200, again.response.status) << again.body;
            }
            Reply v6 = get(*info, authorizer, "/digest/index.txt", endpoint("::1"));
            EXPECT_EQ(200, v6.response.status) << v6.body;
        }
        // Kind 0 against a Digest location: Basic first, refused, then Digest.
        {
            auto info = description("admin:secret");
            boost::shared_ptr<IHttpAuthorizer> authorizer(info->createDefaultAuthorizer());
            EXPECT_EQ(200, get(*info, authorizer, "/digest/index.txt", endpoint()).response.status);
            EXPECT_EQ("Digest", authorizer->authMethod());
        }
        // A wrong password under Digest stays 401 and is not retried for ever.
        {
            auto info = description("admin:wrong:");
            boost::shared_ptr<IHttpAuthorizer> authorizer(info->createDefaultAuthorizer());
            EXPECT_EQ(401, get(*info, authorizer, "/digest/index.txt", endpoint()).response.status);
            EXPECT_EQ(401, get(*info, authorizer, "/digest/index.txt", endpoint()).response.status);
        }
        if (sha256Location) {
            // A SHA-256 challenge first, then an MD5 one: the MD5 challenge is answered.
            auto info = description("admin:secret:");
            boost::shared_ptr<IHttpAuthorizer> authorizer(info->createDefaultAuthorizer());
            Reply reply = get(*info, authorizer, "/digest256/index.txt", endpoint());
            EXPECT_EQ(200, reply.response.status) << reply.body;
            EXPECT_EQ("digest256 ok\n", reply.body);
        }
    }

    std::unique_ptr<KovraTest::HttpPeer> m_peer;
    unsigned short m_port = 0;
};

} // namespace

TEST_F(RealPeer, LighttpdAcceptsStampedRequests)
{
    start("lighttpd");
    if (HasFatalFailure())
        return;
    checkServer(true);
}

TEST_F(RealPeer, ApacheAcceptsStampedRequests)
{
    start("apache");
    if (HasFatalFailure())
        return;
    checkServer(false);
}
