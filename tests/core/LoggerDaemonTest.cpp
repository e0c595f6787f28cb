#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/LoggerDaemon.h"
#include "support/RecordingLogger.h"

using KovraTest::RecordingLogger;
using Zelm::LoggerDeamon;

namespace {

bool endsWith(std::string const& text, std::string const& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Ten distinct, mutually dissimilar texts for tables that must not merge lines.
std::string distinctLine(int i)
{
    static char const* const words[] = {"alpha", "bravo", "charlie", "delta", "echo",
                                        "foxtrot", "golf", "hotel", "india", "juliet"};
    std::string line;
    for (int k = 0; k < 6; ++k)
        line += std::string(words[(i + k * 3) % 10]) + char('A' + (i * 7 + k) % 26);
    return line;
}

} // namespace

TEST(LoggerDeamon, ArgumentRanges)
{
    RecordingLogger host;
    struct Case {
        unsigned int lines;
        float grade;
        char const* error; // null: accepted
    } const cases[] = {
        {0, 0.5f, "Stored lines count value is not in range (0, 500]"},
        {501, 0.5f, "Stored lines count value is not in range (0, 500]"},
        {1, 0.5f, nullptr},
        {500, 0.5f, nullptr},
        {25, -0.1f, "Similarity grade value is not in range [0.0, 1.0]"},
        {25, 1.1f, "Similarity grade value is not in range [0.0, 1.0]"},
        {25, std::numeric_limits<float>::quiet_NaN(), "Similarity grade value is not in range [0.0, 1.0]"},
        {25, 0.0f, nullptr},
        {25, 1.0f, nullptr},
        // The line count is checked first.
        {0, 2.0f, "Stored lines count value is not in range (0, 500]"},
    };
    for (auto const& c : cases) {
        if (!c.error) {
            EXPECT_NO_THROW(LoggerDeamon(&host, c.lines, c.grade)) << c.lines << " " << c.grade;
            continue;
        }
        try {
            LoggerDeamon daemon(&host, c.lines, c.grade);
            ADD_FAILURE() << "accepted " << c.lines << " " << c.grade;
        } catch (std::range_error const& e) {
            EXPECT_STREQ(c.error, e.what());
        }
    }
}

TEST(LoggerDeamon, RefusedChildIsUnregisteredFromItsParent)
{
    RecordingLogger host;
    {
        Zelm::LoggerOwner parent(&host, "filter");
        EXPECT_THROW(LoggerDeamon(&parent, 0, 0.9f), std::range_error);
    }
    EXPECT_FALSE(host.contains("Destroying parent before children:"));
}

TEST(LoggerDeamon, Prefixes)
{
    EXPECT_EQ("[collapsed 0 line] ", LoggerDeamon::makePrefix(0));
    EXPECT_EQ("[collapsed 1 line] ", LoggerDeamon::makePrefix(1));
    EXPECT_EQ("[collapsed 2 similar lines] ", LoggerDeamon::makePrefix(2));
    EXPECT_EQ("[collapsed 1000 similar lines] ", LoggerDeamon::makePrefix(1000));
}

TEST(LoggerDeamon, SimilarityCoefficient)
{
    EXPECT_EQ(1.0f, LoggerDeamon::getSimilarityCoefficient("", ""));
    EXPECT_EQ(1.0f, LoggerDeamon::getSimilarityCoefficient("same text", "same text"));
    EXPECT_EQ(0.0f, LoggerDeamon::getSimilarityCoefficient("abc", ""));
    EXPECT_EQ(0.0f, LoggerDeamon::getSimilarityCoefficient("abc", "xyz"));
    EXPECT_EQ(0.9f, LoggerDeamon::getSimilarityCoefficient("0123456789", "0123456x89"));
    // kitten -> sitting: two substitutions and an insertion over seven bytes.
    EXPECT_EQ(1.0f - 3.0f / 7.0f, LoggerDeamon::getSimilarityCoefficient("kitten", "sitting"));
    EXPECT_EQ(LoggerDeamon::getSimilarityCoefficient("sitting", "kitten"),
              LoggerDeamon::getSimilarityCoefficient("kitten", "sitting"));
}

TEST(LoggerDeamon, MatchingAgreesWithTheCoefficient)
{
    // registerLog stops computing a distance once it cannot pass; its decisions must still be
    // exactly those of comparing the coefficient with the grade.
    RecordingLogger host;
    std::uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    auto randomText = [&](std::size_t length) {
        std::string text;
        for (std::size_t i = 0; i < length; ++i)
            text += static_cast<char>('a' + next() % 3);
        return text;
    };
    float const grades[] = {0.0f, 0.3f, 0.5f, 0.7f, 0.8f, 0.89f, 0.9f, 0.95f, 1.0f};
    int similar = 0, dissimilar = 0;
    for (int round = 0; round < 400; ++round) {
        std::string const a = randomText(next() % 24);
        std::string b = a;
        // Mostly small edits of a, sometimes an unrelated text.
        if (next() % 4 == 0) {
            b = randomText(next() % 24);
        } else {
            for (unsigned edits = next() % 4; edits > 0; --edits) {
                std::size_t const at = b.empty() ? 0 : next() % b.size();
                switch (next() % 3) {
                case 0: b.insert(at, 1, 'c'); break;
                case 1: if (!b.empty()) b.erase(at, 1); break;
                default: if (!b.empty()) b[at] = b[at] == 'a' ? 'b' : 'a';
                }
            }
        }
        for (float grade : grades) {
            LoggerDeamon daemon(&host, 25, grade);
            daemon.registerLog(a, 3);
            bool const matched = daemon.registerLog(b, 3).empty();
            bool const expected = LoggerDeamon::getSimilarityCoefficient(a, b) > grade;
            ASSERT_EQ(expected, matched) << "'" << a << "' '" << b << "' grade " << grade;
            (matched ? similar : dissimilar)++;
        }
    }
    EXPECT_LT(100, similar);
    EXPECT_LT(100, dissimilar);
}

TEST(LoggerDeamon, GradeOneMakesNothingSimilar)
{
    RecordingLogger host;
    LoggerDeamon daemon(&host, 25, 1.0f);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ("[collapsed 1 line] same line", daemon.registerLog("same line", 3));
}

TEST(LoggerDeamon, SimilarityMustExceedTheGrade)
{
    RecordingLogger host;
    {
        // Coefficient exactly 0.9: not above a grade of 0.9.
        LoggerDeamon daemon(&host, 25, 0.9f);
        EXPECT_EQ("[collapsed 1 line] 0123456789", daemon.registerLog("0123456789", 3));
        EXPECT_EQ("[collapsed 1 line] 0123456x89", daemon.registerLog("0123456x89", 3));
    }
    {
        LoggerDeamon daemon(&host, 25, 0.89f);
        EXPECT_EQ("[collapsed 1 line] 0123456789", daemon.registerLog("0123456789", 3));
        EXPECT_EQ("", daemon.registerLog("0123456x89", 3));
    }
}

TEST(LoggerDeamon, ReportsEveryCollapseCountAndDoublesWhenTooOften)
{
    RecordingLogger host;
    LoggerDeamon daemon(&host, 25, 0.8f);
    EXPECT_EQ("[collapsed 1 line] parse error at offset 1000", daemon.registerLog("parse error at offset 1000", 3));
    for (int i = 2; i < 1000; ++i)
        ASSERT_EQ("", daemon.registerLog("parse error at offset " + std::to_string(1000 + i), 3)) << i;
    // The 1000th occurrence reports the first stored text; it came within 10 s of the entry's creation.
    EXPECT_EQ("[collapsed 1000 similar lines] parse error at offset 1000"
              "\nSimilar line to occurs too often. Increase collapse count from 1000 to 2000",
              daemon.registerLog("parse error at offset 9999", 3));
    for (int i = 1001; i < 2000; ++i)
        ASSERT_EQ("", daemon.registerLog("parse error at offset 1234", 3)) << i;
    EXPECT_EQ("[collapsed 2000 similar lines] parse error at offset 1000"
              "\nSimilar line to occurs too often. Increase collapse count from 2000 to 4000",
              daemon.registerLog("parse error at offset 1234", 3));
}

TEST(LoggerDeamon, CollapseCountSaturatesAndNeverBecomesZero)
{
    std::uint32_t const max = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(2000u, LoggerDeamon::increasedCollapseCount(1000));
    EXPECT_EQ(4194304000u, LoggerDeamon::increasedCollapseCount(2097152000u));
    EXPECT_EQ(max, LoggerDeamon::increasedCollapseCount(4194304000u));
    EXPECT_EQ(max, LoggerDeamon::increasedCollapseCount(max));
    std::uint32_t count = 1000;
    for (int i = 0; i < 40; ++i) {
        count = LoggerDeamon::increasedCollapseCount(count);
        ASSERT_NE(0u, count);
    }
    EXPECT_EQ(max, count);
}

TEST(LoggerDeamon, FullTableDropsLinesSeenOnce)
{
    RecordingLogger host;
    LoggerDeamon daemon(&host, 2, 0.9f);
    daemon.registerLog(distinctLine(0), 3);
    daemon.registerLog(distinctLine(1), 3);
    daemon.registerLog(distinctLine(2), 3); // removes both stored entries
    // Both come back as new lines, so they were gone.
    EXPECT_EQ("[collapsed 1 line] " + distinctLine(0), daemon.registerLog(distinctLine(0), 3));
    EXPECT_EQ("", daemon.registerLog(distinctLine(2), 3)) << "the third line should still be stored";
}

TEST(LoggerDeamon, TableOfRepeatedLinesStaysBoundedByEvictingTheOldest)
{
    RecordingLogger host;
    auto daemon = std::make_unique<LoggerDeamon>(&host, 2, 0.9f);
    for (int i = 0; i < 2; ++i) {
        daemon->registerLog(distinctLine(i), 3);
        EXPECT_EQ("", daemon->registerLog(distinctLine(i), 3));
    }
    // Both entries were seen twice: the new line makes the oldest (line 0) go.
    EXPECT_EQ("[collapsed 1 line] " + distinctLine(2), daemon->registerLog(distinctLine(2), 3));
    EXPECT_EQ("", daemon->registerLog(distinctLine(1), 3)) << "line 1 should still be stored";
    EXPECT_EQ("[collapsed 1 line] " + distinctLine(0), daemon->registerLog(distinctLine(0), 3));

    // Many repeated distinct lines: what the destructor reports is never more than the table holds.
    for (int i = 3; i < 10; ++i) {
        daemon->registerLog(distinctLine(i), 3);
        daemon->registerLog(distinctLine(i), 3);
    }
    host.clear();
    daemon.reset();
    EXPECT_EQ(2u, host.countContaining("[collapsed 2 similar lines] "));
}

TEST(LoggerDeamon, DestructorReportsWhatWasSuppressed)
{
    RecordingLogger host;
    {
        LoggerDeamon daemon(&host, 25, 0.9f);
        daemon.registerLog("seen once", 3);
        daemon.registerLog(distinctLine(1), 2);
        daemon.registerLog(distinctLine(1), 2);
        daemon.registerLog(distinctLine(2), 0);
        daemon.registerLog(distinctLine(2), 0);
        host.setThreshold(1); // lets WARNING through, not DEBUG
    }
    auto const records = host.records();
    ASSERT_EQ(1u, records.size());
    EXPECT_TRUE(endsWith(records[0].text, "[collapsed 2 similar lines] " + distinctLine(1))) << records[0].text;
    EXPECT_EQ(2u, records[0].level);
    EXPECT_EQ("~LoggerDeamon", records[0].function);

    host.clear();
    host.setThreshold(0);
    {
        LoggerDeamon daemon(&host, 25, 0.9f);
    }
    ASSERT_EQ(1u, host.count());
    EXPECT_TRUE(endsWith(host.records()[0].text, "]Destroing log deamon, log all remaining lines"))
        << host.records()[0].text;
    EXPECT_EQ(0u, host.records()[0].level);
}

TEST(LoggerDeamon, DestructorSkipsAJustReportedLine)
{
    RecordingLogger host;
    {
        LoggerDeamon daemon(&host, 25, 0.9f);
        for (int i = 0; i < 1000; ++i)
            daemon.registerLog("repeated line", 3);
        host.clear();
    }
    EXPECT_EQ(1u, host.count()); // only the DEBUG line
}
