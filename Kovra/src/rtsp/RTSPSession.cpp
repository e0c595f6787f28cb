// A minimal blocking RTSP 1.0 client (RFC 2326) for one interleaved RTP stream.
#include "rtsp/RTSPSession.h"

#include <istream>
#include <sstream>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>
#include <boost/regex.hpp>
#include <boost/system/system_error.hpp>

#include "Limits.h"
#include "http/HttpConstants.h"
#include "http/HttpSession.h"
#include "net/Url.h"
#include "rtsp/RtspConstants.h"
#include "rtsp/RtspHeaderParsers.h"
#include "rtsp/RtspUrl.h"
#include "rtsp/Socket.h"
#include "sdp/SdpConstants.h"

namespace Zelm {
namespace http {

namespace {

typedef asio::TimedTransferer<asio::detail::ThrowTransferError> Transfer;

// A failed transfer ends the connection, so that a later request (the destructor's TEARDOWN
// among them) fails at once: the end of the stream is signalled only once, and a server that
// closes only its own half (as a lingering close does) sends no reset, so a later read would wait
// the whole time-out.
void runOrClose(Transfer& transfer, boost::asio::ip::tcp::socket& socket)
{
    try {
        transfer.run();
    } catch (...) {
        boost::system::error_code ignored;
        socket.close(ignored);
        throw;
    }
}

// The control attribute of the first media section, empty without one.
std::string firstTrackControl(Utility::SDP::SessionDescription const& sd)
{
    if (sd.mediaDescriptions.empty() || !sd.mediaDescriptions.front().fields)
        return std::string();
    for (auto const& attribute : sd.mediaDescriptions.front().fields->attributes)
        if (attribute.name == "control" && attribute.value)
            return *attribute.value;
    return std::string();
}

} // namespace

RTSPSession::RTSPSession(
    boost::asio::io_context& io, boost::shared_ptr<asio::ConnectionInfo> info, std::string const& url)
    : m_io(io), m_socket(io), m_readBuffer(Limits::RTSP_READ_BUFFER_SIZE), m_url(url)
{
    if (!info || url.empty())
        throw std::invalid_argument("RTSPSession needs a connection description and a url");
    boost::asio::ip::tcp::endpoint endpoint = info->endpoint;
    if (isRtspUrl(url)) {
        Utility::UrlInfo parts;
        if (!Utility::parseUrl(url, parts))
            throw std::invalid_argument("RTSPSession: unreadable url");
        endpoint.port(static_cast<unsigned short>(parts.port ? *parts.port : DEFAULT_RTSP_PORT));
        m_url = parts.path.empty() ? "/" : parts.path;
    } else {
        // Drivers pass the device's description, whose port is as a rule the web server's.
        endpoint.port(DEFAULT_RTSP_PORT);
    }
    asio::timedConnect(m_socket, endpoint, asio::DEFAULT_CONNECT_TIMEOUT, nullptr);

    check(sendRTPRequest(RTSP_METHOD_OPTIONS, m_requestHeaders, m_url));

    m_requestHeaders.set(HTTP_HEADER_ACCEPT, CONTENT_TYPE_SDP);
    auto const describe = sendRTPRequest(RTSP_METHOD_DESCRIBE, m_requestHeaders, m_url);
    check(describe);
    m_requestHeaders.remove(HTTP_HEADER_ACCEPT);
    // sendRTPRequest leaves the DESCRIBE body in the buffer: only that body is the SDP.
    int const length = describe->contentLength();
    if (length < 0 || static_cast<std::size_t>(length) > Limits::RTSP_CONTENT_LENGTH)
        throw std::runtime_error("No content length");
    readAtLeast(static_cast<std::size_t>(length));
    m_sessionDescription.resize(1);
    char const* first = static_cast<char const*>(m_readBuffer.data().data());
    if (!Utility::SDP::parseSDP(first, first + length, m_sessionDescription[0]))
        m_sessionDescription.clear();
    m_readBuffer.consume(static_cast<std::size_t>(length));

    std::string control = m_sessionDescription.empty() ? std::string() : firstTrackControl(m_sessionDescription[0]);
    if (control.empty() || control == "*")
        control = "trackID=1";
    if (isRtspUrl(control)) {
        Utility::UrlInfo parts;
        m_setupPath = Utility::parseUrl(control, parts) && !parts.path.empty() ? parts.path : m_url;
    } else {
        appendUrlPath(m_setupPath, m_url, control);
    }
    m_requestHeaders.set(HTTP_HEADER_TRANSPORT, "RTP/AVP/TCP;unicast;interleaved=0-1");
    auto const setup = sendRTPRequest(RTSP_METHOD_SETUP, m_requestHeaders, m_setupPath);
    check(setup);
    std::string const& session = setup->headers.get(HTTP_HEADER_SESSION);
    std::string id;
    int timeout = 0;
    if (!session.empty() && parseSessionHeader(session, id, timeout))
        m_requestHeaders.set(HTTP_HEADER_SESSION, id);
    parseTransportHeader(setup->headers.get(HTTP_HEADER_TRANSPORT));
    m_requestHeaders.remove(HTTP_HEADER_TRANSPORT);

    check(sendRTPRequest(RTSP_METHOD_PLAY, m_requestHeaders, m_url));
}

RTSPSession::~RTSPSession()
{
    try {
        sendRTPRequest(RTSP_METHOD_TEARDOWN, m_requestHeaders, m_url);
    } catch (std::exception const&) {
        // the server may have closed the connection already
    }
    boost::system::error_code ignored;
    m_socket.close(ignored);
}

void RTSPSession::check(boost::shared_ptr<HttpResponse> const& response) const
{
    if (!isSuccessStatus(response->status))
        throw HttpError(response->reason, response->status);
}

void RTSPSession::readAtLeast(std::size_t bytes)
{
    if (m_readBuffer.size() >= bytes)
        return;
    Transfer transfer(m_socket, asio::DEFAULT_CONNECT_TIMEOUT);
    boost::asio::async_read(m_socket, m_readBuffer, boost::asio::transfer_exactly(bytes - m_readBuffer.size()),
        [&transfer](boost::system::error_code const& ec, std::size_t n) { transfer.handleTransfer(ec, n); });
    runOrClose(transfer, m_socket);
}

boost::shared_ptr<HttpResponse> RTSPSession::sendRTPRequest(
    std::string const& method, HttpHeaders const& headers, std::string const& url)
{
    auto const remote = m_socket.remote_endpoint(); // throws "remote_endpoint" when not connected
    if (!isRtspToken(method) || !isSingleLine(url))
        throw boost::system::system_error(
            boost::system::error_code(EINVAL, boost::system::system_category()), "request line");
    std::ostringstream text;
    text << method << " rtsp://" << urlHostText(remote.address()) << url << " RTSP/1.0\r\n"
         << RTSP_HEADER_CSEQ << ": " << (m_cseq + 1) << "\r\n"
         << headers;
    if (!text)
        throw boost::system::system_error(
            boost::system::error_code(EINVAL, boost::system::system_category()), "request headers");
    ++m_cseq;
    std::string const request = text.str();
    {
        Transfer transfer(m_socket, asio::DEFAULT_CONNECT_TIMEOUT);
        boost::asio::async_write(m_socket, boost::asio::buffer(request),
            [&transfer](boost::system::error_code const& ec, std::size_t n) { transfer.handleTransfer(ec, n); });
        runOrClose(transfer, m_socket);
    }
    std::size_t headSize = 0;
    {
        Transfer transfer(m_socket, asio::DEFAULT_CONNECT_TIMEOUT);
        // Firmware ends lines with CR LF, a bare LF or CR CR LF: the head ends at the empty line
        // whichever it writes, as in the other RTSP clients.
        boost::asio::async_read_until(m_socket, m_readBuffer, &Utility::detail::matchHeaderEnd,
            [&transfer, &headSize](boost::system::error_code const& ec, std::size_t n) {
                headSize = n;
                transfer.handleTransfer(ec, n);
            });
        runOrClose(transfer, m_socket);
    }
    auto response = boost::make_shared<HttpResponse>();
    {
        std::istringstream head(std::string(static_cast<char const*>(m_readBuffer.data().data()), headSize));
        head >> *response;
    }
    m_readBuffer.consume(headSize);
    // A body of any other answer would stand in front of the next answer or of the media.
    if (method != RTSP_METHOD_DESCRIBE) {
        int const length = response->contentLength();
        if (length > 0 && static_cast<std::size_t>(length) <= Limits::RTSP_CONTENT_LENGTH) {
            readAtLeast(static_cast<std::size_t>(length));
            m_readBuffer.consume(static_cast<std::size_t>(length));
        }
    }
    return response;
}

void RTSPSession::parseTransportHeader(std::string const& transport)
{
    if (transport.empty())
        return;
    static boost::regex const RE_INTERLEAVED("interleaved=(\\d+)(?:-\\d+)?");
    boost::smatch match;
    if (boost::regex_search(transport, match, RE_INTERLEAVED))
        m_rtpChannel = boost::lexical_cast<std::uint32_t>(match[1].str());
}

} // namespace http
} // namespace Zelm
