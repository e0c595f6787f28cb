// The payload format of one RTP media track, and the parsers of the "rtpmap" and "fmtp" attribute
// values that fill it (RFC 4566, with the fmtp keys of RFC 3640, RFC 6184 and RFC 7798).
#pragma once

#include <cstdint>
#include <string>

#include "sdp/SdpConstants.h"

namespace Zelm {
namespace Utility {
namespace SDP {

// The payload type of a format that was given none.
constexpr std::uint32_t NO_PAYLOAD_TYPE = 0xFFFFFFFFu;

struct MediaFormat {
    std::string encodingName; // upper case: H264, PCMU, MPEG4-GENERIC ...
    std::uint32_t clockRate = 0;
    std::uint32_t channels = 1;
    std::uint32_t payloadType = NO_PAYLOAD_TYPE;
    std::uint32_t sizeLength = 0;       // RFC 3640 AU-size bits
    std::uint32_t indexLength = 0;      // RFC 3640 AU-index bits
    std::uint32_t indexDeltaLength = 0; // RFC 3640 AU-index-delta bits
    std::string config;                 // decoder configuration, raw bytes (decoded from the hex text)
    std::string spropParameterSets;     // H.264 parameter sets in Base64, comma-separated, as written
    std::string spropVps;               // H.265, as written
    std::string spropSps;
    std::string spropPps;
    std::string spropMaxDonDiff;        // H.265: not 0 means fragmentation units carry a DONL field
};

// Reads an rtpmap value such as "96 H264/90000" or "97 MPEG4-GENERIC/44100/2" into format, whose
// payloadType must be set already. False, with format unchanged, when the value names another
// payload type; true when the value was read to its end.
bool parseRTPMap(std::string const& value, MediaFormat& format);

// Reads an fmtp value such as "96 packetization-mode=1;sprop-parameter-sets=..." into format.
// False, with format unchanged, when the value names another payload type; otherwise true when the
// value was read to its end (what was stored before a stop stays stored). config bytes are appended.
bool parseFMTP(std::string const& value, MediaFormat& format);

namespace detail {
// A static RTP payload type of RFC 3551: what a format without rtpmap line takes.
struct StaticPayloadType {
    std::uint32_t payloadType;
    char const* encodingName;
    std::uint32_t clockRate;
    std::uint32_t channels;
};

// The row of a payload type, null for one that is not static (or that the library does not know).
StaticPayloadType const* findStaticPayloadType(std::uint32_t payloadType);
} // namespace detail

} // namespace SDP
} // namespace Utility
} // namespace Zelm
