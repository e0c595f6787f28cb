// Fuzzes the SDP session and media grammars and everything built on their result: tracks, the
// rtpmap and fmtp values they read, and the lookups by media name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sdp/MediaTrack.h"

using namespace Zelm::Utility::SDP;

// Feeds the same bytes to the session grammar and then to the media grammar alone, building tracks
// from both results. It traps if a parser's cursor leaves the input or a track is lost or added.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    char const* const begin = reinterpret_cast<char const*>(data);
    char const* const end = begin + size;

    SessionDescription sd;
    char const* first = begin;
    if (parseSDP(first, end, sd)) {
        if (first < begin || first > end)
            __builtin_trap();
        std::vector<MediaTrack> tracks;
        getMediaTracksFromSDP(sd, tracks);
        std::vector<std::string> values;
        std::string value;
        for (auto const& md : sd.mediaDescriptions) {
            // values and value are reused without clearing, so each lookup starts with the
            // previous one's results.
            getMediaDescList(sd, md.announcement.media, values);
            getMediaDescAttributeValue(sd, md.announcement.media, RTPMAP_ATTRIBUTE, value);
            getMediaDescAttributeValue(sd, md.announcement.media, FMTP_ATTRIBUTE, values, LOOKUP_MEDIA_THEN_SESSION);
        }
    } else if (first != begin) {
        // A failed parse must leave the cursor at begin.
        __builtin_trap();
    }

    std::vector<MediaDescription> list;
    // A successful session parse may have moved first, so it is rewound.
    first = begin;
    parseMediaDescription(first, end, list);
    if (first < begin || first > end)
        __builtin_trap();
    std::vector<MediaTrack> tracks;
    getMediaTracksFromMediaDescription(list, tracks);
    // One track per description: an empty list must give none.
    if (tracks.size() != list.size())
        __builtin_trap();
    return 0;
}
