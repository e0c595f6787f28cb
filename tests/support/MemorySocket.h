// An in-memory ISocket for the RTSP client session: the test (or a fuzzer) feeds the bytes the
// "server" sends, in chunks of its choosing, and sees every write; a scripted responder can
// answer each request as it is written. Header-only so that the fuzz targets can use it too.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "rtsp/Socket.h"

namespace KovraTest {

// What the test keeps of the socket: the session owns (and deletes) the socket itself.
struct MemorySocketState {
    std::string input;              // bytes the server sent that the session has not read yet
    bool eof = false;               // the server closed its side once input is drained
    std::size_t maxChunk = 1 << 20; // at most this many bytes per read completion
    boost::system::error_code connectError;
    bool open = false;
    bool closed = false;  // close() was called
    bool destroyed = false;
    int connects = 0;
    std::vector<std::string> writes; // every write, whole
    // Called with each write; may feed an answer.
    std::function<void(std::string const&)> onWrite;
    boost::asio::ip::tcp::endpoint remote{boost::asio::ip::make_address("127.0.0.1"), 554};
    boost::asio::ip::address_v4 local = boost::asio::ip::make_address_v4("127.0.0.1");

    // Set by the socket: serves a pending read after input arrived.
    std::function<void()> service;

    void feed(std::string const& bytes)
    {
        input += bytes;
        if (service)
            service();
    }
    void close()
    {
        eof = true;
        if (service)
            service();
    }
    std::string allWritten() const
    {
        std::string all;
        for (auto const& w : writes)
            all += w;
        return all;
    }
};

class MemorySocket : public Zelm::Utility::ISocket {
public:
    MemorySocket(boost::asio::io_context& io, std::shared_ptr<MemorySocketState> state) : m_io(io), m_state(state)
    {
        m_state->service = [this] { serve(); };
    }
    ~MemorySocket() override
    {
        m_state->service = nullptr;
        m_state->destroyed = true;
    }

    void open(boost::asio::ip::tcp const&) override { m_state->open = true; }
    void close() override
    {
        m_state->open = false;
        m_state->closed = true;
        if (m_pending) {
            auto handler = std::move(m_pendingHandler);
            m_pending = nullptr;
            boost::asio::post(m_io, [handler] { handler(boost::asio::error::operation_aborted, 0); });
        }
    }
    bool is_open() const override { return m_state->open; }
    boost::system::error_code set_option(boost::any const&) override { return boost::system::error_code(); }
    void async_connect(boost::asio::ip::tcp::endpoint const&, Zelm::Utility::SocketConnectHandler handler) override
    {
        ++m_state->connects;
        m_state->open = !m_state->connectError;
        boost::system::error_code const ec = m_state->connectError;
        boost::asio::post(m_io, [handler, ec] { handler(ec); });
    }
    void async_read_some(
        boost::asio::mutable_buffer const& buffer, Zelm::Utility::SocketTransferHandler handler) override
    {
        start(handler, [this, buffer](boost::system::error_code& ec, std::size_t& n) {
            if (!m_state->input.empty()) {
                n = std::min({buffer.size(), m_state->input.size(), m_state->maxChunk});
                std::memcpy(buffer.data(), m_state->input.data(), n);
                m_state->input.erase(0, n);
                return true;
            }
            if (m_state->eof) {
                ec = boost::asio::error::eof;
                return true;
            }
            return false;
        });
    }
    void async_write_some(
        Zelm::Utility::SharedBuffer const& buffer, Zelm::Utility::SocketTransferHandler handler) override
    {
        std::string const bytes(buffer.data(), buffer.size());
        std::size_t const n = buffer.size();
        bool const open = m_state->open;
        boost::asio::post(m_io, [handler, n, open] {
            handler(open ? boost::system::error_code() : boost::asio::error::broken_pipe, open ? n : 0);
        });
        if (!open)
            return;
        m_state->writes.push_back(bytes);
        if (m_state->onWrite)
            m_state->onWrite(bytes);
    }
    void async_read(
        boost::asio::streambuf& buffer, std::size_t n, Zelm::Utility::SocketTransferHandler handler) override
    {
        auto got = std::make_shared<std::size_t>(0);
        start(handler, [this, &buffer, n, got](boost::system::error_code& ec, std::size_t& count) {
            moveInput(buffer, *got);
            if (*got >= n) {
                count = *got;
                return true;
            }
            if (m_state->eof) {
                ec = boost::asio::error::eof;
                count = *got;
                return true;
            }
            return false;
        });
    }
    void async_read_until_header_end(
        boost::asio::streambuf& buffer, Zelm::Utility::SocketTransferHandler handler) override
    {
        // As Asio does, a failed search resumes where it stopped, not at the start of the buffer.
        auto searched = std::make_shared<std::size_t>(0);
        start(handler, [this, &buffer, searched](boost::system::error_code& ec, std::size_t& count) {
            for (;;) {
                auto begin = boost::asio::buffers_begin(buffer.data());
                auto end = boost::asio::buffers_end(buffer.data());
                auto match = Zelm::Utility::detail::matchHeaderEnd(begin + static_cast<std::ptrdiff_t>(*searched), end);
                if (match.second) {
                    count = static_cast<std::size_t>(match.first - begin);
                    return true;
                }
                *searched = static_cast<std::size_t>(match.first - begin);
                if (buffer.size() >= buffer.max_size()) {
                    ec = boost::asio::error::not_found;
                    return true;
                }
                std::size_t moved = 0;
                if (!moveInput(buffer, moved)) {
                    if (m_state->eof) {
                        ec = boost::asio::error::eof;
                        return true;
                    }
                    return false;
                }
            }
        });
    }
    boost::asio::ip::address_v4 local_address_v4() const override { return m_state->local; }
    boost::asio::ip::tcp::endpoint remote_endpoint() const override { return m_state->remote; }
    boost::asio::io_context& get_io_context() override { return m_io; }

private:
    typedef std::function<bool(boost::system::error_code&, std::size_t&)> Attempt;

    // One chunk of input into the streambuf; false when there was none.
    bool moveInput(boost::asio::streambuf& buffer, std::size_t& moved)
    {
        if (m_state->input.empty())
            return false;
        std::size_t const room = buffer.max_size() - buffer.size();
        std::size_t const n = std::min({m_state->input.size(), m_state->maxChunk, room});
        if (n == 0)
            return false;
        auto space = buffer.prepare(n);
        std::memcpy(space.data(), m_state->input.data(), n);
        buffer.commit(n);
        m_state->input.erase(0, n);
        moved += n;
        return true;
    }

    void start(Zelm::Utility::SocketTransferHandler handler, Attempt attempt)
    {
        m_pendingHandler = std::move(handler);
        m_pending = std::move(attempt);
        // Never complete inside the initiating call, as Asio does not.
        boost::asio::post(m_io, [this, state = m_state] {
            if (!state->destroyed)
                serve();
        });
    }

    void serve()
    {
        if (!m_pending || !m_state->open)
            return;
        boost::system::error_code ec;
        std::size_t n = 0;
        if (!m_pending(ec, n))
            return;
        auto handler = std::move(m_pendingHandler);
        m_pending = nullptr;
        boost::asio::post(m_io, [handler, ec, n] { handler(ec, n); });
    }

    boost::asio::io_context& m_io;
    std::shared_ptr<MemorySocketState> m_state;
    Attempt m_pending;
    Zelm::Utility::SocketTransferHandler m_pendingHandler;
};

} // namespace KovraTest
