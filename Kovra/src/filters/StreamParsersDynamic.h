// Chain factories: one SDP media track in, a working filter chain out (RTP filter, depacketiser,
// frame sender into the given sink), chosen by media type, transport and encoding name.
#pragma once

#include <string>

#include "filters/BufferSender.h"
#include "filters/DynamicStreamFilter.h"
#include "rtp/Statistics.h"
#include "sdk/Logger.h"
#include "sdp/MediaTrack.h"

namespace Zelm {
namespace Utility {

// Appends the RTP filter, the depacketiser of the track's encoding and the video sender; for a
// transport stream (RTP "MP2T", or a "udp" track whose datagrams carry the stream without RTP) the
// demultiplexer, behind which the framing and sender of its video are appended once its program
// map names them; for a program stream (RTP "MP2P") the program-stream parser, behind which the
// framing and sender of its video are appended once its stream map names them. False when the track is not video over RTP or UDP or no depacketiser exists
// for its encoding (the chain may then hold the RTP filter). statisticHandler may be empty,
// logger null.
bool initializeVideoFilter(SDP::MediaTrack const& track, DynamicStreamFilter& chain, VideoSink const& sink,
    StatisticHandler statisticHandler, ILogger* logger);

// The same for audio: G.711 and G.726 (RFC 3551 and AAL2 names), L8 and L16, and mpeg4-generic
// AAC with its config and AU sizes. Logs nothing of its own.
bool initializeAudioFilter(SDP::MediaTrack const& track, DynamicStreamFilter& chain, AudioSink const& sink);

namespace detail {
// The H.265 parameter sets for the depacketiser: sprop-parameter-sets when the SDP gives it,
// else the separate sprop-vps, sprop-sps and sprop-pps joined by ':' (empty ones left out).
std::string h265ParameterSets(SDP::MediaFormat const& format);
} // namespace detail

} // namespace Utility
} // namespace Zelm
