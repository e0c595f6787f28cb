// The audio codec tables of the chain factories.
#include "filters/audio/AudioCodecTables.h"

#include <array>
#include <cstring>
#include <iterator>

#include "sdp/SdpConstants.h"
#include "sdk/Frames.h"

namespace Zelm {
namespace Utility {

namespace {

char const G711[] = "G.711";
char const G726[] = "G.726";

typedef std::array<G7xxCodecRow, 10> G7xxCodecs;

// The encoding column says which packing the host receives: the RTP-packed G.726 names are
// converted to the AAL2 packing on the way, so every G.726 frame reaches the host in one order.
constexpr G7xxCodecs initializeG7xxCodecTable()
{
    return G7xxCodecs{{
        {SDP::MIME_TYPE_PCMU, {G711, 64000, MFF::AE_ULAW}},
        {SDP::MIME_TYPE_PCMA, {G711, 64000, MFF::AE_ALAW}},
        {SDP::MIME_TYPE_G726_16, {G726, 16000, MFF::AE_ULAW}},
        {SDP::MIME_TYPE_G726_24, {G726, 24000, MFF::AE_ULAW}},
        {SDP::MIME_TYPE_G726_32, {G726, 32000, MFF::AE_ULAW}},
        {SDP::MIME_TYPE_G726_40, {G726, 40000, MFF::AE_ULAW}},
        {SDP::MIME_TYPE_AAL2_G726_16, {G726, 16000, MFF::AE_ALAW}},
        {SDP::MIME_TYPE_AAL2_G726_24, {G726, 24000, MFF::AE_ALAW}},
        {SDP::MIME_TYPE_AAL2_G726_32, {G726, 32000, MFF::AE_ALAW}},
        {SDP::MIME_TYPE_AAL2_G726_40, {G726, 40000, MFF::AE_ALAW}},
    }};
}

// Built by the compiler, so complete before any code of the library runs (also another unit's
// static initialiser) and never changed: no lock, no order of initialisation to mind.
constexpr G7xxCodecs G7XX_CODECS = initializeG7xxCodecTable();

PcmCodecRow const PCM_CODECS[] = {
    {SDP::MIME_TYPE_L16, 16},
    {SDP::MIME_TYPE_L8, 8},
};

template <class Rows>
auto find(Rows const& rows, std::string const& name) -> decltype(&*std::begin(rows))
{
    for (auto const& row : rows)
        if (name == row.encodingName)
            return &row;
    return nullptr;
}

} // namespace

boost::iterator_range<G7xxCodecRow const*> g7xxCodecTable()
{
    return boost::iterator_range<G7xxCodecRow const*>(G7XX_CODECS.data(), G7XX_CODECS.data() + G7XX_CODECS.size());
}

boost::iterator_range<PcmCodecRow const*> pcmCodecTable()
{
    return boost::iterator_range<PcmCodecRow const*>(std::begin(PCM_CODECS), std::end(PCM_CODECS));
}

G7xxCodecRow const* findG7xxCodec(std::string const& encodingName)
{
    return find(G7XX_CODECS, encodingName);
}

PcmCodecRow const* findPcmCodec(std::string const& encodingName)
{
    return find(PCM_CODECS, encodingName);
}

bool isRtpPackedG726(std::string const& encodingName)
{
    return encodingName == SDP::MIME_TYPE_G726_16 || encodingName == SDP::MIME_TYPE_G726_24
           || encodingName == SDP::MIME_TYPE_G726_32 || encodingName == SDP::MIME_TYPE_G726_40;
}

} // namespace Utility
} // namespace Zelm
