// Motion JPEG over HTTP from real servers, read the way a driver reads it: the library's HTTP client
// opens the stream (request, response head), and the chain takes the body read by read (the chunk
// decoder when the response is chunked, the multipart filter with the boundary of the response's
// Content-Type, the splitter, the sender). lighttpd sends the body in chunks (HTTP/1.1); apache's
// nph CGI answers as cameras do (HTTP/1.0, no chunks, closed at the end, a boundary with its own
// dashes, parts with and without length), and as cameras get it wrong (delimiter lines of another
// boundary than announced, a body opening with the first part's headers, a preamble line of dashes
// sent ahead of the parts). Every image arrives, as many as were sent, each as sent.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/streambuf.hpp>
#include <gtest/gtest.h>

#include "JpegTestSupport.h"
#include "filters/ChunkedTransfer.h"
#include "filters/jpeg/JPEGStreamParser.h"
#include "filters/jpeg/MultipartFilter.h"
#include "http/ContentTypeParser.h"
#include "http/HttpConstants.h"
#include "http/HttpSession.h"
#include "support/FilterChainHarness.h"
#include "support/HttpPeer.h"
#include "AsyncHttp.h"

using namespace Zelm::Utility;
using namespace JpegTest;

namespace {

struct Server {
    char const* name;
    char const* server;
    char const* path;
    bool chunked;
    char const* logged; // the one line the chain logs, or null for none
};

void PrintTo(Server const& s, std::ostream* out)
{
    *out << s.name;
}

class HttpMotionJpeg : public ::testing::TestWithParam<Server> {
};

TEST_P(HttpMotionJpeg, EveryImageArrivesAsTheServerSentIt)
{
    Server const s = GetParam();
    KovraTest::HttpPeer peer(s.server, false);
    ASSERT_TRUE(peer.started()) << peer.failure();
    std::string const frames = peer.directory() + "/www/frames";
    int status = 0;
    std::string const made = KovraTest::commandOutput(
        "mkdir -p '" + frames + "' && ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 5 "
            + "-c:v mjpeg -q:v 4 '" + frames + "/f%03d.jpg' && chmod -R a+rX '" + frames + "'",
        status);
    ASSERT_EQ(0, status) << made;
    std::vector<Bytes> sent;
    for (int i = 1; i <= 5; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "/f%03d.jpg", i);
        sent.push_back(KovraTest::readFile(frames + name));
    }

    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::asio::streambuf buffer;
    boost::asio::ip::tcp::endpoint const where(boost::asio::ip::make_address("127.0.0.1"), peer.port());
    Zelm::http::HttpRequest request(Zelm::http::HTTP_METHOD_GET, s.path);
    request.host(where);
    request.headers.set("Connection", "close");
    boost::shared_ptr<Zelm::http::HttpResponse> const response =
        Zelm::asio::connectHTTP(socket, buffer, request, where, boost::posix_time::seconds(10));
    ASSERT_EQ(200, response->status);
    bool const chunked = Zelm::http::detail::isChunkedCoding(response->headers.get(Zelm::http::HTTP_HEADER_TRANSFER_ENCODING));
    EXPECT_EQ(s.chunked, chunked);
    ContentTypeParser const type(response->headers.get(Zelm::http::HTTP_HEADER_CONTENT_TYPE));
    ASSERT_EQ("multipart", type.type);

    KovraTest::RecordingLogger logger(2);
    KovraTest::ChainBase chain(&logger);
    if (chunked)
        chain.chain.append<ChunkedTransferFilter>();
    chain.chain.append<MultipartFilterBase<FrameMultiplexerDefault>>().boundary(type.getParameter("boundary"));
    chain.chain.append<MJPEGFilter>();
    VideoBufferSendingFilter& sender = chain.chain.append<VideoBufferSendingFilter>();
    sender.sink = chain.sink();
    sender.codecName = "MJPEG";

    for (;;) {
        chain.chain.filter(buffer);
        bool done = false;
        boost::system::error_code error;
        socket.async_read_some(buffer.prepare(65536), [&](boost::system::error_code const& ec, std::size_t n) {
            error = ec;
            buffer.commit(n);
            done = true;
        });
        io.restart();
        io.run_for(std::chrono::seconds(15));
        ASSERT_TRUE(done) << "the stream stalled";
        if (error) {
            EXPECT_EQ(boost::asio::error::eof, error) << error.message();
            break;
        }
    }
    chain.chain.filter(buffer);

    std::vector<KovraTest::FrameRecord> const got = chain.frames();
    ASSERT_EQ(12u, got.size());
    std::vector<Bytes> images;
    for (std::size_t i = 0; i < got.size(); ++i) {
        images.emplace_back(got[i].bytes.begin(), got[i].bytes.end());
        EXPECT_TRUE(images.back() == sent[i % sent.size()]) << "image " << i;
        EXPECT_TRUE(got[i].key);
    }
    std::string const file = temporaryPath(std::string(s.name) + ".mjpeg");
    KovraTest::writeFile(file, KovraTest::concat(images));
    EXPECT_EQ(12u, decodedFrameHashes(file, "mjpeg").size());
    if (s.logged) {
        EXPECT_EQ(1u, logger.count()) << testing::PrintToString(logger.texts());
        EXPECT_TRUE(logger.contains(s.logged)) << testing::PrintToString(logger.texts());
    } else {
        EXPECT_EQ(0u, logger.count()) << testing::PrintToString(logger.texts());
    }
}

INSTANTIATE_TEST_SUITE_P(RealServers, HttpMotionJpeg,
                         ::testing::Values(Server{"LighttpdChunked", "lighttpd", "/cgi/mjpeg.py?12", true, nullptr},
                                           Server{"ApacheCameraStyle", "apache", "/cgi/nph-mjpeg.py?12", false, nullptr},
                                           // Delimiter lines of another boundary than announced: every
                                           // image was lost without a word.
                                           Server{"ApacheOtherBoundary", "apache", "/cgi/nph-mjpeg.py?12&other-boundary",
                                                  false, "the boundary of its first line, \"--otherboundary\", is used"},
                                           // No delimiter line before the first part: its image was lost.
                                           Server{"ApacheHeadersFirst", "apache", "/cgi/nph-mjpeg.py?12&headers-first",
                                                  false, "its first part is read from them"},
                                           // A preamble line of dashes sent with the head, the parts
                                           // later: its line was taken for the boundary, no image came.
                                           Server{"ApacheDashPreamble", "apache", "/cgi/nph-mjpeg.py?12&dash-preamble",
                                                  false, nullptr}),
                         [](::testing::TestParamInfo<Server> const& info) { return std::string(info.param.name); });

} // namespace
