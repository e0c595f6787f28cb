/*
 * Builds the units of an MPEG program stream as byte vectors and records what reaches the end of a
 * filter chain. Where a builder takes contents, it works out the length fields from them. Recorder
 * keeps pieces and timestamps in one list in order of arrival, from which pieces() and
 * pieceTimes() derive lists of equal length with matching indexes.
 */
#include "PsTestSupport.h"

namespace PsTest {

// The low three bits of the 14th byte hold the stuffing count: 3 gives 0xFB and three bytes of
// 0xFF, 17 bytes in all.
Bytes packHeader(unsigned stuffing)
{
    Bytes bytes = {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3,
                   static_cast<unsigned char>(0xF8 | (stuffing & 7))};
    bytes.insert(bytes.end(), stuffing & 7, 0xFF);
    return bytes;
}

Bytes mpeg1PackHeader()
{
    return {0x00, 0x00, 0x01, 0xBA, 0x21, 0x00, 0x01, 0x00, 0x01, 0x80, 0x00, 0x01, 0x00, 0x00};
}

Bytes systemHeader()
{
    // The length 0x000C counts the 12 bytes after it.
    return {0x00, 0x00, 0x01, 0xBB, 0x00, 0x0C, 0x80, 0x01, 0x01, 0x04, 0x21, 0xFF,
            0xE0, 0xE0, 0x20, 0xC0, 0xC0, 0x20};
}

Bytes streamMap(std::vector<MapEntry> const& entries, Bytes const& programDescriptors)
{
    Bytes map;
    for (MapEntry const& entry : entries) {
        map.push_back(entry.type);
        map.push_back(entry.id);
        map.push_back(static_cast<unsigned char>(entry.descriptors.size() >> 8));
        map.push_back(static_cast<unsigned char>(entry.descriptors.size()));
        map.insert(map.end(), entry.descriptors.begin(), entry.descriptors.end());
    }
    Bytes body = {0xE0, 0xFF, static_cast<unsigned char>(programDescriptors.size() >> 8),
                  static_cast<unsigned char>(programDescriptors.size())};
    body.insert(body.end(), programDescriptors.begin(), programDescriptors.end());
    body.push_back(static_cast<unsigned char>(map.size() >> 8));
    body.push_back(static_cast<unsigned char>(map.size()));
    body.insert(body.end(), map.begin(), map.end());
    body.insert(body.end(), {0x12, 0x34, 0x56, 0x78}); // CRC, not checked
    // The length covers what follows it, CRC included: one entry and no descriptors give 4 + 2 + 4
    // + 4 = 14.
    Bytes bytes = {0x00, 0x00, 0x01, 0xBC, static_cast<unsigned char>(body.size() >> 8),
                   static_cast<unsigned char>(body.size())};
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

Bytes pes(unsigned char id, Bytes const& payload, std::int64_t pts, unsigned headerStuffing)
{
    Bytes header;
    if (pts >= 0) {
        std::uint64_t const v = std::uint64_t(pts);
        // Spreads the 33 bits of the PTS over five bytes, with a marker bit of 1 ending the first,
        // third and fifth: 90000 gives 21 00 05 BF 21.
        header = {static_cast<unsigned char>(0x21 | ((v >> 29) & 0x0E)), static_cast<unsigned char>(v >> 22),
                  static_cast<unsigned char>(((v >> 14) & 0xFE) | 1), static_cast<unsigned char>(v >> 7),
                  static_cast<unsigned char>(((v << 1) & 0xFE) | 1)};
    }
    header.insert(header.end(), headerStuffing, 0xFF);
    // The 3 stands for the two flag bytes and the header size byte. The sum must not exceed 65535
    // to fit its two bytes.
    std::size_t const length = 3 + header.size() + payload.size();
    Bytes bytes = {0x00, 0x00, 0x01, id, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length),
                   0x80, static_cast<unsigned char>(pts >= 0 ? 0x80 : 0x00), static_cast<unsigned char>(header.size())};
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

Bytes plainPes(unsigned char id, Bytes const& payload)
{
    Bytes bytes = {0x00, 0x00, 0x01, id, static_cast<unsigned char>(payload.size() >> 8),
                   static_cast<unsigned char>(payload.size())};
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// Values wrap after 0xFF: size 4 from 0xFE gives FE FF 00 01.
Bytes filled(std::size_t size, unsigned char first)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(first + i);
    return bytes;
}

Zelm::Utility::ByteRange Recorder::process(Zelm::Utility::ByteRange& in)
{
    // Copies the bytes, since the range is just a view; moving in to its end then marks them as
    // consumed.
    events.push_back(Event{false, 0, Bytes(in.begin(), in.end())});
    in = Zelm::Utility::ByteRange(in.end(), in.end());
    return in;
}

void Recorder::handleInfo(boost::any const& info)
{
    using namespace Zelm::Utility;
    if (FilterInfo::SetTimeStamp const* record = FilterInfo::get<FilterInfo::SetTimeStamp>(info))
        events.push_back(Event{true, record->timestamp, {}});
    // Losses are counted apart from the events, so their place among the pieces is not kept.
    if (FilterInfo::is<FilterInfo::StreamOutOfSync>(info))
        ++outOfSync;
}

std::vector<Bytes> Recorder::pieces() const
{
    std::vector<Bytes> out;
    for (Event const& event : events)
        if (!event.isTime)
            out.push_back(event.bytes);
    return out;
}

// A time holds until the next one: time 100, two pieces, time 200 and one piece give 100, 100,
// 200.
std::vector<std::uint64_t> Recorder::pieceTimes() const
{
    std::vector<std::uint64_t> out;
    std::uint64_t time = 0;
    for (Event const& event : events) {
        if (event.isTime)
            time = event.time;
        else
            out.push_back(time);
    }
    return out;
}

} // namespace PsTest
