// The exported SDP vocabulary; constant-initialised, so ready before any driver calls in.
#include "sdp/SdpConstants.h"

namespace Zelm {
namespace Utility {
namespace SDP {

// Defines the strings behind the header's extern arrays; that header must stay included, because a
// namespace-scope const without an earlier extern declaration has internal linkage and other units
// would fail to link.
char const MIME_TYPE_MPEG4_GENERIC[] = "MPEG4-GENERIC";
char const MIME_TYPE_JPEG2000[] = "JPEG2000";
char const MIME_TYPE_H265[] = "H265";
char const MIME_TYPE_MP2T[] = "MP2T";
char const MIME_TYPE_MP2P[] = "MP2P";
char const MIME_TYPE_MPV[] = "MPV";
char const MIME_TYPE_MP4VES[] = "MP4V-ES";
char const MIME_TYPE_H264[] = "H264";
char const MIME_TYPE_JPEG[] = "JPEG";
char const MIME_TYPE_MPA[] = "MPA";
char const MIME_TYPE_AAC[] = "AAC";
// Kept apart from the plain G726 names because the AAL2 forms pack the code words into octets in
// the opposite bit order; 40 kbit/s at 8000 samples/s is 5 bits each.
char const MIME_TYPE_AAL2_G726_40[] = "AAL2-G726-40";
char const MIME_TYPE_AAL2_G726_32[] = "AAL2-G726-32";
char const MIME_TYPE_AAL2_G726_24[] = "AAL2-G726-24";
char const MIME_TYPE_AAL2_G726_16[] = "AAL2-G726-16";
char const MIME_TYPE_G726_40[] = "G726-40";
char const MIME_TYPE_G726_32[] = "G726-32";
char const MIME_TYPE_G726_24[] = "G726-24";
char const MIME_TYPE_G726_16[] = "G726-16";
char const MIME_TYPE_G723[] = "G723";
char const MIME_TYPE_PCMA[] = "PCMA";
char const MIME_TYPE_PCMU[] = "PCMU";
char const MIME_TYPE_L16[] = "L16";
char const MIME_TYPE_L8[] = "L8";

char const TRANSPORT_UDP[] = "udp";
// The slash is part of the name: the media line grammar reads "RTP/AVP" as one token.
char const TRANSPORT_RTP_AVP[] = "RTP/AVP";

char const VIDEO_MEDIA_DESCRIPTION[] = "video";
char const AUDIO_MEDIA_DESCRIPTION[] = "audio";
char const APPLICATION_MEDIA_DESCRIPTION[] = "application";

// Attribute names stand without the colon: "a=rtpmap:96 H264/90000" parses to name "rtpmap" and
// value "96 H264/90000".
char const RTPMAP_ATTRIBUTE[] = "rtpmap";
char const FMTP_ATTRIBUTE[] = "fmtp";
char const CONTROL_ATTRIBUTE[] = "control";
char const XENCODER_ATTRIBUTE[] = "x-encoder";
char const XDIMENSIONS_ATTRIBUTE[] = "x-dimensions";
char const FRAMESIZE_ATTRIBUTE[] = "framesize";
char const SENDONLY_ATTRIBUTE[] = "sendonly";
char const SENDRECV_ATTRIBUTE[] = "sendrecv";
char const RECVONLY_ATTRIBUTE[] = "recvonly";

} // namespace SDP
} // namespace Utility
} // namespace Zelm
