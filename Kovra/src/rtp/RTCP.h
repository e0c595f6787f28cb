// RTCP (RFC 3550) on the receiving side: reception statistics of one RTP stream, sender reports
// and BYE read from the source, receiver reports with an SDES CNAME built for it, and the mapping
// of RTP times onto library timestamps (through the last sender report, or relative before one).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/optional.hpp>

#include "filters/FilterTraits.h"
#include "rtp/RTP.h"
#include "rtp/RtpTimeMapping.h"

namespace Zelm {
namespace Utility {

// Relative library times (bit 56 set) from RTP times, used before the first sender report.
class RelativeTsGenerator {
public:
    // No value for a clock rate of 0. Consecutive RTP times differ by a signed 32-bit step, so a
    // reordered packet moves the time back a little and the 32-bit wrap goes on smoothly. The
    // time is converted from the whole tick count, so per-packet rounding never accumulates.
    boost::optional<std::uint64_t> operator()(std::uint32_t rtpTime, std::uint32_t clockRate);

    std::uint64_t value = std::uint64_t(1) << 56; // last generated timestamp; relative time 0
    bool started = false;
    std::uint64_t lastRtpTime = 0;

private:
    std::uint64_t m_origin = 0;
    std::int64_t m_ticks = 0;
};

class RTPReceptionStats {
public:
    // Counts one RTP packet (sequence extension as RFC 3550 appendix A.1).
    virtual void processPacket(RtpPacketHeader const& header);

    // Walks one compound packet; records the stream's sender report and a BYE that names the
    // stream's source. True when the data ended exactly at a packet boundary.
    bool processSRPacket(ByteRange& data);
    // The library timestamp of a packet's RTP time (the RTP filter's converter): see
    // RtpTimeMapping for what the times guarantee.
    boost::optional<std::uint64_t> handleRtpTime(std::uint32_t rtpTime)
    {
        return timeMapping.frameTime(rtpTime, clockRate);
    }

    // Whether the stream's source is known yet (from an RTP packet or an accepted sender report).
    bool sourceKnown() const { return started || srReceived; }

    std::uint32_t ssrc = 0;
    bool started = false;
    std::uint32_t received = 0;
    std::uint32_t lost = 0;
    std::uint32_t maxSeq = 0;
    std::uint32_t baseSeq = 0;
    std::uint32_t receivedSinceReport = 0;
    std::uint32_t maxSeqAtReport = 0;
    double jitter = 0;
    std::uint32_t srNtpSeconds = 0;
    std::uint32_t srNtpFraction = 0;
    // The last sender report of the source as it came (for the receiver reports' LSR and DLSR),
    // whether or not the time mapping took it.
    std::uint32_t srRtpTimestamp = 0;
    boost::posix_time::ptime srArrival;
    std::uint32_t clockRate = 0;
    bool byeReceived = false;
    bool srReceived = false;
    // RTCP packets of other sources that were ignored.
    std::uint32_t foreignReports = 0;
    RtpTimeMapping timeMapping;
};

// NTP time as library milliseconds; seconds of the era after 2036 map onto the years up to 2106.
std::uint64_t ntp2PeltoTime(std::uint32_t seconds, std::uint32_t fraction);

// The receiver report: header with the receiver's own SSRC (8 bytes), then one block (24 bytes).
void generateReportPrefix(std::vector<char>& out, std::uint32_t ssrc);
void generateReportBlock(std::vector<char>& out, RTPReceptionStats const& stats);
// SDES with one CNAME item; its closing zeros pad the whole of out to a multiple of 4 bytes.
void generateSDES(std::vector<char>& out, std::string const& cname, std::uint32_t ssrc);

// One report cycle: receiver report and SDES as one compound packet; the next fraction lost
// covers the interval from here.
std::vector<char> buildReceiverReport(RTPReceptionStats& stats, std::uint32_t ownSsrc, std::string const& cname);

} // namespace Utility
} // namespace Zelm
