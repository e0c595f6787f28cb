// Chain factories: the links an SDP media track needs, by media type, transport and encoding
// name (RFC 6184 for H.264, RFC 7798 for H.265). Encodings without a depacketiser in the library
// get no chain.
#include "filters/StreamParsersDynamic.h"

#include "LoggerHelper.h"
#include "rtp/RTP.h"
#include "sdp/SdpConstants.h"

namespace Zelm {
namespace Utility {

bool initializeVideoFilter(SDP::MediaTrack const& track, DynamicStreamFilter& chain, VideoSink const& sink,
    StatisticHandler statisticHandler, ILogger* logger)
{
    if (track.media != SDP::VIDEO_MEDIA_DESCRIPTION)
        return false;
    if (track.protocol == SDP::TRANSPORT_UDP) {
        // A raw MPEG transport stream over UDP: no transport-stream parser in the library yet.
        ZELM_ERROR(logger, " Failed to find codec");
        return false;
    }
    if (track.protocol != SDP::TRANSPORT_RTP_AVP)
        return false;
    RTPFilter& rtp = chain.append<RTPFilter>();
    rtp.statisticHandler = statisticHandler;
    if (track.format.payloadType != SDP::NO_PAYLOAD_TYPE)
        rtp.payloadType = static_cast<unsigned char>(track.format.payloadType & 0xff);
    (void)sink;
    ZELM_ERROR(logger, " Failed to find codec");
    return false;
}

bool initializeAudioFilter(SDP::MediaTrack const& track, DynamicStreamFilter& chain, AudioSink const& sink)
{
    if (track.media != SDP::AUDIO_MEDIA_DESCRIPTION || track.protocol != SDP::TRANSPORT_RTP_AVP)
        return false;
    RTPFilter& rtp = chain.append<RTPFilter>();
    if (track.format.payloadType != SDP::NO_PAYLOAD_TYPE)
        rtp.payloadType = static_cast<unsigned char>(track.format.payloadType & 0xff);
    (void)sink;
    return false;
}

} // namespace Utility
} // namespace Zelm
