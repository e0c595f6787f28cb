// RTCP (RFC 3550) reception statistics, sender report and BYE reading, receiver report building,
// and media-time conversion.
#include "rtp/RTCP.h"

#include <algorithm>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace Zelm {
namespace Utility {

namespace {

std::uint8_t const RTCP_SR = 200;
std::uint8_t const RTCP_RR = 201;
std::uint8_t const RTCP_SDES = 202;
std::uint8_t const RTCP_BYE = 203;
std::uint8_t const SDES_CNAME = 1;

inline std::uint32_t readBe32(unsigned char const* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

inline void appendBe16(std::vector<char>& out, std::uint32_t value)
{
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
    out.push_back(static_cast<char>(value & 0xFF));
}

inline void appendBe32(std::vector<char>& out, std::uint32_t value)
{
    appendBe16(out, value >> 16);
    appendBe16(out, value & 0xFFFF);
}

} // namespace

boost::optional<std::uint64_t> RelativeTsGenerator::operator()(std::uint32_t rtpTime, std::uint32_t clockRate)
{
    if (clockRate == 0)
        return boost::none;
    if (!started) {
        started = true;
        lastRtpTime = rtpTime;
        m_origin = value;
        m_ticks = 0;
        return value;
    }
    m_ticks += static_cast<std::int32_t>(rtpTime - static_cast<std::uint32_t>(lastRtpTime));
    lastRtpTime = rtpTime;
    // Packets reordered in front of the first one would lie before the origin; they get the origin.
    std::int64_t const milliseconds = m_ticks > 0 ? m_ticks * 1000 / static_cast<std::int64_t>(clockRate) : 0;
    value = m_origin + static_cast<std::uint64_t>(milliseconds);
    return value;
}

void RTPReceptionStats::processPacket(RtpPacketHeader const& header)
{
    std::uint32_t const s = header.sequenceNumber;
    if (!started) {
        baseSeq = s - 1;
        maxSeq = s;
        // The first interval starts before the first packet, so the first report's fraction lost
        // covers the packets since then (not the numbers below the first one).
        maxSeqAtReport = baseSeq;
        started = true;
    }
    ++received;
    ++receivedSinceReport;
    std::int32_t const d = static_cast<std::int32_t>(s) - static_cast<std::int32_t>(maxSeq & 0xFFFF);
    std::uint32_t candidate = maxSeq;
    if (d > 0 && d <= 32767)
        candidate = (maxSeq & 0xFFFF0000u) | s;
    else if (d < -32768)
        candidate = (maxSeq & 0xFFFF0000u) + 0x10000u + s;
    if (candidate > maxSeq) {
        lost += candidate - maxSeq - 1;
        maxSeq = candidate;
    }
    ssrc = header.ssrc;
}

bool RTPReceptionStats::processSRPacket(ByteRange& data)
{
    for (;;) {
        std::size_t const left = data.size();
        if (left == 0)
            return true;
        unsigned char const* const p = reinterpret_cast<unsigned char const*>(data.begin());
        if (left < 4) {
            data = ByteRange(data.end(), data.end());
            return false;
        }
        std::uint8_t const type = p[1];
        std::size_t const length = (std::size_t(p[2]) << 8 | p[3]) * 4;
        if (length > left) {
            data = ByteRange(data.end(), data.end());
            return false;
        }
        unsigned char const* const body = p + 4;
        std::size_t const bodySize = std::min(length, left - 4);

        if (type == RTCP_BYE) {
            // Only the stream's own source may end it; a BYE of any other source (a spoofed
            // packet, another stream on the same port) is ignored.
            std::size_t const count = std::min<std::size_t>(p[0] & 0x1F, bodySize / 4);
            bool ours = !sourceKnown();
            for (std::size_t i = 0; i < count && !ours; ++i)
                ours = readBe32(body + 4 * i) == ssrc;
            if (ours)
                byeReceived = true;
            else
                ++foreignReports;
        } else if (type == RTCP_SR) {
            if (left - 4 < 16) {
                data = ByteRange(data.end(), data.end());
                return false;
            }
            std::uint32_t const sender = readBe32(body);
            // A sender report re-anchors the stream's times, so only the stream's source counts.
            if (!sourceKnown() || sender == ssrc) {
                ssrc = sender;
                srNtpSeconds = readBe32(body + 4);
                srNtpFraction = readBe32(body + 8);
                srRtpTimestamp = readBe32(body + 12);
                srArrival = boost::posix_time::microsec_clock::universal_time();
                srReceived = true;
                timeMapping.senderReport(srRtpTimestamp, ntp2PeltoTime(srNtpSeconds, srNtpFraction), clockRate);
            } else {
                ++foreignReports;
            }
        }
        data = ByteRange(data.begin() + 4 + bodySize, data.end());
    }
}

std::uint64_t ntp2PeltoTime(std::uint32_t seconds, std::uint32_t fraction)
{
    std::uint32_t const unixSeconds = seconds + 2085978496u; // seconds − 2208988800 modulo 2^32
    std::uint32_t const milliseconds = static_cast<std::uint32_t>(double(fraction) * 1000.0 / 4294967296.0);
    return std::uint64_t(unixSeconds) * 1000 + milliseconds;
}

void generateReportPrefix(std::vector<char>& out, std::uint32_t ssrc)
{
    out.push_back(static_cast<char>(0x81));
    out.push_back(static_cast<char>(RTCP_RR));
    appendBe16(out, 7);
    appendBe32(out, ssrc);
}

void generateReportBlock(std::vector<char>& out, RTPReceptionStats const& stats)
{
    appendBe32(out, stats.ssrc);

    std::int32_t const expectedInterval = static_cast<std::int32_t>(stats.maxSeq - stats.maxSeqAtReport);
    std::int32_t const lostInterval = expectedInterval - static_cast<std::int32_t>(stats.receivedSinceReport);
    std::uint32_t fraction = 0;
    if (expectedInterval != 0 && lostInterval > 0)
        fraction = (static_cast<std::uint32_t>(lostInterval) << 8) / static_cast<std::uint32_t>(expectedInterval);
    out.push_back(static_cast<char>(fraction & 0xFF));

    std::int32_t const cumulative = static_cast<std::int32_t>(stats.maxSeq - stats.baseSeq - stats.received);
    std::uint32_t lost24;
    if (cumulative > 0x7FFFFF)
        lost24 = 0x7FFFFF;
    else if (cumulative < -0x800000)
        lost24 = 0x800000;
    else
        lost24 = static_cast<std::uint32_t>(cumulative) & 0xFFFFFF;
    out.push_back(static_cast<char>((lost24 >> 16) & 0xFF));
    appendBe16(out, lost24 & 0xFFFF);

    appendBe32(out, stats.maxSeq);
    appendBe32(out, static_cast<std::uint32_t>(stats.jitter));
    appendBe32(out, stats.srNtpSeconds * 65536u + (stats.srNtpFraction >> 16));

    std::uint32_t delay = 0;
    if (!stats.srArrival.is_special()) {
        boost::posix_time::ptime const now = boost::posix_time::microsec_clock::universal_time();
        std::int64_t const microseconds = (now - stats.srArrival).total_microseconds();
        // A wall clock set back since the report would make the delay negative, which reads as
        // a delay of hours on the server's side.
        if (microseconds > 0)
            delay = static_cast<std::uint32_t>(microseconds * 65536 / 1000000);
    }
    appendBe32(out, delay);
}

void generateSDES(std::vector<char>& out, std::string const& cname, std::uint32_t ssrc)
{
    std::size_t const n = cname.size();
    out.push_back(static_cast<char>(0x81));
    out.push_back(static_cast<char>(RTCP_SDES));
    appendBe16(out, static_cast<std::uint32_t>((n + 7 + 3) / 4));
    appendBe32(out, ssrc);
    out.push_back(static_cast<char>(SDES_CNAME));
    out.push_back(static_cast<char>(n & 0xFF));
    out.insert(out.end(), cname.begin(), cname.end());
    out.push_back(0);
    while (out.size() % 4 != 0)
        out.push_back(0);
}

std::vector<char> buildReceiverReport(RTPReceptionStats& stats, std::uint32_t ownSsrc, std::string const& cname)
{
    std::vector<char> report;
    generateReportPrefix(report, ownSsrc);
    generateReportBlock(report, stats);
    generateSDES(report, cname, ownSsrc);
    stats.receivedSinceReport = 0;
    stats.maxSeqAtReport = stats.maxSeq;
    return report;
}

} // namespace Utility
} // namespace Zelm
