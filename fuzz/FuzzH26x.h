// Shared pieces of the H.264 and H.265 fuzz targets: a host frame factory and handler that check
// every frame they are given, a filter that takes a varying part of its input, and a reader of
// the targets' input, a run of operations each with a 16-bit length.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/any.hpp>

#include "filters/BufferSender.h"
#include "filters/DynamicStreamFilter.h"
#include "filters/FilterInfo.h"
#include "filters/FilterTraits.h"
#include "sdk/ChannelHandlers.h"
#include "sdk/Frames.h"

namespace FuzzH26x {

inline void check(bool condition)
{
    if (!condition)
        std::abort();
}

// Reads every byte of a range, so that the sanitizers see any byte outside what was handed out.
inline unsigned touch(Zelm::Utility::ByteRange range)
{
    unsigned sum = 0;
    for (char c : range)
        sum += static_cast<unsigned char>(c);
    return sum;
}

class Buffer : public Zelm::MFF::ICompressedBuffer {
public:
    void* QueryInterface(char const*) override { return nullptr; }
    std::uint64_t GetTimeStamp() override { return 0; }
    char const* GetName() override { return "fuzz"; }
    Zelm::MFF::BufferTypes GetBufferType() override { return Zelm::MFF::BT_COMPRESSED_VIDEO; }
    void Destroy() override { check(!released); released = true; }
    std::uint8_t* GetData() override { return data.data(); }
    std::uint32_t GetDataSize() override { return static_cast<std::uint32_t>(data.size()); }
    bool IsKeyFrame() override { return key; }

    std::vector<std::uint8_t> data;
    bool key = false;
    bool released = true;
};

class Factory : public Zelm::MFF::IMultimediaFrameFactory {
public:
    void* QueryInterface(char const*) override { return nullptr; }
    Zelm::MFF::ICompressedBuffer* AllocateCompressedBuffer(char const*, std::uint32_t size, std::uint64_t,
                                                           bool key) override
    {
        check(buffer.released);
        buffer.data.assign(size, 0);
        buffer.key = key;
        buffer.released = false;
        return &buffer;
    }
    Zelm::MFF::IPlanarBuffer* AllocatePlanarBuffer(char const*, std::int32_t, std::int32_t, std::int32_t,
                                                   std::int32_t, std::int32_t, std::int32_t, std::uint64_t,
                                                   std::int32_t, std::int32_t) override
    {
        return nullptr;
    }
    Zelm::MFF::IAudioBuffer* AllocateAudioBuffer(char const*, std::uint32_t, std::uint64_t) override { return nullptr; }
    Zelm::MFF::IAudioBuffer* AllocatePcmAudioBuffer(char const*, std::uint32_t, std::uint64_t, std::uint32_t,
                                                    std::uint32_t, std::uint32_t) override
    {
        return nullptr;
    }
    Zelm::MFF::IAudioBuffer* AllocateG7xxAudioBuffer(char const*, std::uint32_t, std::uint64_t, std::uint32_t,
                                                     Zelm::MFF::AudioEncoding) override
    {
        return nullptr;
    }
    Buffer buffer;
};

class Handler : public Zelm::GDRV::IVideoSourceHandler {
public:
    void* QueryInterface(char const*) override { return nullptr; }
    void Failed(Zelm::IContract*, Zelm::TErrorCode) override {}
    void Started(Zelm::IContract*) override {}
    void Stopped(Zelm::IContract*) override {}
    void SignalLost(Zelm::IContract*, Zelm::TErrorCode) override {}
    void MultimediaFrameReceived(Zelm::IContract*, Zelm::MFF::IMultimediaBuffer* frame) override
    {
        Zelm::MFF::ICompressedBuffer* const compressed = static_cast<Zelm::MFF::ICompressedBuffer*>(frame);
        touch(Zelm::Utility::ByteRange(reinterpret_cast<char const*>(compressed->GetData()),
                                       reinterpret_cast<char const*>(compressed->GetData()) + compressed->GetDataSize()));
        frame->Destroy();
    }
};

struct Host {
    Zelm::Utility::VideoSinkParams sink()
    {
        Zelm::Utility::VideoSinkParams params;
        params.handler = &handler;
        params.factory = &factory;
        return params;
    }
    Factory factory;
    Handler handler;
};

// Takes at most `take` bytes of each input (all of them for 0) after reading every byte, and none
// of the input of call number `refuse` (counted from 1 since `calls` was set to 0; never for 0),
// as a driver's link that cannot take a piece does.
struct Taker {
    Zelm::Utility::ByteRange process(Zelm::Utility::ByteRange& in)
    {
        touch(in);
        if (++calls == refuse && !in.empty()) {
            refused = true;
            return Zelm::Utility::ByteRange(in.begin(), in.begin());
        }
        std::size_t const n = take != 0 && take < in.size() ? take : in.size();
        in = Zelm::Utility::ByteRange(in.begin() + n, in.end());
        return Zelm::Utility::ByteRange(in.end(), in.end());
    }
    std::size_t take = 0;
    unsigned refuse = 0;
    unsigned calls = 0;
    bool refused = false;
};

// The input: operations, each a kind byte, a 16-bit length and that many bytes.
class Operations {
public:
    Operations(std::uint8_t const* data, std::size_t size) : m_data(data), m_size(size) {}
    bool next(std::uint8_t& kind, Zelm::Utility::ByteRange& bytes)
    {
        if (m_position + 3 > m_size)
            return false;
        kind = m_data[m_position];
        std::size_t const length = (std::size_t(m_data[m_position + 1]) << 8) | m_data[m_position + 2];
        m_position += 3;
        std::size_t const n = length < m_size - m_position ? length : m_size - m_position;
        char const* const begin = reinterpret_cast<char const*>(m_data + m_position);
        bytes = Zelm::Utility::ByteRange(begin, begin + n);
        m_position += n;
        return true;
    }

private:
    std::uint8_t const* m_data;
    std::size_t m_size;
    std::size_t m_position = 0;
};

// Runs the operations through `full` (a chain starting with `depacketiser`) and through a lone
// depacketiser whose next link takes only part of its output, or refuses one piece: both must
// consume every payload, except that a refused piece ends the pass and the rest of its payload is
// dropped, as the RTP filter drops it. Kind 3: bits 2-4 how much the next link takes of each piece
// (0: all), bits 5-7 which call of it, counted from 1, is refused (0: none).
template <class Depacketiser>
int drive(std::uint8_t const* data, std::size_t size, Zelm::Utility::DynamicStreamFilter& full,
          Depacketiser& depacketiser)
{
    Zelm::Utility::DynamicStreamFilter partial;
    Depacketiser& alone = partial.append<Depacketiser>();
    Taker& taker = partial.append<Taker>();

    Operations operations(data, size);
    std::uint8_t kind = 0;
    Zelm::Utility::ByteRange bytes;
    while (operations.next(kind, bytes)) {
        switch (kind & 3) {
        case 1:
            full.processInfo(boost::any(Zelm::Utility::FilterInfo::StreamOutOfSync()));
            partial.processInfo(boost::any(Zelm::Utility::FilterInfo::StreamOutOfSync()));
            break;
        case 2:
            depacketiser.addSpropParameterSets(std::string(bytes.begin(), bytes.end()));
            alone.addSpropParameterSets(std::string(bytes.begin(), bytes.end()));
            break;
        default: {
            bool const limited = (kind & 3) == 3;
            taker.take = limited ? (kind >> 2) & 7 : 0;
            taker.refuse = limited ? kind >> 5 : 0;
            taker.calls = 0;
            taker.refused = false;
            Zelm::Utility::ByteRange one = bytes;
            full.filter(one);
            check(one.empty());
            Zelm::Utility::ByteRange two = bytes;
            partial.filter(two);
            check(two.empty() || taker.refused);
            break;
        }
        }
    }
    return 0;
}

} // namespace FuzzH26x
