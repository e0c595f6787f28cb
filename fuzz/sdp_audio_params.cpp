// Fuzz target for the SDP audio parameters: the input is a session description; its audio payload
// types, encoding names, G.7xx and AAC configurations are all asked for.
#include <string>

#include "FuzzAudio.h"

#include "filters/DynamicStreamFilter.h"
#include "filters/audio/Aac.h"
#include "filters/audio/AudioSenders.h"
#include "filters/audio/SdpAudioParams.h"
#include "sdp/SessionDescription.h"

using namespace Zelm::Utility;

// Parses the input as SDP, then applies every payload type found to one chain of audio filters.
// The filters are shared by all passes, so each setup runs on top of what earlier types left in
// them.
extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    SDP::SessionDescription sd;
    char const* first = reinterpret_cast<char const*>(data);
    // The result is not tested, so the parser below also works on whatever a failed parse leaves
    // in sd.
    SDP::parseSDP(first, first + size, sd);
    SDP::SDPAudioParamsParser parser(sd);
    DynamicStreamFilter chain;
    AudioBufferG7xxSendingFilter& g7xx = chain.append<AudioBufferG7xxSendingFilter>();
    AACFilter& aac = chain.append<AACFilter>();
    AudioBufferAACSendingFilter& aacSender = chain.append<AudioBufferAACSendingFilter>();
    std::vector<unsigned int> types = parser.getPayloadTypes();
    // Types 0 and 96 are tried even if the description lists neither, so the loop never runs
    // empty.
    types.push_back(0);
    types.push_back(96);
    for (unsigned int type : types) {
        std::string name;
        parser.getEncodingName(type, name);
        for (bool useFirst : {false, true}) {
            if (parser.setCodecParamsInG7xxFilter(g7xx, useFirst, type))
                FuzzAudio::check(g7xx.multiplicity == 1 || g7xx.multiplicity == 3 || g7xx.multiplicity == 5);
            parser.getG7xxInfo();
            parser.SetCodecParamsInAACFilter(aacSender, aac, useFirst, type);
            // Checked whatever the call above made of the type, so the limits must hold for
            // untouched filter values too.
            FuzzAudio::check(aac.sizeLength() <= 13 && aac.indexLength() <= 3 && aac.indexDeltaLength() <= 3);
        }
    }
    return 0;
}
