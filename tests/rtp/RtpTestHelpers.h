// Helpers of the RTP tests: datagrams built field by field, and a chain link that records what
// reaches it (records and payload bytes, in order).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filters/DynamicStreamFilter.h"
#include "filters/FilterInfo.h"

namespace RtpTest {

using Zelm::Utility::ByteRange;

struct Packet {
    std::uint16_t seq = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0x11223344;
    std::uint8_t payloadType = 96;
    bool marker = false;
    std::string payload;
    int csrc = 0;
    bool extension = false;
    std::uint16_t profile = 0;
    std::vector<char> extensionData; // a multiple of 4 bytes
    bool paddingBit = false;
    int paddingCount = -1; // the last byte when the padding bit is set (-1: no byte appended)
    int version = 2;
};

inline std::vector<char> build(Packet const& p)
{
    std::vector<char> d;
    auto put8 = [&](unsigned v) { d.push_back(static_cast<char>(v & 0xFF)); };
    auto put16 = [&](unsigned v) { put8(v >> 8); put8(v); };
    auto put32 = [&](std::uint32_t v) { put16(v >> 16); put16(v & 0xFFFF); };
    put8((p.version << 6) | (p.paddingBit ? 0x20 : 0) | (p.extension ? 0x10 : 0) | (p.csrc & 0x0F));
    put8((p.marker ? 0x80 : 0) | (p.payloadType & 0x7F));
    put16(p.seq);
    put32(p.timestamp);
    put32(p.ssrc);
    for (int i = 0; i < p.csrc; ++i)
        put32(0xC0C0C000u + i);
    if (p.extension) {
        put16(p.profile);
        put16(static_cast<unsigned>(p.extensionData.size() / 4));
        d.insert(d.end(), p.extensionData.begin(), p.extensionData.end());
    }
    d.insert(d.end(), p.payload.begin(), p.payload.end());
    if (p.paddingCount >= 0) {
        for (int i = 1; i < p.paddingCount; ++i)
            put8(0);
        put8(static_cast<unsigned>(p.paddingCount));
    }
    return d;
}

inline ByteRange rangeOf(std::vector<char> const& bytes)
{
    return ByteRange(bytes.data(), bytes.data() + bytes.size());
}

// Records every record and every payload that reaches it, in order, as short texts:
// "oos", "ts:<n>", "marker:<0|1>", "key:<0|1>", "bytes:<payload>".
struct Recorder {
    ByteRange process(ByteRange& in)
    {
        std::size_t const n = take < in.size() ? take : in.size();
        events.push_back("bytes:" + std::string(in.begin(), in.end()));
        pointers.push_back(in.begin());
        in = ByteRange(in.begin() + n, in.end());
        return ByteRange(in.begin(), in.begin());
    }
    void handleInfo(boost::any const& info)
    {
        using namespace Zelm::Utility;
        if (FilterInfo::is<FilterInfo::StreamOutOfSync>(info))
            events.push_back("oos");
        else if (auto* t = FilterInfo::get<FilterInfo::SetTimeStamp>(info))
            events.push_back("ts:" + std::to_string(t->timestamp));
        else if (auto* m = FilterInfo::get<FilterInfo::SetRTPMarker>(info))
            events.push_back(std::string("marker:") + (m->marker ? "1" : "0"));
        else if (auto* k = FilterInfo::get<FilterInfo::SetKeyFrame>(info))
            events.push_back(std::string("key:") + (k->isKeyFrame ? "1" : "0"));
    }
    std::vector<std::string> payloads() const
    {
        std::vector<std::string> result;
        for (auto const& e : events)
            if (e.rfind("bytes:", 0) == 0)
                result.push_back(e.substr(6));
        return result;
    }
    std::size_t count(std::string const& event) const
    {
        std::size_t n = 0;
        for (auto const& e : events)
            n += e == event;
        return n;
    }

    std::size_t take = static_cast<std::size_t>(-1); // bytes taken of each payload
    std::vector<std::string> events;
    std::vector<char const*> pointers;
};

} // namespace RtpTest
