// The asynchronous and blocking HTTP clients against a real server (lighttpd from Debian) on
// 127.0.0.1: every entry point, Digest retry, chunked replies, server-sent events and HTTPS with
// a kept TLS connection.
#include <cstdlib>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "AsyncHttp.h"
#include "core/Md5.h"
#include "core/Utility.h"
#include "support/HttpPeer.h"

using namespace Zelm;
using namespace Zelm::http;

namespace {

class RealPeerClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_peer = new KovraTest::HttpPeer("lighttpd", true, true); }
    static void TearDownTestSuite()
    {
        delete s_peer;
        s_peer = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_peer->started()) << s_peer->failure(); }

    static boost::shared_ptr<asio::ConnectionInfo> connection(std::string const& credentials = "", bool tls = false)
    {
        return at(tls ? s_peer->tlsPort() : s_peer->port(), credentials, tls);
    }

    static boost::shared_ptr<asio::ConnectionInfo> at(unsigned short port, std::string const& credentials, bool tls)
    {
        std::string const text = std::string(tls ? "https://" : "") + "127.0.0.1:" + std::to_string(port) + ":"
            + (credentials.empty() ? std::string(":") : credentials);
        auto info = asio::parseConnectionInfo(text.c_str());
        EXPECT_TRUE(info) << text;
        return info;
    }

    struct Outcome {
        int calls = 0;
        boost::system::error_code ec;
        std::string body;
        HttpResponse response;
        AsyncHandler handler()
        {
            return [this](boost::system::error_code const& e, std::vector<char> const& b, HttpResponse const& r) {
                ++calls;
                ec = e;
                body.assign(b.begin(), b.end());
                response = r;
            };
        }
    };

    static KovraTest::HttpPeer* s_peer;
};

KovraTest::HttpPeer* RealPeerClient::s_peer = nullptr;

std::string md5Of(std::string const& text)
{
    Utility::md5 digest(text.data(), static_cast<unsigned int>(text.size()));
    return digest.digest().hex_str_value();
}

} // namespace

TEST_F(RealPeerClient, GetPostPutDelete)
{
    boost::asio::io_context io;
    Outcome get, post, put, del;
    asyncGetEx(connection(), "/data/1k.bin", io, get.handler());
    asyncPostEx(connection(), "/cgi/upload.py", "a=1&b=2", io, post.handler(), HttpHeaders());
    std::string const big(300000, 'p');
    asyncPutEx(connection(), "/cgi/upload.py", big, io, put.handler());
    asyncDeleteEx(connection(), "/cgi/upload.py", io, del.handler());
    io.run();
    EXPECT_FALSE(get.ec) << get.ec.message();
    EXPECT_EQ(std::string(1024, 'k'), get.body);
    EXPECT_EQ(200, get.response.status);
    EXPECT_EQ("method=POST type=None bytes=7 md5=" + md5Of("a=1&b=2") + " user=None\n", post.body);
    EXPECT_EQ("method=PUT type=None bytes=300000 md5=" + md5Of(big) + " user=None\n", put.body);
    EXPECT_EQ(0u, del.body.find("method=DELETE ")) << del.body;
    EXPECT_EQ(4, get.calls + post.calls + put.calls + del.calls);
}

TEST_F(RealPeerClient, DigestAndBasicChallengesAreAnswered)
{
    boost::asio::io_context io;
    Outcome digestOnly, basicFirst, basic, wrong;
    // authKind 1: no credentials until asked, then Digest (MD5, qop=auth).
    asyncGetEx(connection("admin:secret:"), "/digest/index.txt", io, digestOnly.handler());
    // authKind 0: Basic with the first request, refused, then Digest.
    asyncGetEx(connection("admin:secret"), "/digest/index.txt", io, basicFirst.handler());
    asyncGetEx(connection("admin:secret"), "/basic/index.txt", io, basic.handler());
    asyncGetEx(connection("admin:wrong:"), "/digest/index.txt", io, wrong.handler());
    io.run();
    EXPECT_FALSE(digestOnly.ec) << digestOnly.ec.message();
    EXPECT_EQ("digest ok\n", digestOnly.body);
    EXPECT_EQ("digest ok\n", basicFirst.body);
    EXPECT_EQ("basic ok\n", basic.body);
    EXPECT_EQ(makeHttpError(401), wrong.ec);
    EXPECT_EQ(1, wrong.calls);

    // A POST through Digest sends its body again with the credential.
    io.restart();
    Outcome upload;
    asyncPostEx(connection("admin:secret:"), "/digest/cgi/upload.py", "xyz", io, upload.handler(), HttpHeaders());
    io.run();
    EXPECT_EQ("method=POST type=None bytes=3 md5=" + md5Of("xyz") + " user=admin\n", upload.body);
}

TEST_F(RealPeerClient, ChunkedReplyIsDecoded)
{
    boost::asio::io_context io;
    Outcome outcome;
    asyncGetEx(connection(), "/cgi/chunked.py", io, outcome.handler());
    io.run();
    EXPECT_FALSE(outcome.ec) << outcome.ec.message();
    EXPECT_EQ("chunked", outcome.response.headers.get(HTTP_HEADER_TRANSFER_ENCODING));
    EXPECT_EQ("line 0\nline 1\nline 2\nline 3\nline 4\n", outcome.body);
}

TEST_F(RealPeerClient, ServerSentEventsOverAChunkedStream)
{
    boost::asio::io_context io;
    std::vector<std::string> events;
    int finals = 0;
    boost::system::error_code finalCode;
    asyncSseEx(connection(), "/cgi/sse.py", io, 5,
        [&](boost::system::error_code const& ec, std::vector<char> const& body, HttpResponse const& response) {
            if (!ec && response.status == 0) {
                events.emplace_back(body.begin(), body.end());
                return;
            }
            ++finals;
            finalCode = ec;
        },
        nullptr, nullptr);
    io.run();
    ASSERT_EQ(5u, events.size());
    EXPECT_EQ("id: 0\nevent: tick\ndata: {\"n\": 0}\n\n", events[0]);
    EXPECT_EQ("id: 4\nevent: tick\ndata: {\"n\": 4}\n\n", events[4]);
    EXPECT_EQ(1, finals);
    EXPECT_FALSE(finalCode) << finalCode.message();
}

TEST_F(RealPeerClient, HttpsKeepsItsTlsConnectionAcrossRequestsAndChallenges)
{
    boost::asio::io_context io;
    boost::shared_ptr<AsyncGetExOperation> operation;
    Outcome first, second, digest;
    asyncGetEx(connection("", true), "/data/1m.bin", io, first.handler(), &operation);
    io.run();
    ASSERT_FALSE(first.ec) << first.ec.message();
    EXPECT_EQ(std::string(1048576, 'm'), first.body);
    ASSERT_TRUE(operation->sslStream().lowest_layer().is_open());
    auto const local = operation->sslStream().lowest_layer().local_endpoint();
    io.restart();
    asyncGetEx(connection("", true), "/cgi/chunked.py", io, second.handler(), &operation);
    io.run();
    EXPECT_FALSE(second.ec) << second.ec.message();
    EXPECT_EQ("line 0\nline 1\nline 2\nline 3\nline 4\n", second.body);
    EXPECT_EQ(local, operation->sslStream().lowest_layer().local_endpoint()) << "the TLS connection was used again";
    io.restart();
    asyncGetEx(connection("admin:secret:", true), "/digest/index.txt", io, digest.handler(), &operation);
    io.run();
    EXPECT_FALSE(digest.ec) << digest.ec.message();
    EXPECT_EQ("digest ok\n", digest.body);
}

TEST_F(RealPeerClient, ClientCertificateIsRequiredForHttps)
{
    // The ordinary run has the test certificate beside the library; tests/http/no-client-certificate
    // runs this test again with a copy of the library in a directory without it.
    std::string const path = Utility::getCurrentSharedLibLocation() + "Kovra.crt";
    bool const present = std::ifstream(path).good();
    bool const expectAbsent = std::getenv("KOVRA_EXPECT_NO_CLIENT_CERTIFICATE") != nullptr;
    ASSERT_EQ(!expectAbsent, present) << path;
    boost::asio::io_context io;
    Outcome outcome;
    asyncGetEx(connection("", true), "/data/1k.bin", io, outcome.handler());
    io.run();
    if (present) {
        EXPECT_FALSE(outcome.ec) << outcome.ec.message();
    } else {
        EXPECT_TRUE(outcome.ec);
        EXPECT_TRUE(outcome.body.empty());
    }
}

TEST_F(RealPeerClient, SynchronousGet)
{
    std::string body;
    EXPECT_FALSE(syncHttpGet(connection(), "/cgi/chunked.py", nullptr, body, HttpHeaders(), false));
    EXPECT_EQ("line 0\nline 1\nline 2\nline 3\nline 4\n", body);
    EXPECT_EQ(makeHttpError(404), syncHttpGet(connection(), "/none", nullptr, body, 3, HttpHeaders(), false));
}

TEST_F(RealPeerClient, CameraStyleDigestContinueAndNoCredentials)
{
    boost::asio::io_context io;
    Outcome digestOnly, basicFirst, cont, anonymous, credentialed;
    // "DIGEST REALM=..., NONCE=..., QOP="AUTH"": the script checks the answer itself.
    asyncGetEx(connection("admin:secret:"), "/cgi/caps-digest.py", io, digestOnly.handler());
    asyncGetEx(connection("admin:secret"), "/cgi/caps-digest.py?x=1", io, basicFirst.handler());
    // Asked for with Expect, lighttpd sends 100 Continue before its answer.
    HttpHeaders expect;
    expect.set("Expect", "100-continue");
    asyncPostEx(connection(), "/cgi/upload.py", "abc", io, cont.handler(), expect);
    asyncGetEx(connection(), "/cgi/authorization.py", io, anonymous.handler());
    asyncGetEx(connection("admin:secret"), "/cgi/authorization.py", io, credentialed.handler());
    io.run();
    EXPECT_FALSE(digestOnly.ec) << digestOnly.ec.message();
    EXPECT_EQ("caps digest ok\n", digestOnly.body);
    EXPECT_EQ("caps digest ok\n", basicFirst.body);
    EXPECT_FALSE(cont.ec) << cont.ec.message();
    EXPECT_EQ(200, cont.response.status);
    EXPECT_EQ("method=POST type=None bytes=3 md5=" + md5Of("abc") + " user=None\n", cont.body);
    EXPECT_EQ("authorization=none\n", anonymous.body);
    EXPECT_EQ("authorization=Basic YWRtaW46c2VjcmV0\n", credentialed.body);
}

TEST_F(RealPeerClient, LongStreamedBodiesOverHttp11AndHttp10AndACutBody)
{
    // About 1 MiB written over 3 s, with a step timeout of 1 s: chunked (HTTP/1.1) and up to the
    // close (HTTP/1.0, plain and over TLS, where the closed connection must not be used again).
    std::string const stream = "/cgi/stream.py?30&32768&0.1";
    std::string expected;
    for (int i = 0; i < 30; ++i)
        expected += std::string(32768, static_cast<char>('a' + i % 26));
    boost::asio::io_context io;
    Outcome chunked, closed, tlsClosed, cut;
    boost::shared_ptr<AsyncGetExOperation> tlsOperation;
    asyncGetEx(connection(), HttpRequest(HTTP_METHOD_GET, stream), io, 1, chunked.handler(), nullptr, nullptr);
    asyncGetEx(at(s_peer->http10Port(), "", false), HttpRequest(HTTP_METHOD_GET, stream), io, 1, closed.handler(),
        nullptr, nullptr);
    asyncGetEx(at(s_peer->tls10Port(), "", true), HttpRequest(HTTP_METHOD_GET, stream), io, 1, tlsClosed.handler(),
        &tlsOperation, nullptr);
    asyncGetEx(at(s_peer->http10Port(), "", false), "/cgi/truncated.py", io, cut.handler());
    io.run();
    for (Outcome const* outcome : {&chunked, &closed, &tlsClosed}) {
        EXPECT_FALSE(outcome->ec) << outcome->ec.message();
        EXPECT_EQ(expected.size(), outcome->body.size());
        EXPECT_TRUE(expected == outcome->body);
    }
    EXPECT_EQ("chunked", chunked.response.headers.get(HTTP_HEADER_TRANSFER_ENCODING));
    EXPECT_EQ(boost::asio::error::eof, cut.ec);
    EXPECT_EQ("0123456789", cut.body);

    // The same TLS operation again: a fresh connection, not the one the server closed; an
    // HTTP/1.0 answer by length does not keep its connection either.
    EXPECT_FALSE(tlsOperation->sslStream().lowest_layer().is_open());
    for (int i = 0; i < 2; ++i) {
        io.restart();
        Outcome again;
        asyncGetEx(at(s_peer->tls10Port(), "", true), "/data/1k.bin", io, again.handler(), &tlsOperation);
        io.run();
        EXPECT_FALSE(again.ec) << again.ec.message();
        EXPECT_EQ(std::string(1024, 'k'), again.body);
        EXPECT_FALSE(tlsOperation->sslStream().lowest_layer().is_open());
    }
}

TEST_F(RealPeerClient, KeptTlsConnectionIsUsedAgainOnlyAfterAnAnswerReadToItsEnd)
{
    // A 404 whose body was not read would leave the rest of it on the connection, to be read as
    // the next answer's head: that connection is closed, and the next request gets a new one.
    boost::asio::io_context io;
    boost::shared_ptr<AsyncGetExOperation> operation;
    Outcome error, next, kept;
    asyncGetEx(connection("", true), "/cgi/error-body.py", io, error.handler(), &operation);
    io.run();
    EXPECT_EQ(makeHttpError(404), error.ec);
    EXPECT_FALSE(operation->sslStream().lowest_layer().is_open());
    io.restart();
    asyncGetEx(connection("", true), "/data/1k.bin", io, next.handler(), &operation);
    io.run();
    EXPECT_FALSE(next.ec) << next.ec.message();
    EXPECT_EQ(std::string(1024, 'k'), next.body);
    ASSERT_TRUE(operation->sslStream().lowest_layer().is_open());
    auto const local = operation->sslStream().lowest_layer().local_endpoint();
    io.restart();
    asyncGetEx(connection("", true), "/data/1k.bin", io, kept.handler(), &operation);
    io.run();
    EXPECT_EQ(std::string(1024, 'k'), kept.body);
    EXPECT_EQ(local, operation->sslStream().lowest_layer().local_endpoint()) << "an answer read to its end keeps it";
}

TEST_F(RealPeerClient, ServerSentEventsWithLoneCrEmptyLinesAndKeepAlives)
{
    for (unsigned short port : {s_peer->port(), s_peer->http10Port()}) {
        boost::asio::io_context io;
        std::vector<std::string> events;
        boost::system::error_code finalCode;
        asyncSseEx(at(port, "", false), "/cgi/sse-field.py", io, 5,
            [&](boost::system::error_code const& ec, std::vector<char> const& body, HttpResponse const& response) {
                if (!ec && response.status == 0)
                    events.emplace_back(body.begin(), body.end());
                else
                    finalCode = ec;
            },
            nullptr, nullptr);
        io.run();
        EXPECT_EQ((std::vector<std::string>{"data: a\n\r", "data: b\r\n\r", "data: c\r\r"}), events) << port;
        EXPECT_FALSE(finalCode) << finalCode.message();
    }
}
