// Collapsing of log lines by content (edit-distance similarity) for streams that throw many
// near-identical messages.
#include "core/LoggerDaemon.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include <boost/thread/lock_guard.hpp>

#include "core/Time.h"

namespace Zelm {

namespace {

unsigned int const kMaxStoredLines = 500;
std::uint32_t const kInitialCollapseCount = 1000;
// Reports of one entry closer together than this make its collapse count double.
std::uint64_t const kTooOftenMs = 10000;

// The coefficient exactly as getSimilarityCoefficient computes it from a distance.
float coefficient(std::uint64_t distance, std::size_t longer)
{
    if (distance == 0)
        return 1.0f;
    return 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
}

// Whether the two texts are similar above grade. Gives the same answer as comparing
// getSimilarityCoefficient with grade, but only computes what can still pass: the largest passing
// distance dmax is known beforehand, so only the band of the distance table within dmax of the
// diagonal matters, and the work stops as soon as a whole row exceeds dmax. A stream that throws
// many distinct long lines then costs little per line.
bool similarAbove(std::string const& a, std::string const& b, float grade)
{
    std::string const& longer = a.size() >= b.size() ? a : b;
    std::string const& shorter = a.size() >= b.size() ? b : a;
    std::size_t const L = longer.size();
    std::size_t const S = shorter.size();
    if (!(coefficient(0, L) > grade))
        return false;
    // Largest distance that still passes; the coefficient falls as the distance grows.
    std::uint64_t dmax = 0;
    if (L > 0) {
        double const estimate = (1.0 - static_cast<double>(grade)) * static_cast<double>(L);
        dmax = static_cast<std::uint64_t>(std::max(0.0, std::min(estimate, static_cast<double>(L))));
        while (dmax < L && coefficient(dmax + 1, L) > grade)
            ++dmax;
        while (dmax > 0 && !(coefficient(dmax, L) > grade))
            --dmax;
    }
    if (L - S > dmax)
        return false; // the length difference alone is a lower bound of the distance

    std::uint64_t const outside = dmax + 1; // any value above dmax will do
    std::vector<std::uint64_t> row(S + 1, outside);
    for (std::size_t j = 0; j <= S && j <= dmax; ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= L; ++i) {
        std::size_t const lo = i > dmax ? i - dmax : 1;
        std::size_t const hi = std::min<std::uint64_t>(S, i + dmax);
        std::uint64_t diagonal = row[lo - 1];
        std::uint64_t left = (lo == 1 && i <= dmax) ? i : outside;
        row[lo - 1] = left;
        std::uint64_t rowMin = left;
        for (std::size_t j = lo; j <= hi; ++j) {
            std::uint64_t const above = row[j];
            std::uint64_t const cost = longer[i - 1] == shorter[j - 1] ? 0 : 1;
            std::uint64_t const value = std::min({above + 1, left + 1, diagonal + cost, outside});
            diagonal = above;
            row[j] = value;
            left = value;
            rowMin = std::min(rowMin, value);
        }
        if (rowMin > dmax)
            return false;
    }
    return row[S] <= dmax;
}

} // namespace

LoggerDeamon::LoggerDeamon(ILogger* logger, unsigned int storedLines, float similarityGrade)
    : LoggerOwner(logger, std::string()), m_storedLines(storedLines), m_similarityGrade(similarityGrade)
{
    checkArguments();
}

LoggerDeamon::LoggerDeamon(LoggerOwner* parent, unsigned int storedLines, float similarityGrade)
    : LoggerOwner(parent, std::string()), m_storedLines(storedLines), m_similarityGrade(similarityGrade)
{
    checkArguments();
}

void LoggerDeamon::checkArguments() const
{
    if (m_storedLines < 1 || m_storedLines > kMaxStoredLines)
        throw std::range_error("Stored lines count value is not in range (0, 500]");
    // Written so that NaN is refused too.
    if (!(m_similarityGrade >= 0.0f && m_similarityGrade <= 1.0f))
        throw std::range_error("Similarity grade value is not in range [0.0, 1.0]");
}

LoggerDeamon::~LoggerDeamon()
{
    ZELM_DEBUG(logger(), "Destroing log deamon, log all remaining lines");
    boost::lock_guard<boost::recursive_mutex> lock(m_mutex);
    for (auto const& entry : m_lines) {
        LineInfo const& info = entry.second;
        if (info.count == 1)
            continue; // written when it was first seen
        if (info.count % info.collapseCount == 0)
            continue; // just reported
        if (info.count >= kInitialCollapseCount && (info.collapseCount / 2) % info.count == 0)
            continue;
        ZELM_LOG(logger(), info.level, makePrefix(info.count) << entry.first);
    }
    m_lines.clear();
}

std::string LoggerDeamon::makePrefix(unsigned long count)
{
    return "[collapsed " + std::to_string(count) + (count < 2 ? " line] " : " similar lines] ");
}

std::uint32_t LoggerDeamon::increasedCollapseCount(std::uint32_t collapseCount)
{
    std::uint32_t const maximum = std::numeric_limits<std::uint32_t>::max();
    if (collapseCount == 0)
        return kInitialCollapseCount;
    return collapseCount > maximum / 2 ? maximum : collapseCount * 2;
}

float LoggerDeamon::getSimilarityCoefficient(std::string const& a, std::string const& b)
{
    std::string const& longer = a.size() >= b.size() ? a : b;
    std::string const& shorter = a.size() >= b.size() ? b : a;
    std::vector<std::uint64_t> row(shorter.size() + 1);
    for (std::size_t j = 0; j < row.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= longer.size(); ++i) {
        std::uint64_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= shorter.size(); ++j) {
            std::uint64_t const above = row[j];
            std::uint64_t const cost = longer[i - 1] == shorter[j - 1] ? 0 : 1;
            row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + cost});
            diagonal = above;
        }
    }
    return coefficient(row.back(), longer.size());
}

void LoggerDeamon::makeRoomForNewLine()
{
    if (m_lines.size() < m_storedLines)
        return;
    for (auto it = m_lines.begin(); it != m_lines.end();) {
        if (it->second.count == 1)
            it = m_lines.erase(it);
        else
            ++it;
    }
    // Lines seen more than once may fill the table too: the oldest make way, so that the table and
    // the work per line stay bounded however many distinct lines a stream throws.
    while (m_lines.size() >= m_storedLines) {
        auto oldest = std::min_element(m_lines.begin(), m_lines.end(), [](auto const& l, auto const& r) {
            if (l.second.lastTime != r.second.lastTime)
                return l.second.lastTime < r.second.lastTime;
            return l.second.sequence < r.second.sequence;
        });
        m_lines.erase(oldest);
    }
}

std::string LoggerDeamon::registerLog(std::string const& line, unsigned int level)
{
    boost::lock_guard<boost::recursive_mutex> lock(m_mutex);
    for (auto& entry : m_lines) {
        if (!similarAbove(entry.first, line, m_similarityGrade))
            continue;
        LineInfo& info = entry.second;
        ++info.count;
        if (info.count % info.collapseCount != 0)
            return std::string();
        std::uint64_t const now = Utility::timeStamp();
        std::uint64_t const elapsed = now - info.lastTime;
        info.lastTime = now;
        std::string result = makePrefix(info.count) + entry.first;
        if (elapsed <= kTooOftenMs) {
            std::uint32_t const old = info.collapseCount;
            info.collapseCount = increasedCollapseCount(old);
            if (info.collapseCount != old)
                result += "\nSimilar line to occurs too often. Increase collapse count from " + std::to_string(old)
                          + " to " + std::to_string(info.collapseCount);
        }
        return result;
    }

    makeRoomForNewLine();
    // With grade 1.0 an identical text is never similar; the stored entry then stays unchanged.
    m_lines.emplace(line, LineInfo{level, 1, Utility::timeStamp(), kInitialCollapseCount, m_nextSequence++});
    return makePrefix(1) + line;
}

} // namespace Zelm
