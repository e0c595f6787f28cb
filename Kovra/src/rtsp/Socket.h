// The RTSP client's stream socket, ISocket, so that one session runs over plain TCP, over TLS or
// over a socket a driver brings; with its two implementations over Boost.Asio TCP and TLS streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/any.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

namespace Zelm {
namespace Utility {

// Bytes to write that every copy keeps alive: a pending write owns its data.
class SharedBuffer {
public:
    SharedBuffer() : m_offset(0), m_size(0) {}
    explicit SharedBuffer(std::vector<char>&& bytes)
        : m_bytes(boost::make_shared<std::vector<char>>(std::move(bytes))), m_offset(0), m_size(m_bytes->size())
    {
    }
    SharedBuffer(boost::shared_ptr<std::vector<char> const> bytes, std::size_t offset, std::size_t size)
        : m_bytes(std::move(bytes)), m_offset(offset), m_size(size)
    {
    }

    char const* data() const { return m_bytes ? m_bytes->data() + m_offset : nullptr; }
    std::size_t size() const { return m_size; }
    boost::asio::const_buffer buffer() const { return boost::asio::const_buffer(data(), m_size); }

private:
    boost::shared_ptr<std::vector<char> const> m_bytes;
    std::size_t m_offset;
    std::size_t m_size;
};

typedef boost::function<void(boost::system::error_code const&)> SocketConnectHandler;
typedef boost::function<void(boost::system::error_code const&, std::size_t)> SocketTransferHandler;

// All asynchronous operations complete on the socket's io_context; the socket is used from that
// io_context's thread only. At most one read and one write are pending at a time.
class ISocket {
public:
    virtual ~ISocket() {}
    // Opens a stream socket of the protocol's family; throws boost::system::system_error ("open").
    virtual void open(boost::asio::ip::tcp const& protocol) = 0;
    // Errors are ignored; pending operations complete with operation_aborted.
    virtual void close() = 0;
    virtual bool is_open() const = 0;
    // Only the receive-buffer size (socket_base::receive_buffer_size) is taken; any other option
    // gives code 1 of the library's category and leaves the socket alone.
    virtual boost::system::error_code set_option(boost::any const& option) = 0;
    // Opens the socket for the endpoint's family when it is closed, connects (and for TLS runs
    // the client handshake); the handler gets the result.
    virtual void async_connect(boost::asio::ip::tcp::endpoint const& endpoint, SocketConnectHandler handler) = 0;
    virtual void async_read_some(boost::asio::mutable_buffer const& buffer, SocketTransferHandler handler) = 0;
    // Writes the whole view before the handler runs (a short write is continued).
    virtual void async_write_some(SharedBuffer const& buffer, SocketTransferHandler handler) = 0;
    // Reads into the streambuf until at least n more bytes have arrived (more may be read).
    virtual void async_read(boost::asio::streambuf& buffer, std::size_t n, SocketTransferHandler handler) = 0;
    // Reads into the streambuf until it holds the end of a header block: LF, any CRs, LF. The
    // count reaches the end of that sequence; bytes after it may be in the streambuf too. A full
    // streambuf without one completes with boost::asio::error::not_found.
    virtual void async_read_until_header_end(boost::asio::streambuf& buffer, SocketTransferHandler handler) = 0;
    // Throws boost::system::system_error ("local_endpoint"), and the address-cast error when the
    // connection is not IPv4.
    virtual boost::asio::ip::address_v4 local_address_v4() const = 0;
    // Throws boost::system::system_error ("remote_endpoint").
    virtual boost::asio::ip::tcp::endpoint remote_endpoint() const = 0;
    virtual boost::asio::io_context& get_io_context() = 0;
};

namespace detail {
// The match condition of a header block's end (LF CR* LF).
std::pair<boost::asio::buffers_iterator<boost::asio::streambuf::const_buffers_type>, bool> matchHeaderEnd(
    boost::asio::buffers_iterator<boost::asio::streambuf::const_buffers_type> begin,
    boost::asio::buffers_iterator<boost::asio::streambuf::const_buffers_type> end);
} // namespace detail

class TcpSocketWrapper : public ISocket {
public:
    explicit TcpSocketWrapper(boost::asio::io_context& io) : m_io(io), m_socket(io) {}
    ~TcpSocketWrapper() override;

    void open(boost::asio::ip::tcp const& protocol) override;
    void close() override;
    bool is_open() const override;
    boost::system::error_code set_option(boost::any const& option) override;
    void async_connect(boost::asio::ip::tcp::endpoint const& endpoint, SocketConnectHandler handler) override;
    void async_read_some(boost::asio::mutable_buffer const& buffer, SocketTransferHandler handler) override;
    void async_write_some(SharedBuffer const& buffer, SocketTransferHandler handler) override;
    void async_read(boost::asio::streambuf& buffer, std::size_t n, SocketTransferHandler handler) override;
    void async_read_until_header_end(boost::asio::streambuf& buffer, SocketTransferHandler handler) override;
    boost::asio::ip::address_v4 local_address_v4() const override;
    boost::asio::ip::tcp::endpoint remote_endpoint() const override;
    boost::asio::io_context& get_io_context() override { return m_io; }

    boost::asio::ip::tcp::socket& socket() { return m_socket; }

private:
    boost::asio::io_context& m_io;
    boost::asio::ip::tcp::socket m_socket;
};

// TLS client over TCP. Devices present self-signed certificates, so the peer is not verified.
class SslSocketWrapper : public ISocket {
public:
    typedef boost::asio::ssl::stream<boost::asio::ip::tcp::socket> Stream;

    // certificateFile: the client certificate (PEM) loaded at every connect; empty means the
    // library's own "Kovra.crt" beside libKovra.
    SslSocketWrapper(boost::asio::io_context& io, boost::asio::ssl::context::method method,
        std::string const& certificateFile = std::string());
    ~SslSocketWrapper() override;

    // The name sent as SNI (RFC 6066). An IP literal is never sent: the extension takes host names only.
    void setServerName(std::string const& name) { m_serverName = name; }

    void open(boost::asio::ip::tcp const& protocol) override;
    void close() override;
    bool is_open() const override;
    boost::system::error_code set_option(boost::any const& option) override;
    void async_connect(boost::asio::ip::tcp::endpoint const& endpoint, SocketConnectHandler handler) override;
    void async_read_some(boost::asio::mutable_buffer const& buffer, SocketTransferHandler handler) override;
    void async_write_some(SharedBuffer const& buffer, SocketTransferHandler handler) override;
    void async_read(boost::asio::streambuf& buffer, std::size_t n, SocketTransferHandler handler) override;
    void async_read_until_header_end(boost::asio::streambuf& buffer, SocketTransferHandler handler) override;
    boost::asio::ip::address_v4 local_address_v4() const override;
    boost::asio::ip::tcp::endpoint remote_endpoint() const override;
    boost::asio::io_context& get_io_context() override { return m_io; }

    Stream& stream() { return *m_core->stream; }
    boost::asio::ssl::context& context() { return m_core->context; }
    // The stream itself, which the HTTP tunnel borrows for its GET exchange and hands back (it
    // may hand back a new stream of its own, made after a reconnection). Never left empty while
    // the wrapper is used. The tunnel takes it only while none of the wrapper's operations is
    // pending on it.
    std::unique_ptr<Stream>& streamHolder() { return m_core->stream; }

private:
    // The TLS context and the stream made from it. Every operation the wrapper starts holds
    // them until its handler has run: a TLS operation still works on its stream as it ends, also
    // when it ends aborted because the wrapper was closed or destroyed under it.
    struct Core {
        Core(boost::asio::io_context& io, boost::asio::ssl::context::method method)
            : context(method), stream(std::make_unique<Stream>(io, context))
        {
        }
        boost::asio::ssl::context context;
        std::unique_ptr<Stream> stream;
        // Counts the closes: an operation started before the last one was closed under.
        std::uint64_t closes = 0;
    };

    void shutdownTls();

    boost::asio::io_context& m_io;
    std::shared_ptr<Core> m_core;
    std::string m_certificateFile;
    std::string m_serverName;
};

} // namespace Utility
} // namespace Zelm
