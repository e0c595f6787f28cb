// The file uploader: request framing, progress, challenges, reconnect and the codes it reports,
// against scripted peers and lighttpd.
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "http/FileUploader.h"
#include "support/HttpPeer.h"
#include "support/RecordingLogger.h"
#include "support/ScriptedHttpServer.h"

using namespace Zelm;
using namespace Zelm::http;
using KovraTest::ScriptedConnection;
using KovraTest::ScriptedHttpServer;
using KovraTest::httpReply;

namespace {

boost::shared_ptr<asio::ConnectionInfo> local(unsigned short port, std::uint32_t authKind = 2)
{
    return KovraTest::loopbackConnection(port, authKind, "admin", "secret");
}

class TempFile {
public:
    explicit TempFile(std::string const& content)
    {
        m_path = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("kovra-upload-%%%%%%%%");
        std::ofstream(m_path.string(), std::ios::binary) << content;
    }
    ~TempFile() { boost::filesystem::remove(m_path); }
    boost::filesystem::path const& path() const { return m_path; }

private:
    boost::filesystem::path m_path;
};

struct Upload {
    boost::system::error_code result = Utility::makeZelmError(999);
    int calls = 0;
    std::vector<std::uint64_t> progress;

    void run(boost::shared_ptr<asio::ConnectionInfo> const& connection, boost::filesystem::path const& path,
        std::function<void(SendFile*)> prepare, ILogger* logger = nullptr, bool start = true)
    {
        boost::asio::io_context io;
        {
            auto uploader = boost::make_shared<FileUploader>(io, connection, path,
                [this](boost::system::error_code const& ec) {
                    ++calls;
                    result = ec;
                },
                logger);
            uploader->setPreparator([this, prepare](SendFile* step, boost::filesystem::path const&,
                                        boost::system::error_code&) {
                step->progress = [this](std::uint64_t percent) { progress.push_back(percent); };
                prepare(step);
            });
            if (start)
                uploader->start();
        }
        io.run();
    }
};

void putTo(SendFile* step, std::string const& uri, std::uint64_t size)
{
    step->request.method = HTTP_METHOD_PUT;
    step->request.uri = uri;
    step->fileSize = size;
}

} // namespace

TEST(FileUploader, RawBodyWithProgressAndItsLength)
{
    ScriptedHttpServer server;
    server.addReply(httpReply(200, "OK", ""));
    std::string const content(2048, 'f');
    TempFile file(content);
    Upload upload;
    upload.run(local(server.port()), file.path(), [](SendFile* step) { putTo(step, "/up", 2048); });
    EXPECT_EQ(1, upload.calls);
    EXPECT_FALSE(upload.result) << upload.result.message();
    EXPECT_EQ((std::vector<std::uint64_t>{50, 100}), upload.progress);
    ASSERT_EQ(1u, server.requests().size());
    std::string const request = server.requests()[0];
    EXPECT_EQ(0u, request.find("PUT /up HTTP/1.1\r\n"));
    EXPECT_NE(std::string::npos, request.find("Content-Length: 2048\r\n"));
    EXPECT_EQ(content, request.substr(request.size() - 2048));
}

TEST(FileUploader, ContinueBeforeTheAnswerIsSkipped)
{
    // Servers send 100 Continue to a request with a body, asked or not.
    ScriptedHttpServer server;
    server.addReply("HTTP/1.1 100 Continue\r\n\r\n" + httpReply(201, "Created", ""));
    TempFile file("content");
    Upload upload;
    upload.run(local(server.port()), file.path(), [](SendFile* step) { putTo(step, "/up", 7); });
    EXPECT_FALSE(upload.result) << upload.result.message();
    EXPECT_EQ(1, server.connections());
}

TEST(FileUploader, MultipartFraming)
{
    ScriptedHttpServer server;
    server.addReply(httpReply(200, "OK", ""));
    TempFile file("0123456789");
    Upload upload;
    upload.run(local(server.port()), file.path(), [](SendFile* step) {
        step->request.method = HTTP_METHOD_POST;
        step->request.uri = "/form";
        step->fileSize = 10;
        step->multipart = SendFile::Multipart{"--b\r\n", "\r\n--b--\r\n"};
        HttpHeaders part;
        part.set("Content-Type", "image/jpeg");
        step->partHeaders = part;
    });
    EXPECT_FALSE(upload.result) << upload.result.message();
    std::string const request = server.requests().at(0);
    EXPECT_NE(std::string::npos, request.find("Content-Length: 52\r\n"));
    EXPECT_EQ("\r\n\r\n--b\r\nContent-Type: image/jpeg\r\n\r\n0123456789\r\n--b--\r\n",
        request.substr(request.find("\r\n\r\n")));
}

TEST(FileUploader, FailuresAreNeverReportedAsSuccess)
{
    KovraTest::RecordingLogger logger;
    Upload missing;
    missing.run(local(1), "/nonexistent/kovra/file", [](SendFile*) {}, &logger);
    EXPECT_EQ(boost::system::error_code(2, boost::system::system_category()), missing.result);
    EXPECT_TRUE(logger.contains(" File /nonexistent/kovra/file does not exist:  ec: system:2"));

    Upload directory;
    directory.run(local(1), boost::filesystem::temp_directory_path(), [](SendFile*) {});
    EXPECT_TRUE(directory.result);

    TempFile file("x");
    Upload notStarted;
    notStarted.run(local(1), file.path(), [](SendFile*) {}, nullptr, false);
    EXPECT_EQ(1, notStarted.calls);
    EXPECT_TRUE(notStarted.result);

    Upload noPreparator;
    {
        boost::asio::io_context io;
        {
            auto uploader = boost::make_shared<FileUploader>(io, local(1), file.path(),
                [&](boost::system::error_code const& ec) { noPreparator.result = ec; }, nullptr);
            uploader->start();
        }
        io.run();
    }
    EXPECT_EQ(Utility::makeZelmError(1), noPreparator.result);

    ScriptedHttpServer server;
    server.addReply(httpReply(404, "Not Found", ""));
    Upload notFound;
    notFound.run(local(server.port()), file.path(), [](SendFile* step) { putTo(step, "/x", 1); }, &logger);
    EXPECT_EQ(makeHttpError(404), notFound.result);
    EXPECT_TRUE(logger.contains(" File upload finished with code: Zelm.http.errors:404"));

    boost::asio::io_context looseIo;
    FileUploader loose(looseIo, local(1), file.path(), boost::function<void(boost::system::error_code const&)>(), nullptr);
    EXPECT_THROW(loose.start(), boost::bad_weak_ptr);
}

// The whole file goes, with its own length, whatever size the preparator announced: a size of 0
// or one smaller than the file used to send it cut short and report a success, and a length the
// preparator wrote itself went out beside a body of another length.
TEST(FileUploader, TheLengthComesFromTheFile)
{
    struct Case {
        std::uint64_t announced;
        bool multipart;
        bool warned;
        char const* ownLength; // a Content-Length the preparator wrote itself
    };
    for (Case const& c : {Case{7, false, false, ""}, Case{0, false, false, ""}, Case{3, false, true, ""},
             Case{100, false, true, ""}, Case{0, true, false, ""}, Case{3, true, true, ""}, Case{7, false, false, "5"},
             Case{7, false, false, "9"}}) {
        SCOPED_TRACE(std::to_string(c.announced) + (c.multipart ? " multipart " : " raw ") + c.ownLength);
        KovraTest::RecordingLogger logger;
        ScriptedHttpServer server;
        server.addReply(httpReply(200, "OK", ""));
        TempFile file("payload");
        Upload upload;
        upload.run(local(server.port()), file.path(),
            [&c](SendFile* step) {
                putTo(step, "/up", c.announced);
                if (*c.ownLength)
                    step->request.headers.set("Content-Length", c.ownLength);
                if (c.multipart) {
                    step->multipart = SendFile::Multipart{"--b\r\n", "\r\n--b--\r\n"};
                    step->partHeaders = HttpHeaders();
                }
            },
            &logger);
        EXPECT_FALSE(upload.result) << upload.result.message();
        ASSERT_EQ(1u, server.requests().size());
        std::string const request = server.requests()[0];
        std::string const body = c.multipart ? "--b\r\n\r\npayload\r\n--b--\r\n" : "payload";
        EXPECT_NE(std::string::npos, request.find("Content-Length: " + std::to_string(body.size()) + "\r\n"));
        EXPECT_EQ("\r\n\r\n" + body, request.substr(request.find("\r\n\r\n")));
        EXPECT_EQ(100u, upload.progress.back());
        EXPECT_EQ(c.warned, logger.contains(" is not the file's 7; the whole file is sent"));
    }
}

TEST(FileUploader, ChallengeAndClosedConnectionSendTheFileAgain)
{
    ScriptedHttpServer server;
    server.addScript([](ScriptedConnection& connection) {
        connection.readRequest();
        connection.send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n"
                        "Content-Length: 20\r\n\r\n01234");
        connection.pause(30);
        connection.send("567890123456789");
        connection.waitForClose();
    });
    server.addScript([](ScriptedConnection& connection) { connection.readRequest(); }); // closes unanswered
    server.addReply(httpReply(200, "OK", ""));
    TempFile file("payload");
    Upload upload;
    upload.run(local(server.port(), 1), file.path(), [](SendFile* step) { putTo(step, "/up", 7); });
    EXPECT_FALSE(upload.result) << upload.result.message();
    std::vector<std::string> const requests = server.requests();
    ASSERT_EQ(3u, requests.size());
    for (std::string const& request : requests)
        EXPECT_EQ("payload", request.substr(request.size() - 7));
    EXPECT_NE(std::string::npos, requests[1].find("Authorization: Digest"));
    EXPECT_NE(std::string::npos, requests[2].find("Authorization: Digest"));
    EXPECT_EQ((std::vector<std::uint64_t>{100, 100, 100}), upload.progress);
}

TEST(FileUploaderRealPeer, DigestPutAndMultipartPostToLighttpd)
{
    KovraTest::HttpPeer peer("lighttpd", true);
    ASSERT_TRUE(peer.started()) << peer.failure();
    std::string const content(5000, 'u');
    TempFile file(content);

    auto digest = asio::parseConnectionInfo(("127.0.0.1:" + std::to_string(peer.port()) + ":admin:secret:").c_str());
    Upload put;
    put.run(digest, file.path(), [](SendFile* step) { putTo(step, "/digest/cgi/upload.py", 5000); });
    EXPECT_FALSE(put.result) << put.result.message();
    EXPECT_EQ(100u, put.progress.back());

    auto tls = asio::parseConnectionInfo(("https://127.0.0.1:" + std::to_string(peer.tlsPort()) + "::").c_str());
    Upload multipart;
    multipart.run(tls, file.path(), [](SendFile* step) {
        step->request.method = HTTP_METHOD_POST;
        step->request.uri = "/cgi/upload.py";
        step->request.headers.set("Content-Type", "multipart/form-data; boundary=xyz");
        step->fileSize = 5000;
        step->multipart = SendFile::Multipart{"--xyz\r\n", "\r\n--xyz--\r\n"};
        HttpHeaders part;
        part.set("Content-Disposition", "form-data; name=\"file\"; filename=\"a.bin\"");
        step->partHeaders = part;
    });
    EXPECT_FALSE(multipart.result) << multipart.result.message();

    Upload wrong;
    auto bad = asio::parseConnectionInfo(("127.0.0.1:" + std::to_string(peer.port()) + ":admin:wrong:").c_str());
    wrong.run(bad, file.path(), [](SendFile* step) { putTo(step, "/digest/cgi/upload.py", 5000); });
    EXPECT_EQ(makeHttpError(401), wrong.result);
}
