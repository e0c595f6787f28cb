// The receivable tracks of a session description (one per payload format of each media section),
// and the lookups of media sections, their format lists and attribute values by media name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sdp/MediaFormat.h"
#include "sdp/SessionDescription.h"

namespace Zelm {
namespace Utility {
namespace SDP {

struct MediaTrack {
    std::string media;               // media word of the "m=" line
    std::uint32_t port = 0;
    std::uint32_t numberOfPorts = 0;
    std::string protocol;            // transport token of the "m=" line
    MediaFormat format;
    std::uint32_t width = 0;         // from "framesize" or "x-dimensions"
    std::uint32_t height = 0;
    std::string encoder;             // "x-encoder"
    std::string control;             // "control", as written: resolving it is the caller's business
    std::uint32_t direction = 0;     // 0 recvonly (or none given), 1 sendonly, 2 sendrecv
    std::vector<std::string> connectionAddresses; // non-empty "c=" addresses of the section
};

// Where getMediaDescAttributeValue looks; any value other than LOOKUP_MEDIA_THEN_SESSION means the
// media section only.
enum LookupScope : std::uint32_t {
    LOOKUP_MEDIA_ONLY = 0,
    LOOKUP_MEDIA_THEN_SESSION = 1,
};

// The first section whose media word equals media (exact), or the end of sd.mediaDescriptions.
std::vector<MediaDescription>::const_iterator findMediaDescription(SessionDescription const& sd,
                                                                   std::string const& media);

// The format tokens of that section; false (formats untouched) when there is none.
bool getMediaDescList(SessionDescription const& sd, std::string const& media, std::vector<std::string>& formats);

// The value of the section's first attribute of that name; false when the section, the attribute
// or its value is missing. Session-level attributes are not consulted.
bool getMediaDescAttributeValue(SessionDescription const& sd, std::string const& media, std::string const& name,
                                std::string& value);

// Appends the values of every attribute of that name in the section (an attribute without a value
// gives an empty text); with LOOKUP_MEDIA_THEN_SESSION and nothing found, the session-level ones.
// False (values untouched) only when the section is missing.
bool getMediaDescAttributeValue(SessionDescription const& sd, std::string const& media, std::string const& name,
                                std::vector<std::string>& values, LookupScope scope);

// Fills track (default-constructed by the caller) from the section for its first format; whether a
// usable track (a payload type and an encoding name) resulted.
bool parseMediaTrackInfo(MediaDescription const& md, MediaTrack& track);

// Replaces tracks by one track per usable format of every media section, in text order. Formats
// that give no usable track are passed over. Always true.
bool getMediaTracksFromSDP(SessionDescription const& sd, std::vector<MediaTrack>& tracks);

// One track per section, for its first format; false as soon as one section gives no usable track
// (tracks then keeps its full length, the later tracks default).
bool getMediaTracksFromMediaDescription(std::vector<MediaDescription> const& mds, std::vector<MediaTrack>& tracks);

} // namespace SDP
} // namespace Utility
} // namespace Zelm
