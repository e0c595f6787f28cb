/*
 * Checks time helpers whose timestamp is an unsigned 64-bit count of milliseconds since 1970, with
 * bit 56 marking a relative span instead of a point in time. Values are followed from count to
 * text or Boost ptime and back, with the limits at which a conversion throws, prints the raw
 * number or wraps below zero. Time-zone offsets and a small buffer allocation helper come last.
 * The tests share no state, and the tables add the input to the message of a failed row.
 */
#include <sys/time.h>
#include <time.h>

#include <climits>
#include <ios>
#include <stdexcept>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "core/Time.h"
#include "support/FrameFactoryDouble.h"

using namespace Zelm::Utility;
namespace bpt = boost::posix_time;
namespace bg = boost::gregorian;

namespace {

constexpr std::uint64_t REL = std::uint64_t(1) << 56;

// Conversion to unsigned works modulo 2^64, so -1000 becomes 18446744073709550616, the form in
// which times before 1970 are returned.
std::uint64_t asTimestamp(std::int64_t milliseconds)
{
    return static_cast<std::uint64_t>(milliseconds);
}

} // namespace

TEST(Timestamp, ConstantsAndValidity)
{
    EXPECT_EQ(bg::date(1970, 1, 1), EPOCH_DATE);
    EXPECT_EQ(bpt::ptime(bg::date(1970, 1, 1)), EPOCH_PTIME);
    EXPECT_EQ(bpt::ptime(bg::date(9999, 12, 31)), MAX_PTIME);
    EXPECT_EQ(253402214400000ULL, MAX_TIMESTAMP);
    EXPECT_EQ(MAX_TIMESTAMP, toPeltoTime(MAX_PTIME));
    EXPECT_EQ(EPOCH_DATE, startOfEpoch());
    EXPECT_EQ(EPOCH_PTIME, startOfEpochPtime());
    EXPECT_EQ(REL, RELATIVE_TIMESTAMP_FLAG);

    EXPECT_TRUE(isTimestampCorrect(0));
    // The limit is exclusive and lies at the start of 9999-Dec-31. Times later on that day can
    // still be printed and parsed, yet do not count as correct; relative timestamps are refused as
    // well.
    EXPECT_TRUE(isTimestampCorrect(253402214399999ULL));
    EXPECT_FALSE(isTimestampCorrect(253402214400000ULL));
    EXPECT_FALSE(isTimestampCorrect(REL));
    EXPECT_FALSE(isTimestampCorrect(REL + 1500));
}

TEST(Timestamp, PrintedForms)
{
    // Bit 56 is looked at first, then the low 56 bits are read as a span or as a time since 1970.
    // REL + 1500 leaves 1500 and prints 00:00:01.500000; 1 << 57 leaves 0 with bit 56 clear and
    // prints the epoch. A value that does not fit is printed as ~ and the whole number, flag
    // included. The longest span, 2^56 - 1 ms, would need about 7.2e19 microseconds, while a
    // signed 64-bit counter ends near 9.2e18.
    struct Case {
        std::uint64_t timestamp;
        char const* text;
    } const cases[] = {
        {0, "1970-Jan-01 00:00:00"},
        {1500, "1970-Jan-01 00:00:01.500000"},
        {86400000, "1970-Jan-02 00:00:00"},
        {1552644900250ULL, "2019-Mar-15 10:15:00.250000"},
        {MAX_TIMESTAMP, "9999-Dec-31 00:00:00"},
        {253402300799999ULL, "9999-Dec-31 23:59:59.999000"},
        // relative: bit 56 set, printed as a span
        {REL, "00:00:00"},
        {REL + 1500, "00:00:01.500000"},
        {72057594037929436ULL, "00:00:01.500000"},
        {REL + 26ULL * 3600 * 1000, "26:00:00"},
        // past the date library's years
        {253402300800000ULL, "~253402300800000"},
        // far past them: 67536-Jan-01, which the date library's 16-bit year would print as 2000-Jan-01
        {2069063049600000ULL, "~2069063049600000"},
        {std::uint64_t(1) << 55, "~36028797018963968"},
        // a relative span too long for the microsecond counter
        {REL + (REL - 1), "~144115188075855871"},
        // a time before 1970 comes back as a negative count; it is neither form
        {asTimestamp(-1000), "~18446744073709550616"},
        {~std::uint64_t(0), "~18446744073709551615"},
        // only bit 56 chooses the form; the rest of the top byte is discarded
        {std::uint64_t(1) << 57, "1970-Jan-01 00:00:00"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.text, timestampToString(c.timestamp)) << c.timestamp;
}

TEST(Timestamp, TextRoundTrip)
{
    EXPECT_EQ(1500u, stringToTimestamp("1970-Jan-01 00:00:01.500000"));
    EXPECT_EQ(1000u, stringToTimestamp("1970-Jan-01 00:00:01"));
    // The fraction is printed only when it is not zero, so these values give texts both with and
    // without one, and the parser has to take both. The last value is the final millisecond of
    // 9999, beyond MAX_TIMESTAMP.
    std::uint64_t const values[] = {0,           1,
                                    999,         1500,
                                    86400000,    951782400000ULL /* 2000-Feb-29 */,
                                    1700000000123ULL, MAX_TIMESTAMP - 1,
                                    MAX_TIMESTAMP, 253402300799999ULL};
    for (std::uint64_t t : values)
        EXPECT_EQ(t, stringToTimestamp(timestampToString(t))) << timestampToString(t);

    // Other formats go through getPTime.
    EXPECT_EQ(1552644900250ULL, toPeltoTime("2019-03-15T10:15:00.25", "%Y-%m-%dT%H:%M:%S%F"));
    EXPECT_EQ(bpt::ptime(bg::date(2019, 3, 15), bpt::hours(10) + bpt::minutes(15)),
              getPTime("2019-03-15 10:15", "%Y-%m-%d %H:%M"));
}

TEST(Timestamp, ParseFailuresReachTheCaller)
{
    struct Case {
        char const* text;
        char const* message;
    } const cases[] = {
        {"1970-Foo-01 00:00:00", "Month number is out of range 1..12"},
        {"1970-Jan-32 00:00:00", "Day of month value is out of range 1..31"},
        {"0999-Jan-01 00:00:00", "Year is out of valid range: 1400..9999"},
        {"10000-Jan-01 00:00:00", "Year is out of valid range: 1400..9999"},
    };
    for (auto const& c : cases) {
        try {
            stringToTimestamp(c.text);
            // ADD_FAILURE lets the loop go on to the remaining rows, where FAIL would leave the
            // test.
            ADD_FAILURE() << c.text << " parsed";
        } catch (std::out_of_range const& e) {
            EXPECT_STREQ(c.message, e.what()) << c.text;
        }
    }
    try {
        getPTime("1970-01-01 xx:00", "%Y-%m-%d %H:%M");
        ADD_FAILURE() << "parsed";
    } catch (std::ios_base::failure const& e) {
        // Text that does not match the format raises a different type than a field out of range,
        // so a caller has to handle both. Only the start is compared, as the standard library may
        // append its own wording.
        EXPECT_EQ(0u, std::string(e.what()).find("Parse failed. No match found for '")) << e.what();
    }
}

TEST(Timestamp, EmptyTextIsNoDate)
{
    // The parser would fill every field with its lowest value and return 1400-Jan-01.
    for (char const* text : {"", "   ", "\t\n"}) {
        try {
            stringToTimestamp(text);
            ADD_FAILURE() << "'" << text << "' parsed";
        } catch (std::ios_base::failure const& e) {
            EXPECT_EQ(0u, std::string(e.what()).find("Parse failed. No match found for '")) << e.what();
        }
    }
}

TEST(Timestamp, SpecialValuesNeverBecomeTimestamps)
{
    for (bpt::special_values special : {bpt::not_a_date_time, bpt::pos_infin, bpt::neg_infin}) {
        bpt::ptime const value(special);
        // The distance from the epoch to a special value is itself special and holds no real
        // millisecond count, so it has to be refused and not converted.
        EXPECT_THROW(toPeltoTime(value), std::out_of_range) << value;
        EXPECT_THROW(toPeltoTimeFromPosix(value), std::out_of_range) << value;
    }
    for (char const* text : {"not-a-date-time", "+infinity", "-infinity"}) {
        EXPECT_THROW(getPTime(text, "%Y-%b-%d %H:%M:%S%F"), std::out_of_range) << text;
        EXPECT_THROW(stringToTimestamp(text), std::out_of_range) << text;
        // The special names are recognised whatever the format says, so each way from text to
        // timestamp has to refuse them.
        EXPECT_THROW(toPeltoTime(text, "%Y-%m-%dT%H:%M:%S"), std::out_of_range) << text;
    }
    // The two named limits are real points in time and stay accepted.
    EXPECT_EQ(bpt::ptime(bpt::max_date_time), getPTime("maximum-date-time", "%Y-%b-%d %H:%M:%S%F"));
    // The library's maximum ends in .999999 seconds; cutting it to milliseconds gives the last
    // count of 9999.
    EXPECT_EQ(253402300799999ULL, stringToTimestamp("maximum-date-time"));
    EXPECT_EQ(toPeltoTime(bpt::ptime(bg::date(1400, 1, 1))), stringToTimestamp("minimum-date-time"));
}

TEST(Timestamp, PtimeConversions)
{
    bpt::ptime const oneSecond = EPOCH_PTIME + bpt::seconds(1);
    EXPECT_EQ(oneSecond, absoluteTimestampToPtime(1000));
    EXPECT_EQ(absoluteTimestampToPtime(1000), absoluteTimestampToPtime(REL + 1000)); // top byte discarded
    EXPECT_EQ(absoluteTimestampToPtime(1000), absoluteTimestampToPtime((std::uint64_t(0xFF) << 56) + 1000));
    EXPECT_EQ(bpt::milliseconds(1500), relativeTimeStampToTimeduration(REL + 1500));
    EXPECT_EQ(bpt::milliseconds(1500), relativeTimeStampToTimeduration(1500));
    // This is 10000-Jan-01, one millisecond too far. The conversion throws here, whereas
    // timestampToString falls back to the ~ form.
    EXPECT_THROW(absoluteTimestampToPtime(253402300800000ULL), std::out_of_range);
    EXPECT_THROW(relativeTimeStampToTimeduration(REL - 1), std::out_of_range);

    EXPECT_EQ(1000u, toPeltoTime(oneSecond));
    EXPECT_EQ(1000u, toPeltoTimeFromPosix(oneSecond));
    EXPECT_EQ(1552644900250ULL,
              toPeltoTime(bpt::ptime(bg::date(2019, 3, 15), bpt::hours(10) + bpt::minutes(15) + bpt::millisec(250))));
    // Before 1970: a negative count in two's complement; sub-millisecond parts truncate toward zero.
    EXPECT_EQ(asTimestamp(-1000), toPeltoTime(EPOCH_PTIME - bpt::seconds(1)));
    // -1500 microseconds are -1.5 ms and become -1, where rounding down would give -2. As a result
    // everything from 999 microseconds before the epoch to 999 after it has the count 0.
    EXPECT_EQ(asTimestamp(-1), toPeltoTime(EPOCH_PTIME - bpt::microseconds(1500)));
    EXPECT_EQ(0u, toPeltoTime(EPOCH_PTIME - bpt::microseconds(999)));
    EXPECT_EQ(1u, toPeltoTime(EPOCH_PTIME + bpt::microseconds(1999)));
}

TEST(Timestamp, DeviceTime)
{
    EXPECT_EQ("20190315T101500.250000", toDeviceTime(1552644900250ULL, "%Y%m%dT%H%M%S.%f"));
    EXPECT_EQ("1970-01-01 00:00:01", toDeviceTime(1000, "%Y-%m-%d %H:%M:%S"));
    // The whole value is read: a relative timestamp is not the same point in time as its low bits.
    EXPECT_THROW(toDeviceTime(REL + 1000, "%Y%m%dT%H%M%S.%f"), std::out_of_range);
    EXPECT_THROW(toDeviceTime(253402300800000ULL, "%Y"), std::out_of_range);
    EXPECT_EQ("9999", toDeviceTime(253402300799999ULL, "%Y"));
}

TEST(Timestamp, Clock)
{
    EXPECT_EQ(1000u, timeStamp(timeval{1, 999}));
    EXPECT_EQ(1001u, timeStamp(timeval{1, 1000}));
    EXPECT_EQ(1005u, timeStamp(1, 5));
    // UINT32_MAX seconds are 4294967295000 ms, so the product has to be formed in 64 bits.
    // Milliseconds above 999 simply carry over: adding 1998 gives 4294967296998.
    EXPECT_EQ(4294967295999ULL + 999, timeStamp(UINT32_MAX, 1998));
    EXPECT_EQ(asTimestamp(-1), timeStamp(timeval{0, -1500}));

    std::uint64_t const wallBefore = static_cast<std::uint64_t>(::time(nullptr)) * 1000;
    std::uint64_t const first = timeStamp();
    std::int64_t const span = timeDuration().total_milliseconds();
    std::uint64_t const last = timeStamp();
    // ::time drops the part of the second already gone, so the upper bound is the start of the
    // next second. The comparisons below assume that the system clock is not set back meanwhile.
    std::uint64_t const wallAfter = static_cast<std::uint64_t>(::time(nullptr) + 1) * 1000;
    EXPECT_LE(wallBefore, first);
    EXPECT_LE(first, static_cast<std::uint64_t>(span));
    EXPECT_LE(static_cast<std::uint64_t>(span), last);
    EXPECT_LE(last, wallAfter);
    EXPECT_TRUE(isTimestampCorrect(first));
}

TEST(Timestamp, Range)
{
    EXPECT_EQ("[1970-Jan-01 00:00:00(0) - 1970-Jan-01 00:00:01(1000)]", rangeToString({0, 1000}));
    // Each end is printed by its own form, text first and raw count in parentheses, so a relative
    // start and an unprintable end may stand in one range.
    EXPECT_EQ("[00:00:01.500000(72057594037929436) - ~253402300800000(253402300800000)]",
              rangeToString({REL + 1500, 253402300800000ULL}));
}

TEST(TimeZone, OffsetAtTheEndOfText)
{
    // Only the last six characters count, as sign, two digits, colon, two digits: +05:30 is 330
    // minutes, or 19800000 ms. The sign applies to the whole offset, otherwise -00:30 would lose
    // it with its zero hours. Without an offset the last six are, for example, ":15:00", which has
    // no sign and gives 0, the same result as +00:00.
    struct Case {
        char const* text;
        int milliseconds;
    } const cases[] = {
        {"10:00:00+05:30", 19800000},
        {"2019-03-15T10:15:00+03:00", 10800000},
        {"+00:00", 0},
        {"2019-03-15T10:15:00-05:30", -19800000},
        {"-00:30", -1800000},
        {"2019-03-15T10:15:00-12:00", -43200000},
        {"+5:30", 0},                 // five characters
        {"2019-03-15T10:15:00Z", 0},  // no offset
        {"2019-03-15T10:15:00", 0},
        {"10:00:00+0530", 0},
        {"", 0},
        {"+ab:cd", 0}, // strtol reads no digits
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.milliseconds, getTimeZone(c.text)) << c.text;
}

TEST(TimeZone, MinutesAsText)
{
    // The sign is written apart from the hours, since -30 / 60 is 0 and would drop it. INT_MIN has
    // no positive counterpart in int, so its magnitude needs a wider or unsigned type: 2147483648
    // is 35791394 hours and 8 minutes.
    struct Case {
        int minutes;
        char const* text;
    } const cases[] = {
        {180, "3:00"},  {330, "5:30"},  {-330, "-5:30"}, {0, "0:00"},
        {-30, "-0:30"}, {30, "0:30"},   {-1, "-0:01"},   {-60, "-1:00"},
        {65, "1:05"},   {-765, "-12:45"}, {INT_MIN, "-35791394:08"}, {INT_MAX, "35791394:07"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.text, timeZoneToString(c.minutes)) << c.minutes;
}

TEST(AllocateBuffer, ForwardsToTheFactory)
{
    EXPECT_EQ(nullptr, AllocateBuffer(nullptr, "H264", 100, true));

    KovraTest::FrameFactoryDouble factory;
    Zelm::MFF::ICompressedBuffer* buffer = AllocateBuffer(&factory, "H264", 1234, true);
    ASSERT_NE(nullptr, buffer);
    auto const buffers = factory.compressedBuffers();
    ASSERT_EQ(1u, buffers.size());
    // The result is a plain pointer to a buffer that the factory double also holds.
    EXPECT_EQ(buffers[0].get(), buffer);
    auto const records = factory.allocations();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("H264", records[0].name);
    EXPECT_EQ(1234u, records[0].size);
    EXPECT_EQ(0u, records[0].timestamp);
    EXPECT_TRUE(records[0].key);

    factory.failAllocations(true);
    EXPECT_EQ(nullptr, AllocateBuffer(&factory, "G711", 10, false));
    // The request reaches the factory even when it fails: the last record has the false key of the
    // second call, not the true one of the first.
    EXPECT_FALSE(factory.allocations().back().key);
}
