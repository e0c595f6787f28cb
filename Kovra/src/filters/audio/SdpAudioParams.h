// The audio parameters of a session description for drivers that assemble their own audio chains:
// the payload types of the first audio section, the encoding name of a payload type from its
// rtpmap line, a G.711 or G.726 sender configured from it, and an AAC depacketiser and sender
// configured from the fmtp line of an mpeg4-generic payload type (RFC 3640).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filters/FilterInfo.h"
#include "sdp/SessionDescription.h"

namespace Zelm {
namespace Utility {

class AudioBufferG7xxSendingFilter;
class AudioBufferAACSendingFilter;
class AACFilter;

// G7xxInfoPlain with the name held as text.
struct G7xxInfo {
    std::string codecName;
    std::uint32_t bitrate = 0;
    std::int32_t encoding = 0;
};

namespace SDP {

class SDPAudioParamsParser {
public:
    // Keeps the address of sdp, which must outlive the parser.
    explicit SDPAudioParamsParser(SessionDescription const& sdp);

    // useFirst: the first payload type of the audio section, whatever payloadType holds; else
    // whether the section lists payloadType. False without an audio section with payload types.
    bool findPayloadTypes(bool useFirst, unsigned int& payloadType) const;
    std::vector<unsigned int> const& getPayloadTypes() const { return payloadTypes; }
    // The encoding name of the rtpmap line of exactly that payload type ("97 G726-32/8000" gives
    // "G726-32" for 97, and nothing for 9 or 7); name is left as it was when there is none.
    bool getEncodingName(unsigned int payloadType, std::string& name) const;

    // Frame name, bit rate, multiplicity and encoding of a G.711 or G.726 (RFC 3551 packing)
    // payload type; PCMU and PCMA also for the static payload types 0 and 8 without rtpmap.
    bool setCodecParamsInG7xxFilter(AudioBufferG7xxSendingFilter& sender, bool useFirst, unsigned int payloadType);
    G7xxInfo getG7xxInfo() const;
    // The AU-header layout and AudioSpecificConfig of an mpeg4-generic payload type, from the
    // fmtp line of that payload type. False, with both left as they were, without such a line or
    // when its layout cannot be read.
    bool SetCodecParamsInAACFilter(
        AudioBufferAACSendingFilter& sender, AACFilter& filter, bool useFirst, unsigned int payloadType) const;

private:
    SessionDescription const* sessionDescription;
    std::vector<unsigned int> payloadTypes;
    std::vector<std::string> rtpmapValues;
    G7xxInfoPlain g7xxInfo;
};

} // namespace SDP
} // namespace Utility
} // namespace Zelm
