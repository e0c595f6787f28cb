// Dating of a played recording's RTP packets (RFC 3550 section 5.1 timestamps): every time is
// computed from the total of the ticks accepted since the session's first packet, so truncation
// to whole milliseconds never accumulates.
#include "playback/PreciseTimestampGenerator.h"

#include "LoggerHelper.h"
#include "core/Time.h"
#include "rtp/RTP.h"

namespace Zelm {
namespace Utility {

namespace {
constexpr std::int64_t RTP_CLOCK_CYCLE = std::int64_t(1) << 32;
}

PreciseTimestampGenerator::PreciseTimestampGenerator(std::uint64_t const& start, std::uint32_t clockRate,
    ILogger* logger, std::string const& name, std::uint64_t* lastTime, std::uint64_t* count, ReportCallback report)
    : m_start(start), m_clockRate(clockRate), m_lastTime(lastTime), m_count(count), m_logger(logger), m_name(name),
      m_report(std::move(report))
{
}

std::uint64_t PreciseTimestampGenerator::calcTime(std::int64_t delta) const
{
    return m_start + static_cast<std::uint64_t>(rtpTime2PeltoTime(m_elapsedTicks + delta, m_clockRate));
}

bool PreciseTimestampGenerator::isTimeIncorrect(
    std::uint64_t previous, std::int64_t delta, std::uint64_t& candidate) const
{
    candidate = calcTime(delta);
    return candidate < previous || candidate - previous > MAX_FORWARD_JUMP_MS;
}

boost::optional<std::uint64_t> PreciseTimestampGenerator::operator()(std::uint32_t rtp)
{
    std::uint64_t const current = calcTime(0);
    if (!m_hasReference) {
        m_lastRtpTime = rtp;
        m_hasReference = rtp != 0;
        return report(current);
    }
    if (rtp == m_lastRtpTime)
        return report(current);

    std::int64_t delta = static_cast<std::int64_t>(rtp) - static_cast<std::int64_t>(m_lastRtpTime);
    std::uint64_t candidate = 0;
    std::uint64_t accepted = 0;
    if (!isTimeIncorrect(current, delta, candidate)) {
        accepted = candidate;
    } else {
        std::uint64_t wrapped = 0;
        if (delta < 0 && !isTimeIncorrect(current, delta + RTP_CLOCK_CYCLE, wrapped)) {
            ZELM_DEBUG(m_logger, " " << m_name << " RTP time zerro crossing:" << m_lastRtpTime << " - " << rtp);
            delta += RTP_CLOCK_CYCLE;
            accepted = wrapped;
        } else {
            ZELM_ERROR(m_logger, " " << m_name << " incorrect RTP time " << rtp << "(" << timestampToString(candidate)
                                     << ")" << " when previous RTP time was = " << m_lastRtpTime << ", reporting "
                                     << timestampToString(current));
            return report(current);
        }
    }
    m_elapsedTicks += delta;
    m_lastRtpTime = rtp;
    return report(accepted);
}

void PreciseTimestampGenerator::restart(std::uint64_t start)
{
    m_start = start;
    m_lastRtpTime = 0;
    m_elapsedTicks = 0;
    m_hasReference = false;
}

void PreciseTimestampGenerator::anchor(std::uint32_t rtpTime)
{
    m_lastRtpTime = rtpTime;
    m_elapsedTicks = 0;
    m_hasReference = true;
}

std::uint64_t PreciseTimestampGenerator::report(std::uint64_t time)
{
    if (m_lastTime)
        *m_lastTime = time;
    if (m_count)
        ++*m_count;
    if (m_report)
        m_report(time);
    return time;
}

} // namespace Utility
} // namespace Zelm
