// The RTSP client session's media tracks: filter chains from the DESCRIBE answer (or a caller's
// initialiser), SETUP of each track over UDP port pairs, TCP-interleaved channels or multicast
// (RFC 2326 section 12.39), and the answer's Session and Transport headers.
#include "rtsp/RTSPClientSession.h"

#include <boost/asio/ip/multicast.hpp>
#include <boost/bind/bind.hpp>
#include <boost/system/system_error.hpp>

#include "Limits.h"
#include "core/Errors.h"
#include "core/Utility.h"
#include "filters/StreamParsersDynamic.h"
#include "rtp/RTP.h"
#include "rtsp/RtspConstants.h"
#include "rtsp/RtspHeaderParsers.h"

namespace Zelm {
namespace Utility {
namespace {

boost::system::error_code genericError(int value)
{
    return boost::system::error_code(value, boost::system::generic_category());
}

std::string describe(boost::system::error_code const& ec)
{
    return ec.message() + ". " + ec.category().name() + ":" + std::to_string(ec.value());
}

// An IPv4 address carried in an IPv6 one compares as the IPv4 address.
boost::asio::ip::address normalised(boost::asio::ip::address const& address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    return address;
}

// The receive loop of one UDP socket of a track. A copy rides in every pending receive, so it
// keeps the session (and with it the track) alive while a receive is pending.
struct UdpPacketReader {
    boost::shared_ptr<RTSPClient::Session> session;
    RTSPClient::Session::PacketMember member;
    boost::shared_ptr<RTSPClient::MediaTrack> track;
    bool rtp;

    void start()
    {
        boost::asio::ip::udp::socket& socket = rtp ? *track->rtpSocket : *track->rtcpSocket;
        std::vector<char>& buffer = rtp ? track->rtpBuffer : track->rtcpBuffer;
        boost::asio::ip::udp::endpoint& sender = rtp ? track->rtpSender : track->rtcpSender;
        socket.async_receive_from(boost::asio::buffer(buffer), sender, *this);
    }

    void operator()(boost::system::error_code const& error, std::size_t bytes)
    {
        // An ICMP port-unreachable answer to a datagram sent earlier is no reason to stop.
        if (error && error != boost::asio::error::connection_refused) {
            session->finish(error, __LINE__, "UdpPacketReader");
            return;
        }
        if (session->m_ended)
            return;
        if (!error && bytes > 0) {
            std::vector<char> const& buffer = rtp ? track->rtpBuffer : track->rtcpBuffer;
            deliver(rtp ? track->rtpSender : track->rtcpSender, buffer.data(), bytes);
            if (rtp && track->rtpBatch)
                takeBurst(*track->rtpBatch);
        }
        if (!session->m_ended)
            start();
    }

    // The rest of a burst, a batch at a time; bounded, so that a flood leaves the io_context's
    // other work its turn (the next receive completes through the scheduler).
    void takeBurst(DatagramBatch& batch)
    {
        int const socket = track->rtpSocket->native_handle();
        for (int round = 0; round < 4 && !session->m_ended; ++round) {
            std::size_t const count = batch.receive(socket);
            boost::asio::ip::udp::endpoint sender;
            for (std::size_t slot = 0; slot < count && !session->m_ended; ++slot)
                if (batch.size(slot) > 0 && batch.sender(slot, sender))
                    deliver(sender, batch.data(slot), batch.size(slot));
            if (count < DatagramBatch::SLOTS)
                break; // the socket is empty
        }
    }

    void deliver(boost::asio::ip::udp::endpoint const& sender, char const* data, std::size_t bytes)
    {
        // Unicast: only the RTSP server's datagrams; anyone else could feed frames to the host
        // or end the session with a BYE.
        if (track->peerAddress && normalised(sender.address()) != *track->peerAddress) {
            ZELM_LOG_COLLAPSED(session->m_collapser, session->logger(), LogLevel::Warning, 100,
                " Dropping " << (rtp ? "RTP" : "RTCP") << " datagram from " << sender << " for track "
                             << track->control << ": not the RTSP server's address");
            return;
        }
        ((*session).*member)(track, RTSPClient::Session::Body(data, data + bytes));
    }
};

} // namespace

// ------------------------------------------------------------------------------------------------ MediaTrack

RTSPClient::MediaTrack::MediaTrack(boost::asio::io_context& io, ILogger* logger)
    : filter(logger),
      reorderer(logger),
      ssrc(random32()),
      rtpTimer(io),
      reportTimer(io),
      sendSequence(static_cast<std::uint16_t>(random32() & 0xffff))
{
}

RTSPClient::MediaTrack::~MediaTrack()
{
    closeSockets();
}

void RTSPClient::MediaTrack::closeSockets()
{
    boost::system::error_code ignored;
    if (rtpSocket)
        rtpSocket->close(ignored);
    if (rtcpSocket)
        rtcpSocket->close(ignored);
}

// ------------------------------------------------------------------------------------------------ tracks

boost::weak_ptr<RTSPClient::MediaTrack> RTSPClient::Session::addTrack(TrackInitializer&& initializer)
{
    TrackPtr track = initializer.release();
    if (!track)
        return boost::weak_ptr<MediaTrack>();
    if (RTPFilter* rtp = track->filter.find<RTPFilter>()) {
        rtp->receptionStats = &track->statistics;
        // A converter installed by the chain's builder stays.
        if (!rtp->timestampConverter)
            rtp->timestampConverter = boost::bind(&RTPReceptionStats::handleRtpTime, &track->statistics,
                boost::placeholders::_1);
    } else {
        ZELM_ERROR(logger(), "Could not set statistics collection for track: " << track->control);
    }
    m_tracks.push_back(track);
    return track;
}

boost::weak_ptr<RTSPClient::MediaTrack> RTSPClient::Session::initializeMediaTrack(SDP::MediaTrack const& sdpTrack)
{
    TrackInitializer initializer(sdpTrack, m_client);
    if (m_client.trackInitializer) {
        bool taken = false;
        try {
            taken = m_client.trackInitializer(sdpTrack, initializer.filter());
        } catch (std::exception const& e) {
            // A driver's initialiser runs inside an answer's completion: nothing may escape it.
            ZELM_ERROR(logger(), " Custom track initializer raised: " << e.what());
        }
        if (taken) {
            ZELM_INFO(logger(), "Set up with custom track initializer. Track: " << sdpTrack.control);
            return addTrack(std::move(initializer));
        }
        ZELM_WARNING(logger(), "Custom track initializer failed");
    }
    if (sdpTrack.media == SDP::VIDEO_MEDIA_DESCRIPTION && m_client.videoSink) {
        ZELM_INFO(logger(), "Setting up video track: " << sdpTrack.control);
        if (initializeVideoFilter(
                sdpTrack, initializer.filter(), VideoSink(*m_client.videoSink), m_client.statisticHandler, logger()))
            return addTrack(std::move(initializer));
        ZELM_ERROR(logger(), "Unknown codec " << sdpTrack.format.encodingName << " in track " << sdpTrack.control);
        return boost::weak_ptr<MediaTrack>();
    }
    if (sdpTrack.media == SDP::AUDIO_MEDIA_DESCRIPTION && m_client.audioSink) {
        ZELM_INFO(logger(), "Setting up audio track: " << sdpTrack.control);
        if (initializeAudioFilter(sdpTrack, initializer.filter(), AudioSink(*m_client.audioSink)))
            return addTrack(std::move(initializer));
        ZELM_ERROR(logger(), "Unknown codec " << sdpTrack.format.encodingName << " in track " << sdpTrack.control);
        return boost::weak_ptr<MediaTrack>();
    }
    return boost::weak_ptr<MediaTrack>();
}

void RTSPClient::Session::initializeTracksFromSDP()
{
    std::vector<SDP::MediaTrack> sdpTracks;
    if (!SDP::getMediaTracksFromSDP(m_description, sdpTracks)) {
        ZELM_ERROR(logger(), "Failed to process SDP.");
        return;
    }
    bool video = false;
    bool audio = false;
    for (SDP::MediaTrack const& sdpTrack : sdpTracks) {
        if (m_client.singleTrack && (video || audio))
            break;
        if (!initializeMediaTrack(sdpTrack).expired()) {
            video = video || sdpTrack.media == SDP::VIDEO_MEDIA_DESCRIPTION;
            audio = audio || sdpTrack.media == SDP::AUDIO_MEDIA_DESCRIPTION;
        } else {
            ZELM_WARNING(logger(), "Following track is not used: " << sdpTrack.media << "/"
                                                                   << sdpTrack.format.encodingName << ".");
        }
    }
    if (!video && m_client.videoSink)
        ZELM_ERROR(logger(), "Not video track was initialized");
    if (!audio && m_client.audioSink)
        ZELM_ERROR(logger(), "Not audio track was initialized");
}

void RTSPClient::Session::initializeTracksFromMediaDescription(std::vector<SDP::MediaDescription> const& descriptions)
{
    std::vector<SDP::MediaTrack> sdpTracks;
    if (!SDP::getMediaTracksFromMediaDescription(descriptions, sdpTracks)) {
        ZELM_ERROR(logger(), "Failed to process media descriptions.");
        return;
    }
    for (SDP::MediaTrack const& sdpTrack : sdpTracks)
        initializeMediaTrack(sdpTrack);
}

// ------------------------------------------------------------------------------------------------ SETUP

void RTSPClient::Session::setupNextTrack(StepVariant const& variant)
{
    TrackPtr track;
    for (TrackPtr const& candidate : m_tracks)
        if (!candidate->rtpSocket && candidate->channel < 0) {
            track = candidate;
            break;
        }
    if (!track) {
        if (!processNextStep(variant, http::HttpHeaders()))
            callUserStepsHandler(variant, boost::system::error_code(), boost::none);
        return;
    }
    Request request(http::RTSP_METHOD_SETUP, &Session::handleSetupRequest, m_client, variant);
    request.data()->track = track;
    request.data()->defaultStep = true;
    std::string uri;
    generateTrackUrl(uri, track->control);
    request.setUri(uri);
    std::string transport;
    switch (m_transport) {
    case UDP:
        if (!openSockets(track)) {
            boost::system::error_code const error = makeSystemError(EADDRINUSE);
            m_steps = 0;
            callUserStepsHandler(variant, error, boost::none);
            finish(error, __LINE__, __func__, "no UDP port pair");
            return;
        }
        transport = "RTP/AVP;unicast;client_port=" + std::to_string(track->rtpSocket->local_endpoint().port()) + "-"
            + std::to_string(track->rtcpSocket->local_endpoint().port());
        break;
    case MULTICAST:
        transport = "RTP/AVP;multicast";
        break;
    default: {
        std::uint32_t const channel = m_channelCounter;
        // RTP and RTCP channels must fit the frame's channel byte.
        if (channel > 254) {
            ZELM_ERROR(logger(), " No interleaved channel left for track " << track->control);
            processDefaultStepError(genericError(EINVAL), request.data());
            return;
        }
        m_channelCounter += 2;
        transport = "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(channel) + "-" + std::to_string(channel + 1);
        break;
    }
    }
    request.headers().add(http::HTTP_HEADER_TRANSPORT, transport);
    if (m_client.blocksize != 0)
        request.headers().add(http::RTSP_HEADER_BLOCKSIZE, static_cast<int>(m_client.blocksize));
    postRequest(request);
}

bool RTSPClient::Session::openSockets(TrackPtr const& track)
{
    // The pair is opened in the family of the RTSP connection, so that an IPv6 camera works too.
    boost::asio::ip::udp protocol = boost::asio::ip::udp::v4();
    if (m_socket) {
        try {
            if (m_socket->remote_endpoint().address().is_v6()
                && !m_socket->remote_endpoint().address().to_v6().is_v4_mapped())
                protocol = boost::asio::ip::udp::v6();
        } catch (boost::system::system_error const&) {
        }
    }
    // Sockets held aside stay bound until the search ends, so every attempt gets new ports.
    std::vector<std::unique_ptr<boost::asio::ip::udp::socket>> aside;
    boost::system::error_code ec;
    for (unsigned attempt = 0; attempt < Limits::RTSP_UDP_PORT_PAIR_ATTEMPTS; ++attempt) {
        auto first = std::make_unique<boost::asio::ip::udp::socket>(m_client.ioContext);
        first->open(protocol, ec);
        if (!ec)
            first->bind(boost::asio::ip::udp::endpoint(protocol, 0), ec);
        unsigned short port = 0;
        if (!ec)
            port = first->local_endpoint(ec).port();
        if (ec)
            break;
        if (port % 2 != 0) {
            aside.push_back(std::move(first));
            continue;
        }
        auto second = std::make_unique<boost::asio::ip::udp::socket>(m_client.ioContext);
        second->open(protocol, ec);
        if (ec)
            break;
        boost::system::error_code bindError;
        second->bind(boost::asio::ip::udp::endpoint(protocol, static_cast<unsigned short>(port + 1)), bindError);
        if (!bindError) {
            track->rtpSocket = std::move(first);
            track->rtcpSocket = std::move(second);
            return true;
        }
        aside.push_back(std::move(first));
        aside.push_back(std::move(second));
    }
    if (!ec)
        ec = makeSystemError(EADDRINUSE);
    ZELM_ERROR(logger(), "Error preparing UDP sockets: " << describe(ec));
    return false;
}

void RTSPClient::Session::handleSetupRequest(boost::system::error_code const& error, RequestPtr request, Body)
{
    if (error) {
        processDefaultStepError(error, request);
        return;
    }
    TrackPtr const track = request->track;
    StepVariant const variant = request->stepVariant;
    if (!track) {
        processDefaultStepError(genericError(EINVAL), request);
        return;
    }
    auto found = request->responseHeaders.find(http::HTTP_HEADER_SESSION);
    if (!m_sessionId.empty()) {
        // Cameras that answer every SETUP after the first with a new session id accept only the
        // newest from then on (454 for an older one): later requests carry the latest answer's id.
        std::string identifier;
        int timeout = m_sessionTimeout;
        if (found != request->responseHeaders.end() && http::parseSessionHeader(found->second, identifier, timeout)
            && identifier != m_sessionId) {
            ZELM_WARNING(logger(), " SETUP answer for track " << track->control << " changes the session id from "
                                                              << m_sessionId << " to " << identifier);
            m_sessionId = identifier;
            m_sessionTimeout = timeout;
        }
    } else {
        if (found == request->responseHeaders.end()) {
            // Cameras that leave it out serve the session all the same; one that needs it refuses
            // the next request, which ends the steps with its own error. A later answer may bring it.
            ZELM_WARNING(logger(), " SETUP answer for track " << track->control
                                                              << " without a Session header; going on without one");
        } else if (!http::parseSessionHeader(found->second, m_sessionId, m_sessionTimeout)) {
            m_sessionId.clear();
            processDefaultStepError(genericError(EINVAL), request);
            return;
        }
    }
    auto transportHeader = request->responseHeaders.find(http::HTTP_HEADER_TRANSPORT);
    auto askedTransport = request->headers.find(http::HTTP_HEADER_TRANSPORT);
    http::TransportAnswer answer;
    if (!http::readTransportAnswer(
            transportHeader == request->responseHeaders.end() ? std::string() : transportHeader->second,
            askedTransport == request->headers.end() ? std::string() : askedTransport->second, answer, logger())) {
        processDefaultStepError(genericError(EINVAL), request);
        return;
    }
    int const interleaved = answer.kind == http::TransportAnswer::INTERLEAVED ? answer.interleaved : -1;
    int const port = answer.kind == http::TransportAnswer::MULTICAST ? answer.port : answer.serverPort;
    if (m_client.useTransportSsrc && answer.ssrc) {
        if (RTPFilter* rtp = track->filter.find<RTPFilter>()) {
            rtp->ssrc = *answer.ssrc;
            rtp->initEmptySsrc = m_client.initEmptySsrc;
        }
    }
    bool const tunnelled = m_transport == RTSP_OVER_HTTP || m_transport == RTSP_OVER_HTTPS;
    if (tunnelled) {
        if (interleaved >= 0)
            track->channel = interleaved;
    } else if (interleaved >= 0) {
        // The server chose interleaving (whatever was asked): later SETUPs follow its choice.
        track->channel = interleaved;
        m_transport = TCP;
        track->closeSockets();
        track->rtpSocket.reset();
        track->rtcpSocket.reset();
    } else {
        try {
            if (answer.kind == http::TransportAnswer::MULTICAST) {
                m_transport = MULTICAST;
                boost::asio::ip::address const group = boost::asio::ip::make_address(*answer.destination);
                boost::asio::ip::udp const protocol =
                    group.is_v4() ? boost::asio::ip::udp::v4() : boost::asio::ip::udp::v6();
                unsigned short const rtpPort = static_cast<unsigned short>(port);
                if (track->receives()) {
                    auto socket = std::make_unique<boost::asio::ip::udp::socket>(m_client.ioContext);
                    socket->open(protocol);
                    socket->set_option(boost::asio::socket_base::reuse_address(true));
                    socket->bind(boost::asio::ip::udp::endpoint(group, rtpPort));
                    if (group.is_v4()) {
                        boost::asio::ip::address_v4 interface = boost::asio::ip::address_v4::any();
                        try {
                            interface = m_socket->local_address_v4();
                        } catch (std::exception const&) {
                            // An RTSP connection over IPv6 has no IPv4 address to name the
                            // interface by: the system's choice of interface is taken.
                        }
                        socket->set_option(boost::asio::ip::multicast::join_group(group.to_v4(), interface));
                    } else {
                        socket->set_option(
                            boost::asio::ip::multicast::join_group(group.to_v6(), group.to_v6().scope_id()));
                    }
                    if (m_client.udpReceiveBufferSize != 0)
                        socket->set_option(boost::asio::socket_base::receive_buffer_size(
                            static_cast<int>(m_client.udpReceiveBufferSize)));
                    track->rtpSocket = std::move(socket);
                    track->rtpBuffer.resize(Limits::RTP_UDP_DATAGRAM_SIZE);
                    track->rtpBatch = std::make_unique<DatagramBatch>(Limits::RTP_UDP_DATAGRAM_SIZE);
                    startUdpReceive(track, true, boost::asio::ip::udp::endpoint(group, rtpPort), true);
                }
                auto rtcp = std::make_unique<boost::asio::ip::udp::socket>(m_client.ioContext);
                rtcp->open(protocol);
                rtcp->connect(boost::asio::ip::udp::endpoint(group, static_cast<unsigned short>(rtpPort + 1)));
                track->rtcpSocket = std::move(rtcp);
                track->rtcpConnected = true;
                track->rtcpBuffer.resize(Limits::RTP_UDP_DATAGRAM_SIZE);
                startUdpReceive(track, false,
                    boost::asio::ip::udp::endpoint(group, static_cast<unsigned short>(rtpPort + 1)), true);
            } else {
                m_transport = UDP;
                boost::asio::ip::address server = normalised(m_socket->remote_endpoint().address());
                // Media sent from another address than the RTSP server's: the answer says where.
                if (answer.source) {
                    boost::system::error_code ec;
                    boost::asio::ip::address const source = boost::asio::ip::make_address(*answer.source, ec);
                    if (!ec)
                        server = normalised(source);
                    else
                        ZELM_WARNING(logger(), " Transport source " << *answer.source << " of track "
                                                                    << track->control
                                                                    << " is not an address; the RTSP server's is taken");
                }
                // Without a server_port there is nowhere to send RTCP or an opening datagram to:
                // the sockets stay unconnected rather than aimed at port 0 or 65535.
                bool const serverPortKnown = port > 0;
                boost::asio::ip::udp::endpoint const rtpEndpoint(server, static_cast<unsigned short>(port));
                boost::asio::ip::udp::endpoint const rtcpEndpoint(server, static_cast<unsigned short>(port + 1));
                if (!track->rtpSocket || !track->rtcpSocket) {
                    if (!openSockets(track)) {
                        processDefaultStepError(genericError(EINVAL), request);
                        return;
                    }
                }
                track->peerAddress = server;
                if (serverPortKnown) {
                    boost::system::error_code ec;
                    track->rtcpSocket->connect(rtcpEndpoint, ec);
                    if (ec)
                        ZELM_WARNING(logger(), "Cannot connect to RTCP/UDP socket with code: " << ec.value() << ". "
                                                                                               << ec.message());
                    track->rtcpConnected = !ec;
                    if (track->sends()) {
                        track->rtpSocket->connect(rtpEndpoint, ec);
                        if (ec)
                            ZELM_WARNING(logger(), "Cannot connect to RTP/UDP socket with code: "
                                    << ec.value() << ". " << ec.message());
                    }
                }
                if (m_client.udpReceiveBufferSize != 0 && track->receives())
                    track->rtpSocket->set_option(boost::asio::socket_base::receive_buffer_size(
                        static_cast<int>(m_client.udpReceiveBufferSize)));
                track->rtpBuffer.resize(Limits::RTP_UDP_DATAGRAM_SIZE);
                track->rtpBatch = std::make_unique<DatagramBatch>(Limits::RTP_UDP_DATAGRAM_SIZE);
                track->rtcpBuffer.resize(Limits::RTP_UDP_DATAGRAM_SIZE);
                startUdpReceive(track, true, rtpEndpoint, serverPortKnown && track->receives());
                startUdpReceive(track, false, rtcpEndpoint, serverPortKnown);
            }
        } catch (boost::system::system_error const& e) {
            ZELM_ERROR(logger(),
                "Failed to set UDP socket parameters: " << e.what() << ". " << e.code().category().name() << ":"
                                                        << e.code().value());
            processDefaultStepError(e.code(), request);
            return;
        } catch (std::exception const& e) {
            ZELM_ERROR(logger(), "Failed to set UDP socket parameters: " << e.what());
            processDefaultStepError(genericError(EINVAL), request);
            return;
        }
    }
    // An answer that leaves the track without a socket or a channel (a tunnel answer without
    // interleaved, a multicast answer to a send-only track) would make the next SETUP pick the
    // same track again, for ever.
    if (!track->rtpSocket && track->channel < 0) {
        ZELM_ERROR(logger(), " SETUP answer for track " << track->control << " gives it neither socket nor channel");
        processDefaultStepError(genericError(EINVAL), request);
        return;
    }
    if (!tunnelled)
        startReportTimer(track);
    setupNextTrack(variant);
}

void RTSPClient::Session::startUdpReceive(
    TrackPtr const& track, bool rtp, boost::asio::ip::udp::endpoint const& peer, bool opening)
{
    boost::asio::ip::udp::socket& socket = rtp ? *track->rtpSocket : *track->rtcpSocket;
    if (opening) {
        boost::system::error_code ec;
        boost::asio::ip::udp::endpoint const local = socket.local_endpoint(ec);
        // Opens the way through NATs and firewalls towards the server; a socket bound to the
        // multicast group itself has the peer's address and sends nothing.
        if (!ec && local.address() != peer.address()) {
            static unsigned char const opener[4] = {0xCE, 0xFA, 0xED, 0xFE};
            socket.send_to(boost::asio::buffer(opener), peer, 0, ec);
        }
    }
    receiveUdp(track, rtp);
}

void RTSPClient::Session::receiveUdp(TrackPtr const& track, bool rtp)
{
    UdpPacketReader reader {
        shared_from_this(), rtp ? &Session::processRTPPacket : &Session::processRTCPPacket, track, rtp};
    reader.start();
}

} // namespace Utility
} // namespace Zelm
