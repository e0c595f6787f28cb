// RTP (RFC 3550) header parsing and the RTP filter, the first link of every RTP filter chain:
// checks payload type, source and sequence, feeds the reception statistics, turns RTP times into
// library timestamps and hands payloads (or whole frames) to the next link.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/any.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>

#include "LoggerHelper.h"
#include "filters/FilterInfo.h"
#include "filters/FilterTraits.h"
#include "rtp/Statistics.h"

namespace Zelm {
namespace Utility {

class RTPReceptionStats;

// The header extension of one packet: the profile-defined word and the body (length × 4 bytes).
struct RTPHeaderExtension {
    std::uint16_t profile = 0;
    std::vector<char> data;
};

struct RtpPacketHeader {
    bool marker = false;
    bool padding = false;
    std::uint16_t sequenceNumber = 0;
    std::uint8_t payloadType = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    boost::optional<RTPHeaderExtension> extension;
};

// Reads the fixed header, steps over the CSRC list and reads the extension; on success the
// range's begin is behind the header, so the range holds payload and padding. Throws
// std::runtime_error ("Invalid buffer", "Invalid rtp version", "Invalid CSRC identifiers length",
// "Invalid extension length").
RtpPacketHeader parseRtpDatagram(ByteRange& datagram);
// The same into an existing header, reusing its extension storage.
void parseRtpDatagram(ByteRange& datagram, RtpPacketHeader& header);

// RTP ticks as milliseconds, truncated toward zero; 0 for a clock rate of 0.
std::int64_t rtpTime2PeltoTime(std::int64_t ticks, std::uint32_t clockRate);

class RTPFilter : public PacketsStatistic, public LoggerDetail::LogCollapserMaker {
public:
    typedef boost::function<boost::optional<std::uint64_t>(std::uint32_t)> TimestampConverter;
    typedef boost::function<void(std::uint64_t const&)> DeviceTimeCallback;
    typedef boost::function<void(DeviceTimeCallback)> DeviceTimeHandler;
    typedef boost::function<void(RTPHeaderExtension const&)> HeaderExtensionHandler;

    RTPFilter();
    virtual ~RTPFilter();

    virtual void emitInfo(boost::any const& info) = 0;
    virtual ILogger* getLogger() const = 0;

    // Takes one whole datagram (always all of it) and returns the payload bytes the next link may
    // use now: each packet's payload, or with collectFrames the payloads up to the marker packet.
    ByteRange process(ByteRange& input);
    // Ends the unit handed out last; bytes the next link left of it are dropped, never put in
    // front of the next payload.
    void consume(ByteRange rest);

    void headerExtensionHandler(HeaderExtensionHandler handler);
    // Anchors relative timestamps on the device clock that handler supplies, asked at most once
    // per period (milliseconds). An empty handler switches anchoring off.
    void setPullDeviceTimeHandler(DeviceTimeHandler handler, std::uint32_t period);
    void pullDeviceTime();

    // Packets dropped because they came from another source than the stream's.
    std::uint64_t foreignSourcePackets() const { return m_foreignSourcePackets; }

    bool collectFrames;
    boost::optional<unsigned char> payloadType;
    // The stream's source. Unset, the first valid packet fixes it.
    boost::optional<unsigned int> ssrc;
    // An expected source of 0 is replaced by the first packet's source.
    bool initEmptySsrc;
    RTPReceptionStats* receptionStats;
    bool convertTimestamps;
    TimestampConverter timestampConverter;

protected:
    ByteRange doProcess(ByteRange& input);
    // Appends to the frame being collected; false when the frame would pass its limit.
    bool storeBuffer(ByteRange payload, RtpPacketHeader const& header);

private:
    void loseSync();
    std::uint64_t anchorTimestamp(std::uint64_t timestamp);
    bool acceptSource(RtpPacketHeader const& header);

    std::size_t m_maximumBufferSize;
    std::vector<char> m_buffer;        // frame being collected
    ByteRange m_output;                // unit handed out last, until consume
    bool m_outputInBuffer;
    std::uint32_t m_lastSequenceNumber; // 0xFFFFFFFF: none yet
    bool m_skippingToMarker;
    bool m_ssrcFromStream;              // the source was fixed by the first packet, not by the owner
    bool m_sourceSeen;                  // a packet of m_seenSource has been accepted
    std::uint32_t m_seenSource;
    std::uint32_t m_otherSource;        // a source that keeps sending while the fixed one is silent
    std::uint32_t m_otherSourceRun;
    std::uint64_t m_foreignSourcePackets;
    RtpPacketHeader m_header;
    HeaderExtensionHandler m_headerExtensionHandler;
    DeviceTimeHandler m_deviceTimeHandler;
    std::uint32_t m_pullPeriod;
    std::uint64_t m_lastPullTime;
    std::shared_ptr<std::atomic<std::uint64_t>> m_deviceTime;
    std::uint64_t m_lastRelativeTimestamp;

    FilterInfo::Reusable<FilterInfo::SetTimeStamp> m_timestampInfo;
    FilterInfo::Reusable<FilterInfo::SetRTPMarker> m_markerInfo;
    FilterInfo::Reusable<FilterInfo::StreamOutOfSync> m_outOfSyncInfo;
};

} // namespace Utility
} // namespace Zelm
