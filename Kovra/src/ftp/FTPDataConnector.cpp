// The FTP data connection of one passive-mode transfer.
#include "ftp/FTPDataConnector.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

#include "LoggerHelper.h"
#include "core/Errors.h"
#include "net/ConnectionInfo.h"

namespace Zelm {
namespace Utility {
namespace detail {

namespace {

// A listing fits the first block; a file doubles it until the pieces reach their full size.
constexpr std::size_t FIRST_BLOCK = 16384;
// One read takes at most this much: large enough that a fast transfer costs few system calls.
constexpr std::size_t READ_PIECE = 1048576;
// Below this, fresh pages are few and come from the allocator's own free lists.
constexpr std::size_t PREFAULT_MIN = 1048576;

std::chrono::steady_clock::duration dataTimeout()
{
    return std::chrono::milliseconds(asio::DEFAULT_CONNECT_TIMEOUT.total_milliseconds());
}

// Maps the pages of [data, data + size) in one call. Only a hint: kernels before 5.14 refuse it.
void prefault(char* data, std::size_t size)
{
#ifdef MADV_POPULATE_WRITE
    std::uintptr_t const page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    std::uintptr_t const first = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    std::uintptr_t const last = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
    if (last > first)
        madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)size;
#endif
}

} // namespace

TransferBuffer::~TransferBuffer()
{
    release();
}

char* TransferBuffer::room(std::size_t want, std::size_t limit, std::size_t& available)
{
    std::size_t const wanted = std::min(want, limit - std::min(limit, m_size));
    if (m_capacity - m_size < wanted) {
        std::size_t capacity = std::max({m_capacity * 2, m_size + wanted, FIRST_BLOCK});
        capacity = std::min(capacity, limit);
        char* grown = static_cast<char*>(std::realloc(m_data, capacity));
        if (!grown)
            return nullptr;
        if (capacity >= PREFAULT_MIN)
            prefault(grown + m_capacity, capacity - m_capacity);
        m_data = grown;
        m_capacity = capacity;
    }
    available = m_capacity - m_size;
    return m_data + m_size;
}

void TransferBuffer::release()
{
    std::free(m_data);
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
}

FTPDataConnector::FTPDataConnector(
    boost::asio::io_context& io, DataHandler handler, ILogger* logger, std::size_t maxSize)
    : m_io(io), m_socket(io), m_timer(io), m_handler(std::move(handler)), m_logger(logger), m_maxSize(maxSize)
{
}

FTPDataConnector::~FTPDataConnector()
{
    boost::system::error_code ignored;
    m_timer.cancel();
    m_socket.close(ignored);
}

void FTPDataConnector::connect(
    boost::asio::ip::address const& address, unsigned short port, CompletionHandler handler)
{
    armDeadline();
    auto self = shared_from_this();
    try {
        m_socket.async_connect(boost::asio::ip::tcp::endpoint(address, port),
            [self, handler](boost::system::error_code const& ec) {
                self->cancelDeadline();
                handler(ec);
            });
    } catch (boost::system::system_error const& e) {
        ZELM_ERROR(m_logger, "Socket async connect failed: " << e.what());
        cancelDeadline();
        boost::system::error_code const ec = e.code();
        boost::asio::post(m_io, [handler, ec]() { handler(ec); });
    }
}

void FTPDataConnector::read(CompletionHandler handler)
{
    armDeadline();
    startRead(handler);
}

void FTPDataConnector::startRead(CompletionHandler const& handler)
{
    std::size_t available = 0;
    // One byte past the limit tells a transfer that is too large from one that fills it exactly.
    char* const into = m_buffer.room(READ_PIECE, m_maxSize + 1, available);
    if (!into) {
        cancelDeadline();
        close();
        boost::system::error_code const ec = boost::asio::error::no_memory;
        boost::asio::post(m_io, [handler, ec]() { handler(ec); });
        return;
    }
    auto self = shared_from_this();
    m_socket.async_read_some(boost::asio::buffer(into, std::min(available, READ_PIECE)),
        [self, handler](boost::system::error_code const& ec, std::size_t n) { self->handleRead(ec, n, handler); });
}

void FTPDataConnector::handleRead(boost::system::error_code const& ec, std::size_t n, CompletionHandler const& handler)
{
    // After close the storage is gone: what a cut-off read reports belongs nowhere.
    if (m_buffer.data())
        m_buffer.commit(n);
    if (m_buffer.size() > m_maxSize) {
        ZELM_ERROR(m_logger, "FTP transfer larger than " << m_maxSize << " bytes. Closing data socket.");
        cancelDeadline();
        close();
        handler(makeSystemError(90));
        return;
    }
    if (ec) {
        cancelDeadline();
        // Closed at once: servers send their final reply only once the client has closed too.
        if (ec == boost::asio::error::eof) {
            boost::system::error_code ignored;
            m_socket.close(ignored);
        }
        handler(ec);
        return;
    }
    m_deadline = std::chrono::steady_clock::now() + dataTimeout();
    startRead(handler);
}

void FTPDataConnector::close()
{
    boost::system::error_code ignored;
    m_socket.close(ignored);
    cancelDeadline();
    m_handler.clear();
    m_buffer.release();
}

void FTPDataConnector::deliver()
{
    if (m_handler && m_buffer.size() > 0)
        m_handler(m_buffer.data(), m_buffer.size());
}

void FTPDataConnector::armDeadline()
{
    m_deadline = std::chrono::steady_clock::now() + dataTimeout();
    if (m_waiting)
        return;
    m_waiting = true;
    m_timer.expires_at(m_deadline);
    auto self = shared_from_this();
    m_timer.async_wait([self](boost::system::error_code const& ec) { self->handleTimeOut(ec); });
}

void FTPDataConnector::cancelDeadline()
{
    if (!m_waiting)
        return;
    m_waiting = false;
    m_timer.cancel();
}

void FTPDataConnector::handleTimeOut(boost::system::error_code const& ec)
{
    if (ec || !m_waiting)
        return;
    if (std::chrono::steady_clock::now() < m_deadline) {
        // Data came since the wait began: wait for the moved deadline.
        m_timer.expires_at(m_deadline);
        auto self = shared_from_this();
        m_timer.async_wait([self](boost::system::error_code const& e) { self->handleTimeOut(e); });
        return;
    }
    m_waiting = false;
    close();
}

} // namespace detail
} // namespace Utility
} // namespace Zelm
