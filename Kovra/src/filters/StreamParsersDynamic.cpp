// Chain factories: the links an SDP media track needs, by media type, transport and encoding
// name: RTP filter, depacketiser (RFC 6184 for H.264, RFC 7798 for H.265, RFC 2435 for JPEG, RFC 5371
// for JPEG 2000, RFC 3640 for AAC, RFC 2250 for MPEG audio, video and transport streams, RFC 3016
// for MPEG-4 video) and frame sender (G.711, G.726 and L8/L16 payloads go to their senders as they
// come). Encodings without a depacketiser in the library get no chain.
#include "filters/StreamParsersDynamic.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "LoggerHelper.h"
#include "filters/audio/Aac.h"
#include "filters/audio/AudioCodecTables.h"
#include "filters/audio/AudioSenders.h"
#include "filters/h26x/H264Filter.h"
#include "filters/h26x/H264OverRtp.h"
#include "filters/h26x/H265Filter.h"
#include "filters/h26x/H265OverRtp.h"
#include "filters/jpeg/JPEGStreamParser.h"
#include "filters/jpeg/Jpeg2000OverRtp.h"
#include "filters/jpeg/MpJpegFilter.h"
#include "filters/mpeg/MpegAudioOverRtp.h"
#include "filters/mpeg/MpegTsParser.h"
#include "filters/mpeg/MpegVideoFraming.h"
#include "filters/mpeg/MpegVideoOverRtp.h"
#include "filters/ps/PSParserFilter.h"
#include "filters/ps/PSStreamChain.h"
#include "filters/MediaClock.h"
#include "rtp/RTP.h"
#include "sdp/SdpConstants.h"

namespace Zelm {
namespace Utility {
namespace detail {

std::string h265ParameterSets(SDP::MediaFormat const& format)
{
    if (!format.spropParameterSets.empty())
        return format.spropParameterSets;
    std::string text;
    if (!format.spropVps.empty())
        text += format.spropVps + ":";
    if (!format.spropSps.empty())
        text += format.spropSps + ":";
    return text + format.spropPps;
}

} // namespace detail

namespace {

// Builds the elementary-stream part of a transport-stream chain once the parser has read the
// program map: behind the parser, for the first video stream whose encoding the library frames.
struct MPEGTSFilterMaker {
    MPEGTSFilterMaker(DynamicStreamFilter& chain, VideoSink const& sink, StatisticHandler statisticHandler)
        : chain(&chain), sink(sink), statisticHandler(statisticHandler)
    {
    }

    bool make(std::string const& media, std::string const& encoding)
    {
        if (used || media != SDP::VIDEO_MEDIA_DESCRIPTION)
            return false;
        VideoBufferSendingFilter* sender = nullptr;
        char const* frameName = nullptr;
        if (encoding == SDP::MIME_TYPE_MPV) {
            chain->append<MPEG4PacketizingFilterBasic<false, Mpeg2FramePolicy>>();
            sender = &chain->append<VideoBufferSendingFilter>();
            frameName = "MPEG2";
        } else if (encoding == SDP::MIME_TYPE_MP4VES) {
            chain->append<MPEG4PacketizingFilterBasic<false, FramePolicyDefault>>();
            sender = &chain->append<VideoBufferSendingFilter>();
            frameName = "MPEG4";
        } else if (encoding == SDP::MIME_TYPE_H264) {
            sender = &chain->append<H264Filter>();
            frameName = "H264";
        } else {
            return false;
        }
        sender->sink = toSenderSink(sink);
        sender->codecName = frameName;
        // The frame rate of a transport stream's video is reported as any other's.
        sender->statisticHandler = statisticHandler;
        used = true;
        return true;
    }

    DynamicStreamFilter* chain; // not owned: the chain owns the parser that holds this maker
    VideoSink sink;
    StatisticHandler statisticHandler;
    bool used = false;
};

bool initializeTransportStream(DynamicStreamFilter& chain, VideoSink const& sink, StatisticHandler statisticHandler)
{
    MPEG2TSParser& parser = chain.append<MPEG2TSParser>();
    boost::shared_ptr<MPEGTSFilterMaker> const maker =
        boost::make_shared<MPEGTSFilterMaker>(chain, sink, statisticHandler);
    parser.onStreamFound =
        boost::bind(&MPEGTSFilterMaker::make, maker, boost::placeholders::_1, boost::placeholders::_2);
    return true;
}

// Appends the program-stream parser; the framing and sender of its video stream are appended
// behind it once its stream map names the stream's type. The audio it carries has no sink in a
// video chain and is dropped.
bool initializeProgramStream(DynamicStreamFilter& chain, VideoSink const& sink, StatisticHandler statisticHandler,
    ILogger* logger)
{
    PSParserFilter& parser = chain.append<PSParserFilter>();
    SenderSink const senderSink = toSenderSink(sink);
    DynamicStreamFilter* const owner = &chain;
    PSParserFilter* const self = &parser;
    parser.setOnVideoStreamCodecFound([owner, self, senderSink, statisticHandler, logger](char type) {
        // Timestamps count from the wall-clock time the stream first named its video.
        self->timestampBase = MediaClock::now();
        if (VideoBufferSendingFilter* sender = updateVideoFilterForPSStrem(*owner, type, senderSink, logger))
            sender->statisticHandler = statisticHandler;
    });
    return true;
}

} // namespace

bool initializeVideoFilter(SDP::MediaTrack const& track, DynamicStreamFilter& chain, VideoSink const& sink,
    StatisticHandler statisticHandler, ILogger* logger)
{
    if (track.media != SDP::VIDEO_MEDIA_DESCRIPTION)
        return false;
    if (track.protocol == SDP::TRANSPORT_UDP) {
        // The datagrams carry the transport stream itself, whatever the encoding name says.
        ZELM_INFO(logger, " Starting receive Mpeg2TS for UDP");
        return initializeTransportStream(chain, sink, statisticHandler);
    }
    if (track.protocol != SDP::TRANSPORT_RTP_AVP)
        return false;
    RTPFilter& rtp = chain.append<RTPFilter>();
    rtp.statisticHandler = statisticHandler;
    if (track.format.payloadType != SDP::NO_PAYLOAD_TYPE)
        rtp.payloadType = static_cast<unsigned char>(track.format.payloadType & 0xff);
    std::string const& encoding = track.format.encodingName;
    char const* frameName = nullptr;
    VideoBufferSendingFilter* sender = nullptr;
    if (encoding == SDP::MIME_TYPE_H264) {
        // The depacketiser finds no frame boundaries itself; the splitter behind it does.
        rtp.collectFrames = false;
        chain.append<H264OverRTPFilter>().addSpropParameterSets(track.format.spropParameterSets);
        frameName = "H264";
        // The H.264 filter is the chain's sender itself.
        sender = &chain.append<H264Filter>();
    } else if (encoding == SDP::MIME_TYPE_H265) {
        rtp.collectFrames = false;
        H265OverRTPFilter& depacketiser = chain.append<H265OverRTPFilter>();
        chain.append<H265Filter>();
        depacketiser.addSpropParameterSets(detail::h265ParameterSets(track.format));
        // Without it a stream that sends decoding order numbers would have them read as payload.
        std::string const donDiff = boost::algorithm::trim_copy(track.format.spropMaxDonDiff);
        if (!donDiff.empty() && boost::algorithm::all(donDiff, boost::algorithm::is_digit()))
            depacketiser.addSpropParameterSets("sprop-max-don-diff=" + donDiff + ";");
        frameName = "H265";
    } else if (encoding == SDP::MIME_TYPE_JPEG) {
        // The depacketiser learns the end of an image from the marker record, packet by packet.
        rtp.collectFrames = false;
        boost::shared_ptr<unsigned int> const size = boost::make_shared<unsigned int>(0);
        MJPEGFilterRTP& depacketiser = chain.append<MJPEGFilterRTP>();
        depacketiser.m_sharedResolution = size;
        depacketiser.setDefaultResolution(track.width, track.height);
        MpJpegParser& extensions = chain.append<MpJpegParser>();
        extensions.m_sharedResolution = size;
        rtp.headerExtensionHandler(
            boost::bind(&MpJpegParser::handleHeaderExtention, &extensions, boost::placeholders::_1));
        frameName = "MJPEG";
    } else if (encoding == SDP::MIME_TYPE_JPEG2000) {
        rtp.collectFrames = false;
        chain.append<Jpeg2000OverRtpFilter>();
        frameName = "JP2K";
    } else if (encoding == SDP::MIME_TYPE_MP4VES) {
        // The RTP filter collects a VOP up to its marker; the framer keeps the last unit of each
        // until the next start code.
        chain.append<MPEG4PacketizingFilterBasic<true, FramePolicyDefault>>().config(track.format.config);
        frameName = "MPEG4";
    } else if (encoding == SDP::MIME_TYPE_MP2T) {
        rtp.collectFrames = false;
        ZELM_INFO(logger, " Starting receive Mpeg2TS");
        return initializeTransportStream(chain, sink, statisticHandler);
    } else if (encoding == SDP::MIME_TYPE_MP2P) {
        // Devices end each pack, or each frame's packs, with the marker: the RTP filter collects
        // whole packs, as the parser needs them.
        ZELM_INFO(logger, " Starting receive MPEG-PS");
        return initializeProgramStream(chain, sink, statisticHandler, logger);
    } else if (encoding == SDP::MIME_TYPE_MPV) {
        rtp.collectFrames = false;
        chain.append<MPEGVideoOverRTPFilter>();
        chain.append<MPEG4PacketizingFilterBasic<false, Mpeg2FramePolicy>>();
        frameName = "MPEG2";
    } else {
        ZELM_ERROR(logger, " Failed to find codec");
        return false;
    }
    ZELM_INFO(logger, " Starting receive " << frameName);
    if (!sender)
        sender = &chain.append<VideoBufferSendingFilter>();
    sender->sink = toSenderSink(sink);
    sender->codecName = frameName;
    sender->statisticHandler = statisticHandler;
    return true;
}

bool initializeAudioFilter(SDP::MediaTrack const& track, DynamicStreamFilter& chain, AudioSink const& sink)
{
    if (track.media != SDP::AUDIO_MEDIA_DESCRIPTION || track.protocol != SDP::TRANSPORT_RTP_AVP)
        return false;
    RTPFilter& rtp = chain.append<RTPFilter>();
    if (track.format.payloadType != SDP::NO_PAYLOAD_TYPE)
        rtp.payloadType = static_cast<unsigned char>(track.format.payloadType & 0xff);
    std::string const& encoding = track.format.encodingName;
    if (G7xxCodecRow const* row = findG7xxCodec(encoding)) {
        // Every payload is a run of whole code words: nothing to collect up to a marker.
        rtp.collectFrames = false;
        AudioBufferG7xxSendingFilter& sender = chain.append<AudioBufferG7xxSendingFilter>();
        sender.bitrate = row->info.bitrate;
        sender.multiplicity = AudioBufferG7xxSendingFilter::getMultiplicityForBitrate(sender.bitrate);
        sender.encoding = static_cast<MFF::AudioEncoding>(row->info.encoding);
        sender.codecName = row->info.codecName;
        // G.711 carries one 8-bit sample per clock tick, whatever rate the SDP gives.
        std::uint64_t const g711Rate = std::uint64_t(track.format.clockRate) * 8;
        if ((encoding == SDP::MIME_TYPE_PCMU || encoding == SDP::MIME_TYPE_PCMA) && g711Rate != 0
            && g711Rate <= 0xFFFFFFFFu) {
            sender.bitrate = static_cast<std::uint32_t>(g711Rate);
            sender.multiplicity = AudioBufferG7xxSendingFilter::getMultiplicityForBitrate(sender.bitrate);
        }
        sender.sink = toSenderSink(sink);
        sender.convertLEToBE = isRtpPackedG726(encoding);
        return true;
    }
    if (encoding != SDP::MIME_TYPE_MPEG4_GENERIC) {
        if (PcmCodecRow const* row = findPcmCodec(encoding)) {
            rtp.collectFrames = false;
            AudioBufferPcmSendingFilter& sender = chain.append<AudioBufferPcmSendingFilter>();
            sender.sink = toSenderSink(sink);
            sender.codecName = "PCM";
            sender.sampleRate = track.format.clockRate;
            sender.bitPerSample = row->bitsPerSample;
            sender.channels = track.format.channels;
            // L16 samples travel in network byte order.
            sender.convertBEToLE = encoding == SDP::MIME_TYPE_L16;
            return true;
        }
        if (encoding == SDP::MIME_TYPE_MPA) {
            // Each payload holds whole frames or one fragment of a frame. The marker bit of MPEG
            // audio only starts a talk spurt (ffmpeg never sets it), so collecting payloads up to
            // it would never end.
            rtp.collectFrames = false;
            chain.append<MP2OverRTPFilter>();
            AudioCompressedBufferSendingFilter& sender = chain.append<AudioCompressedBufferSendingFilter>();
            sender.sink = toSenderSink(sink);
            sender.codecName = "MP2";
            return true;
        }
        return false;
    }
    // mpeg4-generic: without a decoder configuration and AU sizes no access unit can be found.
    if (track.format.config.empty() || track.format.sizeLength == 0)
        return false;
    AACFilter& depacketiser = chain.append<AACFilter>();
    depacketiser.sizeLength(track.format.sizeLength)
        .indexLength(track.format.indexLength)
        .indexDeltaLength(track.format.indexDeltaLength);
    AudioBufferAACSendingFilter& sender = chain.append<AudioBufferAACSendingFilter>();
    sender.config = track.format.config;
    sender.sink = toSenderSink(sink);
    sender.codecName = "AAC";
    return true;
}

} // namespace Utility
} // namespace Zelm
