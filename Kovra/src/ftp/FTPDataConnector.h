// The passive-mode data connection of one FTP transfer (RFC 959, 3.2): connects to the port the
// server named, reads until the server closes, keeps the whole content, and hands it on in one
// piece once the session knows the transfer is complete. It never writes.
#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/system/error_code.hpp>

#include "Limits.h"
#include "sdk/Logger.h"

namespace Zelm {
namespace Utility {
namespace detail {

// The bytes of one transfer, grown as they come. The address range of the largest transfer is
// reserved at the start (address space only, no memory) and committed part by part, so the bytes
// never move; large parts are backed by huge pages where the system offers them, which spares a
// 100 MB file twenty-five thousand page faults.
class TransferBuffer {
public:
    TransferBuffer() = default;
    ~TransferBuffer();
    TransferBuffer(TransferBuffer const&) = delete;
    TransferBuffer& operator=(TransferBuffer const&) = delete;

    // Room for at least `want` more bytes (fewer only at `limit`, the most it may ever hold);
    // null when memory runs out.
    char* room(std::size_t want, std::size_t limit, std::size_t& available);
    void commit(std::size_t n) { m_size += n; }
    void release();
    char const* data() const { return m_data; }
    std::size_t size() const { return m_size; }

private:
    void* m_reservation = nullptr;
    std::size_t m_reserved = 0;
    char* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

class FTPDataConnector : public boost::enable_shared_from_this<FTPDataConnector> {
public:
    typedef boost::function<void(char const*, std::size_t)> DataHandler;
    typedef boost::function<void(boost::system::error_code const&)> CompletionHandler;

    // maxSize: the most a transfer may bring; more ends it with EMSGSIZE.
    FTPDataConnector(boost::asio::io_context& io, DataHandler handler, ILogger* logger,
        std::size_t maxSize = Limits::FTP_TRANSFER_SIZE);
    ~FTPDataConnector();
    FTPDataConnector(FTPDataConnector const&) = delete;
    FTPDataConnector& operator=(FTPDataConnector const&) = delete;

    // The handler runs from the connect's completion, with its error.
    void connect(boost::asio::ip::address const& address, unsigned short port, CompletionHandler handler);
    // Reads to the end of the stream: the handler gets eof when all came, any other error otherwise.
    // The deadline runs from the last bytes received, so a long transfer lasts as long as data flows.
    void read(CompletionHandler handler);
    // Closes the socket and drops the data handler and the bytes received; a pending operation
    // ends with operation_aborted.
    void close();
    // Hands the content to the data handler in one call (none for an empty transfer). The session
    // calls it once the server's final reply has confirmed the transfer, so that a transfer cut
    // short by a lost connection is never taken for the whole file.
    void deliver();
    std::size_t size() const { return m_buffer.size(); }

private:
    void startRead(CompletionHandler const& handler);
    void handleRead(boost::system::error_code const& ec, std::size_t n, CompletionHandler const& handler);
    void handleTimeOut(boost::system::error_code const& ec);
    void armDeadline();
    void cancelDeadline();

    boost::asio::io_context& m_io;
    boost::asio::ip::tcp::socket m_socket;
    boost::asio::steady_timer m_timer;
    DataHandler m_handler;
    TransferBuffer m_buffer;
    ILogger* const m_logger;
    std::size_t const m_maxSize;
    // Moved on by every read; the timer only checks it, so a chunk costs no timer operation.
    std::chrono::steady_clock::time_point m_deadline;
    bool m_waiting = false;
};

} // namespace detail
} // namespace Utility
} // namespace Zelm
