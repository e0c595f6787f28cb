// The FTP data connection of one passive-mode transfer.
#include "ftp/FTPDataConnector.h"

#include <algorithm>
#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

#include "LoggerHelper.h"
#include "core/Errors.h"
#include "net/ConnectionInfo.h"

namespace Zelm {
namespace Utility {
namespace detail {

namespace {

// A listing fits the first part; a file doubles it until the reads reach their full size.
constexpr std::size_t FIRST_BLOCK = 65536;
// One read takes at most this much: large enough that a fast transfer costs few system calls.
constexpr std::size_t READ_PIECE = 1048576;
// The size and alignment of a huge page on x86-64 and on arm64 with 4 KiB pages.
constexpr std::size_t HUGE_PAGE = 2097152;

std::chrono::steady_clock::duration dataTimeout()
{
    return std::chrono::milliseconds(asio::DEFAULT_CONNECT_TIMEOUT.total_milliseconds());
}

std::size_t roundUp(std::size_t value, std::size_t unit)
{
    return (value + unit - 1) / unit * unit;
}

} // namespace

TransferBuffer::~TransferBuffer()
{
    release();
}

char* TransferBuffer::room(std::size_t want, std::size_t limit, std::size_t& available)
{
    if (!m_reservation) {
        // Inaccessible address space costs no memory and counts against no commit limit.
        std::size_t const reserved = roundUp(limit, HUGE_PAGE) + HUGE_PAGE;
        void* const range = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (range == MAP_FAILED)
            return nullptr;
        m_reservation = range;
        m_reserved = reserved;
        m_data = reinterpret_cast<char*>(roundUp(reinterpret_cast<std::uintptr_t>(range), HUGE_PAGE));
        // Only a hint: without transparent huge pages the range keeps small ones.
        madvise(m_data, roundUp(limit, HUGE_PAGE), MADV_HUGEPAGE);
    }
    std::size_t const wanted = std::min(want, limit - std::min(limit, m_size));
    if (m_capacity - m_size < wanted) {
        std::size_t const page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        std::size_t capacity = std::max({m_capacity * 2, m_size + wanted, FIRST_BLOCK});
        capacity = std::min(roundUp(capacity, page), roundUp(limit, page));
        if (mprotect(m_data + m_capacity, capacity - m_capacity, PROT_READ | PROT_WRITE) != 0)
            return nullptr;
        m_capacity = capacity;
    }
    available = std::min(m_capacity - m_size, limit - std::min(limit, m_size));
    return m_data + m_size;
}

void TransferBuffer::release()
{
    if (m_reservation)
        munmap(m_reservation, m_reserved);
    m_reservation = nullptr;
    m_reserved = 0;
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
