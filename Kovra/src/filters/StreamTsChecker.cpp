// The frame timestamp checker.
#include "filters/StreamTsChecker.h"

#include <iterator>

#include "LoggerHelper.h"
#include "core/Time.h"
#include "filters/FilterInfo.h"

namespace Zelm {
namespace Utility {

StreamTsChecker::StreamTsChecker()
    : m_windowSize(12000), m_ascending(true), m_timestamp(0), m_boundaryTimestamp(0), m_hasTimestamp(false),
      m_logSkippedFrames(false)
{
}

void StreamTsChecker::setConfig(std::uint64_t windowSize, bool ascending, std::uint64_t boundaryTimestamp,
    bool logSkippedFrames)
{
    m_windowSize = windowSize;
    m_ascending = ascending;
    m_boundaryTimestamp = boundaryTimestamp;
    m_logSkippedFrames = logSkippedFrames;
}

void StreamTsChecker::handleInfo(boost::any const& info)
{
    if (FilterInfo::SetTimeStamp const* record = FilterInfo::get<FilterInfo::SetTimeStamp>(info)) {
        m_timestamp = record->timestamp;
        m_hasTimestamp = true;
    }
}

bool StreamTsChecker::update()
{
    // One entry out before the lookup: the window that is searched holds windowSize - 1 entries.
    if (!m_recentTimestamps.empty() && m_recentTimestamps.size() >= m_windowSize) {
        if (m_ascending)
            m_recentTimestamps.erase(m_recentTimestamps.begin());
        else
            m_recentTimestamps.erase(std::prev(m_recentTimestamps.end()));
    }
    return m_recentTimestamps.insert(m_timestamp).second;
}

ByteRange StreamTsChecker::process(ByteRange& in)
{
    ByteRange const frame = in;
    ByteRange const dropped(in.end(), in.end());
    if (!m_hasTimestamp) {
        in = dropped;
        return dropped;
    }
    m_hasTimestamp = false;
    bool const outdated = m_ascending ? m_timestamp < m_boundaryTimestamp : m_timestamp > m_boundaryTimestamp;
    if (outdated) {
        if (m_logSkippedFrames)
            ZELM_ERROR(getLogger(), " TRACE: Skip frame " << timestampToString(m_timestamp) << " as outdated");
        in = dropped;
        return dropped;
    }
    if (update())
        return frame;
    if (m_logSkippedFrames)
        ZELM_ERROR(getLogger(), " TRACE: Skip frame " << timestampToString(m_timestamp) << " as duplicated");
    in = dropped;
    return dropped;
}

} // namespace Utility
} // namespace Zelm
