// The light RTP readers: a blocking receive loop over the asynchronous RTSP session, with RTP
// (RFC 3550) arriving as UDP datagrams or as interleaved frames of the RTSP connection (RFC 2326
// section 10.12). The constructor connects and reads the SDP, the derived reader sets its tracks
// up, and play runs the stream in the calling thread until stop or an error ends it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/detail/noncopyable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/mpl/vector.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "filters/StreamFilter.h"
#include "net/ConnectionInfo.h"
#include "rtsp/AsyncRTSPSession.h"
#include "rtsp/RtspInterleaved.h"
#include "sdk/Logger.h"

namespace Zelm {
namespace Utility {

class RTPReaderBase : private boost::asio::detail::noncopyable {
public:
    // Connects to the address of info on port, sends OPTIONS and DESCRIBE and returns once the
    // SDP is read or the connection failed (logged; the reader then has no session description).
    RTPReaderBase(boost::shared_ptr<asio::ConnectionInfo> info, std::string const& url, int port, ILogger* logger);
    virtual ~RTPReaderBase();

    // Sends PLAY and runs the reader in the calling thread until it ends; the recorded error:
    // operation_aborted after stop, 110 after 10 s without data, the receive or PLAY error else.
    boost::system::error_code play();
    // Ends play from any thread; the work is done on the reader's io_context.
    void stop();
    void errorOccured(boost::system::error_code ec);

    http::AsyncRTSPSession& session() { return m_session; }
    boost::asio::io_context& ioContext() { return m_io; }
    boost::system::error_code const& error() const { return m_error; }
    // The keep-alive request's method ("OPTIONS" unless set) and period.
    void setKeepAliveMethod(std::string const& method) { m_keepAliveMethod = method; }
    boost::posix_time::time_duration keepAlivePeriod() const;

protected:
    virtual void handleRTSPSession(boost::system::error_code const& ec, int status);
    virtual void handleRTSPPlay(boost::system::error_code const& ec, int status);
    virtual void handleKeepAlive(boost::system::error_code const& ec);
    virtual void closeSocket();
    virtual void onStop();

    void launchReadTimer();
    void stopReadTimer();
    void readTimeout(boost::system::error_code const& ec);
    void keepAliveTimeout(boost::system::error_code const& ec);
    // Ends every pending operation and runs their completions (with operation_aborted) before a
    // level of the reader goes away, so that none runs on a destroyed object.
    void drain();

    boost::asio::io_context m_io;
    http::AsyncRTSPSession m_session;
    boost::system::error_code m_error;
    ILogger* m_logger;
    boost::asio::deadline_timer m_readTimer;
    std::string m_keepAliveMethod;
    boost::asio::deadline_timer m_keepAliveTimer;
    boost::recursive_mutex m_mutex;
    std::atomic<std::int32_t> m_stopped;

private:
    void baseKeepAlive(boost::system::error_code const& ec);
};

// RTP over UDP: the derived reader opens and binds the UDP socket on ioContext(), sets the packet
// sink, sends setupUDP with the socket's local port and handleRTSPSetup as completion, and calls
// receive (for example from its own handleRTSPPlay).
class RTPReaderUDP : public RTPReaderBase {
public:
    RTPReaderUDP(boost::shared_ptr<asio::ConnectionInfo> info, std::string const& url, int port, ILogger* logger);
    ~RTPReaderUDP() override;

    void receive();
    void process(boost::system::error_code const& ec, std::size_t n);
    // Throws boost::system::system_error for a failed SETUP (its error, or 256 of the library's
    // category for an answer that is no success) and when the UDP socket has no local endpoint.
    void handleRTSPSetup(boost::system::error_code const& ec, int status, int clientPort, int channel);
    void handleRTSPTeardown(boost::system::error_code const& ec, int status);
    void rtspCommandTimeout(boost::system::error_code const& ec);

    boost::shared_ptr<boost::asio::ip::udp::socket> m_socket;
    std::vector<char> m_buffer;
    std::uint32_t m_bufferSize;
    boost::shared_ptr<http::IRTSPPacketSink> m_packetSink;

protected:
    void closeSocket() override;
    void onStop() override;

    boost::asio::deadline_timer m_commandTimer;

private:
    void receiveDatagram();
    void drainConnection();
    boost::asio::ip::udp::endpoint m_sender;
    // The answers to keep-alives, read and dropped while the media comes over UDP: left unread
    // they would fill the connection until the server can write no more.
    std::vector<char> m_drainBuffer;
    bool m_draining = false;
};

// RTP over the RTSP connection: the derived reader registers a sink per channel and sends
// setupTCP with the channel numbers.
class RTPReaderTCP : public RTPReaderBase {
public:
    typedef StreamFilter<boost::mpl::vector<http::RTSPDeInterleavingFilter>> Chain;

    RTPReaderTCP(boost::shared_ptr<asio::ConnectionInfo> info, std::string const& url, int port, ILogger* logger);
    ~RTPReaderTCP() override;

    void setSink(std::uint32_t channel, http::IRTSPPacketSink* sink) { m_chain.get<0>().setSink(channel, sink); }
    void receive();
    void process(boost::system::error_code const& ec, std::size_t n);

protected:
    void handleRTSPPlay(boost::system::error_code const& ec, int status) override;
    void onStop() override;

    Chain m_chain;
    boost::asio::deadline_timer m_commandTimer;
    bool m_receiving = false; // a read of the connection is pending
};

} // namespace Utility
} // namespace Zelm
