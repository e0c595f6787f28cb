// Library timestamps and their conversions to Boost.Date_Time types and text.
#include "core/Time.h"

#include <time.h>

#include <cstdlib>
#include <iomanip>
#include <iterator>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace Zelm {
namespace Utility {

namespace bpt = boost::posix_time;
namespace bg = boost::gregorian;

bg::date const EPOCH_DATE(1970, 1, 1);
bpt::ptime const EPOCH_PTIME(EPOCH_DATE);
bpt::ptime const MAX_PTIME(bg::date(9999, 12, 31));

namespace {

constexpr std::uint64_t LOW_56_BITS = RELATIVE_TIMESTAMP_FLAG - 1;

// The first millisecond of 10000-01-01. The date library knows years up to 9999 only; past that its
// calendar arithmetic wraps the year silently, so later points in time are refused up front.
constexpr std::uint64_t FIRST_TIMESTAMP_PAST_DATE_RANGE = 253402300800000ULL;

// The longest span whose microsecond count fits time_duration's 64-bit counter without reaching
// the counts it reserves for its special values.
constexpr std::uint64_t MAX_DURATION_MILLISECONDS = std::uint64_t(std::numeric_limits<std::int64_t>::max()) / 1000 - 1;

// Used by the functions rather than the namespace-scope constants, so that code running in other
// units' static initialisers gets the right epoch too.
bpt::ptime const& epoch()
{
    static bpt::ptime const value(bg::date(1970, 1, 1), bpt::time_duration(0, 0, 0));
    return value;
}

bpt::ptime epochPlusMilliseconds(std::uint64_t milliseconds)
{
    if (milliseconds >= FIRST_TIMESTAMP_PAST_DATE_RANGE)
        throw std::out_of_range("timestamp " + std::to_string(milliseconds) + " lies past 9999-12-31");
    return epoch() + bpt::microseconds(static_cast<std::int64_t>(milliseconds) * 1000);
}

std::uint64_t millisecondsSinceEpoch(bpt::ptime const& time, bpt::ptime const& origin)
{
    // A special value's internal count would come out as a meaningless timestamp.
    if (time.is_special())
        throw std::out_of_range("date-time value " + bpt::to_simple_string(time) + " has no timestamp");
    return static_cast<std::uint64_t>((time - origin).total_microseconds() / 1000);
}

// Reads the wall clock; fails as the calendar conversion of its seconds does.
timeval readClock(tm& calendar)
{
    timeval now{};
    gettimeofday(&now, nullptr);
    time_t const seconds = now.tv_sec;
    if (!gmtime_r(&seconds, &calendar))
        throw std::runtime_error("could not convert calendar time to UTC time");
    return now;
}

} // namespace

bg::date startOfEpoch()
{
    return epoch().date();
}

bpt::ptime startOfEpochPtime()
{
    return epoch();
}

bool isTimestampCorrect(std::uint64_t timestamp)
{
    return timestamp < MAX_TIMESTAMP;
}

bpt::time_duration timeDuration()
{
    tm calendar{};
    timeval const now = readClock(calendar);
    bpt::ptime const utc(bg::date(static_cast<unsigned short>(calendar.tm_year + 1900),
                                  static_cast<unsigned short>(calendar.tm_mon + 1),
                                  static_cast<unsigned short>(calendar.tm_mday)),
                         bpt::time_duration(calendar.tm_hour, calendar.tm_min, calendar.tm_sec)
                             + bpt::microseconds(now.tv_usec));
    return utc - epoch();
}

std::uint64_t timeStamp()
{
    // The same reading as timeDuration() without building the calendar date: this runs per packet.
    tm calendar{};
    timeval const now = readClock(calendar);
    return timeStamp(now);
}

std::uint64_t timeStamp(timeval const& time)
{
    // Wrapping arithmetic: a nonsensical timeval gives a nonsensical value, never undefined behaviour.
    std::uint64_t const micros = static_cast<std::uint64_t>(time.tv_sec) * 1000000u + static_cast<std::uint64_t>(time.tv_usec);
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(micros) / 1000);
}

std::uint64_t timeStamp(std::uint32_t seconds, std::uint32_t milliseconds)
{
    std::int64_t const micros = std::int64_t(seconds) * 1000000 + std::int64_t(milliseconds) * 1000;
    return static_cast<std::uint64_t>(micros / 1000);
}

bpt::time_duration relativeTimeStampToTimeduration(std::uint64_t timestamp)
{
    std::uint64_t const milliseconds = timestamp & LOW_56_BITS;
    if (milliseconds > MAX_DURATION_MILLISECONDS)
        throw std::out_of_range("timestamp " + std::to_string(timestamp) + " is too long a span");
    return bpt::microseconds(static_cast<std::int64_t>(milliseconds) * 1000);
}

bpt::ptime absoluteTimestampToPtime(std::uint64_t timestamp)
{
    return epochPlusMilliseconds(timestamp & LOW_56_BITS);
}

std::uint64_t toPeltoTime(bpt::ptime time)
{
    return millisecondsSinceEpoch(time, epoch());
}

std::uint64_t toPeltoTimeFromPosix(bpt::ptime const& time)
{
    return millisecondsSinceEpoch(time, epoch());
}

bpt::ptime getPTime(std::string const& text, std::string const& format)
{
    // The parser fills the fields it does not reach with 1400-Jan-01 00:00:00, so a text with
    // nothing in it would come out as a date in 1400 rather than as the failure it is.
    if (text.find_first_not_of(" \t\n\v\f\r") == std::string::npos)
        throw std::ios_base::failure("Parse failed. No match found for '" + text + "'");
    std::istringstream stream(text);
    stream.imbue(std::locale::classic());
    bpt::time_input_facet const facet(format, 1);
    std::istreambuf_iterator<char> begin(stream);
    std::istreambuf_iterator<char> end;
    bpt::ptime result(boost::date_time::not_a_date_time);
    facet.get(begin, end, stream, result);
    // The parser accepts the names of special values; none of them is a point in time.
    if (result.is_special())
        throw std::out_of_range("date-time text gives no point in time: " + bpt::to_simple_string(result));
    return result;
}

std::uint64_t toPeltoTime(std::string const& text, std::string const& format)
{
    return toPeltoTimeFromPosix(getPTime(text, format));
}

std::uint64_t stringToTimestamp(std::string const& text)
{
    return toPeltoTime(text, "%Y-%b-%d %H:%M:%S%F");
}

std::string timestampToString(std::uint64_t timestamp)
{
    try {
        if (timestamp & RELATIVE_TIMESTAMP_FLAG)
            return bpt::to_simple_string(relativeTimeStampToTimeduration(timestamp));
        return bpt::to_simple_string(absoluteTimestampToPtime(timestamp));
    } catch (std::exception const&) {
        return "~" + std::to_string(timestamp);
    }
}

std::string rangeToString(Zelm::GDRV::DateTimeRange const& range)
{
    return "[" + timestampToString(range.begin) + "(" + std::to_string(range.begin) + ") - "
           + timestampToString(range.end) + "(" + std::to_string(range.end) + ")]";
}

std::string toDeviceTime(std::uint64_t timestamp, std::string const& format)
{
    bpt::ptime const time = epochPlusMilliseconds(timestamp);
    std::ostringstream out;
    out.imbue(std::locale(std::locale::classic(), new bpt::time_facet(format.c_str())));
    out << time;
    return out.str();
}

int getTimeZone(std::string const& text)
{
    std::size_t const n = text.size();
    if (n < 6)
        return 0;
    char const sign = text[n - 6];
    if ((sign != '+' && sign != '-') || text[n - 3] != ':')
        return 0;
    // strtol stops at the ':' and at the end; neither field can be longer than two characters.
    int const hours = static_cast<int>(std::strtol(text.c_str() + n - 5, nullptr, 10));
    int const minutes = static_cast<int>(std::strtol(text.c_str() + n - 2, nullptr, 10));
    int const magnitude = (hours * 60 + minutes) * 60000;
    return sign == '-' ? -magnitude : magnitude;
}

std::string timeZoneToString(int minutes)
{
    long long const value = minutes;
    long long const magnitude = value < 0 ? -value : value;
    std::ostringstream out;
    out.imbue(std::locale::classic());
    // The sign goes in front of the whole offset, so that -30 reads -0:30 and not 0:30.
    out << (value < 0 ? "-" : "") << magnitude / 60 << ":" << std::setw(2) << std::setfill('0') << magnitude % 60;
    return out.str();
}

Zelm::MFF::ICompressedBuffer* AllocateBuffer(Zelm::MFF::IMultimediaFrameFactory* factory, char const* frameName,
                                             std::uint32_t size, bool keyFrame)
{
    if (!factory)
        return nullptr;
    return factory->AllocateCompressedBuffer(frameName, size, 0, keyFrame);
}

} // namespace Utility
} // namespace Zelm
