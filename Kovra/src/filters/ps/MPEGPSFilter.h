// Demultiplexer of MPEG-2 program streams (ISO/IEC 13818-1) that hands the payload of every PES
// packet of a bound stream to the chain bound to it. Each call takes whole packs; nothing is
// carried from one call to the next. It reads no time stamps and no program stream map.
#pragma once

#include <cstdint>
#include <map>

#include <boost/endian/buffers.hpp>
#include <boost/range/iterator_range.hpp>

#include "filters/DynamicStreamFilter.h"
#include "sdk/Logger.h"

namespace Zelm {
namespace Utility {

class MPEGPSFilter {
public:
    enum StreamType { VIDEO = 0, AUDIO = 1 };

    enum State : std::uint32_t {
        Start = 0,
        PackHeader = 1,
        SystemHeader = 2,
        StreamMap = 3,
        BoundPes = 4,
        OtherPes = 5,
        DeliverPayload = 6,
        SkipPayload = 7,
        Resync = 8,
        Discard = 9,
    };

    typedef std::map<unsigned int, DynamicStreamFilter*> Filters;

    explicit MPEGPSFilter(ILogger* logger);

    // Binds chain (not owned; it must outlive its use here) to video stream number (id 0xE0 +
    // number) or audio stream number (id 0xC0 + number), replacing an earlier binding.
    void setVideoStreamNum(unsigned int number, DynamicStreamFilter& chain);
    void setAudioStreamNum(unsigned int number, DynamicStreamFilter& chain);

    // Demultiplexes the whole input, which is always consumed. False when it was too short to
    // start or its rest was dropped as unusable.
    bool process(boost::iterator_range<char const*>& input);

    // Classifies a start code: for an audio or video stream id stores its number and kind and
    // answers whether a chain is bound to it; false (nothing stored) for anything else.
    bool setStreamNumber(boost::endian::big_uint32_buf_t const& startCode, unsigned int& number, StreamType& type);
    // Hands one payload to the chain bound to (type, number), if any.
    void proceed(boost::iterator_range<char const*> payload, unsigned int const& number, StreamType const& type);

    std::int64_t payloadLength;
    State state;
    Filters videoFilters;
    Filters audioFilters;
    unsigned int streamNumber;
    ILogger* logger;
    StreamType streamType;

private:
    enum Step { Continue, Completed, Failed };
    Step step(char const*& position, char const* end);
};

} // namespace Utility
} // namespace Zelm
