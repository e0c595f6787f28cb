// The RTSP client object (RFC 2326): settings and their defaults, the entry points that make a
// session or hand it work, caller-built requests, and the track and back-channel operations.
#include "rtsp/RTSPClient.h"

#include <cstring>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include "core/Errors.h"
#include "rtsp/RTSPClientSession.h"
#include "rtsp/RtspConstants.h"
#include "rtsp/RtspUrl.h"

namespace Zelm {
namespace Utility {
namespace {

char const* const TRANSPORT_PROTOCOL_NAMES[] = {"udp", "tcp", "multicast", "rtspoverhttp", "ssl/tcp", "rtspoverhttps"};

boost::system::error_code invalidArgument()
{
    return makeSystemError(EINVAL);
}

std::string hostName()
{
    boost::system::error_code ec;
    std::string name = boost::asio::ip::host_name(ec);
    return ec ? std::string() : name;
}

} // namespace

// ------------------------------------------------------------------------------------------------ Request

RTSPClient::Request::Request(std::string const& method, ResponseHandler handler, RTSPClient& client)
    : m_data(boost::make_shared<RequestData>(client.ioContext))
{
    if (!handler.empty())
        m_data->stepVariant = handler;
    initializeRequest(method, client);
}

RTSPClient::Request::Request(
    std::string const& method, SessionHandler member, RTSPClient& client, StepVariant const& variant)
    : m_data(boost::make_shared<RequestData>(client.ioContext))
{
    m_data->handler = member;
    m_data->stepVariant = variant;
    initializeRequest(method, client);
}

RTSPClient::Request::~Request() = default;

void RTSPClient::Request::initializeRequest(std::string const& method, RTSPClient& client)
{
    m_data->method = method;
    m_data->version = "RTSP/1.0";
    m_data->headers.add(http::HTTP_HEADER_USER_AGENT, client.userAgent);
    for (auto const& header : client.extraHeaders)
        m_data->headers.insert(header);
}

void RTSPClient::Request::setUri(std::string const& uri)
{
    m_data->uri = uri;
}

http::HttpHeaders& RTSPClient::Request::headers()
{
    return m_data->headers;
}

// ------------------------------------------------------------------------------------------------ TrackInitializer

RTSPClient::TrackInitializer::TrackInitializer(SDP::MediaTrack const& track, RTSPClient& client)
    : m_track(boost::make_shared<MediaTrack>(client.ioContext, client.logger.get()))
{
    m_track->statistics.clockRate = track.format.clockRate;
    m_track->control = track.control;
    m_track->direction = track.direction;
    // A format without a payload type (or a dynamic one out of range) keeps 127.
    if (track.format.payloadType <= 127)
        m_track->payloadType = static_cast<std::uint8_t>(track.format.payloadType);
}

RTSPClient::TrackInitializer::TrackInitializer(TrackInitializer&& other) noexcept : m_track(std::move(other.m_track))
{
}

RTSPClient::TrackInitializer::~TrackInitializer() = default;

DynamicStreamFilter& RTSPClient::TrackInitializer::filter()
{
    return m_track->filter;
}

boost::shared_ptr<RTSPClient::MediaTrack> RTSPClient::TrackInitializer::release()
{
    return std::move(m_track);
}

// ------------------------------------------------------------------------------------------------ RTSPClient

RTSPClient::RTSPClient(boost::asio::io_context& io, ILogger* hostLogger)
    : ioContext(io),
      logger(boost::make_shared<ConnectionLoggerDecorator>(this, hostLogger, !LoggerDetail::isDecorator(hostLogger))),
      defaultSteps(0),
      keepAliveCommand(http::RTSP_METHOD_OPTIONS),
      playRange("npt=now-"),
      rtcpCname(hostName()),
      requestTimeout(asio::DEFAULT_CONNECT_TIMEOUT),
      defaultRtpTimeout(asio::DEFAULT_CONNECT_TIMEOUT),
      udpReceiveBufferSize(256000),
      tcpReceiveBufferSize(0),
      transportProtocol(UDP),
      userAgent("Quillet"),
      useTransportSsrc(true),
      useRtpReorderer(false),
      blocksize(0),
      initEmptySsrc(false),
      restoreTcpStream(true),
      singleTrack(false)
{
}

RTSPClient::~RTSPClient() = default;

std::string RTSPClient::url(boost::shared_ptr<asio::ConnectionInfo> const& info, std::string const& path)
{
    if (!info)
        return std::string();
    // An IPv6 address goes in brackets: "rtsp://::1:554/x" would read as a host "::1:554".
    std::string text = "rtsp://" + http::urlHostText(info->endpoint.address());
    if (info->endpoint.port() != 0)
        text += ":" + std::to_string(info->endpoint.port());
    return text + path;
}

char const* RTSPClient::getTransportProtocolName(TransportProtocol protocol)
{
    if (protocol > RTSP_OVER_HTTPS)
        return "";
    return TRANSPORT_PROTOCOL_NAMES[protocol];
}

RTSPClient::TransportProtocol RTSPClient::getTransportProtocol(char const* name)
{
    if (!name)
        return NO_PROTOCOL;
    for (std::uint32_t i = 0; i <= RTSP_OVER_HTTPS; ++i)
        if (std::strcmp(name, TRANSPORT_PROTOCOL_NAMES[i]) == 0)
            return static_cast<TransportProtocol>(i);
    return NO_PROTOCOL;
}

void RTSPClient::start(boost::shared_ptr<asio::ConnectionInfo> const& info, std::string const& path,
    StartHandler handler, ISocket* socket)
{
    std::unique_ptr<ISocket> owned(socket);
    boost::system::error_code ec;
    if (!info) {
        ec = invalidArgument();
    } else {
        // Bits other than the four steps mean nothing and would block later step sets.
        int const steps = defaultSteps == 0 ? 15 : static_cast<int>(defaultSteps & 15);
        ec = initializeInternal(url(info, path), info->endpoint, info->login, info->password, handler, steps,
            info->authKind == 1, owned.get());
        if (!ec)
            owned.release(); // the session owns it now
    }
    if (ec && handler)
        boost::asio::post(ioContext, [handler, ec] { handler(ec); });
}

void RTSPClient::start(UrlInfo const& urlInfo, bool digestOnly, StartHandler handler)
{
    std::string const host = http::bareHost(urlInfo.host);
    boost::asio::ip::tcp::endpoint endpoint;
    if (!asio::resolveAddress(host, endpoint, "")) {
        ZELM_ERROR(logger.get(), "Invalid address " << host);
        if (handler)
            boost::asio::post(ioContext, [handler] { handler(invalidArgument()); });
        return;
    }
    // Without a port in the URL the RTSP default applies, as for the other entry points.
    endpoint.port(static_cast<unsigned short>(urlInfo.port ? *urlInfo.port : http::DEFAULT_RTSP_PORT));
    std::string text = (urlInfo.scheme ? *urlInfo.scheme : std::string("rtsp")) + "://"
        + http::urlHostText(endpoint.address());
    if (urlInfo.port)
        text += ":" + std::to_string(*urlInfo.port);
    text += urlInfo.path;
    boost::system::error_code const ec = initializeInternal(
        text, endpoint, urlInfo.login(), urlInfo.password(), handler, 15, digestOnly, nullptr);
    if (ec && handler)
        boost::asio::post(ioContext, [handler, ec] { handler(ec); });
}

boost::system::error_code RTSPClient::initialize(
    boost::shared_ptr<asio::ConnectionInfo> info, std::string const& path, StartHandler handler)
{
    if (!info)
        return invalidArgument();
    return initializeInternal(
        url(info, path), info->endpoint, info->login, info->password, handler, 0, info->authKind == 1, nullptr);
}

boost::system::error_code RTSPClient::initialize(std::string const& urlText, std::string const& login,
    std::string const& password, StartHandler handler, bool digestOnly)
{
    // Credentials in the URL would go out in every request line and show in every log of it.
    std::string urlLogin;
    std::string urlPassword;
    std::string const bare = http::removeUrlCredentials(urlText, &urlLogin, &urlPassword);
    bool const useUrlCredentials = login.empty() && password.empty();
    return initializeInternal(bare, boost::asio::ip::tcp::endpoint(), useUrlCredentials ? urlLogin : login,
        useUrlCredentials ? urlPassword : password, handler, 0, digestOnly, nullptr);
}

boost::system::error_code RTSPClient::initializeInternal(std::string const& urlText,
    boost::asio::ip::tcp::endpoint endpoint, std::string const& login, std::string const& password,
    StartHandler handler, int steps, bool digestOnly, ISocket* socket)
{
    if (session.lock())
        return boost::system::error_code(EINPROGRESS, boost::system::generic_category());
    boost::shared_ptr<Session> created = boost::make_shared<Session>(
        *this, handler, urlText, login, password, static_cast<std::uint32_t>(steps), transportProtocol, digestOnly);
    if (endpoint == boost::asio::ip::tcp::endpoint()) {
        UrlInfo info;
        if (!parseUrl(urlText, info)) {
            created->m_startHandler.clear(); // never connected: the caller hears of it here
            return invalidArgument();
        }
        boost::system::error_code ignored;
        endpoint.address(boost::asio::ip::make_address(http::bareHost(info.host), ignored));
        endpoint.port(static_cast<unsigned short>(info.port ? *info.port : http::DEFAULT_RTSP_PORT));
    }
    session = created;
    // The connect runs on the io_context (at once when called there), so that the session's
    // sockets and timers are touched from its threads only.
    boost::asio::dispatch(ioContext, [created, endpoint, socket] { created->connect(endpoint, socket); });
    return boost::system::error_code();
}

void RTSPClient::performDefaultSteps(int steps, StepsHandler handler, http::HttpHeaders const& headers)
{
    boost::shared_ptr<Session> live = session.lock();
    if (!live) {
        if (handler)
            boost::asio::post(ioContext, [handler] {
                handler(boost::system::error_code(EINVAL, boost::system::generic_category()), boost::none);
            });
        return;
    }
    boost::asio::post(ioContext, [live, steps, handler, headers] {
        // A set without any of the four step bits would start nothing and never answer.
        if ((steps & 15) == 0) {
            live->callUserStepsHandler(
                handler, boost::system::error_code(EINVAL, boost::system::generic_category()), boost::none);
            return;
        }
        if (!live->setSteps(steps & 15)) {
            live->callUserStepsHandler(
                handler, boost::system::error_code(EINPROGRESS, boost::system::generic_category()), boost::none);
            return;
        }
        live->processNextStep(handler, headers);
    });
}

void RTSPClient::pause(ResponseHandler handler)
{
    boost::shared_ptr<Session> live = session.lock();
    if (!live) {
        if (handler)
            boost::asio::post(ioContext, [handler] {
                handler(invalidArgument(), http::HeaderMultimap(), boost::iterator_range<char const*>());
            });
        return;
    }
    boost::asio::post(ioContext, [live, handler] { live->sendPauseRequest(handler); });
}

bool RTSPClient::teardown(boost::system::error_code const& reason)
{
    boost::shared_ptr<Session> live = session.lock();
    if (!live)
        return false;
    boost::asio::dispatch(ioContext, [live, reason] { live->sendTeardownRequest(reason); });
    return true;
}

void RTSPClient::sendRequest(Request&& request)
{
    boost::shared_ptr<RequestData> record = std::move(request.m_data);
    if (!record)
        return;
    boost::shared_ptr<Session> live = session.lock();
    if (!live) {
        if (ResponseHandler const* handler = boost::get<ResponseHandler>(&record->stepVariant)) {
            ResponseHandler const copy = *handler;
            boost::asio::post(ioContext, [copy] {
                copy(invalidArgument(), http::HeaderMultimap(), boost::iterator_range<char const*>());
            });
        }
        return;
    }
    record->handler = record->method == http::RTSP_METHOD_PAUSE ? &Session::handlePauseRequest
                                                                 : &Session::handleUserRequest;
    boost::asio::dispatch(ioContext, [live, record] { live->postRequest(record); });
}

boost::weak_ptr<RTSPClient::MediaTrack> RTSPClient::addTrack(TrackInitializer&& initializer)
{
    boost::shared_ptr<Session> live = session.lock();
    if (!live) {
        initializer.release();
        return boost::weak_ptr<MediaTrack>();
    }
    return live->addTrack(std::move(initializer));
}

boost::weak_ptr<RTSPClient::MediaTrack> RTSPClient::addTrack(SDP::MediaTrack const& track)
{
    boost::shared_ptr<Session> live = session.lock();
    if (!live)
        return boost::weak_ptr<MediaTrack>();
    return live->initializeMediaTrack(track);
}

boost::posix_time::time_duration RTSPClient::getTrackRtpTimeout(std::string const& control) const
{
    if (trackRtpTimeouts.empty())
        return defaultRtpTimeout; // asked for every packet; drivers rarely set a track's own
    auto found = trackRtpTimeouts.find(control);
    return found == trackRtpTimeouts.end() ? defaultRtpTimeout : found->second;
}

void RTSPClient::setTrackRtpTimeout(std::string const& control, boost::posix_time::time_duration const& timeout)
{
    trackRtpTimeouts[control] = timeout;
}

void RTSPClient::sendPacket(boost::weak_ptr<MediaTrack> track, char const* data, unsigned long size,
    unsigned int timestamp, PacketHandler handler)
{
    // 12 bytes of RTP header must fit the 16-bit length of an interleaved frame, and a UDP
    // datagram cannot hold more either.
    if (!data || size > 65535 - 12) {
        if (handler)
            boost::asio::post(ioContext, [handler] { handler(invalidArgument()); });
        return;
    }
    // The caller's bytes are copied here, once, behind room for the interleaved and RTP headers:
    // the send itself runs on the io_context.
    std::vector<char> frame(16 + size);
    std::copy(data, data + size, frame.begin() + 16);
    boost::weak_ptr<Session> weakSession = session;
    boost::asio::io_context* io = &ioContext;
    boost::asio::dispatch(ioContext, [weakSession, track, timestamp, handler, io, frame = std::move(frame)]() mutable {
        boost::shared_ptr<Session> live = weakSession.lock();
        boost::shared_ptr<MediaTrack> target = track.lock();
        if (!live || !target) {
            if (handler)
                boost::asio::post(*io, [handler] { handler(invalidArgument()); });
            return;
        }
        live->sendPacket(target, std::move(frame), timestamp, handler);
    });
}

boost::shared_ptr<asio::ConnectionInfo> setDefaultRtspPort(boost::shared_ptr<asio::ConnectionInfo> info)
{
    if (!info)
        return info;
    boost::shared_ptr<asio::ConnectionInfo> copy = boost::make_shared<asio::ConnectionInfo>(*info);
    copy->endpoint.port(static_cast<unsigned short>(http::DEFAULT_RTSP_PORT));
    return copy;
}

} // namespace Utility
} // namespace Zelm
