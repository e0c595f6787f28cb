// Depacketiser of the RTP payload format for MPEG-1 and MPEG-2 video (RFC 2250, "MPV"): strips the
// MPEG video-specific header (and its MPEG-2 extension) from every payload and hands on the
// elementary-stream bytes of a picture, gathered up to the packet with the RTP marker.
#pragma once

#include <boost/any.hpp>

#include "LoggerHelper.h"
#include "filters/FilterInfo.h"
#include "filters/FilterOutputBuffer.h"
#include "filters/FilterTraits.h"

namespace Zelm {
namespace Utility {

class MPEGVideoOverRTPFilter : public LoggerDetail::LogCollapserMaker {
public:
    MPEGVideoOverRTPFilter();
    virtual ~MPEGVideoOverRTPFilter();

    virtual void emitInfo(boost::any const& info) = 0;
    virtual ILogger* getLogger() const = 0;

    // Takes every payload whole; returns the gathered bytes when the payload carried the marker.
    ByteRange process(ByteRange& in);
    // Bytes the next filter did not take stay in front of the next picture's.
    void consume(ByteRange rest);
    void handleInfo(boost::any const& info);

private:
    void loseSync();

    bool m_marker;
    FilterOutputBuffer m_streamBuffer;
    FilterInfo::Reusable<FilterInfo::StreamOutOfSync> m_outOfSyncInfo;
};

} // namespace Utility
} // namespace Zelm
