// Sends one local file to an HTTP or HTTPS server as the body of one request (raw, or framed as a
// single-part multipart body) on the step machine, answering Digest and Basic challenges.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include "AsyncHttp.h"
#include "LoggerHelper.h"

namespace Zelm {
namespace http {

class SocketRequestBodyContext : public SocketHolderContext {
public:
    explicit SocketRequestBodyContext(boost::asio::io_context& io) : SocketHolderContext(io) {}

    HttpResponse response;
    std::string body;
};

// Step 1: the request head, the file in pieces of 1024 bytes with one piece in flight, and the
// multipart framing. The preparator fills it.
struct SendFile {
    struct Multipart {
        std::string opening;
        std::string closing;
    };

    template <class Op, class Handler>
    void operator()(Op& op, Handler handler)
    {
        file.clear();
        file.seekg(0);
        bytesSent = 0;
        request.host(op.connection->endpoint);
        if (op.authorizer)
            op.authorizer->generateAuthHeader(request, op.connection->login, op.connection->password, op.logger);
        std::string prefix;
        if (multipart && partHeaders) {
            std::ostringstream text;
            text << multipart->opening << *partHeaders;
            prefix = text.str();
            request.headers.set(HTTP_HEADER_CONTENT_LENGTH,
                std::to_string(fileSize + prefix.size() + multipart->closing.size()));
        } else {
            // A request body needs its length, and it is the length of what is sent: without one
            // the server takes the file for the next request, and a value of the preparator's own
            // that differs makes it take part of the file for one, or wait for bytes never sent.
            request.headers.set(HTTP_HEADER_CONTENT_LENGTH,
                std::to_string(fileSize + (multipart ? multipart->closing.size() : 0)));
        }
        boost::shared_ptr<std::string> head = boost::make_shared<std::string>();
        {
            std::ostringstream text;
            text << request;
            if (!text) {
                handler(detail::invalidArgument());
                return;
            }
            *head = text.str() + prefix;
        }
        Op* const target = &op;
        SendFile* const self = this;
        bool const started = detail::withStream(op, [&](auto& stream) {
            boost::asio::async_write(stream, boost::asio::buffer(*head),
                [head, self, target, handler](boost::system::error_code const& ec, std::size_t) {
                    self->written(*target, ec, handler);
                });
        });
        if (!started)
            handler(Utility::makeZelmError(256));
    }

    template <class Op, class Handler>
    void written(Op& op, boost::system::error_code const& ec, Handler const& handler)
    {
        if (ec) {
            handler(ec);
            return;
        }
        // What the length announces is what is sent: a file that grew since is cut there.
        std::uint64_t const left = fileSize - std::min(fileSize, bytesSent);
        if (file.good() && left > 0) {
            file.read(m_chunk.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(m_chunk.size(), left)));
            std::size_t const n = static_cast<std::size_t>(file.gcount());
            Op* const target = &op;
            SendFile* const self = this;
            bool const started = detail::withStream(op, [&](auto& stream) {
                boost::asio::async_write(stream, boost::asio::buffer(m_chunk.data(), n),
                    [self, target, handler](boost::system::error_code const& error, std::size_t) {
                        self->written(*target, error, handler);
                    });
            });
            if (!started) {
                handler(Utility::makeZelmError(256));
                return;
            }
            bytesSent += n;
            if (progress && fileSize != 0)
                progress(bytesSent * 100 / fileSize);
            return;
        }
        if (bytesSent < fileSize) {
            // The file ended before the announced length: the server would wait for the rest.
            handler(detail::invalidArgument());
            return;
        }
        if (!multipart) {
            handler(boost::system::error_code());
            return;
        }
        Op* const target = &op;
        bool const started = detail::withStream(*target, [&](auto& stream) {
            boost::asio::async_write(stream, boost::asio::buffer(multipart->closing),
                [handler](boost::system::error_code const& error, std::size_t) { handler(error); });
        });
        if (!started)
            handler(Utility::makeZelmError(256));
    }

    HttpRequest request{"", ""};
    boost::filesystem::ifstream file;
    std::uint64_t fileSize = 0;
    std::uint64_t bytesSent = 0;
    std::function<void(std::uint64_t)> progress;
    boost::optional<Multipart> multipart;
    boost::optional<HttpHeaders> partHeaders;

private:
    std::array<char, 1024> m_chunk;
};

// Step 2: the response head; a challenge or a connection closed under the request goes back to
// step 0, which sends the whole file again.
struct HandleDigestAuthorization : ReadResponse<true> {
};

typedef AsyncComplexOperation<std::tuple<Connect, SendFile, HandleDigestAuthorization>, SocketRequestBodyContext,
    std::tuple<Translate<2, 1, 0>>>
    FileUploadOperation;

// Must be owned by a boost::shared_ptr. The completion callback receives the upload's code once,
// posted, when the uploader is released: success only for a file sent and answered with 200 to
// 299 or 302.
class FileUploader : public boost::enable_shared_from_this<FileUploader>, public LoggerOwner {
public:
    typedef boost::function<void(SendFile*, boost::filesystem::path const&, boost::system::error_code&)> Preparator;

    FileUploader(boost::asio::io_context& io, boost::shared_ptr<asio::ConnectionInfo> ci,
        boost::filesystem::path const& path, boost::function<void(boost::system::error_code const&)> done,
        ILogger* logger);
    ~FileUploader() override;

    void setPreparator(Preparator preparator);
    // Posts the upload; throws boost::bad_weak_ptr when no shared pointer owns the uploader.
    void start();
    void sendFile();
    void uploadFinish(boost::system::error_code const& ec);
    void terminate(boost::system::error_code const& ec);

private:
    boost::asio::io_context& m_io;
    boost::shared_ptr<asio::ConnectionInfo> m_connection;
    boost::filesystem::path m_path;
    boost::function<void(boost::system::error_code const&)> m_done;
    Preparator m_preparator;
    boost::system::error_code m_result;
    boost::shared_ptr<FileUploadOperation> m_operation;
};

} // namespace http
} // namespace Zelm
