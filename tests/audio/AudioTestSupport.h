// Helpers of the audio tests: byte strings written as hex, the host's frame factory and audio
// handler behind a sink, and chains fed one range at a time.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <boost/any.hpp>

#include "filters/BufferSender.h"
#include "filters/DynamicStreamFilter.h"
#include "support/FrameFactoryDouble.h"
#include "support/MediaHandlersDouble.h"
#include "support/RecordingLogger.h"

namespace AudioTest {

using Zelm::Utility::ByteRange;

// "00 20 0a" -> the three bytes.
inline std::string hex(std::string const& text)
{
    std::istringstream in(text);
    std::string out;
    unsigned int byte = 0;
    while (in >> std::hex >> byte)
        out.push_back(static_cast<char>(byte));
    return out;
}

inline std::string hexOf(std::vector<std::uint8_t> const& bytes)
{
    static char const digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline std::string text(std::vector<std::uint8_t> const& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// The host side of a chain: its factory, its live audio handler and a logger.
struct Host {
    Zelm::Utility::AudioSinkParams sink()
    {
        Zelm::Utility::AudioSinkParams params;
        params.handler = &handler;
        params.factory = &factory;
        params.frameMark = &frameMark;
        return params;
    }
    std::vector<KovraTest::FrameRecord> frames() const { return handler.frames(); }

    KovraTest::FrameFactoryDouble factory;
    KovraTest::RecordingAudioHandler handler;
    KovraTest::RecordingLogger logger;
    bool frameMark = false;
};

// Feeds one range; returns how many bytes the chain left of it.
inline std::size_t feed(Zelm::Utility::DynamicStreamFilter& chain, std::string const& bytes)
{
    ByteRange in(bytes.data(), bytes.data() + bytes.size());
    chain.filter(in);
    return in.size();
}

template <class T>
void announce(Zelm::Utility::DynamicStreamFilter& chain, T const& record)
{
    chain.processInfo(boost::any(record));
}

} // namespace AudioTest
