// MPEG-2 program-stream demultiplexer (ISO/IEC 13818-1, 2.5.3): pack headers, system headers and
// program stream maps are skipped, PES payloads of bound streams go to their chains.
#include "filters/ps/MPEGPSFilter.h"

#include <algorithm>
#include <cstring>

#include "LoggerHelper.h"

namespace Zelm {
namespace Utility {

namespace {

// The least a call needs to read a start code and the length of what follows it.
std::ptrdiff_t const MINIMUM_UNIT = 7;
// Start code, PES_packet_length, the two flag bytes and PES_header_data_length.
std::ptrdiff_t const PES_FIXED_HEADER = 9;
std::ptrdiff_t const PACK_HEADER = 14;

unsigned char const PACK_START[] = {0x00, 0x00, 0x01, 0xBA};

inline unsigned char byteAt(char const* p, std::ptrdiff_t offset)
{
    return static_cast<unsigned char>(p[offset]);
}

inline std::ptrdiff_t be16(char const* p)
{
    return (std::ptrdiff_t(byteAt(p, 0)) << 8) | byteAt(p, 1);
}

inline bool isStartCodePrefix(char const* p)
{
    return byteAt(p, 0) == 0 && byteAt(p, 1) == 0 && byteAt(p, 2) == 1;
}

// PES streams whose packets carry no optional PES header: they are skipped by their length.
// Padding (0xBE) and the private streams (0xBD, 0xBF) stand between the packets of a pack in
// DVD and recorder output; dropping the rest of the pack for them would lose its video.
inline bool isSkippedByLength(unsigned char id)
{
    return id == 0xBD || id == 0xBE || id == 0xBF;
}

} // namespace

MPEGPSFilter::MPEGPSFilter(ILogger* logger)
    : payloadLength(0), state(Start), streamNumber(0), logger(logger), streamType(VIDEO)
{
}

void MPEGPSFilter::setVideoStreamNum(unsigned int number, DynamicStreamFilter& chain)
{
    if (videoFilters.count(number)) {
        ZELM_WARNING(logger, "MPEGPSFilter: Video Stream-Filter pair already exists, overwriting.");
        videoFilters.erase(number);
    }
    videoFilters.insert(std::make_pair(number, &chain));
}

void MPEGPSFilter::setAudioStreamNum(unsigned int number, DynamicStreamFilter& chain)
{
    if (audioFilters.count(number)) {
        ZELM_WARNING(logger, "MPEGPSFilter: Audio Stream-Filter pair already exists, overwriting.");
        audioFilters.erase(number);
    }
    audioFilters.insert(std::make_pair(number, &chain));
}

bool MPEGPSFilter::setStreamNumber(boost::endian::big_uint32_buf_t const& startCode, unsigned int& number,
                                   StreamType& type)
{
    std::uint32_t const value = startCode.value();
    if ((value >> 8) != 0x000001)
        return false;
    unsigned int const id = value & 0xFF;
    if (id >= 0xC0 && id <= 0xDF) {
        number = id & 0x1F;
        type = AUDIO;
        return audioFilters.count(number) != 0;
    }
    if (id >= 0xE0 && id <= 0xEF) {
        number = id & 0x0F;
        type = VIDEO;
        return videoFilters.count(number) != 0;
    }
    return false;
}

void MPEGPSFilter::proceed(boost::iterator_range<char const*> payload, unsigned int const& number,
                           StreamType const& type)
{
    if (payload.empty()) {
        ZELM_WARNING(logger, "MPEGPSFilter: empty result proceeded.");
        return;
    }
    Filters const& filters = type == AUDIO ? audioFilters : videoFilters;
    Filters::const_iterator const found = filters.find(number);
    if (found == filters.end() || !found->second)
        return;
    // The chain works on a copy: what it leaves of the payload is dropped.
    boost::iterator_range<char const*> copy = payload;
    found->second->filter(copy);
}

bool MPEGPSFilter::process(boost::iterator_range<char const*>& input)
{
    char const* position = input.begin();
    char const* const end = input.end();
    input = boost::iterator_range<char const*>(end, end);
    if (end - position < MINIMUM_UNIT)
        return false;
    for (;;) {
        Step const result = step(position, end);
        if (result == Continue)
            continue;
        if (end - position < MINIMUM_UNIT) {
            payloadLength = 0;
            state = Start;
            return true;
        }
        if (result == Failed) {
            payloadLength = 0;
            state = Start;
            return false;
        }
    }
}

MPEGPSFilter::Step MPEGPSFilter::step(char const*& position, char const* end)
{
    std::ptrdiff_t const available = end - position;
    switch (state) {
    case Start: {
        boost::endian::big_uint32_buf_t startCode;
        std::memcpy(&startCode, position, sizeof startCode);
        std::uint32_t const value = startCode.value();
        unsigned char const id = static_cast<unsigned char>(value & 0xFF);
        if (value == 0x000001BA)
            state = PackHeader;
        else if (value == 0x000001BB)
            state = SystemHeader;
        else if (value == 0x000001BC)
            state = StreamMap;
        else if (setStreamNumber(startCode, streamNumber, streamType))
            state = BoundPes;
        else if (isStartCodePrefix(position) && (id >= 0xC0 || isSkippedByLength(id)))
            state = OtherPes;
        else
            state = Resync;
        return Continue;
    }
    case PackHeader: {
        if (available < PACK_HEADER) {
            state = Discard;
            return Failed;
        }
        unsigned char const flags = byteAt(position, 4);
        if ((flags & 0xC4) != 0x44) {
            // An MPEG-1 pack header (0010 in the top bits) fails here as well.
            ZELM_ERROR(logger, "MPEGPSFilter: MPEGPS Pack Header (0x01BA) corrupted.");
            state = Discard;
            return Failed;
        }
        std::ptrdiff_t const size = PACK_HEADER + (byteAt(position, 13) & 7);
        if (available <= size) {
            state = Discard;
            return Failed;
        }
        position += size;
        state = Start;
        return Completed;
    }
    case SystemHeader:
    case StreamMap: {
        if (available < 6) {
            state = Discard;
            return Failed;
        }
        std::ptrdiff_t const size = 6 + be16(position + 4);
        if (available <= size) {
            state = Discard;
            return Failed;
        }
        position += size;
        state = Start;
        return Completed;
    }
    case BoundPes: {
        // The header data length sits at byte 8: a packet needs 9 bytes before it is looked at.
        if (available < PES_FIXED_HEADER) {
            state = Discard;
            return Failed;
        }
        std::ptrdiff_t const packetLength = be16(position + 4);
        std::ptrdiff_t const headerLength = 3 + byteAt(position, 8);
        if (packetLength > available - 6 || packetLength < headerLength) {
            state = Discard;
            return Failed;
        }
        position += 6 + headerLength;
        payloadLength = packetLength - headerLength;
        state = DeliverPayload;
        return Continue;
    }
    case OtherPes: {
        // Packets of unbound streams are skipped by their length, whatever header they carry.
        std::ptrdiff_t const packetLength = be16(position + 4);
        if (packetLength > available - 6) {
            state = Discard;
            return Failed;
        }
        position += 6;
        payloadLength = packetLength;
        state = SkipPayload;
        return Continue;
    }
    case DeliverPayload: {
        boost::iterator_range<char const*> const payload(position, position + payloadLength);
        state = Start;
        position += payloadLength;
        payloadLength = 0;
        proceed(payload, streamNumber, streamType);
        return Completed;
    }
    case SkipPayload:
        if (payloadLength > available) {
            state = Discard;
            return Failed;
        }
        position += payloadLength;
        payloadLength = 0;
        state = Start;
        return Completed;
    case Resync: {
        char const* const found = std::search(position, end, PACK_START, PACK_START + sizeof PACK_START,
            [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; });
        if (found == end) {
            state = Discard;
            return Failed;
        }
        position = found;
        state = Start;
        return Completed;
    }
    case Discard:
    default:
        state = Discard;
        return Failed;
    }
}

} // namespace Utility
} // namespace Zelm
