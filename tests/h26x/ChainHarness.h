// The chains an RTSP session builds for H.264 and H.265 tracks (RTP filter, depacketiser, stream
// filter, sender into the host's frame factory), with the frames they deliver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/any.hpp>
#include <boost/optional.hpp>
#include <gtest/gtest.h>

#include "H26xTestSupport.h"
#include "filters/BufferSender.h"
#include "filters/DynamicStreamFilter.h"
#include "filters/h26x/H264Filter.h"
#include "filters/h26x/H264OverRtp.h"
#include "filters/h26x/H265Filter.h"
#include "filters/h26x/H265OverRtp.h"
#include "rtp/RTP.h"
#include "support/FilterChainHarness.h"

namespace H26xTest {

using KovraTest::ChainBase;
using KovraTest::DepacketiserHarness;
using KovraTest::rtpMilliseconds;

// Both chains take RTP packets at the front and leave finished frames in the sink of ChainBase,
// where the tests read them. In the H.264 chain the filter is also the sender, so sink and codec
// name are set on it; the H.265 chain needs a separate sending link behind its filter.
struct H264Chain : ChainBase {
    explicit H264Chain(Zelm::ILogger* logger = nullptr)
        : ChainBase(logger), rtp(appendRtp()), depacketiser(chain.append<Zelm::Utility::H264OverRTPFilter>()),
          filter(chain.append<Zelm::Utility::H264Filter>())
    {
        filter.sink = sink();
        filter.codecName = "H264";
    }

    // Members are initialised in the order declared here, and each initialiser appends a link, so
    // moving one of these references would change the order of the chain.
    Zelm::Utility::RTPFilter& rtp;
    Zelm::Utility::H264OverRTPFilter& depacketiser;
    Zelm::Utility::H264Filter& filter;
};

struct H265Chain : ChainBase {
    explicit H265Chain(Zelm::ILogger* logger = nullptr)
        : ChainBase(logger), rtp(appendRtp()), depacketiser(chain.append<Zelm::Utility::H265OverRTPFilter>()),
          filter(chain.append<Zelm::Utility::H265Filter>()), sender(chain.append<Zelm::Utility::VideoBufferSendingFilter>())
    {
        sender.sink = sink();
        sender.codecName = "H265";
    }

    // As above, declaration order is chain order: the sender has to stay last to receive whole
    // access units.
    Zelm::Utility::RTPFilter& rtp;
    Zelm::Utility::H265OverRTPFilter& depacketiser;
    Zelm::Utility::H265Filter& filter;
    Zelm::Utility::VideoBufferSendingFilter& sender;
};

} // namespace H26xTest
