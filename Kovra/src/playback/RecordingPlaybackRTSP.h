// Playback of device-side recordings over RTSP (RFC 2326): the session flavour of the operation
// queue, which opens one RTSP session at a time with the driver's parameters, chooses the tracks
// the host asked for, dates their packets and delivers the frames through the handler wrapper,
// and the concrete player over the library's RTSP client (PLAY with Range and Speed, PAUSE,
// TEARDOWN). Drivers derive from RecordingPlaybackRTSP and supply requestRTSPParams.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/deadline_timer.hpp>
#include <boost/shared_ptr.hpp>

#include "filters/DynamicStreamFilter.h"
#include "net/ConnectionInfo.h"
#include "playback/RecordingHandlerWrapper.h"
#include "playback/RecordingPlaybackBase.h"
#include "rtsp/RTSPClient.h"
#include "sdp/MediaTrack.h"

namespace Zelm {
namespace Utility {

class RecordingPlaybackRTSPBase : public RecordingPlaybackBase {
public:
    struct RTSPParams {
        std::string url; // path and query of the recording's URL
        boost::shared_ptr<asio::ConnectionInfo> connectionInfo;
        RTSPClient::TransportProtocol transport = RTSPClient::UDP;
        std::uint64_t time = 0; // where the session starts, and the origin of its frame times
    };
    typedef std::function<void(long, RTSPParams const&)> ParamsDone;
    typedef RTSPClient::ResponseHandler ResponseHandler;
    typedef RTSPClient::StepsHandler StepsHandler;
    typedef RTSPClient::StepsResult StepsResult;

    // How long a step that found nothing buffered plays to collect frames.
    static constexpr long STEP_COLLECT_SECONDS = 10;

    RecordingPlaybackRTSPBase(std::string const& name, LoggerOwner* parent, boost::asio::io_context& io,
        MFF::IMultimediaFrameFactory* factory, GDRV::Storage::ITrackIdEnumerator& tracks,
        GDRV::IRecordingPlaybackHandler* handler);
    ~RecordingPlaybackRTSPBase() override;

    void Teardown() override;

    void doPlay(Done const& done) override;
    void doSeek(Done const& done) override;
    void doStep(Done const& done) override;
    void doTeardown(Done const& done) override;

    virtual std::uint64_t getTimeFinishedFragment();
    virtual void requestRTSPParams(ParamsDone const& done) = 0;
    virtual void onSeekFinished(Done const& done, long result);
    virtual bool rtspClientTeardown(boost::system::error_code const& reason) = 0;
    virtual void rtspClientPause(ResponseHandler handler) = 0;
    virtual void rtspClientPlay(std::uint64_t time, double speed, ResponseHandler handler) = 0;
    virtual void rtspClientPerformDescribe(RTSPParams const& params, StepsHandler handler) = 0;
    virtual RTSPClient::TrackInitializer rtspClientCreateTrackInitializer(SDP::MediaTrack const& track) = 0;
    virtual void rtspClientAddTrack(SDP::MediaTrack const& track, RTSPClient::TrackInitializer&& initializer) = 0;
    virtual void rtspClientPerformSetup(StepsHandler handler) = 0;
    virtual void handleDescribe(boost::system::error_code const& error, StepsResult const& result, Done const& done);
    virtual bool initializeTrack(SDP::MediaTrack const& track, DynamicStreamFilter& chain);

    void activateSession(Done const& done);
    void handleSetup(boost::system::error_code const& error, Done const& done);
    void handleRtspSession(boost::system::error_code const& error);
    void pausePlayback(Done const& done);

    RecordingHandlerWrapper& handlerWrapper() { return m_wrapper; }
    bool sessionActive() const { return m_sessionActive; }
    std::uint64_t playTime() const;
    std::uint64_t lastVideoTime() const;
    std::uint64_t videoPacketCount() const;

protected:
    // What a session's track chains reach while the session runs, which may be longer than the
    // object lives (a Destroy without Teardown): the frame gate, the cells the timestamp
    // generators write and the logger. Whoever keeps the session keeps this too.
    struct SessionLink;
    std::shared_ptr<SessionLink> const& sessionLink() const { return m_link; }
    // A client handler that reaches the object only while it lives.
    ResponseHandler guarded(ResponseHandler handler);
    StepsHandler guarded(StepsHandler handler);

    RecordingHandlerWrapper m_wrapper;
    bool m_sessionActive = false;
    Done m_pendingSeek;
    Done m_pendingTeardown;
    bool m_reactivateAfterSeek = false;
    bool m_stepInProgress = false;

private:
    // Ends the play that runs with the end of the recording; a restore gives up there.
    void endOfRecording(Done const& done, char const* why);

    std::shared_ptr<SessionLink> m_link;
    boost::asio::deadline_timer m_stepTimer;
    // Where the current session was asked to start when a restore opened it, 0 otherwise.
    std::uint64_t m_restoredFrom = 0;
    // A restored session ended having shown nothing past its start: the restore that follows
    // finds the end of the recording instead of asking the device again.
    bool m_endReached = false;
};

class RecordingPlaybackRTSP : public RecordingPlaybackRTSPBase {
public:
    static constexpr std::uint32_t RECEIVE_BUFFER_SIZE = 5242880;

    RecordingPlaybackRTSP(std::string const& name, LoggerOwner* parent, boost::asio::io_context& io,
        MFF::IMultimediaFrameFactory* factory, GDRV::Storage::ITrackIdEnumerator& tracks,
        GDRV::IRecordingPlaybackHandler* handler);
    ~RecordingPlaybackRTSP() override;

    bool rtspClientTeardown(boost::system::error_code const& reason) override;
    void rtspClientPause(ResponseHandler handler) override;
    void rtspClientPlay(std::uint64_t time, double speed, ResponseHandler handler) override;
    void rtspClientPerformDescribe(RTSPParams const& params, StepsHandler handler) override;
    RTSPClient::TrackInitializer rtspClientCreateTrackInitializer(SDP::MediaTrack const& track) override;
    void rtspClientAddTrack(SDP::MediaTrack const& track, RTSPClient::TrackInitializer&& initializer) override;
    void rtspClientPerformSetup(StepsHandler handler) override;

    virtual void addPlayTimeToRequest(RTSPClient::Request& request, std::uint64_t time);
    virtual void addSpeedToRequest(RTSPClient::Request& request, double speed);

    RTSPClient& client();

private:
    // The client outlives the object while one of its sessions runs: the session's end handler
    // holds this record, which holds the client and what the session's chains reach.
    struct ClientCore;
    std::shared_ptr<ClientCore> m_core;
};

} // namespace Utility
} // namespace Zelm
