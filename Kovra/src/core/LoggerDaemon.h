// Collapsing of log lines by content: similar texts (by edit distance) count as one line, which is
// written on its first occurrence and then on every collapse-count-th one.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <boost/thread/recursive_mutex.hpp>

#include "LoggerHelper.h"

namespace Zelm {

class LoggerDeamon : public LoggerOwner {
public:
    struct LineInfo {
        unsigned int level;          // level of the line's first occurrence
        std::uint64_t count;         // occurrences of the line and of lines similar to it
        std::uint64_t lastTime;      // ms since 1970 of creation or of the last report
        std::uint32_t collapseCount; // a report is made at every multiple of it
        std::uint64_t sequence;      // insertion order, the tie-break when evicting the oldest
    };

    LoggerDeamon(ILogger* logger, unsigned int storedLines, float similarityGrade);
    LoggerDeamon(LoggerOwner* parent, unsigned int storedLines, float similarityGrade);
    ~LoggerDeamon() override;

    // The text to log now for this line (at the given level, through logger()), or empty when the
    // line is to be suppressed.
    std::string registerLog(std::string const& line, unsigned int level);

    // 1.0 for equal texts, else 1 - (Levenshtein distance / length of the longer text).
    static float getSimilarityCoefficient(std::string const& a, std::string const& b);
    static std::string makePrefix(unsigned long count);

    // The collapse count after a report that came too soon: doubled, saturating at the largest
    // 32-bit value so that it never wraps to 0.
    static std::uint32_t increasedCollapseCount(std::uint32_t collapseCount);

private:
    void checkArguments() const;
    void makeRoomForNewLine();

    unsigned int m_storedLines;
    float m_similarityGrade;
    boost::recursive_mutex m_mutex;
    std::map<std::string, LineInfo> m_lines;
    std::uint64_t m_nextSequence = 0;
};

} // namespace Zelm
