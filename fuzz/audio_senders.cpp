// Fuzz target for the G.711/G.726 and PCM senders: operations (FuzzH26x.h) of kind 0 (a payload
// for both), 1 (a bit rate record), 2 (a G.7xx format record), 3 (the PCM sample width and
// channels from the payload's first bytes). Every repacked G.726 frame must restore the payload's
// whole groups when packed back.
#include <cstring>
#include <string>

#include "FuzzAudio.h"

#include "filters/DynamicStreamFilter.h"
#include "filters/audio/AudioSenders.h"

using namespace Zelm::Utility;

// Keeps one chain per sender, both ending in the same host. Settings made by one operation stay in
// force for the payloads after it, so the order of operations is part of what is tested.
extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    FuzzAudio::Host host;
    DynamicStreamFilter g7xxChain;
    AudioBufferG7xxSendingFilter& g7xx = g7xxChain.append<AudioBufferG7xxSendingFilter>();
    g7xx.sink = host.sink();
    g7xx.codecName = "G.726";
    g7xx.bitrate = 24000;
    g7xx.multiplicity = 3;
    g7xx.convertLEToBE = true;
    DynamicStreamFilter pcmChain;
    AudioBufferPcmSendingFilter& pcm = pcmChain.append<AudioBufferPcmSendingFilter>();
    pcm.sink = host.sink();
    pcm.bitPerSample = 16;
    pcm.convertBEToLE = true;

    // Eight entries, so the 3-bit index below cannot leave the table.
    static unsigned int const RATES[] = {16000, 24000, 32000, 40000, 64000, 8000, 0, 48000};
    FuzzH26x::Operations operations(data, size);
    std::uint8_t kind = 0;
    ByteRange bytes;
    while (operations.next(kind, bytes)) {
        // The kind byte carries three fields: bits 0-1 the operation, bits 2-4 the rate, bits 5-7
        // the last member of the format record. For example 0x26 is operation 2 with RATES[1],
        // 24000, and the value 1.
        unsigned int const rate = RATES[(kind >> 2) & 7];
        switch (kind & 3) {
        case 1:
            g7xxChain.processInfo(boost::any(FilterInfo::SetBitrate{rate}));
            break;
        case 2:
            g7xxChain.processInfo(boost::any(G7xxInfoPlain{"G.726", rate, static_cast<std::int32_t>(kind >> 5)}));
            break;
        case 3:
            // Both values are read by index, so a shorter payload changes nothing.
            if (bytes.size() >= 2) {
                pcmChain.processInfo(boost::any(FilterInfo::SetBitPerSample{static_cast<std::uint8_t>(bytes[0])}));
                pcmChain.processInfo(boost::any(FilterInfo::SetChannels{static_cast<std::uint8_t>(bytes[1])}));
            }
            break;
        default: {
            // filter() takes its range by reference and may advance it, so each chain gets its own
            // copy and bytes stays whole for the conversions below.
            ByteRange one = bytes;
            g7xxChain.filter(one);
            ByteRange two = bytes;
            pcmChain.filter(two);
            std::string there(bytes.size(), '\0');
            std::string back(bytes.size(), '\0');
            // Uses the rate of this operation's kind byte, not the one last set on the chain. With
            // an empty payload &there[0] is still valid, being the string's terminating NUL.
            convertG7xxBitOrder(bytes, reinterpret_cast<unsigned char*>(&there[0]), rate, CONVERT_RTP_TO_AAL2);
            convertG7xxBitOrder(ByteRange(there.data(), there.data() + there.size()),
                reinterpret_cast<unsigned char*>(&back[0]), rate, CONVERT_AAL2_TO_RTP);
            // Only these four rates must survive the round trip; for the others the conversions
            // merely have to run without a memory error.
            if (rate == 16000 || rate == 24000 || rate == 32000 || rate == 40000)
                FuzzAudio::check(
                    back.size() == bytes.size() && std::memcmp(back.data(), bytes.begin(), back.size()) == 0);
            break;
        }
        }
    }
    FuzzAudio::check(host.factory.buffer.released);
    return 0;
}
