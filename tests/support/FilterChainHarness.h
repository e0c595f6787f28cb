// Chains for the depacketiser tests: a depacketiser alone with a capturing filter behind it, and
// the base of the chains an RTSP session builds (RTP filter, depacketiser, sender into the host's
// frame factory), with the frames they deliver.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/any.hpp>
#include <boost/optional.hpp>
#include <gtest/gtest.h>

#include "filters/BufferSender.h"
#include "filters/DynamicStreamFilter.h"
#include "rtp/RTP.h"
#include "support/FrameFactoryDouble.h"
#include "support/MediaHandlersDouble.h"
#include "support/MediaTestSupport.h"
#include "support/RecordingLogger.h"

namespace KovraTest {

// A depacketiser alone with a capturing filter behind it: what one payload turns into.
template <class Filter>
struct DepacketiserHarness {
    DepacketiserHarness() : chain(&logger), filter(chain.append<Filter>()), capture(chain.append<Capture>()) {}

    Bytes feed(Bytes const& payload)
    {
        std::size_t const before = capture.pieces.size();
        Zelm::Utility::ByteRange in = range(payload);
        chain.filter(in);
        EXPECT_TRUE(in.empty()) << "a payload is always taken whole";
        Bytes out;
        for (std::size_t i = before; i < capture.pieces.size(); ++i)
            out.insert(out.end(), capture.pieces[i].begin(), capture.pieces[i].end());
        return out;
    }
    void loseSync() { chain.processInfo(boost::any(Zelm::Utility::FilterInfo::StreamOutOfSync())); }

    RecordingLogger logger;
    Zelm::Utility::DynamicStreamFilter chain;
    Filter& filter;
    Capture& capture;
};

// RTP timestamps (90 kHz) as milliseconds.
inline boost::optional<std::uint64_t> rtpMilliseconds(std::uint32_t ticks)
{
    return std::uint64_t(ticks) / 90;
}

struct ChainBase {
    explicit ChainBase(Zelm::ILogger* logger) : chain(logger) {}

    void feed(Bytes const& datagram)
    {
        Zelm::Utility::ByteRange packet = range(datagram);
        chain.filter(packet);
    }
    void feed(std::vector<Bytes> const& datagrams)
    {
        for (Bytes const& datagram : datagrams)
            feed(datagram);
    }
    std::vector<FrameRecord> frames() const { return handler.frames(); }
    Bytes stream() const
    {
        Bytes all;
        for (FrameRecord const& frame : frames())
            all.insert(all.end(), frame.bytes.begin(), frame.bytes.end());
        return all;
    }
    Zelm::Utility::VideoSinkParams sink()
    {
        Zelm::Utility::VideoSinkParams params;
        params.handler = &handler;
        params.factory = &factory;
        return params;
    }
    Zelm::Utility::RTPFilter& appendRtp()
    {
        Zelm::Utility::RTPFilter& rtp = chain.append<Zelm::Utility::RTPFilter>();
        rtp.collectFrames = false;
        rtp.payloadType = 96;
        rtp.timestampConverter = &rtpMilliseconds;
        return rtp;
    }

    FrameFactoryDouble factory;
    RecordingVideoHandler handler;
    Zelm::Utility::DynamicStreamFilter chain;
};

} // namespace KovraTest
