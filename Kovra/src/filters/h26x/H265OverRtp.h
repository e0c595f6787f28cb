// Depacketiser of the RTP payload format for HEVC (RFC 7798): single NAL unit packets, aggregation
// packets (AP) and fragmentation units (FU) become an Annex B byte stream, each NAL unit behind the
// start code 00 00 00 01. A fragmented unit is held back until its last fragment; after a loss the
// filter drops everything up to the next key packet. The SDP parameter sets go to the chain as a
// SpropParameters record; sprop-max-don-diff says whether decoding order numbers are sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/any.hpp>

#include "filters/FilterInfo.h"
#include "filters/FilterOutputBuffer.h"
#include "filters/FilterTraits.h"
#include "sdk/Logger.h"

namespace Zelm {

class LoggerDeamon;

namespace Utility {

class H265OverRTPFilter {
public:
    // The fields of a 2-byte HEVC NAL unit header.
    struct AU {
        std::uint8_t forbiddenZeroBit = 0;
        std::uint8_t nalUnitType = 0;
        std::uint8_t nuhLayerId = 0;
        std::uint8_t nuhTemporalIdPlus1 = 0;
        // Throws H265FilterException::StreamError for a null pointer, a set forbidden bit or a
        // temporal id of 0.
        void parse(unsigned char const* p);
    };
    // A payload header followed by the FU header. Both the start and the end bit set is a whole
    // unit in one fragment: RFC 7798 forbids it, cameras send it, and it is taken as such.
    struct FU : AU {
        std::uint8_t startBit = 0;
        std::uint8_t endBit = 0;
        std::uint8_t fuType = 0;
        void parse(unsigned char const* p);
    };

    H265OverRTPFilter();
    virtual ~H265OverRTPFilter();

    virtual ILogger* getLogger() const = 0;
    virtual void emitInfo(boost::any const& info) = 0;

    ByteRange process(ByteRange& in);
    void consume(ByteRange rest);
    void handleInfo(boost::any const& info);

    // Writes the NAL units of an aggregation packet; offset starts after the payload header.
    void trimBuffer(unsigned char const* data, unsigned long size, unsigned long& offset);
    // Writes one fragmentation unit; offset starts at the FU header.
    void accumulateBuffer(unsigned char const* data, unsigned long size, unsigned long& offset);

    // Either text holding "sprop-max-don-diff=<n>" (sets the decoding-order-number difference), or
    // the parameter sets: Base64 units separated by ':' or ',' (for example VPS:SPS:PPS), sent to
    // the chain as one SpropParameters record.
    void addSpropParameterSets(std::string const& text);

    std::int32_t donDiff() const { return m_donDiff; }
    bool outOfSync() const { return m_outOfSync; }

private:
    ByteRange nothing() const;
    void report(std::string const& text);
    // Drops what is held and tells the chain: the frames under way lost a part.
    void loseSync();
    bool write(void const* bytes, std::size_t n);
    void writeUnit(unsigned char const* unit, std::size_t size);

    FU m_fu;
    AU m_au;
    FilterOutputBuffer m_output;
    bool m_outOfSync;
    std::int32_t m_donDiff;
    bool m_fuInProgress;
    bool m_overflow;
    std::shared_ptr<LoggerDeamon> m_logDeamon;
    FilterInfo::Reusable<FilterInfo::StreamOutOfSync> m_outOfSyncInfo;
};

} // namespace Utility
} // namespace Zelm
