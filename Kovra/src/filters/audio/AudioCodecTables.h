// The audio codec tables of the chain factories: the G.711 and G.726 encoding names (RFC 3551 and
// the AAL2 packing of ITU-T I.366.2) with the frame name, bit rate and sample encoding the host is
// given, and the linear PCM names with their sample width.
#pragma once

#include <cstdint>
#include <string>

#include <boost/range/iterator_range.hpp>

#include "filters/FilterInfo.h"

namespace Zelm {
namespace Utility {

struct G7xxCodecRow {
    char const* encodingName; // an SDP encoding name, as MediaFormat::encodingName holds it
    G7xxInfoPlain info;       // frame name ("G.711", "G.726"), bit rate, Zelm::MFF::AudioEncoding
};

struct PcmCodecRow {
    char const* encodingName;
    std::uint16_t bitsPerSample;
};

// The rows in lookup order. Constant-initialised: complete before any code of the library runs,
// and never changed, so they need no lock.
boost::iterator_range<G7xxCodecRow const*> g7xxCodecTable();
boost::iterator_range<PcmCodecRow const*> pcmCodecTable();

// The first row whose encoding name equals the given one exactly (case-sensitive), or null.
G7xxCodecRow const* findG7xxCodec(std::string const& encodingName);
PcmCodecRow const* findPcmCodec(std::string const& encodingName);

// Whether the name is one of the G.726 names in the RTP packing (RFC 3551: "G726-16" to
// "G726-40"), whose code words the G.7xx sender repacks into the AAL2 order the host expects.
bool isRtpPackedG726(std::string const& encodingName);

} // namespace Utility
} // namespace Zelm
