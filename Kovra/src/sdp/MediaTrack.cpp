// Media tracks from a parsed session description, one per payload format of each media section,
// and the lookups of sections and attribute values by media name.
#include "sdp/MediaTrack.h"

#include <algorithm>
#include <map>

#include "Limits.h"

namespace Zelm {
namespace Utility {
namespace SDP {
namespace {

// Shared empty list that outlives every call, so attributesOf can return a reference even for a
// section without fields; a local or temporary list would leave the caller with a dangling one.
std::vector<Attribute> const NO_ATTRIBUTES;

std::vector<Attribute> const& attributesOf(MediaDescription const& md)
{
    return md.fields ? md.fields->attributes : NO_ATTRIBUTES;
}

// The result points into the vector and holds only while that vector is unchanged. The first name
// match wins even if it carries no value, so callers test value separately.
Attribute const* firstAttribute(std::vector<Attribute> const& attributes, char const* name)
{
    for (auto const& a : attributes)
        if (a.name == name)
            return &a;
    return nullptr;
}

// A fixed set of six characters, so the locale plays no part, and negative char values are
// harmless here, whereas std::isspace is undefined for them.
bool isWhiteSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// A whole decimal unsigned 32-bit number at [pos, end): digits only, no overflow. Advances pos.
bool readNumber(char const*& pos, char const* end, std::uint32_t& out)
{
    // Reading goes through a copy: on failure both pos and out keep what they had.
    char const* p = pos;
    std::uint64_t value = 0;
    while (p != end && *p >= '0' && *p <= '9') {
        value = value * 10 + std::uint64_t(*p - '0');
        // Checked after every digit, so value is at most 0xFFFFFFFF before the next multiplication
        // and cannot overflow 64 bits. 4294967295 passes; 4294967296 fails on its last digit.
        if (value > 0xFFFFFFFFu)
            return false;
        ++p;
    }
    if (p == pos)
        return false;
    out = std::uint32_t(value);
    pos = p;
    return true;
}

bool parsePayloadType(std::string const& token, std::uint32_t& payloadType)
{
    char const* pos = token.data();
    char const* end = pos + token.size();
    // The number must span the whole token: "96" gives 96, while "96a" and an empty token fail.
    // For "96a" payloadType has already been set to 96 when false is returned.
    return readNumber(pos, end, payloadType) && pos == end;
}

// The attributes of one section that its formats share, looked up once per section so that a
// section with many formats and many attributes costs no more than reading it.
class SectionAttributes {
public:
    // The maps and pointers built here refer to strings and attributes inside md, so md must
    // outlive this object and stay unmodified meanwhile.
    explicit SectionAttributes(MediaDescription const& md)
    {
        auto const& attributes = attributesOf(md);
        for (auto const& a : attributes) {
            // The key is the text before the first blank, so "96 H264/90000" is stored under "96".
            // emplace does not replace an existing key, which makes the first of several lines for
            // one payload type win.
            if (a.value && a.name == RTPMAP_ATTRIBUTE)
                m_rtpmap.emplace(leadingToken(*a.value), &*a.value);
            else if (a.value && a.name == FMTP_ATTRIBUTE)
                m_fmtp.emplace(leadingToken(*a.value), &*a.value);
        }
        m_control = firstAttribute(attributes, CONTROL_ATTRIBUTE);
        m_encoder = firstAttribute(attributes, XENCODER_ATTRIBUTE);
        m_framesize = firstAttribute(attributes, FRAMESIZE_ATTRIBUTE);
        m_dimensions = firstAttribute(attributes, XDIMENSIONS_ATTRIBUTE);
        // Precedence is fixed and does not follow text order: recvonly beats sendonly, which beats
        // sendrecv, if a section carries more than one.
        if (firstAttribute(attributes, RECVONLY_ATTRIBUTE))
            m_direction = 0;
        else if (firstAttribute(attributes, SENDONLY_ATTRIBUTE))
            m_direction = 1;
        else if (firstAttribute(attributes, SENDRECV_ATTRIBUTE))
            m_direction = 2;
    }

    // The first rtpmap (fmtp) value for exactly this format token: "96" never takes "960 ...".
    std::string const* rtpmap(std::string const& format) const { return find(m_rtpmap, format); }
    std::string const* fmtp(std::string const& format) const { return find(m_fmtp, format); }

    void fill(MediaTrack& track) const
    {
        // An attribute's text keeps the blanks before its line end; a control or encoder token
        // that kept a camera's stray blank would break the track's request line.
        if (m_control && m_control->value)
            track.control = trimmed(*m_control->value);
        if (m_encoder && m_encoder->value)
            track.encoder = trimmed(*m_encoder->value);
        // A framesize that has a value takes precedence; x-dimensions is read only when there is
        // none.
        if (m_framesize && m_framesize->value)
            readFramesize(*m_framesize->value, track);
        else if (m_dimensions && m_dimensions->value)
            readDimensions(*m_dimensions->value, track);
        if (m_direction)
            track.direction = *m_direction;
    }

private:
    using ValueMap = std::map<std::string, std::string const*>;

    static std::string leadingToken(std::string const& value)
    {
        // A value without any blank is returned whole, because find_if then yields end().
        return value.substr(0, std::find_if(value.begin(), value.end(), isWhiteSpace) - value.begin());
    }

    static std::string const* find(ValueMap const& map, std::string const& format)
    {
        auto it = map.find(format);
        return it == map.end() ? nullptr : it->second;
    }

    static std::string trimmed(std::string text)
    {
        std::size_t const begin = std::find_if_not(text.begin(), text.end(), isWhiteSpace) - text.begin();
        // Counts the characters up to and including the last non-blank one. For " abc " begin is 1
        // and end is 4, giving "abc"; for blank-only text begin is the size and end is 0, giving
        // an empty string.
        std::size_t const end = text.rend() - std::find_if_not(text.rbegin(), text.rend(), isWhiteSpace);
        return begin < end ? text.substr(begin, end - begin) : std::string();
    }

    // The separator at pos, blanks around it passed over (cameras write "96  1280 - 720").
    static bool separator(char const*& pos, char const* end, char wanted)
    {
        while (pos != end && isWhiteSpace(*pos))
            ++pos;
        // A wanted blank was already consumed by the loop above, so this mode doesn't insist that
        // one was there; readFramesize tests for it beforehand.
        if (wanted != ' ') {
            if (pos == end || *pos != wanted)
                return false;
            ++pos;
            while (pos != end && isWhiteSpace(*pos))
                ++pos;
        }
        // Something must follow the separator. pos may have moved even when the result is false,
        // so callers stop at that point.
        return pos != end;
    }

    // "96 1280-720": payload type, blank, width, '-', height; what was read before a stop stays.
    static void readFramesize(std::string const& value, MediaTrack& track)
    {
        char const* pos = value.data();
        char const* end = pos + value.size();
        std::uint32_t payloadType = 0;
        // The end test comes before *pos is read. With "96 1280-720" this consumes "96" and the
        // blank, leaving pos at the width.
        if (!readNumber(pos, end, payloadType) || pos == end || !isWhiteSpace(*pos) || !separator(pos, end, ' '))
            return;
        if (!readNumber(pos, end, track.width) || !separator(pos, end, '-'))
            return;
        // The result is ignored: if no height can be read, track.height keeps its value and the
        // width stays stored.
        readNumber(pos, end, track.height);
    }

    // "1280,720".
    static void readDimensions(std::string const& value, MediaTrack& track)
    {
        char const* pos = value.data();
        char const* end = pos + value.size();
        if (!readNumber(pos, end, track.width) || !separator(pos, end, ','))
            return;
        readNumber(pos, end, track.height);
    }

    ValueMap m_rtpmap;
    ValueMap m_fmtp;
    Attribute const* m_control = nullptr;
    Attribute const* m_encoder = nullptr;
    Attribute const* m_framesize = nullptr;
    Attribute const* m_dimensions = nullptr;
    // Empty means no direction attribute was present, which 0 could not express because it stands
    // for recvonly; fill then leaves the track's direction alone.
    boost::optional<std::uint32_t> m_direction;
};

bool usable(MediaTrack const& track)
{
    // A token "4294967295" parses as a number but equals NO_PAYLOAD_TYPE and is rejected here. The
    // name comes from the static table or an rtpmap, so a payload type with neither gives no
    // track.
    return track.format.payloadType != NO_PAYLOAD_TYPE && !track.format.encodingName.empty();
}

// Fills track from md for its format at index.
bool fillTrack(MediaDescription const& md, SectionAttributes const& shared, std::size_t index, MediaTrack& track)
{
    auto const& announcement = md.announcement;
    // Copied before any check, so these members are filled even when the function returns false.
    track.media = announcement.media;
    track.port = announcement.port;
    track.numberOfPorts = announcement.numberOfPorts;
    track.protocol = announcement.protocol;
    if (md.fields)
        for (auto const& c : md.fields->connections)
            if (!c.address.empty())
                track.connectionAddresses.push_back(c.address);

    // parseMediaTrackInfo passes index 0 without looking, so a section with no formats ends here.
    if (index >= announcement.formats.size())
        return false;
    std::string const& token = announcement.formats[index];
    if (!parsePayloadType(token, track.format.payloadType))
        return false;
    // Static defaults go in before the rtpmap is parsed, so that the section's own line can
    // override them.
    if (auto const* known = detail::findStaticPayloadType(track.format.payloadType)) {
        track.format.encodingName = known->encodingName;
        track.format.clockRate = known->clockRate;
        track.format.channels = known->channels;
    }
    // Without fields there are no attributes to apply, yet a static payload type alone can still
    // make a usable track.
    if (!md.fields)
        return usable(track);

    // parseRTPMap needs payloadType already set, as done above. A missing rtpmap or fmtp is fine,
    // but one that fails to parse rejects the format.
    if (auto const* rtpmap = shared.rtpmap(token))
        if (!parseRTPMap(*rtpmap, track.format))
            return false;
    if (auto const* fmtp = shared.fmtp(token))
        if (!parseFMTP(*fmtp, track.format))
            return false;
    shared.fill(track);
    return usable(track);
}

} // namespace

std::vector<MediaDescription>::const_iterator findMediaDescription(SessionDescription const& sd,
                                                                   std::string const& media)
{
    return std::find_if(sd.mediaDescriptions.begin(), sd.mediaDescriptions.end(),
                        [&](MediaDescription const& md) { return md.announcement.media == media; });
}

bool getMediaDescList(SessionDescription const& sd, std::string const& media, std::vector<std::string>& formats)
{
    auto it = findMediaDescription(sd, media);
    if (it == sd.mediaDescriptions.end())
        return false;
    formats = it->announcement.formats;
    return true;
}

bool getMediaDescAttributeValue(SessionDescription const& sd, std::string const& media, std::string const& name,
                                std::string& value)
{
    auto it = findMediaDescription(sd, media);
    if (it == sd.mediaDescriptions.end())
        return false;
    Attribute const* a = firstAttribute(attributesOf(*it), name.c_str());
    // Only the first match counts: if it has no value, a later attribute of the same name is not
    // tried.
    if (!a || !a->value)
        return false;
    value = *a->value;
    return true;
}

bool getMediaDescAttributeValue(SessionDescription const& sd, std::string const& media, std::string const& name,
                                std::vector<std::string>& values, LookupScope scope)
{
    auto it = findMediaDescription(sd, media);
    if (it == sd.mediaDescriptions.end())
        return false;
    auto collect = [&](std::vector<Attribute> const& attributes) {
        for (auto const& a : attributes)
            if (a.name == name)
                values.push_back(a.value.value_or(std::string()));
    };
    collect(attributesOf(*it));
    if (values.empty() && scope == LOOKUP_MEDIA_THEN_SESSION)
        collect(sd.attributes);
    // True says only that the section exists; values may still be empty.
    return true;
}

bool parseMediaTrackInfo(MediaDescription const& md, MediaTrack& track)
{
    // The temporary SectionAttributes lives until the full expression ends, so it is valid
    // throughout fillTrack.
    return fillTrack(md, SectionAttributes(md), 0, track);
}

bool getMediaTracksFromSDP(SessionDescription const& sd, std::vector<MediaTrack>& tracks)
{
    tracks.clear();
    for (auto const& md : sd.mediaDescriptions) {
        SectionAttributes const shared(md);
        for (std::size_t i = 0; i < md.announcement.formats.size(); ++i) {
            // A track takes about half a kilobyte; a description that lists more formats than
            // any device has tracks is hostile and its further formats are passed over.
            if (tracks.size() >= Limits::SDP_MAX_MEDIA_TRACKS)
                return true;
            MediaTrack track;
            // A rejected track may be partly filled, but it is local and dropped, so it takes no
            // place under the limit.
            if (fillTrack(md, shared, i, track))
                tracks.push_back(std::move(track));
        }
    }
    return true;
}

bool getMediaTracksFromMediaDescription(std::vector<MediaDescription> const& mds, std::vector<MediaTrack>& tracks)
{
    // Clearing first matters: resize alone would keep old elements, and fillTrack appends to
    // connectionAddresses and expects a default track. Afterwards tracks[i] belongs to mds[i].
    tracks.clear();
    tracks.resize(mds.size());
    for (std::size_t i = 0; i < mds.size(); ++i)
        if (!parseMediaTrackInfo(mds[i], tracks[i]))
            return false;
    return true;
}

} // namespace SDP
} // namespace Utility
} // namespace Zelm
