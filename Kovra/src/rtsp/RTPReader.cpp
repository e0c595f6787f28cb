// The light RTP readers over UDP and over the RTSP connection (RFC 3550, RFC 2326 section 10.12).
#include "rtsp/RTPReader.h"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/lock_guard.hpp>

#include "Limits.h"
#include "LoggerHelper.h"
#include "core/Errors.h"
#include "http/HttpMessage.h"
#include "rtsp/RtspConstants.h"

namespace Zelm {
namespace Utility {

namespace {

// What one read of the RTSP connection takes: a few interleaved frames.
std::size_t const TCP_READ_SIZE = 20000;

boost::system::error_code aborted()
{
    return boost::system::error_code(boost::asio::error::operation_aborted, boost::system::system_category());
}

} // namespace

RTPReaderBase::RTPReaderBase(
    boost::shared_ptr<asio::ConnectionInfo> info, std::string const& url, int port, ILogger* logger)
    : m_session(m_io, std::move(info), url, port), m_logger(logger), m_readTimer(m_io),
      m_keepAliveMethod(http::RTSP_METHOD_OPTIONS), m_keepAliveTimer(m_io), m_stopped(0)
{
    try {
        launchReadTimer();
        m_session.connect([this](boost::system::error_code const& ec, int status) {
            stopReadTimer();
            // A connection phase that timed out reports the time-out, not the abort it caused.
            handleRTSPSession(m_error ? m_error : ec, status);
        });
        m_io.run();
    } catch (boost::system::system_error const& e) {
        ZELM_ERROR(m_logger, "Socket async connect failed: " << e.what());
        // Kept, so that play on a reader that never connected returns it and sends nothing.
        m_error = e.code();
        boost::system::error_code ignored;
        m_readTimer.cancel(ignored);
    }
}

RTPReaderBase::~RTPReaderBase()
{
    drain();
}

void RTPReaderBase::drain()
{
    boost::system::error_code ignored;
    m_readTimer.cancel(ignored);
    m_keepAliveTimer.cancel(ignored);
    closeSocket();
    for (int round = 0; round < 1000; ++round) {
        try {
            m_io.restart();
            if (m_io.poll() == 0)
                break;
        } catch (...) {
            // a completion that throws (a failed step) has nobody to report to any more
        }
    }
}

void RTPReaderBase::handleRTSPSession(boost::system::error_code const& ec, int status)
{
    stopReadTimer();
    if (ec)
        throw boost::system::system_error(ec, "");
    if (!http::isSuccessStatus(status))
        throw boost::system::system_error(makeZelmError(256), "Request have been completed unsuccessfully");
}

void RTPReaderBase::handleRTSPPlay(boost::system::error_code const&, int)
{
}

void RTPReaderBase::launchReadTimer()
{
    boost::system::error_code ignored;
    m_readTimer.expires_from_now(asio::DEFAULT_CONNECT_TIMEOUT, ignored);
    m_readTimer.async_wait([this](boost::system::error_code const& ec) { readTimeout(ec); });
}

void RTPReaderBase::stopReadTimer()
{
    boost::system::error_code ignored;
    m_readTimer.cancel(ignored);
}

void RTPReaderBase::readTimeout(boost::system::error_code const& ec)
{
    boost::lock_guard<boost::recursive_mutex> lock(m_mutex);
    if (ec == boost::asio::error::operation_aborted || m_error)
        return;
    // A wait that was re-armed after it expired is no time-out.
    if (m_readTimer.expires_at() > boost::asio::deadline_timer::traits_type::now())
        return;
    errorOccured(makeSystemError(110));
    closeSocket();
}

void RTPReaderBase::errorOccured(boost::system::error_code ec)
{
    m_error = ec;
    boost::system::error_code ignored;
    m_keepAliveTimer.cancel(ignored);
}

boost::system::error_code RTPReaderBase::play()
{
    if (m_stopped.load() || m_error) {
        // Nothing is sent; a stop's own work (its TEARDOWN) still runs.
        m_io.restart();
        m_io.run();
        return m_error ? m_error : aborted();
    }
    launchReadTimer(); // bounds the wait for the PLAY answer
    m_session.play([this](boost::system::error_code const& ec, int status) {
        stopReadTimer();
        if (!m_error && (ec || !http::isSuccessStatus(status))) {
            // A refused PLAY brings no media: the stream ends with the reason.
            errorOccured(ec ? ec : makeZelmError(256));
            closeSocket();
        }
        handleRTSPPlay(ec, status);
    });
    handleKeepAlive(boost::system::error_code());
    m_io.restart();
    m_io.run();
    return m_error;
}

boost::posix_time::time_duration RTPReaderBase::keepAlivePeriod() const
{
    long long timeout = m_session.sessionTimeout();
    if (timeout <= 0)
        timeout = 60;
    // Three quarters of the server's session time-out, at least a second: a device announcing a
    // time-out of 1 s would otherwise be sent keep-alives without pause.
    return boost::posix_time::seconds(static_cast<long>(std::max<long long>(1, timeout * 3 / 4)));
}

void RTPReaderBase::handleKeepAlive(boost::system::error_code const& ec)
{
    baseKeepAlive(ec);
}

void RTPReaderBase::baseKeepAlive(boost::system::error_code const& ec)
{
    if (ec)
        return;
    boost::system::error_code ignored;
    m_keepAliveTimer.expires_from_now(keepAlivePeriod(), ignored);
    m_keepAliveTimer.async_wait([this](boost::system::error_code const& e) { keepAliveTimeout(e); });
}

void RTPReaderBase::keepAliveTimeout(boost::system::error_code const& ec)
{
    if (ec == boost::asio::error::operation_aborted || m_error)
        return;
    m_session.sendRequest(m_keepAliveMethod);
    baseKeepAlive(boost::system::error_code());
}

void RTPReaderBase::stop()
{
    m_stopped.store(1);
    // The timers, the sockets and the session belong to the thread that runs play: the work is
    // done there.
    boost::asio::post(m_io, [this] {
        boost::lock_guard<boost::recursive_mutex> lock(m_mutex);
        errorOccured(aborted());
        stopReadTimer();
        onStop();
    });
}

void RTPReaderBase::closeSocket()
{
    m_session.close();
}

void RTPReaderBase::onStop()
{
}

// ---------------------------------------------------------------------------------------------

RTPReaderUDP::RTPReaderUDP(
    boost::shared_ptr<asio::ConnectionInfo> info, std::string const& url, int port, ILogger* logger)
    : RTPReaderBase(std::move(info), url, port, logger), m_buffer(Limits::RTP_UDP_DATAGRAM_SIZE),
      m_bufferSize(262144), m_commandTimer(m_io)
{
}

RTPReaderUDP::~RTPReaderUDP()
{
    boost::system::error_code ignored;
    m_commandTimer.cancel(ignored);
    drain();
}

void RTPReaderUDP::receive()
{
    if (!m_socket)
        return;
    launchReadTimer();
    receiveDatagram();
    if (!m_draining && !m_stopped.load() && !m_error)
        drainConnection();
}

void RTPReaderUDP::drainConnection()
{
    m_draining = true;
    m_drainBuffer.resize(4096);
    m_session.socket().async_read_some(boost::asio::buffer(m_drainBuffer),
        [this](boost::system::error_code const& ec, std::size_t) {
            // A closed connection ends the draining only: the read timer tells whether media still comes.
            if (ec || m_error || m_stopped.load())
                m_draining = false;
            else
                drainConnection();
        });
}

void RTPReaderUDP::receiveDatagram()
{
    m_socket->async_receive_from(boost::asio::buffer(m_buffer), m_sender,
        [this](boost::system::error_code const& ec, std::size_t n) { process(ec, n); });
}

void RTPReaderUDP::process(boost::system::error_code const& ec, std::size_t n)
{
    if (!ec && !m_error) {
        // Only the server sends the media: a datagram from anywhere else is dropped, and does not
        // count as data for the read timer.
        boost::system::error_code e;
        auto const server = m_session.socket().socket().remote_endpoint(e);
        if (!e && m_sender.address() != server.address()) {
            receiveDatagram();
            return;
        }
    }
    stopReadTimer();
    if (ec) {
        if (ec != boost::asio::error::operation_aborted && !m_error) {
            errorOccured(ec);
            closeSocket();
        }
        return;
    }
    if (m_error)
        return;
    if (m_packetSink)
        m_packetSink->onPacket(m_buffer.data(), m_buffer.data() + n);
    receive();
}

void RTPReaderUDP::handleRTSPSetup(boost::system::error_code const& ec, int status, int clientPort, int)
{
    handleRTSPSession(ec, status);
    if (!m_socket)
        throw boost::system::system_error(boost::asio::error::bad_descriptor, "local_endpoint");
    boost::system::error_code e;
    auto const local = m_socket->local_endpoint(e);
    if (e)
        throw boost::system::system_error(e, "local_endpoint");
    if (clientPort != local.port())
        ZELM_WARNING(m_logger,
            "client_port is not valid: was requested port " << clientPort << ", returned port " << local.port());
}

void RTPReaderUDP::handleRTSPTeardown(boost::system::error_code const&, int)
{
    boost::system::error_code ignored;
    m_commandTimer.cancel(ignored);
    if (m_socket)
        m_socket->close(ignored);
}

void RTPReaderUDP::rtspCommandTimeout(boost::system::error_code const& ec)
{
    if (ec == boost::asio::error::operation_aborted)
        return;
    closeSocket();
}

void RTPReaderUDP::closeSocket()
{
    RTPReaderBase::closeSocket();
    boost::system::error_code ignored;
    if (m_socket)
        m_socket->close(ignored);
}

void RTPReaderUDP::onStop()
{
    boost::system::error_code ignored;
    m_commandTimer.expires_from_now(asio::DEFAULT_CONNECT_TIMEOUT, ignored);
    m_commandTimer.async_wait([this](boost::system::error_code const& ec) { rtspCommandTimeout(ec); });
    // The TEARDOWN answer is read by the session: the drain, the only read on the connection, ends first.
    if (m_draining)
        m_session.socket().socket().cancel(ignored);
    m_session.teardown([this](boost::system::error_code const& ec, int status) { handleRTSPTeardown(ec, status); });
}

// ---------------------------------------------------------------------------------------------

RTPReaderTCP::RTPReaderTCP(
    boost::shared_ptr<asio::ConnectionInfo> info, std::string const& url, int port, ILogger* logger)
    : RTPReaderBase(std::move(info), url, port, logger), m_commandTimer(m_io)
{
}

RTPReaderTCP::~RTPReaderTCP()
{
    boost::system::error_code ignored;
    m_commandTimer.cancel(ignored);
    drain();
}

void RTPReaderTCP::handleRTSPPlay(boost::system::error_code const& ec, int status)
{
    if (!ec && http::isSuccessStatus(status)) {
        // Frames that came in the same segments as the PLAY answer are in the buffer already.
        m_chain.filter(m_session.responseBuffer());
        receive();
    }
}

void RTPReaderTCP::receive()
{
    boost::asio::streambuf& buffer = m_session.responseBuffer();
    std::size_t const room = buffer.max_size() - buffer.size();
    if (room == 0) {
        // Cannot happen with a working filter (it keeps at most one frame or answer); a stream
        // that still gets here has lost its framing.
        errorOccured(boost::asio::error::message_size);
        closeSocket();
        return;
    }
    launchReadTimer();
    m_receiving = true;
    auto space = buffer.prepare(std::min(room, TCP_READ_SIZE));
    m_session.socket().async_read_some(boost::asio::mutable_buffer(space.data(), space.size()),
        [this](boost::system::error_code const& ec, std::size_t n) { process(ec, n); });
}

void RTPReaderTCP::process(boost::system::error_code const& ec, std::size_t n)
{
    m_receiving = false;
    stopReadTimer();
    if (ec) {
        boost::system::error_code ignored;
        m_commandTimer.cancel(ignored); // the connection is gone: a stop has nothing left to wait for
        if (!m_error)
            errorOccured(ec);
        return;
    }
    if (m_error)
        return;
    boost::asio::streambuf& buffer = m_session.responseBuffer();
    buffer.commit(n);
    m_chain.filter(buffer);
    receive();
}

void RTPReaderTCP::onStop()
{
    // The TEARDOWN closes the connection once written; the pending read then ends. Should the
    // write never complete, the connection is closed after the command time-out all the same.
    m_session.teardown();
    if (m_receiving) {
        boost::system::error_code ignored;
        m_commandTimer.expires_from_now(asio::DEFAULT_CONNECT_TIMEOUT, ignored);
        m_commandTimer.async_wait([this](boost::system::error_code const& ec) {
            if (ec != boost::asio::error::operation_aborted)
                closeSocket();
        });
    }
}

} // namespace Utility
} // namespace Zelm
