// One RTSP connection of RTSPClient (RFC 2326): connection, CSeq-matched requests, the mixed
// stream of answers and interleaved frames, default steps and keep-alive, media tracks with their
// SETUP, and RTP/RTCP exchange. Every operation runs on the client's io_context; every
// asynchronous operation holds the session alive, and its destructor posts the StartHandler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/enable_shared_from_this.hpp>

#include "filters/DynamicStreamFilter.h"
#include "http/HttpAuthorizer.h"
#include "rtp/RTCP.h"
#include "rtp/RtpReorder.h"
#include "rtsp/DatagramBatch.h"
#include "rtsp/RTSPClient.h"
#include "rtsp/RTSPoverHTTP.h"
#include "rtsp/Socket.h"
#include "sdp/SessionDescription.h"

namespace Zelm {
namespace Utility {

// One deadline of one operation, re-armed per step as in Asio's timeout examples: moving the
// deadline costs no timer call while a wait is pending, and the generation tells a stale
// completion (of a wait cancelled or replaced meanwhile) from the current one.
struct SessionTimer {
    explicit SessionTimer(boost::asio::io_context& io) : timer(io) {}

    boost::asio::steady_timer timer;
    std::chrono::steady_clock::time_point deadline;
    std::uint64_t generation = 0;
    bool waiting = false;
    // Why the session ends when the deadline passes.
    char const* reason = nullptr;
};

struct RTSPClient::RequestData {
    explicit RequestData(boost::asio::io_context& io) : timer(io) {}

    SessionHandler handler = nullptr;
    std::string method;
    std::string uri;
    std::string version = "RTSP/1.0";
    http::HttpHeaders headers;
    std::uint32_t cseq = 0;
    boost::shared_ptr<MediaTrack> track;
    StatusLine statusLine;
    http::HeaderMultimap responseHeaders;
    std::uint32_t contentLength = 0;
    std::string requestBytes;
    StepVariant stepVariant = boost::none;
    SessionTimer timer;
    // Times the request went out again after a 401 with a new challenge.
    unsigned authResends = 0;
    // A request of the default step sequence (OPTIONS, DESCRIBE, SETUP, PLAY).
    bool defaultStep = false;
};

struct RTSPClient::MediaTrack : private boost::noncopyable {
    MediaTrack(boost::asio::io_context& io, ILogger* logger);
    ~MediaTrack();

    void closeSockets();

    // The server sends on tracks of direction 0 (receive only) and 2 (both ways); the client sends
    // on 1 (send only: the back channel towards a camera's loudspeaker) and 2.
    bool receives() const { return direction == 0 || direction == 2; }
    bool sends() const { return direction == 1 || direction == 2; }

    std::int32_t channel = -1;
    std::unique_ptr<boost::asio::ip::udp::socket> rtpSocket;
    std::unique_ptr<boost::asio::ip::udp::socket> rtcpSocket;
    std::string control;
    std::vector<char> rtpBuffer;
    // The rest of a burst of RTP datagrams, taken after the first (UDP tracks only).
    std::unique_ptr<DatagramBatch> rtpBatch;
    std::vector<char> rtcpBuffer;
    DynamicStreamFilter filter;
    rtsp::RtpReorderer reorderer;
    RTPReceptionStats statistics;
    std::uint32_t ssrc;
    SessionTimer rtpTimer;
    boost::asio::steady_timer reportTimer;
    std::atomic<std::uint32_t> reportTimerIdle{1};
    std::uint64_t reportGeneration = 0;
    std::uint32_t direction = 0;
    std::uint8_t payloadType = 127;
    std::uint16_t sendSequence;
    std::uint16_t lastRtpSequence = 0;
    // The server sent a BYE for this track: its chain was told the stream ended.
    bool ended = false;

    // Unicast UDP: datagrams are taken only from the RTSP server's address (the port may differ
    // behind NAT); multicast RTP is taken from the group. Unset before SETUP and for multicast.
    boost::optional<boost::asio::ip::address> peerAddress;
    // The RTCP socket is connected to the server's RTCP port (receiver reports can go out).
    bool rtcpConnected = false;
    // Senders of the datagram each socket is receiving.
    boost::asio::ip::udp::endpoint rtpSender;
    boost::asio::ip::udp::endpoint rtcpSender;
};

class RTSPClient::Session : public boost::enable_shared_from_this<RTSPClient::Session>, private boost::noncopyable {
public:
    typedef boost::shared_ptr<RequestData> RequestPtr;
    typedef boost::shared_ptr<MediaTrack> TrackPtr;
    typedef boost::iterator_range<char const*> Body;
    typedef void (Session::*PacketMember)(TrackPtr const&, Body);

    Session(RTSPClient& client, StartHandler handler, std::string const& url, std::string const& login,
        std::string const& password, std::uint32_t steps, TransportProtocol transport, bool digestOnly);
    ~Session();

    // Connection, requests and answers.
    void connect(boost::asio::ip::tcp::endpoint const& endpoint, ISocket* socket);
    void handleConnect(boost::system::error_code const& error);
    void postRequest(RequestPtr request);
    void postRequest(Request const& request);
    void handlePostRequest(boost::system::error_code const& error, unsigned long bytes);
    void startRequestTimer(RequestPtr request);
    void handleRequestTimeout(boost::system::error_code const& error, RequestPtr request, std::uint64_t generation);
    void callRequestHandler(boost::system::error_code const& error, RequestPtr request, Body body);
    void handleReadGeneric(boost::system::error_code const& error, unsigned long bytes);
    void handleReadResponse(boost::system::error_code const& error, unsigned long bytes);
    void processRTSPMessage(boost::system::error_code const& error, RequestPtr request);
    // An answer's head that does not parse: resynchronise, or end when that is switched off.
    void handleUnparsableResponse();
    void findCorrectRtspMagic();
    void finish(boost::system::error_code const& error, unsigned int line, char const* function,
        char const* reason = nullptr);
    void startSessionTimer(SessionTimer& timer, boost::posix_time::time_duration const& duration, char const* reason);
    void cancelSessionTimer(SessionTimer& timer);
    void handleSessionTimeout(boost::system::error_code const& error, SessionTimer* timer, std::uint64_t generation,
        char const* reason);
    // The one write path of the connection: requests, keep-alives, interleaved receiver reports
    // and back-channel frames, each written whole, one at a time, in the order given.
    void write(SharedBuffer buffer, SocketTransferHandler handler);

    // Default steps, PAUSE, TEARDOWN, caller requests and keep-alive.
    bool setSteps(int steps);
    bool processNextStep(StepVariant const& variant, http::HttpHeaders const& headers);
    void sendOptionsRequest(StepVariant const& variant);
    void sendDescribeRequest(StepVariant const& variant);
    void sendPlayRequest(StepVariant const& variant, http::HttpHeaders const& headers);
    void handleOptionsRequest(boost::system::error_code const& error, RequestPtr request, Body body);
    void handleDescribeRequest(boost::system::error_code const& error, RequestPtr request, Body body);
    void handlePlayRequest(boost::system::error_code const& error, RequestPtr request, Body body);
    void handlePauseRequest(boost::system::error_code const& error, RequestPtr request, Body body);
    void handleTearDownRequest(boost::system::error_code const& error, RequestPtr request, Body body);
    void handleUserRequest(boost::system::error_code const& error, RequestPtr request, Body body);
    void handleKeepAliveCommand(boost::system::error_code const& error, RequestPtr request, Body body);
    void sendPauseRequest(ResponseHandler handler);
    void sendTeardownRequest(boost::system::error_code const& reason);
    void callUserStepsHandler(
        StepVariant const& variant, boost::system::error_code const& error, StepsResult const& result);
    void processDefaultStepError(boost::system::error_code const& error, RequestPtr request);
    void updateBaseURL(http::HeaderMultimap const& answerHeaders);
    void generateTrackUrl(std::string& out, std::string const& control);
    void chargeKeepAliveTimer();
    void sendKeepAliveCommand(boost::system::error_code const& error);

    // Media tracks and SETUP.
    boost::weak_ptr<MediaTrack> addTrack(TrackInitializer&& initializer);
    boost::weak_ptr<MediaTrack> initializeMediaTrack(SDP::MediaTrack const& track);
    void initializeTracksFromSDP();
    void initializeTracksFromMediaDescription(std::vector<SDP::MediaDescription> const& descriptions);
    void setupNextTrack(StepVariant const& variant);
    void handleSetupRequest(boost::system::error_code const& error, RequestPtr request, Body body);
    bool openSockets(TrackPtr const& track);
    void startUdpReceive(TrackPtr const& track, bool rtp, boost::asio::ip::udp::endpoint const& peer, bool opening);

    // RTP and RTCP.
    // frame: 16 bytes of room for the interleaved and RTP headers, then the payload.
    void sendPacket(TrackPtr const& track, std::vector<char>&& frame, unsigned int timestamp, PacketHandler handler);
    void sendInterleavedPacket(std::vector<char>&& frame, PacketHandler handler);
    void handleReadPacket(boost::system::error_code const& error, unsigned long bytes);
    void processRTPPacket(TrackPtr const& track, Body packet);
    void processRTCPPacket(TrackPtr const& track, Body packet);
    void sendRRPacket(TrackPtr const& track);
    void sendRTCPPacket(TrackPtr const& track, std::vector<char> const& packet);
    void startReportTimer(TrackPtr const& track);

    ILogger* logger() const { return m_client.logger.get(); }
    boost::asio::io_context& io();

    RTSPClient& m_client;
    StartHandler m_startHandler;
    boost::system::error_code m_result;
    bool m_finished = false;
    bool m_connected = false;
    // finish has run: its work is done once, whether or not the socket was ever open.
    bool m_ended = false;
    std::unique_ptr<ISocket> m_socket;
    SessionTimer m_connectTimer;
    boost::asio::steady_timer m_keepAliveTimer;
    std::atomic<std::uint32_t> m_keepAliveTimerIdle{1};
    std::uint64_t m_keepAliveGeneration = 0;
    std::chrono::milliseconds m_keepAlivePeriod{0};
    boost::asio::streambuf m_readBuffer;
    std::string m_url;
    std::string m_login;
    std::string m_password;
    SDP::SessionDescription m_description;
    std::string m_sessionId;
    int m_sessionTimeout = 60;
    boost::shared_ptr<http::IHttpAuthorizer> m_authorizer;
    std::vector<TrackPtr> m_tracks;
    std::list<RequestPtr> m_pendingRequests;
    std::uint32_t m_cseq = 0;
    std::uint32_t m_channelCounter = 0;
    std::uint32_t m_steps;
    bool m_resynchronizing = false;
    std::uint16_t m_framesInRow = 0;
    TransportProtocol m_transport;
    bool m_digestOnly;
    boost::shared_ptr<http::RTSPoverHTTP> m_tunnel;
    std::uint32_t m_unmatchedResponses = 0;
    std::uint32_t m_interimResponses = 0;

    // The host of the session URL, for TLS server names.
    std::string m_host;
    // The write queue: the write in flight is at the front.
    struct PendingWrite {
        SharedBuffer buffer;
        SocketTransferHandler handler;
    };
    std::deque<PendingWrite> m_writes;
    bool m_writeInFlight = false;
    LoggerDetail::LogCollapserMaker m_collapser;

private:
    void armKeepAliveTimer();
    void receiveUdp(TrackPtr const& track, bool rtp);
    void startWrite();
    void handleWrite(boost::system::error_code const& error, std::size_t bytes);
    void readSome();
    void failPendingWrites();
};

} // namespace Utility
} // namespace Zelm
