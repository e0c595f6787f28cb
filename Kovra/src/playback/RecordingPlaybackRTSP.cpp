// RTSP playback of device-side recordings (RFC 2326 PLAY with Range and Speed, PAUSE, TEARDOWN):
// session activation and track choice, frame dating, play, pause, seek, step, teardown, the end
// of a session, and the requests over the library's RTSP client.
#include "playback/RecordingPlaybackRTSP.h"

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "Limits.h"
#include "core/Errors.h"
#include "core/Time.h"
#include "filters/StreamParsersDynamic.h"
#include "http/UrlMask.h"
#include "playback/PreciseTimestampGenerator.h"
#include "playback/TrackDating.h"
#include "rtp/RTP.h"
#include "rtsp/RtspConstants.h"
#include "rtsp/RtspHeaderParsers.h"
#include "sdp/RangeAttribute.h"
#include "sdp/SdpConstants.h"

namespace Zelm {
namespace Utility {

namespace {

// An error as the playback's log lines write it: value, ".", message; a refusal by the device
// with the reason its RTSP status has.
std::string errorText(boost::system::error_code const& error)
{
    return std::to_string(error.value()) + "." + http::rtspErrorMessage(error);
}

// RFC 2326 status 457: the device has nothing at the position a PLAY asked for.
bool isInvalidRange(boost::system::error_code const& error)
{
    return error.category() == http::get_http_category() && error.value() == 457;
}

// One end of a Range value (a header or "a=range:") when it is an absolute time; not a date
// time otherwise. Devices put blanks around the value.
boost::posix_time::ptime clockPoint(std::string const& value, bool end)
{
    SDP::RangeAttribute range;
    if (!SDP::parseRangeAttribute(http::trimHeaderValue(value), range))
        return boost::posix_time::ptime();
    boost::posix_time::ptime const* point = boost::get<boost::posix_time::ptime>(end ? &range.end : &range.begin);
    return point ? *point : boost::posix_time::ptime();
}

// The end of the recording that a description gives in clock form (session level first, then
// the first media section that has one); not a date time when it gives none.
boost::posix_time::ptime recordingEnd(SDP::SessionDescription const& description)
{
    auto endIn = [](std::vector<SDP::Attribute> const& attributes) {
        for (SDP::Attribute const& attribute : attributes)
            if (attribute.name == "range" && attribute.value)
                return clockPoint(*attribute.value, true);
        return boost::posix_time::ptime();
    };
    boost::posix_time::ptime end = endIn(description.attributes);
    for (SDP::MediaDescription const& media : description.mediaDescriptions)
        if (end.is_not_a_date_time() && media.fields)
            end = endIn(media.fields->attributes);
    return end;
}

// Where the device says a PLAY starts, in the library's clock: the time asked for, moved by as
// much as the device's answer moves the Range asked for (written in the device's clock, which a
// driver may set apart from the library's). Recorders start at the key picture at or before the
// time asked for, or later where the recording has a gap. A start further back than a key-picture
// interval does not say where the stream starts: the time asked for holds. Without two clock
// times to compare, the time asked for.
std::uint64_t answeredStart(
    std::uint64_t time, std::string const& asked, http::HeaderMultimap const& answer, ILogger* logger)
{
    auto const range = answer.find(http::RTSP_HEADER_RANGE);
    if (range == answer.end())
        return time;
    boost::posix_time::ptime const start = clockPoint(range->second, false);
    boost::posix_time::ptime const requested = clockPoint(asked, false);
    if (start.is_not_a_date_time() || requested.is_not_a_date_time())
        return time;
    std::int64_t const shift = (start - requested).total_milliseconds();
    if (shift >= 0)
        return time + shift;
    std::uint64_t const back = static_cast<std::uint64_t>(-shift);
    if (back > Limits::PLAY_ANSWER_EARLIEST_START_MS) {
        ZELM_WARNING(logger, " PLAY from " << timestampToString(time) << " was answered with a start "
                                           << back << " ms before it, at "
                                           << (back < time ? timestampToString(time - back) : range->second)
                                           << ": the frames are dated from the time asked for");
        return time;
    }
    return back < time ? time - back : time;
}

boost::system::error_code normalEnd()
{
    return boost::system::error_code(0, boost::system::system_category());
}

// Passes the frames of a session's chains to the object's handler wrapper while the object
// lives, and releases them afterwards.
class FrameGate : public GDRV::IRecordingMediaHandler {
public:
    void* QueryInterface(char const* name) override
    {
        return sdk::queryInterface<GDRV::IRecordingMediaHandler, IContract>(this, name);
    }
    void MultimediaFrameReceived(IContract* source, char const* sourceName, MFF::IMultimediaBuffer* frame) override
    {
        if (!frame)
            return;
        std::lock_guard<std::recursive_mutex> lock(life->mutex);
        if (life->alive && wrapper)
            wrapper->MultimediaFrameReceived(source, sourceName, frame);
        else
            frame->Destroy();
    }

    std::shared_ptr<RecordingPlaybackBase::Life> life;
    RecordingHandlerWrapper* wrapper = nullptr;
};

} // namespace

struct RecordingPlaybackRTSPBase::SessionLink {
    // A PLAY from a time has gone out: the tracks' packets wait for its answer.
    void holdForAnswer()
    {
        for (std::shared_ptr<TrackDating> const& track : liveTracks())
            track->holdForAnswer();
    }
    // A PLAY from a time has been answered: each track is dated from where the answer says it
    // starts, on the RTP time its RTP-Info stream gives.
    void answered(std::uint64_t time, http::HeaderMultimap const& answer)
    {
        TrackDating::Anchor anchor;
        anchor.start = answeredStart(time, askedRange, answer, logger.get());
        std::vector<http::RtpInfoEntry> streams;
        auto const info = answer.equal_range(http::RTSP_HEADER_RTP_INFO);
        for (auto header = info.first; header != info.second; ++header) {
            std::vector<http::RtpInfoEntry> more = http::parseRtpInfo(header->second);
            streams.insert(streams.end(), more.begin(), more.end());
        }
        std::vector<std::shared_ptr<TrackDating>> const live = liveTracks();
        for (std::shared_ptr<TrackDating> const& track : live) {
            http::RtpInfoEntry const* stream = TrackDating::streamOf(streams, track->control(), live.size());
            anchor.sequence = stream ? stream->sequence : boost::none;
            anchor.rtpTime = stream ? stream->rtpTime : boost::none;
            track->answered(anchor);
        }
    }
    // The PLAY failed: what its tracks hold is dated as before it.
    void releaseAsBefore()
    {
        for (std::shared_ptr<TrackDating> const& track : liveTracks())
            track->releaseAsBefore();
    }
    std::vector<std::shared_ptr<TrackDating>> liveTracks() const
    {
        std::vector<std::shared_ptr<TrackDating>> live;
        for (std::weak_ptr<TrackDating> const& track : tracks)
            if (std::shared_ptr<TrackDating> alive = track.lock())
                live.push_back(std::move(alive));
        return live;
    }

    boost::shared_ptr<ConnectionLoggerDecorator> logger;
    FrameGate gate;
    std::uint64_t playTime = 0;
    std::uint64_t lastVideoTime = 0;
    std::uint64_t videoPacketCount = 0;
    // The dating of the current session's tracks; each lives in its track's chain, which the
    // client owns.
    std::vector<std::weak_ptr<TrackDating>> tracks;
    // The Range of the last PLAY that asked for a time, as written (empty: none).
    std::string askedRange;
    // The end of the recording that the session's description gives (not a date time: none).
    boost::posix_time::ptime recordingEnd;
};

RecordingPlaybackRTSPBase::RecordingPlaybackRTSPBase(std::string const& name, LoggerOwner* parent,
    boost::asio::io_context& io, MFF::IMultimediaFrameFactory* factory, GDRV::Storage::ITrackIdEnumerator& tracks,
    GDRV::IRecordingPlaybackHandler* handler)
    : RecordingPlaybackBase(name, parent, io, factory, tracks, &m_wrapper), m_wrapper(handler),
      m_link(std::make_shared<SessionLink>()), m_stepTimer(io)
{
    m_link->logger = decorator();
    m_link->gate.life = life();
    m_link->gate.wrapper = &m_wrapper;
}

RecordingPlaybackRTSPBase::~RecordingPlaybackRTSPBase()
{
    endLife();
    boost::system::error_code ignored;
    m_stepTimer.cancel(ignored);
    m_pendingSeek = nullptr;
    m_pendingTeardown = nullptr;
}

std::uint64_t RecordingPlaybackRTSPBase::playTime() const
{
    return m_link->playTime;
}

std::uint64_t RecordingPlaybackRTSPBase::lastVideoTime() const
{
    return m_link->lastVideoTime;
}

std::uint64_t RecordingPlaybackRTSPBase::videoPacketCount() const
{
    return m_link->videoPacketCount;
}

RecordingPlaybackRTSPBase::ResponseHandler RecordingPlaybackRTSPBase::guarded(ResponseHandler handler)
{
    std::shared_ptr<Life> alive = life();
    return [alive, handler](boost::system::error_code const& error, http::HeaderMultimap const& headers,
               boost::iterator_range<char const*> body) {
        std::lock_guard<std::recursive_mutex> lock(alive->mutex);
        if (alive->alive)
            handler(error, headers, body);
    };
}

RecordingPlaybackRTSPBase::StepsHandler RecordingPlaybackRTSPBase::guarded(StepsHandler handler)
{
    std::shared_ptr<Life> alive = life();
    return [alive, handler](boost::system::error_code const& error, StepsResult const& result) {
        std::lock_guard<std::recursive_mutex> lock(alive->mutex);
        if (alive->alive)
            handler(error, result);
    };
}

void RecordingPlaybackRTSPBase::Teardown()
{
    bool const first = state() != TERMINATED;
    RecordingPlaybackBase::Teardown();
    if (!first)
        return;
    // A step that plays to collect frames would hold the teardown back for its whole wait.
    std::shared_ptr<Life> alive = life();
    boost::asio::post(m_io, [this, alive] {
        std::lock_guard<std::recursive_mutex> lock(alive->mutex);
        if (!alive->alive)
            return;
        boost::system::error_code ignored;
        m_stepTimer.cancel(ignored);
    });
}

std::uint64_t RecordingPlaybackRTSPBase::getTimeFinishedFragment()
{
    return m_link->lastVideoTime + 1;
}

void RecordingPlaybackRTSPBase::onSeekFinished(Done const& done, long result)
{
    if (done)
        done(result);
}

// ------------------------------------------------------------------------------------------------ activation

void RecordingPlaybackRTSPBase::activateSession(Done const& done)
{
    m_link->lastVideoTime = 0;
    m_link->videoPacketCount = 0;
    requestRTSPParams([this, done](long result, RTSPParams const& params) {
        if (result == END_OF_RECORDING) {
            // One report of the end: the restore that asked gives up with it, and does not
            // report it again as its own failure.
            endOfRecording(done, "the driver has nothing at the position");
            return;
        }
        if (result != 0) {
            done(result);
            if (state() == RESTORING)
                restorePlayback(result, m_seekTime);
            return;
        }
        m_link->playTime = params.time;
        m_restoredFrom = state() == RESTORING ? params.time : 0;
        ZELM_INFO(logger(), " Start rtsp by url: '" << http::detail::maskUrlPassword(params.url)
                                << "', time to play: " << timestampToString(m_link->playTime) << ", using transport "
                                << RTSPClient::getTransportProtocolName(params.transport));
        rtspClientPerformDescribe(params, guarded(StepsHandler([this, done](boost::system::error_code const& error,
                                                                  StepsResult const& steps) {
            handleDescribe(error, steps, done);
        })));
    });
}

void RecordingPlaybackRTSPBase::handleDescribe(
    boost::system::error_code const& error, StepsResult const& result, Done const& done)
{
    if (state() == TERMINATED) {
        ZELM_DEBUG(logger(), " Canceled");
        done(CANCELLED);
        return;
    }
    ZELM_DEBUG(logger(), " Describe result: " << errorText(error));
    if (error) {
        rtspClientTeardown(error);
        done(translateSystemError(error));
        return;
    }
    try {
        SDP::SessionDescription& description = boost::get<SDP::SessionDescription&>(result);
        m_link->recordingEnd = recordingEnd(description);
        m_link->tracks.clear();
        bool videoAdded = false;
        bool audioAdded = false;
        for (SDP::MediaDescription const& media : description.mediaDescriptions) {
            SDP::MediaTrack track;
            if (!SDP::parseMediaTrackInfo(media, track))
                continue;
            if (!isMediaRequested(track.media)) {
                ZELM_INFO(logger(), " Ignoring track because it is not listed in playback tracks list. Track:"
                                        << track.media);
                continue;
            }
            RTSPClient::TrackInitializer initializer = rtspClientCreateTrackInitializer(track);
            if (!initializeTrack(track, initializer.filter()))
                continue;
            bool const video = track.media == SDP::VIDEO_MEDIA_DESCRIPTION;
            bool const audio = track.media == SDP::AUDIO_MEDIA_DESCRIPTION;
            if ((video && videoAdded) || (audio && audioAdded) || (!video && !audio))
                continue;
            if (RTPFilter* rtp = initializer.filter().find<RTPFilter>()) {
                std::shared_ptr<SessionLink> link = m_link;
                std::string const kind = video ? "video" : "audio";
                auto dating = std::make_shared<TrackDating>(
                    PreciseTimestampGenerator(link->playTime, track.format.clockRate, link->logger.get(), kind,
                        video ? &link->lastVideoTime : nullptr, video ? &link->videoPacketCount : nullptr,
                        [link](std::uint64_t const& time) { link->playTime = time; }),
                    track.control, link->logger.get(), kind);
                TrackDating::install(dating, initializer.filter(), *rtp);
                link->tracks.push_back(dating);
            }
            rtspClientAddTrack(track, std::move(initializer));
            (video ? videoAdded : audioAdded) = true;
        }
    } catch (boost::bad_get const& e) {
        ZELM_ERROR(logger(), " boost::bad_get exception: " << e.what());
        rtspClientTeardown(makeZelmError(INTERNAL_ERROR));
        done(INTERNAL_ERROR);
        return;
    }
    rtspClientPerformSetup(guarded(StepsHandler(
        [this, done](boost::system::error_code const& setupError, StepsResult const&) { handleSetup(setupError, done); })));
}

bool RecordingPlaybackRTSPBase::initializeTrack(SDP::MediaTrack const& track, DynamicStreamFilter& chain)
{
    StorageSinkParams sink;
    sink.sender = static_cast<GDRV::IRecordingPlayback*>(this);
    sink.handler = &m_link->gate;
    sink.track = m_playbackName;
    sink.factory = m_factory;
    if (track.media == SDP::VIDEO_MEDIA_DESCRIPTION)
        return initializeVideoFilter(track, chain, VideoSink(sink), StatisticHandler(), nullptr);
    if (track.media == SDP::AUDIO_MEDIA_DESCRIPTION)
        return initializeAudioFilter(track, chain, AudioSink(sink));
    return false;
}

void RecordingPlaybackRTSPBase::handleSetup(boost::system::error_code const& error, Done const& done)
{
    if (state() == TERMINATED) {
        ZELM_DEBUG(logger(), " Canceled");
        done(CANCELLED);
        return;
    }
    ZELM_DEBUG(logger(), " Setup result: " << errorText(error));
    if (error)
        rtspClientTeardown(error);
    done(translateSystemError(error));
}

// ------------------------------------------------------------------------------------------------ operations

void RecordingPlaybackRTSPBase::doPlay(Done const& done)
{
    double const speed = m_speed;
    if (speed < 0) {
        ZELM_ERROR(logger(), " Couldn't process backward play request with speed = "
                                 << speed << ". Backward playback is not supported.");
        done(WRONG_STATE_CODE);
        return;
    }
    if (std::exchange(m_endReached, false) && state() == RESTORING) {
        endOfRecording(done, "the restored session showed nothing past its start");
        return;
    }
    m_wrapper.play(speed);
    if (!m_sessionActive) {
        ZELM_DEBUG(logger(), " There are no active sessions, try to activate");
        activateSession([this, done](long result) {
            m_sessionActive = result == 0;
            onSeekFinished(
                [this, done](long r) {
                    if (r == 0)
                        doPlay(done);
                    else
                        done(r);
                },
                result);
        });
        return;
    }
    if (speed == 0) {
        pausePlayback(done);
        return;
    }
    std::uint64_t const time = m_link->playTime;
    if (time != 0) {
        ZELM_DEBUG(logger(), " Play with speed = " << speed << ", use seek time=" << timestampToString(time)
                                 << ", requested time=" << timestampToString(m_seekTime));
        m_link->playTime = 0;
    } else {
        ZELM_DEBUG(logger(), " Continue play with speed = " << speed);
    }
    // A PLAY from a time starts the stream afresh there, dated as its answer says: what comes
    // before the answer waits for it.
    if (time != 0)
        m_link->holdForAnswer();
    rtspClientPlay(time, speed,
        guarded(ResponseHandler([this, done, time](boost::system::error_code const& error,
                                    http::HeaderMultimap const& headers, boost::iterator_range<char const*>) {
            if (!error) {
                if (time != 0)
                    m_link->answered(time, headers);
                done(0);
                return;
            }
            if (time != 0)
                m_link->releaseAsBefore();
            long const code = translateSystemError(error);
            if (code != END_OF_RECORDING)
                ZELM_ERROR(logger(), " RTSP Play request returns error: " << errorText(error));
            if (state() == RESTORING && (code == END_OF_RECORDING || isInvalidRange(error))) {
                rtspClientTeardown(normalEnd());
                endOfRecording(done, code == END_OF_RECORDING ? "the position lies at or past the recording's range"
                                                               : "the device has nothing at the position");
                return;
            }
            // The session's end goes to the restore rules; the host still learns that this play
            // did not happen.
            rtspClientTeardown(error);
            done(code != 0 ? code : GENERAL_ERROR_CODE);
        })));
}

void RecordingPlaybackRTSPBase::pausePlayback(Done const& done)
{
    ZELM_DEBUG(logger(), " Pause playback");
    rtspClientPause(guarded(ResponseHandler([this, done](boost::system::error_code const& error,
                                                http::HeaderMultimap const&, boost::iterator_range<char const*>) {
        if (m_link->lastVideoTime != 0)
            m_seekTime = m_link->lastVideoTime;
        if (error) {
            ZELM_ERROR(logger(), " Cancel RTSP session because of error during sending Pause: " << errorText(error));
            rtspClientTeardown(error);
            long const code = translateSystemError(error);
            done(code != 0 ? code : GENERAL_ERROR_CODE);
            return;
        }
        done(0);
    })));
}

void RecordingPlaybackRTSPBase::doSeek(Done const& done)
{
    m_endReached = false;
    try {
        m_wrapper.seek();
        if (m_sessionActive) {
            m_sessionActive = false;
            m_reactivateAfterSeek = true;
            m_pendingSeek = done;
            rtspClientTeardown(normalEnd());
        } else {
            activateSession([this, done](long result) {
                m_sessionActive = result == 0;
                onSeekFinished(done, result);
            });
        }
    } catch (std::exception const& e) {
        ZELM_ERROR(logger(), " std::exception:" << e.what());
        done(GENERAL_ERROR_CODE);
    }
}

void RecordingPlaybackRTSPBase::doStep(Done const& done)
{
    int const count = m_stepCount;
    if (count <= 0) {
        done(COMMAND_UNSUPPORTED);
        return;
    }
    if (state() == PLAYING) {
        ZELM_DEBUG(logger(), " Step during play, just make pause instead");
        m_wrapper.play(0);
        pausePlayback(done);
        return;
    }
    m_wrapper.step(count);
    if (state() == PAUSED && m_wrapper.reportFrame()) {
        done(0);
        return;
    }
    m_wrapper.waitStepAction(true);
    m_stepInProgress = true;
    m_speed = 1.0;
    ZELM_DEBUG(logger(), " No frames to report in step, start play to collect frames");
    Done const finish = [this, done](long result) {
        m_stepInProgress = false;
        m_wrapper.waitStepAction(false);
        if (!m_wrapper.reportFrame()) {
            ZELM_DEBUG(logger(), " No video frames collected for action Step");
            // A step that shows nothing did not happen.
            if (result == 0)
                result = GENERAL_ERROR_CODE;
        }
        done(result);
    };
    doPlay([this, finish](long result) {
        if (result != 0) {
            ZELM_DEBUG(logger(), " Start playing for step is failed. Error = " << result);
            finish(result);
            return;
        }
        if (state() == TERMINATED) {
            finish(CANCELLED);
            return;
        }
        ZELM_DEBUG(logger(), " Play for step started, wait util frames will be collected");
        boost::system::error_code ignored;
        m_stepTimer.expires_from_now(boost::posix_time::seconds(STEP_COLLECT_SECONDS), ignored);
        std::shared_ptr<Life> alive = life();
        m_stepTimer.async_wait([this, alive, finish](boost::system::error_code const& error) {
            std::lock_guard<std::recursive_mutex> lock(alive->mutex);
            if (!alive->alive)
                return;
            if (!error && state() != TERMINATED) {
                ZELM_DEBUG(logger(), " Pause play for step");
                pausePlayback(finish);
            } else {
                finish(CANCELLED);
            }
        });
    });
}

void RecordingPlaybackRTSPBase::doTeardown(Done const& done)
{
    boost::system::error_code ignored;
    m_stepTimer.cancel(ignored);
    m_pendingTeardown = done;
    if (!rtspClientTeardown(normalEnd())) {
        Done callback = std::move(m_pendingTeardown);
        m_pendingTeardown = nullptr;
        callback(0);
    }
}

void RecordingPlaybackRTSPBase::handleRtspSession(boost::system::error_code const& error)
{
    long code = translateSystemError(error);
    std::uint64_t position = 0;
    bool nothingPastStart = false;
    if (code == 0 || code == HOST_END_OF_STREAM) {
        ZELM_DEBUG(logger(), " Session finished " << ", received packets: " << m_link->videoPacketCount
                                 << ", last ts=" << timestampToString(m_link->lastVideoTime)
                                 << ", code=" << errorText(error));
        position = getTimeFinishedFragment();
        code = 0;
        // At the end of a recording, a recorder asked to go on from just past its last picture
        // sends the last key-picture interval again and ends once more: a restore from there
        // would go round for ever.
        nothingPastStart = m_restoredFrom != 0 && m_link->lastVideoTime <= m_restoredFrom;
    } else {
        position = m_link->lastVideoTime;
        ZELM_ERROR(logger(), " Session finished with error" << ", received packets: " << m_link->videoPacketCount
                                 << ", last ts=" << timestampToString(m_link->lastVideoTime)
                                 << ", code=" << errorText(error));
    }
    if (state() == TERMINATED) {
        // A seek that tore its session down waits for the new one, which will not come: it is
        // cancelled, or the teardown queued behind it would never start.
        if (m_pendingSeek) {
            m_reactivateAfterSeek = false;
            Done seek = std::move(m_pendingSeek);
            m_pendingSeek = nullptr;
            seek(CANCELLED);
        }
        if (m_pendingTeardown) {
            Done teardown = std::move(m_pendingTeardown);
            m_pendingTeardown = nullptr;
            teardown(code);
        }
        return;
    }
    m_sessionActive = false;
    if (m_reactivateAfterSeek) {
        m_reactivateAfterSeek = false;
        ZELM_DEBUG(logger(), " Reactivate session after seek to " << timestampToString(m_seekTime));
        activateSession([this](long result) {
            m_sessionActive = result == 0;
            Done seek = std::move(m_pendingSeek);
            m_pendingSeek = nullptr;
            onSeekFinished(seek, result);
        });
    } else if (m_stepInProgress) {
        ZELM_DEBUG(logger(), " Do not restore playback for step operation");
    } else {
        if (nothingPastStart && state() == PLAYING)
            m_endReached = true;
        restorePlayback(code, position);
    }
}

void RecordingPlaybackRTSPBase::endOfRecording(Done const& done, char const* why)
{
    ZELM_INFO(logger(), " End of the recording at " << timestampToString(m_seekTime) << ": " << why);
    if (state() == RESTORING)
        changeState(STOPPED);
    done(END_OF_RECORDING);
}

// ------------------------------------------------------------------------------------------------ RTSP requests

struct RecordingPlaybackRTSP::ClientCore {
    ClientCore(boost::asio::io_context& io, boost::shared_ptr<ConnectionLoggerDecorator> const& log,
        std::shared_ptr<SessionLink> const& session)
        : logger(log), link(session), client(io, log.get())
    {
    }

    // Declared first: the client's decorator logs through it.
    boost::shared_ptr<ConnectionLoggerDecorator> logger;
    std::shared_ptr<SessionLink> link;
    RTSPClient client;
};

RecordingPlaybackRTSP::RecordingPlaybackRTSP(std::string const& name, LoggerOwner* parent,
    boost::asio::io_context& io, MFF::IMultimediaFrameFactory* factory, GDRV::Storage::ITrackIdEnumerator& tracks,
    GDRV::IRecordingPlaybackHandler* handler)
    : RecordingPlaybackRTSPBase(name, parent, io, factory, tracks, handler),
      m_core(std::make_shared<ClientCore>(io, decorator(), sessionLink()))
{
    m_core->client.udpReceiveBufferSize = RECEIVE_BUFFER_SIZE;
    m_core->client.tcpReceiveBufferSize = RECEIVE_BUFFER_SIZE;
}

RecordingPlaybackRTSP::~RecordingPlaybackRTSP()
{
    endLife();
    // A session still running (Destroy without Teardown) is ended; its end reaches nobody, and
    // the client stays with it until then.
    m_core->client.teardown(normalEnd());
}

RTSPClient& RecordingPlaybackRTSP::client()
{
    return m_core->client;
}

bool RecordingPlaybackRTSP::rtspClientTeardown(boost::system::error_code const& reason)
{
    return m_core->client.teardown(reason);
}

void RecordingPlaybackRTSP::rtspClientPause(ResponseHandler handler)
{
    m_core->client.defaultRtpTimeout = boost::posix_time::pos_infin;
    m_core->client.pause(handler);
}

void RecordingPlaybackRTSP::rtspClientPlay(std::uint64_t time, double speed, ResponseHandler handler)
{
    RTSPClient::Request request(http::RTSP_METHOD_PLAY, handler, m_core->client);
    try {
        if (time != 0)
            addPlayTimeToRequest(request, time);
        addSpeedToRequest(request, speed);
    } catch (std::exception const& e) {
        // A time past what a clock range can hold: nothing goes out, and the play fails.
        ZELM_ERROR(logger(), " Cannot build PLAY request: " << e.what());
        boost::asio::post(m_io, [handler] {
            handler(makeZelmError(INVALID_PARAMETERS), http::HeaderMultimap(), boost::iterator_range<char const*>());
        });
        return;
    }
    SessionLink& link = *sessionLink();
    auto const range = request.headers().find(http::RTSP_HEADER_RANGE);
    link.askedRange = time != 0 && range != request.headers().end() ? range->second : std::string();
    if (state() == RESTORING && !link.recordingEnd.is_not_a_date_time()) {
        // Compared in the device's clock, in which the driver wrote the Range.
        boost::posix_time::ptime const from = clockPoint(link.askedRange, false);
        if (!from.is_not_a_date_time() && from >= link.recordingEnd) {
            boost::asio::post(m_io, [handler] {
                handler(makeZelmError(END_OF_RECORDING), http::HeaderMultimap(), boost::iterator_range<char const*>());
            });
            return;
        }
    }
    m_core->client.defaultRtpTimeout = asio::DEFAULT_CONNECT_TIMEOUT;
    m_core->client.sendRequest(std::move(request));
}

void RecordingPlaybackRTSP::addPlayTimeToRequest(RTSPClient::Request& request, std::uint64_t time)
{
    SDP::RangeAttribute range;
    range.begin = absoluteTimestampToPtime(time);
    request.headers().set(http::RTSP_HEADER_RANGE, SDP::toString(range));
}

void RecordingPlaybackRTSP::addSpeedToRequest(RTSPClient::Request& request, double speed)
{
    request.headers().set("Speed", fixedDecimal(speed));
}

void RecordingPlaybackRTSP::rtspClientPerformDescribe(RTSPParams const& params, StepsHandler handler)
{
    RTSPClient& client = m_core->client;
    client.restoreTcpStream = false;
    client.transportProtocol = params.transport;
    std::shared_ptr<Life> alive = life();
    std::shared_ptr<ClientCore> core = m_core;
    client.initialize(params.connectionInfo, params.url, [this, alive, core](boost::system::error_code const& error) {
        std::lock_guard<std::recursive_mutex> lock(alive->mutex);
        if (alive->alive)
            handleRtspSession(error);
    });
    client.performDefaultSteps(3, handler);
}

RTSPClient::TrackInitializer RecordingPlaybackRTSP::rtspClientCreateTrackInitializer(SDP::MediaTrack const& track)
{
    return RTSPClient::TrackInitializer(track, m_core->client);
}

void RecordingPlaybackRTSP::rtspClientAddTrack(SDP::MediaTrack const&, RTSPClient::TrackInitializer&& initializer)
{
    m_core->client.addTrack(std::move(initializer));
}

void RecordingPlaybackRTSP::rtspClientPerformSetup(StepsHandler handler)
{
    m_core->client.performDefaultSteps(4, handler);
}

} // namespace Utility
} // namespace Zelm
