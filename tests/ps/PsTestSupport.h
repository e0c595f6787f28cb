// Helpers of the program-stream tests: pack, system header, program stream map and PES packet
// builders, and a last link that records its pieces and the timestamps announced before them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/any.hpp>

#include "filters/FilterInfo.h"
#include "filters/FilterTraits.h"
#include "support/MediaTestSupport.h"

namespace PsTest {

using KovraTest::Bytes;

Bytes packHeader(unsigned stuffing = 0);
// The MPEG-1 layout (0010 in the top bits of byte 4).
Bytes mpeg1PackHeader();
Bytes systemHeader();

struct MapEntry {
    unsigned char type;
    unsigned char id;
    Bytes descriptors;
};
Bytes streamMap(std::vector<MapEntry> const& entries, Bytes const& programDescriptors = {});

// A PES packet with the MPEG-2 header; a PTS when pts is not negative; headerStuffing bytes of
// 0xFF after it.
Bytes pes(unsigned char id, Bytes const& payload, std::int64_t pts = -1, unsigned headerStuffing = 0);
// A PES packet of a stream without the optional header (padding, private stream 2).
Bytes plainPes(unsigned char id, Bytes const& payload);

Bytes filled(std::size_t size, unsigned char first);

// One event a recording link saw: a piece of bytes or a timestamp record.
struct Event {
    bool isTime;
    std::uint64_t time;
    Bytes bytes;
};

class Recorder {
public:
    Zelm::Utility::ByteRange process(Zelm::Utility::ByteRange& in);
    void handleInfo(boost::any const& info);
    std::vector<Bytes> pieces() const;
    // The timestamp last announced before each piece (0 when none was).
    std::vector<std::uint64_t> pieceTimes() const;
    std::vector<Event> events;
    int outOfSync = 0;
};

} // namespace PsTest
