// The RTSP client session's media exchange: RTP and RTCP (RFC 3550) from UDP sockets and from
// interleaved frames (RFC 2326 section 10.12) into the tracks' chains and statistics, receiver
// reports back to the server, and RTP on the back channel.
#include "rtsp/RTSPClientSession.h"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include "core/Errors.h"
#include "filters/FilterInfo.h"
#include "rtsp/RtspConstants.h"

namespace Zelm {
namespace Utility {
namespace {

boost::system::error_code const SUCCESS;

void putUint16(char* at, std::uint16_t value)
{
    at[0] = static_cast<char>(value >> 8);
    at[1] = static_cast<char>(value);
}

void putUint32(char* at, std::uint32_t value)
{
    at[0] = static_cast<char>(value >> 24);
    at[1] = static_cast<char>(value >> 16);
    at[2] = static_cast<char>(value >> 8);
    at[3] = static_cast<char>(value);
}

std::uint16_t getUint16(unsigned char const* at)
{
    return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

// The wait handler of a track's report timer: a receiver report every interval while the track
// runs. A copy rides in every pending wait and holds the session and the track, so neither can go
// while a wait is pending.
struct RtcpReportTimer {
    static constexpr std::chrono::seconds INTERVAL{5};

    boost::shared_ptr<RTSPClient::Session> session;
    RTSPClient::Session::TrackPtr track;
    // The track's report generation when the timer was started: a wait of an earlier run ends.
    std::uint64_t generation;

    void start() const
    {
        boost::system::error_code ec;
        track->reportTimer.expires_from_now(INTERVAL, ec);
        if (ec) {
            track->reportTimerIdle.store(1);
            return;
        }
        track->reportTimer.async_wait(*this);
    }

    void operator()(boost::system::error_code const& error) const
    {
        if (error || generation != track->reportGeneration || track->reportTimerIdle.load() == 1 || session->m_ended)
            return;
        session->sendRRPacket(track);
        start();
    }
};

} // namespace

void RTSPClient::Session::handleReadPacket(boost::system::error_code const& error, unsigned long)
{
    if (error) {
        finish(error, __LINE__, __func__);
        return;
    }
    if (m_ended)
        return;
    unsigned char const* data = static_cast<unsigned char const*>(m_readBuffer.data().data());
    std::size_t const available = m_readBuffer.size();
    int const channel = data[1];
    std::size_t const length = getUint16(data + 2);
    // Conditions of single frames go through the collapser: a camera repeats them per frame.
    if (length + 4 > available)
        ZELM_LOG_COLLAPSED(m_collapser, logger(), LogLevel::Warning, 100,
            "Invalid size was calculated. m_readBuffer = " << available << ",  packetHeader->length = " << length);
    std::size_t const payloadLength = std::min(length, available - 4);
    Body const payload(
        reinterpret_cast<char const*>(data) + 4, reinterpret_cast<char const*>(data) + 4 + payloadLength);
    TrackPtr rtpTrack;
    TrackPtr rtcpTrack;
    for (TrackPtr const& track : m_tracks)
        if (track->channel >= 0 && track->channel == channel) {
            rtpTrack = track;
            break;
        }
    if (!rtpTrack)
        for (TrackPtr const& track : m_tracks)
            if (track->channel >= 0 && track->channel == channel - 1) {
                rtcpTrack = track;
                break;
            }
    if (rtpTrack) {
        if (payloadLength >= 4)
            rtpTrack->lastRtpSequence = getUint16(data + 6);
        processRTPPacket(rtpTrack, payload);
    } else if (rtcpTrack) {
        processRTCPPacket(rtcpTrack, payload);
    } else {
        ZELM_LOG_COLLAPSED(m_collapser, logger(), LogLevel::Debug, 100, "Failed to find track for channel " << channel);
    }
    m_readBuffer.consume(std::min(length + 4, available));
    handleReadGeneric(SUCCESS, 0);
}

void RTSPClient::Session::processRTPPacket(TrackPtr const& track, Body packet)
{
    try {
        if (!m_client.useRtpReorderer) {
            ByteRange range = packet;
            track->filter.filter(range);
        } else {
            for (rtsp::RtpReorderer::Packet const& ready : track->reorderer.process(packet)) {
                ByteRange range(ready->data(), ready->data() + ready->size());
                track->filter.filter(range);
            }
        }
    } catch (std::exception const& e) {
        // A depacketiser that gives up on a packet must not take the io_context thread with it:
        // the chain starts again from the next key frame.
        ZELM_LOG_COLLAPSED(m_collapser, logger(), LogLevel::Warning, 100,
            " Filter chain of track " << track->control << " failed: " << e.what());
        track->filter.processInfo(boost::any(FilterInfo::StreamOutOfSync()));
    }
    // A packet on a back channel (a stray one, or an echo) does not put the track under watch:
    // the server owes it nothing, and the session would end when such packets stop.
    if (track->receives())
        startSessionTimer(track->rtpTimer, m_client.getTrackRtpTimeout(track->control), "rtp timeout");
}

void RTSPClient::Session::processRTCPPacket(TrackPtr const& track, Body packet)
{
    ByteRange range = packet;
    if (!track->statistics.processSRPacket(range))
        ZELM_LOG_COLLAPSED(m_collapser, logger(), LogLevel::Error, 100,
            "processSRPacket returns false, data size before = " << packet.size() << ", after = " << range.size());
    if (track->statistics.byeReceived) {
        // A BYE says that this track's source has left: what it still holds (the last frame of a
        // splitter that waits for the next one) goes out now. A server ends a recording's tracks
        // one by one as each runs out, so the session ends with the last of them, not the first.
        if (!track->ended) {
            track->ended = true;
            try {
                track->filter.endOfStream();
            } catch (std::exception const& e) {
                ZELM_LOG_COLLAPSED(m_collapser, logger(), LogLevel::Warning, 100,
                    " Filter chain of track " << track->control << " failed: " << e.what());
            }
            // A track that has said goodbye is not late with its packets.
            cancelSessionTimer(track->rtpTimer);
        }
        // A back channel is ours to send on: no source of the server's ends there.
        bool const allEnded = std::all_of(m_tracks.begin(), m_tracks.end(),
            [](TrackPtr const& t) { return t->statistics.byeReceived || !t->receives(); });
        if (allEnded) {
            finish(makeZelmError(264), __LINE__, __func__, "Received RTCP BYE packet.");
            return;
        }
        ZELM_INFO(logger(), "Received RTCP BYE packet on track " << track->control
                                                                  << ": the session goes on with the other tracks.");
        return;
    }
    sendRRPacket(track);
}

void RTSPClient::Session::sendRRPacket(TrackPtr const& track)
{
    sendRTCPPacket(track, buildReceiverReport(track->statistics, track->ssrc, m_client.rtcpCname));
}

void RTSPClient::Session::sendRTCPPacket(TrackPtr const& track, std::vector<char> const& packet)
{
    if (m_ended)
        return;
    if (track->channel < 0) {
        if (!track->rtcpSocket) {
            ZELM_LOG_COLLAPSED(m_collapser, logger(), LogLevel::Error, 100, "RTCP socket is not valid.");
            return;
        }
        // Without the server's RTCP port there is nowhere to send the report.
        if (!track->rtcpConnected)
            return;
        auto bytes = boost::make_shared<std::vector<char>>(packet);
        track->rtcpSocket->async_send(boost::asio::buffer(*bytes),
            [bytes, track](boost::system::error_code const&, std::size_t) {});
        return;
    }
    // RTCP never goes through the HTTP tunnel.
    if (m_transport == RTSP_OVER_HTTP || m_transport == RTSP_OVER_HTTPS)
        return;
    std::vector<char> frame(4 + packet.size());
    frame[0] = http::RTSP_INTERLEAVED_MAGIC;
    frame[1] = static_cast<char>(track->channel + 1);
    putUint16(&frame[2], static_cast<std::uint16_t>(packet.size()));
    std::copy(packet.begin(), packet.end(), frame.begin() + 4);
    write(SharedBuffer(std::move(frame)), SocketTransferHandler());
}

void RTSPClient::Session::startReportTimer(TrackPtr const& track)
{
    std::uint32_t idle = 1;
    if (!track->reportTimerIdle.compare_exchange_strong(idle, 0))
        return;
    RtcpReportTimer{shared_from_this(), track, track->reportGeneration}.start();
}

void RTSPClient::Session::sendPacket(
    TrackPtr const& track, std::vector<char>&& frame, unsigned int timestamp, PacketHandler handler)
{
    // frame: 4 bytes for the interleaved header, 12 for the RTP header, then the payload.
    ++track->sendSequence;
    char* rtp = frame.data() + 4;
    rtp[0] = static_cast<char>(0x80);
    rtp[1] = static_cast<char>(track->payloadType & 0x7f);
    putUint16(rtp + 2, track->sendSequence);
    putUint32(rtp + 4, timestamp);
    putUint32(rtp + 8, track->ssrc);
    if (track->channel >= 0) {
        frame[0] = http::RTSP_INTERLEAVED_MAGIC;
        frame[1] = static_cast<char>(track->channel & 0xff);
        putUint16(&frame[2], static_cast<std::uint16_t>(frame.size() - 4));
        sendInterleavedPacket(std::move(frame), handler);
        return;
    }
    if (!track->rtpSocket) {
        if (handler)
            boost::asio::post(io(), [handler] { handler(makeSystemError(ENOTCONN)); });
        return;
    }
    auto bytes = boost::make_shared<std::vector<char>>(std::move(frame));
    track->rtpSocket->async_send(boost::asio::buffer(bytes->data() + 4, bytes->size() - 4),
        [bytes, track, handler](boost::system::error_code const& error, std::size_t) {
            if (handler)
                handler(error);
        });
}

void RTSPClient::Session::sendInterleavedPacket(std::vector<char>&& frame, PacketHandler handler)
{
    if ((m_transport == RTSP_OVER_HTTP || m_transport == RTSP_OVER_HTTPS) && m_tunnel) {
        m_tunnel->writeData(frame, [handler](boost::system::error_code const& error, unsigned long) {
            if (handler)
                handler(error);
        });
        return;
    }
    write(SharedBuffer(std::move(frame)), [handler](boost::system::error_code const& error, std::size_t) {
        if (handler)
            handler(error);
    });
}

} // namespace Utility
} // namespace Zelm
