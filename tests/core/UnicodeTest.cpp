#include <string>

#include <boost/locale/info.hpp>
#include <gtest/gtest.h>

#include "core/Unicode.h"
#include "support/RecordingLogger.h"

using namespace Zelm::Utility;

TEST(Unicode, LocaleIsUtf8AndCheckIsSilent)
{
    EXPECT_TRUE(std::use_facet<boost::locale::info>(GetUtfLocale()).utf8());
    EXPECT_EQ(&GetUtfLocale(), &GetUtfLocale());
    KovraTest::RecordingLogger log(0);
    CheckUtfLocale(&log);
    EXPECT_EQ(0u, log.count());
    EXPECT_NO_THROW(CheckUtfLocale(nullptr));
}

TEST(Unicode, FindIllegalUtf8Sequence)
{
    unsigned long const valid = static_cast<unsigned long>(-1);
    struct Case {
        std::string bytes;
        unsigned long expected;
    } const cases[] = {
        {"", valid},
        {"abc", valid},
        {"\xC3\xA9", valid},                       // é
        {"\xF0\x9F\x98\x80", valid},               // U+1F600
        {"\xF4\x8F\xBF\xBF", valid},               // U+10FFFF
        {"\x61\x80\x62", 2},                       // stray continuation byte at 1
        {"\x61\xC0\xAF", 2},                       // 0xC0 is never a lead byte
        {"\xE2\x82", 2},                           // cut short: the size
        {"\xE2\x28\xA1", 2},                       // bad second byte
        {"\xED\xA0\x80", 3},                       // surrogate
        {"\xE0\x80\xAF", 3},                       // overlong
        {"\xF4\x90\x80\x80", 4},                   // above U+10FFFF
        {"\xF5\x80\x80\x80", 1},                   // never a lead byte
        {std::string("a\0b", 3), valid},           // NUL is a character
        {"ok\xC3\xA9\xFF", 5},
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.expected, FindIllegalUtf8Sequence(c.bytes.data(), c.bytes.size())) << c.bytes;
    EXPECT_EQ(valid, FindIllegalUtf8Sequence(nullptr, 0));
}

TEST(Unicode, NormalisationAndCase)
{
    EXPECT_EQ("fi", NormalizeUtf("\xEF\xAC\x81"));             // U+FB01 ligature
    EXPECT_EQ("\xC3\x85", NormalizeUtf("\xC3\x85"));           // U+00C5 stays
    EXPECT_EQ("\xC3\x85", NormalizeUtf(std::string("A\xCC\x8A"))); // A + U+030A composes
    EXPECT_EQ("", NormalizeUtf(""));
    EXPECT_EQ("STRASSE", UtfToUpper("stra\xC3\x9F" "e"));
    EXPECT_EQ("STRASSE", UtfToUpper(std::string("stra\xC3\x9F" "e")));
    EXPECT_EQ("\xC3\xA0" "b", UtfToLower("\xC3\x80" "B"));
    EXPECT_EQ("\xC3\xA0" "b", UtfToLower(std::string("\xC3\x80" "B")));
    // Case mapping is followed by NFKC: the ligature becomes two letters.
    EXPECT_EQ("FI", UtfToUpper("\xEF\xAC\x81"));
}
