// The RTSP client session's default steps (OPTIONS, DESCRIBE, SETUP of every track, PLAY; RFC
// 2326 section 10) as a step machine, PAUSE, TEARDOWN, caller requests and the keep-alive that
// holds the server's session open.
#include "rtsp/RTSPClientSession.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/post.hpp>

#include "core/Errors.h"
#include "core/FileLogger.h"
#include "rtsp/RtspConstants.h"
#include "rtsp/RtspHeaderParsers.h"
#include "rtsp/RtspUrl.h"

namespace Zelm {
namespace Utility {
namespace {

boost::system::error_code const SUCCESS;

boost::system::error_code genericError(int value)
{
    return boost::system::error_code(value, boost::system::generic_category());
}

// "scheme://" at the start, the scheme made of letters (rtsp, rtsps, http, https).
bool hasScheme(std::string const& text)
{
    std::size_t const colon = text.find("://");
    if (colon == std::string::npos || colon == 0)
        return false;
    for (std::size_t i = 0; i < colon; ++i)
        if (!std::isalpha(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

bool isWhiteSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The media sections of a text whose session part does not parse: from the first "m=" line on.
bool parseMediaDescriptions(
    char const* begin, char const* end, std::vector<SDP::MediaDescription>& out, ILogger* logger)
{
    char const* start = nullptr;
    for (char const* p = begin; p + 2 < end; ++p)
        if (p[0] == '\n' && p[1] == 'm' && p[2] == '=') {
            start = p + 1;
            break;
        }
    if (!start && end - begin >= 2 && begin[0] == 'm' && begin[1] == '=')
        start = begin;
    if (!start) {
        ZELM_ERROR(logger, "Couldn't find media description in SDP. SDP body:\n"
                << LoggerDetail::prepareBuffer(begin, end, "\t\t"));
        return false;
    }
    char const* first = start;
    if (!SDP::parseMediaDescription(first, end, out) || out.empty()) {
        ZELM_ERROR(logger, "Couldn't parse media description. Parsed part:\n"
                << LoggerDetail::prepareBuffer(start, first, "\t\t") << "\nUnparsed part:\n"
                << LoggerDetail::prepareBuffer(first, end, "\t\t"));
        return false;
    }
    return true;
}

} // namespace

bool RTSPClient::Session::setSteps(int steps)
{
    if (m_steps != 0)
        return false;
    m_steps = static_cast<std::uint32_t>(steps);
    return true;
}

bool RTSPClient::Session::processNextStep(StepVariant const& variant, http::HttpHeaders const& headers)
{
    for (std::uint32_t bit = 1; bit <= 8; bit <<= 1) {
        if ((m_steps & bit) == 0)
            continue;
        m_steps &= ~bit;
        switch (bit) {
        case 1: sendOptionsRequest(variant); break;
        case 2: sendDescribeRequest(variant); break;
        case 4: setupNextTrack(variant); break;
        default: sendPlayRequest(variant, headers); break;
        }
        return true;
    }
    return false;
}

void RTSPClient::Session::sendOptionsRequest(StepVariant const& variant)
{
    Request request(http::RTSP_METHOD_OPTIONS, &Session::handleOptionsRequest, m_client, variant);
    request.data()->defaultStep = true;
    postRequest(request);
}

void RTSPClient::Session::handleOptionsRequest(boost::system::error_code const& error, RequestPtr request, Body)
{
    if (error) {
        processDefaultStepError(error, request);
        return;
    }
    auto found = request->responseHeaders.find("Public");
    if (found == request->responseHeaders.end()) {
        ZELM_WARNING(logger(), " Can't find Public header in OPTIONS response ");
    } else {
        std::vector<std::string> const tokens = http::publicMethods(found->second);
        std::string& command = m_client.keepAliveCommand;
        if (std::find(tokens.begin(), tokens.end(), command) == tokens.end()) {
            ZELM_WARNING(logger(), " Device does not support selected keepAlive method " << command);
            for (std::string const& method : tokens) {
                if (method == http::RTSP_METHOD_GET_PARAMETER || method == http::RTSP_METHOD_OPTIONS) {
                    ZELM_WARNING(logger(), " Trying to use " << method << " as a keepAlive");
                    command = method;
                    break;
                }
            }
        }
    }
    StepVariant const variant = request->stepVariant;
    if (!processNextStep(variant, http::HttpHeaders()))
        callUserStepsHandler(variant, SUCCESS, boost::none);
}

void RTSPClient::Session::sendDescribeRequest(StepVariant const& variant)
{
    Request request(http::RTSP_METHOD_DESCRIBE, &Session::handleDescribeRequest, m_client, variant);
    request.data()->defaultStep = true;
    request.headers().add(http::HTTP_HEADER_ACCEPT, http::CONTENT_TYPE_SDP);
    postRequest(request);
}

void RTSPClient::Session::handleDescribeRequest(boost::system::error_code const& error, RequestPtr request, Body body)
{
    if (error) {
        processDefaultStepError(error, request);
        return;
    }
    StepVariant const variant = request->stepVariant;
    updateBaseURL(request->responseHeaders);
    ZELM_DEBUG(logger(), "Received SDP:\n" << LoggerDetail::prepareBuffer(body.begin(), body.end(), "\t\t"));
    char const* first = body.begin();
    bool complete = SDP::parseSDP(first, body.end(), m_description);
    if (complete) {
        for (char const* p = first; p != body.end() && complete; ++p)
            complete = isWhiteSpace(*p);
    }
    if (!complete)
        ZELM_DEBUG(logger(), "Couldn't parse SDP. Parsed part:\n"
                << LoggerDetail::prepareBuffer(body.begin(), first, "\t\t") << "\nUnparsed part:\n"
                << LoggerDetail::prepareBuffer(first, body.end(), "\t\t"));
    if (complete && m_steps == 0) {
        callUserStepsHandler(variant, SUCCESS, StepsResult(m_description));
        return;
    }
    if (complete && !m_description.mediaDescriptions.empty()) {
        initializeTracksFromSDP();
    } else if (m_steps != 0) {
        std::vector<SDP::MediaDescription> descriptions;
        if (!parseMediaDescriptions(body.begin(), body.end(), descriptions, logger())) {
            processDefaultStepError(genericError(EINVAL), request);
            return;
        }
        initializeTracksFromMediaDescription(descriptions);
    } else {
        std::vector<SDP::MediaDescription> descriptions;
        if (parseMediaDescriptions(body.begin(), body.end(), descriptions, logger())) {
            m_description.mediaDescriptions = std::move(descriptions);
            callUserStepsHandler(variant, SUCCESS, StepsResult(m_description));
        } else {
            callUserStepsHandler(variant, genericError(EINVAL), StepsResult(m_description));
        }
        return;
    }
    if (!m_tracks.empty()) {
        processNextStep(variant, http::HttpHeaders());
        return;
    }
    ZELM_INFO(logger(), "No tracks to play. Ending session.");
    m_steps = 0;
    // The caller of performDefaultSteps hears of it as well as the StartHandler.
    callUserStepsHandler(variant, boost::asio::error::eof, boost::none);
    finish(boost::asio::error::eof, __LINE__, "handleDescribeRequest");
}

void RTSPClient::Session::sendPlayRequest(StepVariant const& variant, http::HttpHeaders const& headers)
{
    Request request(http::RTSP_METHOD_PLAY, &Session::handlePlayRequest, m_client, variant);
    request.data()->defaultStep = true;
    request.headers().set(http::RTSP_HEADER_RANGE, m_client.playRange);
    request.headers().updateHeaders(headers);
    postRequest(request);
}

void RTSPClient::Session::handlePlayRequest(boost::system::error_code const& error, RequestPtr request, Body)
{
    if (error) {
        processDefaultStepError(error, request);
        return;
    }
    chargeKeepAliveTimer();
    // A back channel (send only) carries nothing towards us: waiting for its RTP would end a
    // session whose video flows.
    for (TrackPtr const& track : m_tracks)
        if (track->receives())
            startSessionTimer(track->rtpTimer, m_client.getTrackRtpTimeout(track->control), "first rtp timeout");
    callUserStepsHandler(request->stepVariant, SUCCESS, boost::none);
}

void RTSPClient::Session::sendPauseRequest(ResponseHandler handler)
{
    if (!m_connected) {
        // Nothing plays yet: the session ends, and the caller is told why its PAUSE did not go out.
        finish(SUCCESS, __LINE__, __func__);
        if (handler)
            boost::asio::post(io(), [handler] {
                handler(makeSystemError(ENOTCONN), http::HeaderMultimap(), boost::iterator_range<char const*>());
            });
        return;
    }
    Request request(http::RTSP_METHOD_PAUSE, &Session::handlePauseRequest, m_client, StepVariant(boost::none));
    if (handler)
        request.data()->stepVariant = handler;
    postRequest(request);
}

void RTSPClient::Session::handlePauseRequest(boost::system::error_code const& error, RequestPtr request, Body body)
{
    ResponseHandler const* handler = boost::get<ResponseHandler>(&request->stepVariant);
    if (!error) {
        ZELM_DEBUG(logger(), "Process PAUSE response");
        // No RTP is expected while paused.
        for (TrackPtr const& track : m_tracks)
            cancelSessionTimer(track->rtpTimer);
        chargeKeepAliveTimer();
        if (handler && *handler)
            (*handler)(SUCCESS, request->responseHeaders, body);
        return;
    }
    if (handler && *handler)
        (*handler)(error, request->responseHeaders, body);
    finish(error, __LINE__, __func__);
}

void RTSPClient::Session::sendTeardownRequest(boost::system::error_code const& reason)
{
    if (!m_connected) {
        finish(reason, __LINE__, __func__);
        return;
    }
    Request request(http::RTSP_METHOD_TEARDOWN, &Session::handleTearDownRequest, m_client, StepVariant(boost::none));
    postRequest(request);
    m_finished = true;
    if (!m_result)
        m_result = reason;
}

void RTSPClient::Session::handleTearDownRequest(boost::system::error_code const&, RequestPtr, Body)
{
    // Answered, refused, timed out or cancelled: the session is over and keeps the reason.
    finish(SUCCESS, __LINE__, __func__);
}

void RTSPClient::Session::handleUserRequest(boost::system::error_code const& error, RequestPtr request, Body body)
{
    ResponseHandler const* handler = boost::get<ResponseHandler>(&request->stepVariant);
    if (handler && *handler)
        (*handler)(error, request->responseHeaders, body);
}

void RTSPClient::Session::handleKeepAliveCommand(boost::system::error_code const&, RequestPtr, Body)
{
}

void RTSPClient::Session::callUserStepsHandler(
    StepVariant const& variant, boost::system::error_code const& error, StepsResult const& result)
{
    StepsHandler const* handler = boost::get<StepsHandler>(&variant);
    if (!handler || !*handler)
        return;
    StepsHandler const copy = *handler;
    boost::shared_ptr<Session> self = shared_from_this(); // the description lives in the session
    boost::asio::post(io(), [self, copy, error, result] { copy(error, result); });
}

void RTSPClient::Session::processDefaultStepError(boost::system::error_code const& error, RequestPtr request)
{
    // The rest of the sequence is dropped, so that the session can take a new one.
    m_steps = 0;
    // A SETUP that failed leaves its track not set up. Over UDP its sockets were opened before
    // the request; kept, they would make a retried sequence pass the track over. Sockets that
    // already receive (a multicast answer that failed half-way) are left to the session.
    TrackPtr const& track = request->track;
    if (track && track->channel < 0 && track->rtpBuffer.empty() && track->rtcpBuffer.empty()) {
        track->closeSockets();
        track->rtpSocket.reset();
        track->rtcpSocket.reset();
    }
    if (boost::get<StepsHandler>(&request->stepVariant)) {
        callUserStepsHandler(request->stepVariant, error, boost::none);
        return;
    }
    finish(error, __LINE__, __func__);
}

void RTSPClient::Session::updateBaseURL(http::HeaderMultimap const& answerHeaders)
{
    auto found = answerHeaders.find(http::HTTP_HEADER_CONTENT_BASE);
    if (found == answerHeaders.end() || found->second.empty() || found->second == "*")
        return;
    std::string const& base = found->second;
    if (hasScheme(base)) {
        m_url = base;
        return;
    }
    // Cameras write the base as a path of the same server, or as something that is no URL at all,
    // which as the session URL would break every later request line.
    if (base[0] == '/' && hasScheme(m_url)) {
        std::size_t const path = m_url.find('/', m_url.find("://") + 3);
        m_url = m_url.substr(0, path) + base;
        return;
    }
    ZELM_WARNING(logger(), " Content-Base '" << base << "' is not a URL; the session URL stays " << m_url);
}

void RTSPClient::Session::generateTrackUrl(std::string& out, std::string const& control)
{
    if ((m_transport == RTSP_OVER_HTTP || m_transport == RTSP_OVER_HTTPS) && http::isHttpUrl(control))
        out = control;
    else if (!http::isRtspUrl(control))
        http::appendUrlPath(out, m_url, control);
    else
        out = control;
}

void RTSPClient::Session::chargeKeepAliveTimer()
{
    // A time-out of 0 or less means the server expires nothing.
    if (m_sessionTimeout <= 0 || m_client.keepAliveCommand.empty())
        return;
    // Five seconds before the server's time-out; a short time-out (a server answering
    // "timeout=4") still gets its keep-alive, at half the time-out and at least every second.
    std::chrono::milliseconds const period = m_sessionTimeout > 5
        ? std::chrono::milliseconds((m_sessionTimeout - 5) * 1000LL)
        : std::max(std::chrono::milliseconds(1000), std::chrono::milliseconds(m_sessionTimeout * 500LL));
    std::uint32_t idle = 1;
    if (!m_keepAliveTimerIdle.compare_exchange_strong(idle, 0))
        return; // running already, with its period
    m_keepAlivePeriod = period;
    armKeepAliveTimer();
}

void RTSPClient::Session::armKeepAliveTimer()
{
    boost::system::error_code ec;
    m_keepAliveTimer.expires_from_now(m_keepAlivePeriod, ec);
    if (ec) {
        finish(ec, __LINE__, "expires_from_now", "keep-alive timer");
        return;
    }
    std::uint64_t const generation = m_keepAliveGeneration;
    boost::shared_ptr<Session> self = shared_from_this();
    m_keepAliveTimer.async_wait([self, generation](boost::system::error_code const& error) {
        if (generation != self->m_keepAliveGeneration)
            return;
        if (error) {
            self->sendKeepAliveCommand(error);
            return;
        }
        if (self->m_keepAliveTimerIdle.load() == 1) {
            self->sendKeepAliveCommand(makeSystemError(ECANCELED));
            return;
        }
        self->sendKeepAliveCommand(SUCCESS);
        if (!self->m_ended)
            self->armKeepAliveTimer();
    });
}

void RTSPClient::Session::sendKeepAliveCommand(boost::system::error_code const& error)
{
    if (error)
        return;
    std::string const method = m_client.keepAliveCommand;
    // The command comes from settings: only a method token may become a request line.
    if (!http::isRtspToken(method)) {
        ZELM_LOG_COLLAPSED(m_collapser, logger(), LogLevel::Error, 100,
            " Keep-alive command is not an RTSP method; no keep-alive is sent");
        return;
    }
    Request request(method, &Session::handleKeepAliveCommand, m_client, StepVariant(boost::none));
    postRequest(request);
}

} // namespace Utility
} // namespace Zelm
