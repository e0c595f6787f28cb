// A minimal blocking RTSP 1.0 client (RFC 2326) for one interleaved RTP stream: the constructor
// connects and runs OPTIONS, DESCRIBE, SETUP of the first track over interleaved TCP and PLAY;
// the caller then reads the frames from socket() and readBuffer(); the destructor sends TEARDOWN.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/shared_ptr.hpp>

#include "http/HttpHeaders.h"
#include "http/HttpMessage.h"
#include "net/ConnectionInfo.h"
#include "sdp/SessionDescription.h"

namespace Zelm {
namespace http {

// An answer whose status is neither 2xx nor 302: what() is its reason text.
class HttpError : public std::runtime_error {
public:
    HttpError(std::string const& reason, int status) : std::runtime_error(reason), m_status(status) {}
    int status() const { return m_status; }

private:
    int m_status;
};

class RTSPSession {
public:
    // url: the request path ("/live/main") or a whole RTSP URL, whose port (554 without one) and
    // path are then taken; with a path the port is 554, never the description's. The
    // track set up is the first media section's control attribute ("trackID=1" when the SDP does
    // not parse or names none). Every transfer is bounded by 10 s. Throws boost::system::system_error
    // for transfer failures (110 for a time-out), HttpError for a refused step, std::runtime_error
    // "No content length" for a DESCRIBE answer without one, std::invalid_argument for an empty
    // description or url.
    RTSPSession(boost::asio::io_context& io, boost::shared_ptr<asio::ConnectionInfo> info, std::string const& url);
    // Sends TEARDOWN (failures are swallowed); the connection closes.
    ~RTSPSession();
    RTSPSession(RTSPSession const&) = delete;
    RTSPSession& operator=(RTSPSession const&) = delete;

    // Sends one request for url (a path) with the headers and returns the answer's status line and
    // headers; a body it announces is read and dropped. The status is not checked.
    boost::shared_ptr<HttpResponse> sendRTPRequest(std::string const& method, HttpHeaders const& headers,
        std::string const& url);
    // Stores the first number of "interleaved=a[-b]" as the RTP channel; keeps it otherwise.
    // Throws boost::bad_lexical_cast for a number that does not fit 32 bits.
    void parseTransportHeader(std::string const& transport);

    boost::asio::io_context& ioContext() { return m_io; }
    boost::asio::ip::tcp::socket& socket() { return m_socket; }
    // May already hold the first media bytes after the constructor.
    boost::asio::streambuf& readBuffer() { return m_readBuffer; }
    std::uint32_t rtpChannel() const { return m_rtpChannel; }
    std::vector<Utility::SDP::SessionDescription> const& sessionDescriptions() const { return m_sessionDescription; }
    HttpHeaders const& requestHeaders() const { return m_requestHeaders; }
    std::string const& url() const { return m_url; }
    std::string const& setupPath() const { return m_setupPath; }

private:
    void check(boost::shared_ptr<HttpResponse> const& response) const;
    void readAtLeast(std::size_t bytes);

    boost::asio::io_context& m_io;
    boost::asio::ip::tcp::socket m_socket;
    boost::asio::streambuf m_readBuffer;
    std::string m_url;
    HttpHeaders m_requestHeaders;
    std::uint32_t m_cseq = 0;
    std::uint32_t m_rtpChannel = 0;
    std::vector<Utility::SDP::SessionDescription> m_sessionDescription;
    std::string m_setupPath;
};

} // namespace http
} // namespace Zelm
