// The SDP vocabulary the track builder and the stream filter factories compare against: encoding
// names (upper case, as MediaFormat::encodingName holds them), transports, media words, attributes.
#pragma once

namespace Zelm {
namespace Utility {
namespace SDP {

extern char const MIME_TYPE_MPEG4_GENERIC[];
extern char const MIME_TYPE_JPEG2000[];
extern char const MIME_TYPE_H265[];
extern char const MIME_TYPE_MP2T[];
// RFC 3555: an MPEG-2 program stream over RTP.
extern char const MIME_TYPE_MP2P[];
extern char const MIME_TYPE_MPV[];
extern char const MIME_TYPE_MP4VES[];
extern char const MIME_TYPE_H264[];
extern char const MIME_TYPE_JPEG[];
extern char const MIME_TYPE_MPA[];
extern char const MIME_TYPE_AAC[];
extern char const MIME_TYPE_AAL2_G726_40[];
extern char const MIME_TYPE_AAL2_G726_32[];
extern char const MIME_TYPE_AAL2_G726_24[];
extern char const MIME_TYPE_AAL2_G726_16[];
extern char const MIME_TYPE_G726_40[];
extern char const MIME_TYPE_G726_32[];
extern char const MIME_TYPE_G726_24[];
extern char const MIME_TYPE_G726_16[];
extern char const MIME_TYPE_G723[];
extern char const MIME_TYPE_PCMA[];
extern char const MIME_TYPE_PCMU[];
extern char const MIME_TYPE_L16[];
extern char const MIME_TYPE_L8[];

extern char const TRANSPORT_UDP[];
extern char const TRANSPORT_RTP_AVP[];

extern char const VIDEO_MEDIA_DESCRIPTION[];
extern char const AUDIO_MEDIA_DESCRIPTION[];
extern char const APPLICATION_MEDIA_DESCRIPTION[];

extern char const RTPMAP_ATTRIBUTE[];
extern char const FMTP_ATTRIBUTE[];
extern char const CONTROL_ATTRIBUTE[];
extern char const XENCODER_ATTRIBUTE[];
extern char const XDIMENSIONS_ATTRIBUTE[];
extern char const FRAMESIZE_ATTRIBUTE[];
extern char const SENDONLY_ATTRIBUTE[];
extern char const SENDRECV_ATTRIBUTE[];
extern char const RECVONLY_ATTRIBUTE[];

} // namespace SDP
} // namespace Utility
} // namespace Zelm
