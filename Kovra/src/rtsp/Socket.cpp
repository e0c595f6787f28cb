// ISocket over a Boost.Asio TCP socket and over a TLS stream of one. Writes are continued until
// the whole view is sent; the TLS close never waits for a peer that has gone away.
#include "rtsp/Socket.h"

#include <algorithm>

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "Limits.h"
#include "core/Errors.h"
#include "core/Utility.h"
#include "http/HttpHeaders.h"

namespace Zelm {
namespace Utility {

namespace detail {

std::pair<boost::asio::buffers_iterator<boost::asio::streambuf::const_buffers_type>, bool> matchHeaderEnd(
    boost::asio::buffers_iterator<boost::asio::streambuf::const_buffers_type> begin,
    boost::asio::buffers_iterator<boost::asio::streambuf::const_buffers_type> end)
{
    return http::findHeadEnd(begin, end);
}

} // namespace detail

namespace {

typedef boost::asio::socket_base::receive_buffer_size ReceiveBufferSize;

boost::system::error_code setReceiveBuffer(boost::asio::ip::tcp::socket& socket, boost::any const& option)
{
    ReceiveBufferSize const* size = boost::any_cast<ReceiveBufferSize>(&option);
    if (!size)
        return makeZelmError(GENERAL_ERROR);
    boost::system::error_code ec;
    socket.set_option(*size, ec);
    return ec;
}

void openSocket(boost::asio::ip::tcp::socket& socket, boost::asio::ip::tcp const& protocol)
{
    boost::system::error_code ec;
    socket.open(protocol, ec);
    if (ec)
        throw boost::system::system_error(ec, "open");
}

boost::asio::ip::address_v4 localAddressV4(boost::asio::ip::tcp::socket const& socket)
{
    boost::system::error_code ec;
    boost::asio::ip::tcp::endpoint const local = socket.local_endpoint(ec);
    if (ec)
        throw boost::system::system_error(ec, "local_endpoint");
    return local.address().to_v4();
}

boost::asio::ip::tcp::endpoint remoteEndpoint(boost::asio::ip::tcp::socket const& socket)
{
    boost::system::error_code ec;
    boost::asio::ip::tcp::endpoint const remote = socket.remote_endpoint(ec);
    if (ec)
        throw boost::system::system_error(ec, "remote_endpoint");
    return remote;
}

// The completion of a TLS operation: it holds the wrapper's stream until it has run, and an
// operation that fails after the wrapper was closed under it (its destruction included) ends
// aborted, whatever the step it had under way says of the closed socket (a handshake or a read
// of a record's rest starts its next step there, and gets bad_descriptor).
template <class CorePtr, class Handler>
struct HoldingStream {
    template <class... Rest>
    void operator()(boost::system::error_code const& ec, Rest... rest) const
    {
        bool const closedUnder = ec && core->closes != closes;
        handler(closedUnder ? boost::system::error_code(boost::asio::error::operation_aborted) : ec, rest...);
    }

    CorePtr core;
    std::uint64_t closes;
    Handler handler;
};

template <class CorePtr, class Handler>
HoldingStream<CorePtr, Handler> holdingStream(CorePtr const& core, Handler handler)
{
    return HoldingStream<CorePtr, Handler>{core, core->closes, std::move(handler)};
}

// Each receive offers room for a whole burst (a picture of a live stream arrives at once), so the
// kernel hands over what it holds in one call; Asio's dynamic reads offer what the buffer happens
// to have free, often a few hundred bytes, and take several calls and scheduler trips per picture.
template <class Stream, class Handler>
void readAtLeast(Stream& stream, boost::asio::streambuf& buffer, std::size_t n, Handler handler)
{
    std::size_t const room = buffer.max_size() - buffer.size();
    std::size_t const offered = std::min(room, std::max(n, Limits::RTSP_READ_SIZE));
    if (offered < n) {
        // The bytes asked for do not fit: Asio's read reports that as it always did.
        boost::asio::async_read(stream, buffer, boost::asio::transfer_at_least(n),
            [handler](boost::system::error_code const& ec, std::size_t bytes) { handler(ec, bytes); });
        return;
    }
    boost::asio::streambuf* const target = &buffer;
    boost::asio::async_read(stream, buffer.prepare(offered), boost::asio::transfer_at_least(n),
        [target, handler](boost::system::error_code const& ec, std::size_t bytes) {
            target->commit(bytes);
            handler(ec, bytes);
        });
}

template <class Stream, class Handler>
void readHeaderBlock(Stream& stream, boost::asio::streambuf& buffer, Handler handler)
{
    boost::asio::async_read_until(stream, buffer, &detail::matchHeaderEnd,
        [handler](boost::system::error_code const& ec, std::size_t bytes) { handler(ec, bytes); });
}

template <class Stream, class Handler>
void writeWhole(Stream& stream, SharedBuffer const& buffer, Handler handler)
{
    // The lambda keeps a copy of the buffer, so the bytes live until the write has completed.
    boost::asio::async_write(stream, buffer.buffer(),
        [buffer, handler](boost::system::error_code const& ec, std::size_t bytes) { handler(ec, bytes); });
}

} // namespace

// ------------------------------------------------------------------------------------------------ TCP

TcpSocketWrapper::~TcpSocketWrapper()
{
    close();
}

void TcpSocketWrapper::open(boost::asio::ip::tcp const& protocol)
{
    openSocket(m_socket, protocol);
}

void TcpSocketWrapper::close()
{
    boost::system::error_code ignored;
    if (m_socket.is_open())
        m_socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
}

bool TcpSocketWrapper::is_open() const
{
    return m_socket.is_open();
}

boost::system::error_code TcpSocketWrapper::set_option(boost::any const& option)
{
    return setReceiveBuffer(m_socket, option);
}

void TcpSocketWrapper::async_connect(boost::asio::ip::tcp::endpoint const& endpoint, SocketConnectHandler handler)
{
    if (!m_socket.is_open()) {
        boost::system::error_code ec;
        m_socket.open(endpoint.protocol(), ec);
        if (ec) {
            boost::asio::post(m_io, [handler, ec] { handler(ec); });
            return;
        }
    }
    m_socket.async_connect(endpoint, [handler](boost::system::error_code const& ec) { handler(ec); });
}

void TcpSocketWrapper::async_read_some(boost::asio::mutable_buffer const& buffer, SocketTransferHandler handler)
{
    m_socket.async_read_some(buffer,
        [handler](boost::system::error_code const& ec, std::size_t bytes) { handler(ec, bytes); });
}

void TcpSocketWrapper::async_write_some(SharedBuffer const& buffer, SocketTransferHandler handler)
{
    writeWhole(m_socket, buffer, std::move(handler));
}

void TcpSocketWrapper::async_read(boost::asio::streambuf& buffer, std::size_t n, SocketTransferHandler handler)
{
    readAtLeast(m_socket, buffer, n, std::move(handler));
}

void TcpSocketWrapper::async_read_until_header_end(boost::asio::streambuf& buffer, SocketTransferHandler handler)
{
    readHeaderBlock(m_socket, buffer, std::move(handler));
}

boost::asio::ip::address_v4 TcpSocketWrapper::local_address_v4() const
{
    return localAddressV4(m_socket);
}

boost::asio::ip::tcp::endpoint TcpSocketWrapper::remote_endpoint() const
{
    return remoteEndpoint(m_socket);
}

// ------------------------------------------------------------------------------------------------ TLS

SslSocketWrapper::SslSocketWrapper(
    boost::asio::io_context& io, boost::asio::ssl::context::method method, std::string const& certificateFile)
    : m_io(io), m_core(std::make_shared<Core>(io, method)), m_certificateFile(certificateFile)
{
    boost::asio::ssl::context& context = m_core->context;
    // TLS 1.2 at the least: cameras speak 1.2 or 1.3, anything older is refused by OpenSSL 3 anyway.
    context.set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2
        | boost::asio::ssl::context::no_sslv3 | boost::asio::ssl::context::no_tlsv1
        | boost::asio::ssl::context::no_tlsv1_1);
    // Devices present self-signed certificates: the peer is not verified (no verification mode).
    context.set_verify_mode(boost::asio::ssl::verify_none);
}

SslSocketWrapper::~SslSocketWrapper()
{
    // Pending operations end aborted after this, on the stream they hold.
    close();
}

void SslSocketWrapper::shutdownTls()
{
    Stream& stream = *m_core->stream;
    boost::asio::ip::tcp::socket& socket = stream.next_layer();
    ++m_core->closes;
    boost::system::error_code ignored;
    socket.cancel(ignored);
    // The close_notify goes out, but the peer's answer is not awaited: with the socket in
    // non-blocking mode the synchronous shutdown stops with would_block instead of waiting for a
    // peer that may have vanished, so closing never blocks the io_context.
    socket.non_blocking(true, ignored);
    if (!ignored)
        stream.shutdown(ignored);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

void SslSocketWrapper::open(boost::asio::ip::tcp const& protocol)
{
    openSocket(m_core->stream->next_layer(), protocol);
}

void SslSocketWrapper::close()
{
    // No stream while the HTTP tunnel's GET holds it: the tunnel closes it then.
    if (m_core->stream && m_core->stream->next_layer().is_open())
        shutdownTls();
}

bool SslSocketWrapper::is_open() const
{
    return m_core->stream && m_core->stream->next_layer().is_open();
}

boost::system::error_code SslSocketWrapper::set_option(boost::any const& option)
{
    return setReceiveBuffer(m_core->stream->next_layer(), option);
}

void SslSocketWrapper::async_connect(boost::asio::ip::tcp::endpoint const& endpoint, SocketConnectHandler handler)
{
    std::string const certificate =
        m_certificateFile.empty() ? getCurrentSharedLibLocation() + "Kovra.crt" : m_certificateFile;
    boost::system::error_code ec;
    m_core->context.use_certificate_file(certificate, boost::asio::ssl::context::pem, ec);
    if (ec) {
        handler(ec);
        return;
    }
    boost::asio::ip::tcp::socket& socket = m_core->stream->next_layer();
    if (!socket.is_open()) {
        socket.open(endpoint.protocol(), ec);
        if (ec) {
            boost::asio::post(m_io, [handler, ec] { handler(ec); });
            return;
        }
    }
    boost::system::error_code notAnAddress;
    boost::asio::ip::make_address(m_serverName, notAnAddress);
    if (!m_serverName.empty() && notAnAddress)
        SSL_set_tlsext_host_name(m_core->stream->native_handle(), m_serverName.c_str());
    auto done = holdingStream(m_core, std::move(handler));
    socket.async_connect(endpoint, [done](boost::system::error_code const& error) {
        if (error)
            return done(error);
        // Connected, but closed (the wrapper perhaps destroyed) before this handler ran: there is
        // no connection left to shake hands on.
        if (done.core->closes != done.closes)
            return done(boost::asio::error::operation_aborted);
        done.core->stream->async_handshake(boost::asio::ssl::stream_base::client, done);
    });
}

void SslSocketWrapper::async_read_some(boost::asio::mutable_buffer const& buffer, SocketTransferHandler handler)
{
    m_core->stream->async_read_some(buffer, holdingStream(m_core, std::move(handler)));
}

void SslSocketWrapper::async_write_some(SharedBuffer const& buffer, SocketTransferHandler handler)
{
    writeWhole(*m_core->stream, buffer, holdingStream(m_core, std::move(handler)));
}

void SslSocketWrapper::async_read(boost::asio::streambuf& buffer, std::size_t n, SocketTransferHandler handler)
{
    readAtLeast(*m_core->stream, buffer, n, holdingStream(m_core, std::move(handler)));
}

void SslSocketWrapper::async_read_until_header_end(boost::asio::streambuf& buffer, SocketTransferHandler handler)
{
    readHeaderBlock(*m_core->stream, buffer, holdingStream(m_core, std::move(handler)));
}

boost::asio::ip::address_v4 SslSocketWrapper::local_address_v4() const
{
    return localAddressV4(m_core->stream->next_layer());
}

boost::asio::ip::tcp::endpoint SslSocketWrapper::remote_endpoint() const
{
    return remoteEndpoint(m_core->stream->next_layer());
}

} // namespace Utility
} // namespace Zelm
