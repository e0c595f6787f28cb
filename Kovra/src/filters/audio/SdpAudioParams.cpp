// Audio parameters from a session description for drivers' own audio chains.
#include "filters/audio/SdpAudioParams.h"

#include <algorithm>

#include <boost/lexical_cast.hpp>

#include "filters/audio/Aac.h"
#include "filters/audio/AudioCodecTables.h"
#include "filters/audio/AudioSenders.h"
#include "sdp/MediaTrack.h"
#include "sdp/SdpConstants.h"

namespace Zelm {
namespace Utility {
namespace SDP {

namespace {

// Reads the audio section of a session description and turns one of its payload types into
// settings for a G.711/G.726 or an AAC sender. The constructor collects the payload types and
// rtpmap lines; both configuring methods first settle the payload type, then its encoding name,
// and write to the sender only after their checks have passed. The G.7xx path takes its values
// from a codec table and keeps a copy for getG7xxInfo, so that getter reflects the latest
// configuring call. The AAC path goes back to the session description for the fmtp line, which is
// why its address is kept.
char const AAC_ENCODING_NAME[] = "mpeg4-generic";

struct StaticG7xx {
    unsigned int payloadType;
    char const* encodingName;
};
StaticG7xx const STATIC_PAYLOAD_TYPES[] = {{0, MIME_TYPE_PCMU}, {8, MIME_TYPE_PCMA}};

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Whether value begins with the payload type as a whole number followed by one blank; pos is then
// just past that blank. "96 L16/8000" begins with 96, not with 6 or 9.
bool startsWithPayloadType(std::string const& value, std::string const& number, std::size_t& pos)
{
    // The size test refuses a value that is the bare number, such as "96", since a blank has to
    // follow it.
    if (value.compare(0, number.size(), number) != 0 || value.size() <= number.size())
        return false;
    if (!isBlank(value[number.size()]))
        return false;
    pos = number.size() + 1;
    return true;
}

} // namespace

// An early return leaves payloadTypes empty, and findPayloadTypes then answers false whatever is
// asked.
SDPAudioParamsParser::SDPAudioParamsParser(SessionDescription const& sdp)
    : sessionDescription(&sdp), g7xxInfo{nullptr, 0, 0}
{
    std::vector<std::string> formats;
    if (!getMediaDescList(sdp, AUDIO_MEDIA_DESCRIPTION, formats))
        return;
    if (!getMediaDescAttributeValue(sdp, AUDIO_MEDIA_DESCRIPTION, RTPMAP_ATTRIBUTE, rtpmapValues, LOOKUP_MEDIA_ONLY))
        return;
    for (std::string const& token : formats) {
        try {
            payloadTypes.push_back(boost::lexical_cast<unsigned int>(token));
        } catch (boost::bad_lexical_cast const&) {
            // One token that is no number voids the whole list: "0 8 x" leaves no payload types,
            // not 0 and 8.
            payloadTypes.clear();
            return;
        }
    }
}

bool SDPAudioParamsParser::findPayloadTypes(bool useFirst, unsigned int& payloadType) const
{
    // Also keeps front() below from being called on an empty vector.
    if (payloadTypes.empty())
        return false;
    if (useFirst) {
        payloadType = payloadTypes.front();
        return true;
    }
    return std::find(payloadTypes.begin(), payloadTypes.end(), payloadType) != payloadTypes.end();
}

bool SDPAudioParamsParser::getEncodingName(unsigned int payloadType, std::string& name) const
{
    std::string const number = boost::lexical_cast<std::string>(payloadType);
    for (std::string const& value : rtpmapValues) {
        std::size_t pos = 0;
        if (!startsWithPayloadType(value, number, pos))
            continue;
        // In "97 G726-32/8000" pos is 3 and the slash is at 10, so the seven characters between
        // give "G726-32". Without a slash the rest of the line is the name.
        std::size_t const end = value.find('/', pos);
        std::string found = value.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // A line such as "97 /8000" names nothing; a later line for the same payload type may
        // still do so.
        if (found.empty())
            continue;
        name = std::move(found);
        return true;
    }
    // With no match the answer depends on the name passed in. Both callers here pass an empty one,
    // so false means not found to them.
    return !name.empty();
}

bool SDPAudioParamsParser::setCodecParamsInG7xxFilter(
    AudioBufferG7xxSendingFilter& sender, bool useFirst, unsigned int payloadType)
{
    // Cleared before the first check, so after a failed call getG7xxInfo gives an empty name and
    // zeros, not the previous codec.
    g7xxInfo = G7xxInfoPlain{nullptr, 0, 0};
    // payloadType is this method's own copy: with useFirst it is overwritten here, and the lookups
    // below use the new value.
    if (!findPayloadTypes(useFirst, payloadType))
        return false;
    std::string name;
    auto const fixed = std::find_if(std::begin(STATIC_PAYLOAD_TYPES), std::end(STATIC_PAYLOAD_TYPES),
        [&](StaticG7xx const& row) { return row.payloadType == payloadType; });
    // A table row wins over rtpmap: for 0 and 8 the rtpmap lines are not consulted.
    if (fixed != std::end(STATIC_PAYLOAD_TYPES))
        name = fixed->encodingName;
    else if (!getEncodingName(payloadType, name))
        return false;
    // The names of the factories' table but the AAL2 ones: a driver's chain takes RFC 3551 names.
    G7xxCodecRow const* const row = findG7xxCodec(name);
    if (!row || !(name == MIME_TYPE_PCMU || name == MIME_TYPE_PCMA || isRtpPackedG726(name)))
        return false;
    // Nothing below returns false, so the kept copy and the sender change together.
    g7xxInfo = row->info;
    sender.codecName = row->info.codecName;
    sender.bitrate = row->info.bitrate;
    sender.multiplicity = AudioBufferG7xxSendingFilter::getMultiplicityForBitrate(row->info.bitrate);
    sender.encoding = static_cast<MFF::AudioEncoding>(row->info.encoding);
    return true;
}

G7xxInfo SDPAudioParamsParser::getG7xxInfo() const
{
    G7xxInfo info;
    // The name is null until a codec has been set, and a std::string must not be built from a null
    // pointer.
    info.codecName = g7xxInfo.codecName ? g7xxInfo.codecName : "";
    info.bitrate = g7xxInfo.bitrate;
    info.encoding = g7xxInfo.encoding;
    return info;
}

bool SDPAudioParamsParser::SetCodecParamsInAACFilter(
    AudioBufferAACSendingFilter& sender, AACFilter& filter, bool useFirst, unsigned int payloadType) const
{
    if (!findPayloadTypes(useFirst, payloadType))
        return false;
    std::string name;
    if (!getEncodingName(payloadType, name) || name != AAC_ENCODING_NAME)
        return false;
    // The fmtp line of this payload type: a section with several formats has one line for each,
    // and another format's AU layout or config would make every access unit unreadable.
    std::vector<std::string> values;
    // The result is not checked: if no values were collected, the search below ends at
    // values.end() and the method returns false.
    getMediaDescAttributeValue(*sessionDescription, AUDIO_MEDIA_DESCRIPTION, FMTP_ATTRIBUTE, values, LOOKUP_MEDIA_ONLY);
    std::string const number = boost::lexical_cast<std::string>(payloadType);
    auto const fmtp = std::find_if(values.begin(), values.end(), [&](std::string const& value) {
        std::size_t pos = 0;
        return startsWithPayloadType(value, number, pos);
    });
    if (fmtp == values.end())
        return false;
    // Parsed into a local string, so a line that cannot be read leaves the sender's config as it
    // was.
    std::string config;
    if (!parseMpeg4MIME(*fmtp, filter, config))
        return false;
    sender.config = config;
    sender.codecName = "AAC";
    return true;
}

} // namespace SDP
} // namespace Utility
} // namespace Zelm
