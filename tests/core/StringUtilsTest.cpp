/*
 * Tests the string helpers: trimming, number parsing, replacing parts of a text, converting wide
 * text, saving to files and printing raw bytes. The replacing helpers edit their argument in place
 * and return whether they found something to replace, so the tests check both the result and the
 * text. Number parsing relies on the process's C locale, while the wide conversion follows the
 * LC_ALL environment variable, which a guard object sets and restores. Files are written to a
 * temporary directory made for the test and read back byte by byte.
 */
#include <clocale>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "core/StringUtils.h"

using namespace Zelm::Utility;

namespace {

// Binary mode returns zero bytes and line ends exactly as they were stored.
std::string readFile(std::string const& path)
{
    std::ifstream in(path, std::ios_base::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets LC_ALL for the test's duration; the process's own C locale is not touched.
struct EnvironmentLocale {
    explicit EnvironmentLocale(char const* name)
    {
        // The old value is copied at once, because setenv may invalidate the pointer from getenv.
        // The flag tells an unset variable from one set to an empty string.
        if (char const* old = std::getenv("LC_ALL"))
            m_old = old, m_had = true;
        setenv("LC_ALL", name, 1);
    }
    // Removes the variable if it was not set before, since leaving it empty would not be the same
    // state.
    ~EnvironmentLocale()
    {
        if (m_had)
            setenv("LC_ALL", m_old.c_str(), 1);
        else
            unsetenv("LC_ALL");
    }
    std::string m_old;
    bool m_had = false;
};

} // namespace

TEST(StringUtils, CleanupStringFromSpaces)
{
    // Whitespace goes from both ends only, and the blank inside "a b" stays. Text made up of
    // nothing but spaces becomes empty.
    struct Case {
        char const* in;
        char const* out;
    } const cases[] = {
        {"", ""}, {"   ", ""}, {" a ", "a"}, {"\t\r\n a b \v\f", "a b"}, {"abc", "abc"}, {"x", "x"}, {" x", "x"},
    };
    for (auto const& c : cases) {
        std::string text = c.in;
        cleanupStringFromSpaces(text);
        EXPECT_EQ(c.out, text) << "'" << c.in << "'";
    }
}

TEST(StringUtils, DecimalSeparatorAndStringToDouble)
{
    // The results below hold only while the locale uses a point, so the test stops here if it does
    // not.
    ASSERT_STREQ(".", std::localeconv()->decimal_point);
    EXPECT_EQ("3.14", normalizeDecimalSeparator("3,14"));
    // Only the first comma is replaced.
    EXPECT_EQ("1.000,5", normalizeDecimalSeparator("1,000,5"));
    EXPECT_DOUBLE_EQ(2.5, stringToDouble("2,5"));
    // Becomes "1.5,5", and parsing stops at the second comma.
    EXPECT_DOUBLE_EQ(1.5, stringToDouble("1,5,5"));
    EXPECT_DOUBLE_EQ(0.25, stringToDouble("0.25"));
    // Leading spaces are skipped and text after the number is ignored; with no number at all the
    // result is 0 and nothing is thrown.
    EXPECT_DOUBLE_EQ(-7.0, stringToDouble("  -7 apples"));
    EXPECT_DOUBLE_EQ(0.0, stringToDouble("abc"));
    EXPECT_DOUBLE_EQ(0.0, stringToDouble(""));
}

TEST(StringUtils, UpdateSubString)
{
    std::string text = "a<b>c</b>d";
    // The text between the markers is replaced and the markers stay.
    EXPECT_TRUE(updateSubString(text, "<b>", "</b>", "X"));
    EXPECT_EQ("a<b>X</b>d", text);

    text = "a<b>c</b>d";
    // A missing begin marker is an ordinary "not found": false, with the text untouched.
    EXPECT_FALSE(updateSubString(text, "<i>", "</i>", "X"));
    EXPECT_EQ("a<b>c</b>d", text);

    // An empty end marker inserts right after the begin marker.
    text = "key=old";
    EXPECT_TRUE(updateSubString(text, "key=", "", "new;"));
    EXPECT_EQ("key=new;old", text);

    // The end marker is searched only after the begin marker.
    text = "</b>a<b>c";
    // The begin marker is at position 5 and the only end marker at 0, so the search behind it
    // fails. Unlike a missing begin marker this throws, and the text is still unchanged.
    EXPECT_THROW(updateSubString(text, "<b>", "</b>", "X"), std::out_of_range);
    EXPECT_EQ("</b>a<b>c", text);
}

TEST(StringUtils, ReplaceSubString)
{
    std::string text = "aXbXc";
    // Replaces the first match only; the second X stays.
    EXPECT_TRUE(replaceSubString(text, "X", "YY"));
    EXPECT_EQ("aYYbXc", text);
    // An empty search text counts as not found, although a plain find would match it at position
    // 0.
    EXPECT_FALSE(replaceSubString(text, "", "Z"));
    EXPECT_FALSE(replaceSubString(text, "Q", "Z"));
    EXPECT_EQ("aYYbXc", text);
    EXPECT_TRUE(replaceSubString(text, "aYYbXc", ""));
    EXPECT_EQ("", text);
}

TEST(StringUtils, WideToMultiByteConvertsWholeStringsWithoutChangingTheLocale)
{
    // Passing a null pointer only asks for the current locale. The answer is copied, because a
    // later setlocale call may overwrite it.
    std::string const before = std::setlocale(LC_ALL, nullptr);
    {
        EnvironmentLocale utf8("C.UTF-8");
        // Two characters of two UTF-8 bytes each: all four bytes, not just the first character.
        EXPECT_EQ("\xC3\xA9\xC3\xA8", wideToMultiByte(L"\u00E9\u00E8"));
        EXPECT_EQ("plain", wideToMultiByte(L"plain"));
        // The euro sign takes three bytes, the space and the digit one each.
        EXPECT_EQ("\xE2\x82\xAC 5", wideToMultiByte(L"\u20AC 5"));
        EXPECT_EQ("", wideToMultiByte(L""));
    }
    {
        // ASCII cannot represent the third character: conversion stops there, without padding.
        EnvironmentLocale ascii("C");
        // The letters after the third character are lost as well, although ASCII could represent
        // them.
        EXPECT_EQ("ab", wideToMultiByte(L"ab\u00E9cd"));
    }
    EXPECT_EQ(before, std::setlocale(LC_ALL, nullptr));
}

TEST(StringUtils, SaveAsFileReportsTheOutcome)
{
    auto const dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("kovra-%%%%%%%%");
    boost::filesystem::create_directories(dir);
    std::string const path = (dir / "out.bin").string();

    // The length of 6 is given explicitly, or the string would end at the zero byte after the
    // first letter.
    std::string const bytes("a\0b\r\nc", 6);
    EXPECT_TRUE(SaveBufferAsFile(path, boost::iterator_range<char const*>(bytes.data(), bytes.data() + bytes.size())));
    EXPECT_EQ(bytes, readFile(path));
    EXPECT_TRUE(SaveStringAsFile(path, "xy")); // truncates
    EXPECT_EQ("xy", readFile(path));
    EXPECT_TRUE(SaveStringAsFile(path, ""));
    EXPECT_EQ("", readFile(path));

    std::string const unreachable = (dir / "no-such-dir" / "out.bin").string();
    // A missing directory is not created; the call returns false.
    EXPECT_FALSE(SaveStringAsFile(unreachable, "data"));
    EXPECT_FALSE(SaveBufferAsFile(unreachable, boost::iterator_range<char const*>(bytes.data(), bytes.data() + 1)));
    EXPECT_FALSE(SaveStringAsFile("/dev/full", "data")); // opens, but the write fails

    boost::filesystem::remove_all(dir);
}

TEST(StringUtils, PrintableForms)
{
    // An unprintable byte becomes a quote and two hexadecimal digits, so the result reads as A,
    // '0A, B.
    char const mixed[] = {0x41, 0x0A, 0x42};
    EXPECT_EQ("A'0AB", toAsciiString(mixed, mixed + 3));
    char const del[] = {0x7F};
    EXPECT_EQ("'7F", toAsciiString(del, del + 1));
    // The quote itself is printed as it is, so the two quotes in the result are the character and
    // the start of 'FF. The byte 0xFF gives two digits even where char is signed.
    char const high[] = {'\'', static_cast<char>(0xFF), ' ', '~'};
    EXPECT_EQ("''FF ~", toAsciiString(high, high + 4));
    EXPECT_EQ("", toAsciiString(mixed, mixed));

    unsigned char const bytes[] = {0x01, 0xAB, 0x00};
    // A dot follows every byte, the last one too, and no bytes give an empty string.
    EXPECT_EQ("01.AB.00.", bytesToHex(bytes, 3));
    unsigned char const two[] = {0x0F, 0xA0};
    EXPECT_EQ("0F.A0.", bytesToHex(two, 2));
    EXPECT_EQ("", bytesToHex(bytes, 0));
}
