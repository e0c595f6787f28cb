// File upload over the step machine.
#include "http/FileUploader.h"

#include <boost/filesystem/operations.hpp>

namespace Zelm {
namespace http {

FileUploader::FileUploader(boost::asio::io_context& io, boost::shared_ptr<asio::ConnectionInfo> ci,
    boost::filesystem::path const& path, boost::function<void(boost::system::error_code const&)> done, ILogger* logger)
    : LoggerOwner(logger, ""), m_io(io), m_connection(std::move(ci)), m_path(path), m_done(std::move(done)),
      // An uploader released before it ran has sent nothing: that is never a success.
      m_result(boost::asio::error::operation_aborted)
{
}

FileUploader::~FileUploader()
{
    if (m_done) {
        boost::function<void(boost::system::error_code const&)> done = m_done;
        boost::system::error_code const result = m_result;
        boost::asio::post(m_io, [done, result]() { done(result); });
    }
}

void FileUploader::setPreparator(Preparator preparator)
{
    m_preparator = std::move(preparator);
}

void FileUploader::start()
{
    boost::shared_ptr<FileUploader> self = shared_from_this();
    boost::asio::post(m_io, [self]() { self->sendFile(); });
}

void FileUploader::sendFile()
{
    boost::system::error_code ec;
    boost::filesystem::file_status const status = boost::filesystem::status(m_path, ec);
    if (ec || !boost::filesystem::exists(status)) {
        if (!ec)
            ec = Utility::makeSystemError(2);
        ZELM_ERROR(this->logger(), " File " << m_path.string() << " does not exist: " << " ec: " << ec);
        terminate(ec);
        return;
    }
    if (!boost::filesystem::is_regular_file(status)) {
        // A directory or a device is no file to send; the status query itself reported nothing.
        boost::system::error_code const failure =
            Utility::makeSystemError(boost::filesystem::is_directory(status) ? 21 : 22);
        ZELM_ERROR(this->logger(), " " << m_path.string() << " is not file: " << " ec: " << failure);
        terminate(failure);
        return;
    }
    if (!m_connection) {
        ZELM_ERROR(this->logger(), " No connection description for the upload of " << m_path.string());
        terminate(Utility::makeZelmError(256));
        return;
    }
    m_operation = boost::make_shared<FileUploadOperation>(m_io);
    m_operation->timeout = boost::posix_time::pos_infin;
    m_operation->connection = m_connection;
    m_operation->authorizer.reset(m_connection->createDefaultAuthorizer());
    // The steps say through the uploader's logger why a device refuses the upload's credentials.
    m_operation->logger = this->logger();
    SendFile& step = std::get<1>(m_operation->steps);
    step.file.open(m_path, std::ios_base::in | std::ios_base::binary);
    if (!step.file.is_open()) {
        ZELM_ERROR(this->logger(), " Can't open " << m_path.string() << " file");
        terminate(Utility::makeZelmError(Utility::INTERNAL_ERROR));
        return;
    }
    if (!m_preparator) {
        ZELM_ERROR(this->logger(), " Preparator is not defined");
        terminate(Utility::makeZelmError(Utility::GENERAL_ERROR));
        return;
    }
    boost::system::error_code prepared(0, boost::system::system_category());
    m_preparator(&step, m_path, prepared);
    if (prepared) {
        ZELM_ERROR(this->logger(), " Can't prepare request");
        terminate(prepared);
        return;
    }
    // The length comes from the file, not from what the preparator announced: a size left at 0
    // or smaller than the file would send it cut short and report that as a success.
    boost::system::error_code sizeError;
    std::uint64_t const size = boost::filesystem::file_size(m_path, sizeError);
    if (sizeError) {
        ZELM_ERROR(this->logger(), " Can't get size of " << m_path.string() << " file, ec: " << sizeError);
        terminate(sizeError);
        return;
    }
    if (step.fileSize != size) {
        if (step.fileSize != 0)
            ZELM_WARNING(this->logger(), " File size " << step.fileSize << " given for " << m_path.string()
                                                        << " is not the file's " << size << "; the whole file is sent");
        step.fileSize = size;
    }
    m_operation->serverName = detail::serverNameOf(step.request.headers);
    boost::shared_ptr<FileUploader> self = shared_from_this();
    m_operation->start([self](boost::system::error_code const& result) { self->uploadFinish(result); }, 0);
}

void FileUploader::uploadFinish(boost::system::error_code const& ec)
{
    ZELM_INFO(this->logger(), " File upload finished with code: " << ec);
    terminate(ec);
}

void FileUploader::terminate(boost::system::error_code const& ec)
{
    m_result = ec;
}

} // namespace http
} // namespace Zelm
