/*
 * Checks that Version packs two or three dotted decimal numbers into one integer, eight bits each,
 * so that versions compare as plain integers. Text in another form or with a number above 255 is
 * refused and leaves the value at 0, which prints as an empty string.
 */
#include <gtest/gtest.h>

#include "DeviceInfo/src/Version.h"

using Zelm::GDRV::Version;

TEST(Version, ParsesDottedNumbers)
{
    struct Case {
        char const* text;
        std::uint32_t value;
        char const* printed;
    } const cases[] = {
        {"3.78", 3 * 65536 + 78 * 256, "3.78.0"},
        {"1.2.3", 66051, "1.2.3"},
        {"01.002.0003", 66051, "1.2.3"},
        {"255.255.255", 0xFFFFFF, "255.255.255"},
        {"0.0", 0, ""}, // accepted, but 0 is the "no version" value
    };
    for (auto const& c : cases) {
        Version version;
        EXPECT_TRUE(version.fromString(c.text)) << c.text;
        EXPECT_EQ(c.value, version.value) << c.text;
        EXPECT_EQ(c.printed, version.toString()) << c.text;
    }
}

TEST(Version, RefusesEverythingElseAndClearsTheValue)
{
    char const* const texts[] = {
        "1", "1.2.3.4", "1..2", ".1.2", "1.2.", "a1.2", "1.2b", " 1.2", "1.2 ", "-1.2", "+1.2", "",
        "256.0", "1.256", "1.2.256",
        "4294967296.1",                    // does not fit 32 bits
        "99999999999999999999999999.1",    // nor does this, even after wrapping
        "1.\xD9\xA3",                      // an Arabic-Indic digit is no decimal digit here
    };
    for (char const* text : texts) {
        Version version;
        // Sets the value to 66051 first, so that the 0 below proves the refused text cleared it.
        ASSERT_TRUE(version.fromString("1.2.3"));
        EXPECT_FALSE(version.fromString(text)) << text;
        EXPECT_EQ(0u, version.value) << text;
    }
}

TEST(Version, OrdersAsIntegers)
{
    Version a, b, c;
    // 1.9.255 packs to 68095 and 1.10 to 68096: neighbours, although "1.10" sorts before "1.9" as
    // text.
    ASSERT_TRUE(a.fromString("1.9.255"));
    ASSERT_TRUE(b.fromString("1.10"));
    ASSERT_TRUE(c.fromString("2.0.0"));
    EXPECT_LT(a.value, b.value);
    EXPECT_LT(b.value, c.value);
    EXPECT_EQ("", Version().toString());
}
