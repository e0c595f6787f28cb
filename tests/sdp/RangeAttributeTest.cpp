// Range values: the npt and clock grammars, their text form and their timestamps.
#include <limits>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "sdp/RangeAttribute.h"

using namespace Zelm::Utility::SDP;
namespace bpt = boost::posix_time;

namespace {

// "-" nothing, "now", "+<ms>" an offset, "@<iso>" an absolute time.
std::string pointText(RangePoint const& p)
{
    // The pointer form of boost::get gives null when the variant holds another type, so each test
    // here probes one alternative and the final return covers an empty point. total_milliseconds
    // drops whatever is below a millisecond: a point of 90.5 s prints as "+90500".
    if (auto const* d = boost::get<bpt::time_duration>(&p))
        return "+" + std::to_string(d->total_milliseconds());
    if (auto const* t = boost::get<bpt::ptime>(&p))
        return "@" + bpt::to_iso_string(*t);
    if (boost::get<Now>(&p))
        return "now";
    return "-";
}

// Every view of one parsed value side by side, so that a table row can check the stored points,
// the text form and the timestamps together.
struct Parsed {
    bool ok;
    std::string begin;
    std::string end;
    std::string text;
    std::uint64_t beginMs;
    std::uint64_t endMs;
};

// Starts from a fresh range on each call, then hands that same range to toString and toTimestamps.
// Both run even when the parse fails, so look at ok before relying on the other members.
Parsed parse(std::string const& value)
{
    RangeAttribute range;
    Parsed p;
    p.ok = parseRangeAttribute(value, range);
    p.begin = pointText(range.begin);
    p.end = pointText(range.end);
    p.text = toString(range);
    // 777 marks "not written". toTimestamps has no result that is looked at here, so a range
    // without timestamps shows up as 777 in both members, while an open end shows up as 0.
    p.beginMs = p.endMs = 777;
    toTimestamps(range, p.beginMs, p.endMs);
    return p;
}

TEST(SdpRange, NptForms)
{
    // Rows with an empty text and 777 twice parse well but have no written form and no timestamps,
    // as "npt=now-9.967866666" does. Hours and minutes fold into seconds: 0:01:30.5 is 60 + 30.5
    // s, so 90500 ms. Digits below the millisecond are cut and not rounded, so 0.0089999999999e3,
    // which is 8.9999999999 s, is expected as 8999.
    struct Case {
        char const* value;
        char const* begin;
        char const* end;
        char const* text;
        std::uint64_t beginMs;
        std::uint64_t endMs;
    } const cases[] = {
        {"npt=0-", "+0", "-", "npt=0.000000-", 0, 0},
        {"npt=now-", "now", "-", "npt=now-", 0, 0},
        {"npt=0:01:30.5-0:02:00", "+90500", "+120000", "npt=90.500000-120.000000", 90500, 120000},
        {"npt=-20", "-", "+20000", "npt=-20.000000", 0, 20000},
        {"npt=10.0009-", "+10000", "-", "npt=10.000000-", 10000, 0},
        {"npt=12.5-", "+12500", "-", "npt=12.500000-", 12500, 0},
        // Decimals that binary floating point holds a hair below their value keep their milliseconds.
        {"npt=1.001-2.003", "+1001", "+2003", "npt=1.001000-2.003000", 1001, 2003},
        {"npt=0:00:01.001-0:00:19.999", "+1001", "+19999", "npt=1.001000-19.999000", 1001, 19999},
        // Some devices count npt in seconds since 1970.
        {"npt=1577836800.001-", "+1577836800001", "-", "npt=1577836800.001000-", 1577836800001, 0},
        {"npt=10-20;time=19970123T143720Z", "+10000", "+20000", "npt=10.000000-20.000000", 10000, 20000},
        {"npt=4.992-10", "+4992", "+10000", "npt=4.992000-10.000000", 4992, 10000},
        {"npt=now-9.967866666", "now", "+9967", "", 777, 777},
        {"npt=1.5e1-", "+15000", "-", "npt=15.000000-", 15000, 0},
        {"npt=.5-", "+500", "-", "npt=0.500000-", 500, 0},
        {"npt=-", "-", "-", "", 777, 777},
        {"npt=10-abc", "+10000", "-", "npt=10.000000-", 10000, 0},
        // Past 2^33 s a double no longer holds the millisecond: the digits are read exactly.
        {"npt=8888883720.2581-", "+8888883720258", "-", "npt=8888883720.258000-", 8888883720258, 0},
        {"npt=8589934592.001-", "+8589934592001", "-", "npt=8589934592.001000-", 8589934592001, 0},
        {"npt=2403390:01:.55-", "+8652204060550", "-", "npt=8652204060.550000-", 8652204060550, 0},
        {"npt=9000000000-", "+9000000000000", "-", "npt=9000000000.000000-", 9000000000000, 0},
        {"npt=0.0089999999999e3-", "+8999", "-", "npt=8.999000-", 8999, 0},
        {"npt=1.0009999999-", "+1000", "-", "npt=1.000000-", 1000, 0},
        {"npt=000.00001e5-", "+1000", "-", "npt=1.000000-", 1000, 0},
        {"npt=9e-4-", "+0", "-", "npt=0.000000-", 0, 0},
        {"npt=1e-400-", "+0", "-", "npt=0.000000-", 0, 0},
    };
    for (auto const& c : cases) {
        // Only EXPECT checks follow, each naming the value, so one failing row neither ends the
        // loop nor hides the rows after it.
        Parsed p = parse(c.value);
        EXPECT_TRUE(p.ok) << c.value;
        EXPECT_EQ(c.begin, p.begin) << c.value;
        EXPECT_EQ(c.end, p.end) << c.value;
        EXPECT_EQ(c.text, p.text) << c.value;
        EXPECT_EQ(c.beginMs, p.beginMs) << c.value;
        EXPECT_EQ(c.endMs, p.endMs) << c.value;
    }
}

TEST(SdpRange, ClockForms)
{
    // The fraction is read as a decimal, so ".25" is 250 ms. It comes back with three digits,
    // whereas the whole-second values further down come back with no fraction at all.
    Parsed p = parse("clock=19961108T143720.25Z-");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ("@19961108T143720.250000", p.begin);
    EXPECT_EQ("-", p.end);
    EXPECT_EQ("clock=19961108T143720.250Z-", p.text);
    // Milliseconds since 1970 in UTC: 9808 days and 52640 s (14:37:20) make 847463840 s, and the
    // fraction adds 250.
    EXPECT_EQ(847463840250u, p.beginMs);
    EXPECT_EQ(0u, p.endMs);

    p = parse("clock=19961108T143720Z-19961108T143800Z");
    ASSERT_TRUE(p.ok);
    // From 14:37:20 to 14:38:00 is 40 s. The difference checks the end without a second long
    // constant.
    EXPECT_EQ(40000u, p.endMs - p.beginMs);
    EXPECT_EQ("clock=19961108T143720Z-19961108T143800Z", p.text);

    p = parse("clock=20250101T000005Z-");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ("clock=20250101T000005Z-", p.text);

    // Microseconds are cut to milliseconds in the text form.
    RangeAttribute range;
    // 3723123456 microseconds are 1 h 2 min 3.123456 s, which gives 010203.123 on a leap day.
    range.begin = bpt::ptime(boost::gregorian::date(2020, 2, 29), bpt::microseconds(3723123456));
    EXPECT_EQ("clock=20200229T010203.123Z-", toString(range));
}

TEST(SdpRange, IncompleteOrMalformedValuesFail)
{
    // The npt rows near the end sit just past the longest accepted offset, 9000000000 s, which
    // NptForms still reads. 2500000:0:0.001 gets there through its hours: 2500000 * 3600 is
    // exactly 9000000000, and the last millisecond tips it over.
    for (char const* value :
         {"clock=2019T-", "clock=2019T-19961108T143720Z", "clock=19961108T143720Z-2019T", "clock=Z-",
          "clock=19961108T-", "clock=19961308T143720Z-", "clock=19960230T143720Z-", "clock=19961108T14.720Z-",
          "clock=-", "npt= 10-", "NPT=10-", "npt=10", "npt=+10-", "npt=nan-", "npt=inf-", "npt=1e300-",
          "npt=4294967295:0:0-", "npt=0:0:1e13-", "npt=9000000001-", "npt=9000000000.001-", "npt=2500000:0:0.001-", "npt=0.1e17-", "smpte=0:10:00-", "", "npt", "clock=19961108T143720Z"}) {
        RangeAttribute range;
        // Now is a marker that none of these texts would store as an end, so a parser that wrote
        // its result before it knew the value was good would be caught.
        range.end = Now();
        EXPECT_FALSE(parseRangeAttribute(value, range)) << value;
        EXPECT_TRUE(boost::get<Now>(&range.end)) << "a failed parse leaves the range as it was: " << value;
    }
}

TEST(SdpRange, ParseReplacesBothEnds)
{
    RangeAttribute range;
    ASSERT_TRUE(parseRangeAttribute("npt=1-2", range));
    ASSERT_TRUE(parseRangeAttribute("npt=5-", range));
    // The second value has an open end, so the 2 s stored by the first one must be gone and not
    // carried over.
    EXPECT_EQ("-", pointText(range.end));
}

TEST(SdpRange, CombinationsWithoutForms)
{
    bpt::ptime const t(boost::gregorian::date(2021, 3, 4), bpt::hours(5));
    // Pairs that can be stored in a range but have no text: a clock time mixed with an offset, now
    // with an end, no begin beside an end that is not an offset, and boost's special values such
    // as not_a_date_time.
    struct Case {
        RangePoint begin;
        RangePoint end;
    } const cases[] = {
        {t, bpt::seconds(5)}, {bpt::seconds(5), t}, {Now(), bpt::seconds(5)}, {Now(), Now()},
        {boost::none, boost::none}, {boost::none, t}, {boost::none, Now()},
        {bpt::ptime(bpt::not_a_date_time), boost::none}, {bpt::time_duration(bpt::pos_infin), boost::none},
        {bpt::seconds(1), bpt::time_duration(bpt::not_a_date_time)},
    };
    for (auto const& c : cases) {
        RangeAttribute range;
        range.begin = c.begin;
        range.end = c.end;
        EXPECT_EQ("", toString(range)) << pointText(c.begin) << " " << pointText(c.end);
        // Two different non-zero values, so that clearing, swapping or writing just one of them
        // would be noticed.
        std::uint64_t begin = 11, end = 22;
        toTimestamps(range, begin, end);
        EXPECT_EQ(11u, begin);
        EXPECT_EQ(22u, end);
    }
}

TEST(SdpRange, WrittenRangesReadBack)
{
    RangeAttribute range;
    // 45296789 ms after midnight is 12:34:56.789, so the fraction has to survive the round trip
    // too.
    range.begin = bpt::ptime(boost::gregorian::date(2019, 7, 1), bpt::milliseconds(45296789));
    RangeAttribute back;
    ASSERT_TRUE(parseRangeAttribute(toString(range), back));
    EXPECT_EQ(toString(range), toString(back));

    // Offsets up to the longest presentation read back to the same millisecond.
    for (std::int64_t ms : {std::int64_t(1), std::int64_t(8589934591999), std::int64_t(8589934592001),
                            std::int64_t(8888883720258), std::int64_t(8999999999999), std::int64_t(9000000000000)}) {
        RangeAttribute offset;
        offset.begin = bpt::milliseconds(ms);
        // The end lies one millisecond before the begin, so the two stay distinct and a reader
        // that demanded rising ends would fail here. The list of values straddles 2^33 s
        // (8589934592) and ends at the longest offset.
        offset.end = bpt::milliseconds(ms - 1);
        RangeAttribute read;
        ASSERT_TRUE(parseRangeAttribute(toString(offset), read)) << toString(offset);
        std::uint64_t begin = 0, end = 0;
        toTimestamps(read, begin, end);
        EXPECT_EQ(std::uint64_t(ms), begin) << toString(offset);
        EXPECT_EQ(std::uint64_t(ms - 1), end) << toString(offset);
    }

    range.begin = bpt::milliseconds(3723456);
    range.end = bpt::milliseconds(7200000);
    // back still holds the clock time from the first part of the test, so this also checks the
    // change from one grammar to the other.
    ASSERT_TRUE(parseRangeAttribute(toString(range), back));
    EXPECT_EQ("npt=3723.456000-7200.000000", toString(back));
}

} // namespace
