// The library's RTSP 1.0 client (RFC 2326): settings, the entry points that make a session or hand
// it work, caller-built requests, media tracks and the back channel. Each connection is a
// RTSPClient::Session of its own (RTSPClientSession.h); the client keeps a weak reference to it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/none.hpp>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/range/iterator_range.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/variant.hpp>
#include <boost/weak_ptr.hpp>

#include "LoggerHelper.h"
#include "filters/BufferSender.h"
#include "http/HttpHeaders.h"
#include "net/ConnectionInfo.h"
#include "net/Url.h"
#include "rtp/Statistics.h"
#include "sdp/MediaTrack.h"

namespace Zelm {
namespace Utility {

class ISocket;
class DynamicStreamFilter;

// Lifetime: the client must outlive its last session, that is stay alive until the StartHandler
// of that session has run; a session reads the client's settings and logger while it runs.
// Threads: every session operation runs on ioContext. performDefaultSteps, pause, sendRequest and
// sendPacket may be called from any thread (they post); teardown runs at once when called on a
// thread that runs ioContext and is posted otherwise. The settings are written before start.
class RTSPClient : private boost::noncopyable {
public:
    class Session;
    struct RequestData;
    struct MediaTrack;

    typedef boost::function<void(boost::system::error_code const&)> StartHandler;
    // Nothing, or the session description of the DESCRIBE answer (valid while the handler runs).
    typedef boost::variant<boost::none_t, SDP::SessionDescription&> StepsResult;
    typedef boost::function<void(boost::system::error_code const&, StepsResult const&)> StepsHandler;
    typedef boost::function<void(boost::system::error_code const&, http::HeaderMultimap const&,
        boost::iterator_range<char const*>)>
        ResponseHandler;
    typedef boost::variant<boost::none_t, StepsHandler, ResponseHandler> StepVariant;
    typedef void (Session::*SessionHandler)(
        boost::system::error_code const&, boost::shared_ptr<RequestData>, boost::iterator_range<char const*>);
    // A caller's chain builder, asked first for every track; true when it built the chain.
    typedef boost::function<bool(SDP::MediaTrack const&, DynamicStreamFilter&)> TrackInitializerCallback;
    typedef boost::function<void(boost::system::error_code const&)> PacketHandler;

    enum TransportProtocol : std::uint32_t {
        UDP = 0,             // "udp": RTSP over TCP, RTP and RTCP over UDP
        TCP = 1,             // "tcp": RTP and RTCP interleaved in the RTSP connection
        MULTICAST = 2,       // "multicast"
        RTSP_OVER_HTTP = 3,  // "rtspoverhttp"
        SSL_TCP = 4,         // "ssl/tcp": RTSP over TLS, media interleaved
        RTSP_OVER_HTTPS = 5, // "rtspoverhttps"
        NO_PROTOCOL = 6,
    };

    // A request a caller builds and hands to sendRequest; copies share one record.
    class Request {
    public:
        // A non-empty handler receives the answer; an empty one leaves the request without one.
        Request(std::string const& method, ResponseHandler handler, RTSPClient& client);
        // The session's own requests: answered by a member of the session.
        Request(std::string const& method, SessionHandler member, RTSPClient& client, StepVariant const& variant);
        ~Request();

        // An empty URI means the session URL.
        void setUri(std::string const& uri);
        http::HttpHeaders& headers();
        boost::shared_ptr<RequestData> const& data() const { return m_data; }

    private:
        friend class RTSPClient;
        void initializeRequest(std::string const& method, RTSPClient& client);

        boost::shared_ptr<RequestData> m_data;
    };

    // A new track for addTrack, with the chain the caller fills through filter().
    class TrackInitializer : private boost::noncopyable {
    public:
        TrackInitializer(SDP::MediaTrack const& track, RTSPClient& client);
        TrackInitializer(TrackInitializer&& other) noexcept;
        ~TrackInitializer();

        DynamicStreamFilter& filter();
        boost::shared_ptr<MediaTrack> release();

    private:
        boost::shared_ptr<MediaTrack> m_track;
    };

    RTSPClient(boost::asio::io_context& io, ILogger* logger);
    ~RTSPClient();

    // "rtsp://" + address (an IPv6 one in brackets) + ":port" unless the port is 0, then path;
    // empty for an empty description.
    static std::string url(boost::shared_ptr<asio::ConnectionInfo> const& info, std::string const& path);
    static char const* getTransportProtocolName(TransportProtocol protocol);
    // Exact, case-sensitive names; NO_PROTOCOL for any other.
    static TransportProtocol getTransportProtocol(char const* name);

    // Connects and runs defaultSteps (all four when 0). socket: the caller's (the session takes it
    // over and destroys it) or null for the client's own. Errors are posted to handler.
    void start(boost::shared_ptr<asio::ConnectionInfo> const& info, std::string const& path, StartHandler handler,
        ISocket* socket = nullptr);
    // Resolves the URL's host (port 554 when the URL has none) and runs all four steps.
    void start(UrlInfo const& url, bool digestOnly, StartHandler handler);
    // Connects and runs no step; the owner drives the session. Errors of making it are returned,
    // and the handler is then not called.
    boost::system::error_code initialize(
        boost::shared_ptr<asio::ConnectionInfo> info, std::string const& path, StartHandler handler);
    // A "login:password@" in the URL becomes the credentials (unless login is given) and never
    // reaches a request line or a log.
    boost::system::error_code initialize(std::string const& url, std::string const& login, std::string const& password,
        StartHandler handler, bool digestOnly);

    void performDefaultSteps(int steps, StepsHandler handler, http::HttpHeaders const& headers = http::HttpHeaders());
    void pause(ResponseHandler handler);
    bool teardown(boost::system::error_code const& reason);
    // Takes the record out of request. The request must carry a ResponseHandler.
    void sendRequest(Request&& request);

    boost::weak_ptr<MediaTrack> addTrack(TrackInitializer&& initializer);
    boost::weak_ptr<MediaTrack> addTrack(SDP::MediaTrack const& track);
    boost::posix_time::time_duration getTrackRtpTimeout(std::string const& control) const;
    void setTrackRtpTimeout(std::string const& control, boost::posix_time::time_duration const& timeout);

    // Sends one RTP packet (12-byte header, then the payload) to the server on the track. The
    // handler is called once, on ioContext.
    void sendPacket(boost::weak_ptr<MediaTrack> track, char const* data, unsigned long size, unsigned int timestamp,
        PacketHandler handler);

    boost::asio::io_context& ioContext;
    boost::shared_ptr<ConnectionLoggerDecorator> logger;
    boost::optional<VideoSinkParams> videoSink;
    StatisticHandler statisticHandler;
    boost::optional<AudioSinkParams> audioSink;
    std::uint32_t defaultSteps;
    std::string keepAliveCommand;
    std::string playRange;
    std::string rtcpCname;
    boost::posix_time::time_duration requestTimeout;
    boost::posix_time::time_duration defaultRtpTimeout;
    std::map<std::string, boost::posix_time::time_duration> trackRtpTimeouts;
    std::uint32_t udpReceiveBufferSize;
    std::uint32_t tcpReceiveBufferSize;
    TransportProtocol transportProtocol;
    boost::weak_ptr<Session> session;
    TrackInitializerCallback trackInitializer;
    http::HeaderMultimap extraHeaders;
    std::string userAgent;
    bool useTransportSsrc;
    bool useRtpReorderer;
    std::uint32_t blocksize;
    bool initEmptySsrc;
    bool restoreTcpStream;
    bool singleTrack;

private:
    boost::system::error_code initializeInternal(std::string const& url, boost::asio::ip::tcp::endpoint endpoint,
        std::string const& login, std::string const& password, StartHandler handler, int steps, bool digestOnly,
        ISocket* socket);
};

// A copy of the description with port 554; empty for an empty one.
boost::shared_ptr<asio::ConnectionInfo> setDefaultRtspPort(boost::shared_ptr<asio::ConnectionInfo> info);

} // namespace Utility
} // namespace Zelm
