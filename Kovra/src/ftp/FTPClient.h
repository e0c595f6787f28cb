// The FTP client drivers use to list a device's directories and fetch its files (RFC 959, passive
// mode; MLSD from RFC 3659). One logged-in control connection is kept between operations, one
// operation runs at a time, and every result reaches a handler run by the caller's io_context.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/utility/string_view.hpp>

#include "ftp/DirectoryInfo.h"
#include "net/ConnectionInfo.h"
#include "sdk/Logger.h"

namespace Zelm {
namespace Utility {

namespace detail {

// The session: one control connection, logged in once, running one operation at a time.
class FtpSessionStates;

// The address and port of a PASV reply's text ("Entering Passive Mode (h1,h2,h3,h4,p1,p2)", the
// six numbers anywhere in it, blanks allowed around the commas). False when there are none or one
// of them is above 255.
bool parsePassiveReply(boost::string_view text, boost::asio::ip::address_v4& address, unsigned short& port);

} // namespace detail

class NameListCallbackAdapter : public boost::enable_shared_from_this<NameListCallbackAdapter> {
public:
    typedef boost::function<void(boost::system::error_code const&, std::vector<std::string> const&)> Callback;

    explicit NameListCallbackAdapter(Callback callback) : m_callback(std::move(callback)) {}
    void onData(char const* data, unsigned long size) { m_buffer.append(data, size); }
    // The names are the runs of characters between CR and LF characters; none on failure.
    void onDone(boost::system::error_code const& ec);

private:
    Callback m_callback;
    std::string m_buffer;
};

class FileInfoCallbackAdapter : public boost::enable_shared_from_this<FileInfoCallbackAdapter> {
public:
    typedef boost::function<void(boost::system::error_code const&, std::shared_ptr<DirectoryInfo>)> Callback;

    // With a logger, lines of the listing that are no entries are logged, once per listing.
    explicit FileInfoCallbackAdapter(Callback callback, ILogger* logger = nullptr, std::string path = std::string())
        : m_callback(std::move(callback)), m_logger(logger), m_path(std::move(path))
    {
    }
    void onData(char const* data, unsigned long size) { m_buffer.append(data, size); }
    // The parsed listing; an empty pointer on failure or when the server sent nothing.
    void onDone(boost::system::error_code const& ec);

private:
    Callback m_callback;
    ILogger* const m_logger;
    std::string const m_path;
    std::string m_buffer;
};

// Results: value 0 of "Zelm.errors" on success; 10 without a connection description, or for a path,
// login or password holding CR or LF; 115 (generic) while another operation runs; 12 after
// cancel(); 265 for replies 430 and 530; 512 for other negative replies; 4 for a reply outside
// the grammar or a PASV reply without an address; socket errors of either connection.
class FtpClient : public boost::enable_shared_from_this<FtpClient> {
public:
    typedef boost::function<void(boost::system::error_code const&)> DoneHandler;
    typedef boost::function<void(char const*, unsigned long)> DataHandler;

    // An empty description is accepted here and reported by each operation.
    FtpClient(boost::shared_ptr<asio::ConnectionInfo> connection, boost::asio::io_context& io, ILogger* logger);
    ~FtpClient();
    FtpClient(FtpClient const&) = delete;
    FtpClient& operator=(FtpClient const&) = delete;

    // NLST: the callback gets the names.
    void listNames(std::string const& path, NameListCallbackAdapter::Callback callback);
    // MLSD: the callback gets the parsed listing.
    void machineListDirectory(std::string const& path, FileInfoCallbackAdapter::Callback callback);
    // RETR: `data` gets the whole file in one call (none for an empty file), then `done` the
    // result; on failure only `done` is called.
    void retrieve(std::string const& path, DoneHandler done, DataHandler data);
    // Ends the running operation with 12 and drops the connection; the next operation logs in anew.
    void cancel();

    // The two halves of the public calls, run on the io_context.
    void scheduleComplexOperation(std::string const& command, DoneHandler done, DataHandler data);
    void doCancel();

private:
    boost::shared_ptr<asio::ConnectionInfo> const m_connection;
    boost::asio::io_context& m_io;
    ILogger* const m_logger;
    boost::shared_ptr<detail::FtpSessionStates> m_session;
};

// A copy of the description with port 21; an empty pointer for an empty one.
boost::shared_ptr<asio::ConnectionInfo> setDefaultFtpPort(boost::shared_ptr<asio::ConnectionInfo> connection);

} // namespace Utility
} // namespace Zelm
