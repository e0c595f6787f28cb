// Library timestamps (unsigned milliseconds since 1970-01-01 00:00:00 UTC; bit 56 marks a relative
// one counted from an arbitrary origin) and their conversions to Boost.Date_Time types and text.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <string>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "sdk/Frames.h"
#include "sdk/GdrvTypes.h"

namespace Zelm {
namespace Utility {

// Set in a relative timestamp; its low 56 bits count milliseconds from the origin of a stream.
constexpr std::uint64_t RELATIVE_TIMESTAMP_FLAG = std::uint64_t(1) << 56;

extern boost::gregorian::date const EPOCH_DATE;      // 1970-01-01
extern boost::posix_time::ptime const EPOCH_PTIME;   // 1970-01-01 00:00:00
extern boost::posix_time::ptime const MAX_PTIME;     // 9999-12-31 00:00:00
// toPeltoTime(MAX_PTIME): every valid absolute timestamp is below it.
constexpr std::uint64_t MAX_TIMESTAMP = 253402214400000ULL;

boost::gregorian::date startOfEpoch();
boost::posix_time::ptime startOfEpochPtime();

// True for an absolute timestamp before 9999-12-31 00:00:00 UTC (never for a relative one).
bool isTimestampCorrect(std::uint64_t timestamp);

// The current UTC time as a span since the epoch, microsecond resolution. Throws
// std::runtime_error "could not convert calendar time to UTC time" when the clock cannot be read
// as a calendar time.
boost::posix_time::time_duration timeDuration();

std::uint64_t timeStamp();
std::uint64_t timeStamp(timeval const& time);
std::uint64_t timeStamp(std::uint32_t seconds, std::uint32_t milliseconds);

// Both read the low 56 bits as milliseconds (the top byte is discarded). They throw
// std::out_of_range where the result cannot be represented: a span beyond the microsecond
// counter, a point in time from 10000-01-01 on (the date library's years end at 9999).
boost::posix_time::time_duration relativeTimeStampToTimeduration(std::uint64_t timestamp);
boost::posix_time::ptime absoluteTimestampToPtime(std::uint64_t timestamp);

// Milliseconds since the epoch (a time before 1970 gives the two's complement of a negative count).
// A special value (not-a-date-time, +infinity, -infinity) has no timestamp: std::out_of_range.
std::uint64_t toPeltoTime(boost::posix_time::ptime time);
std::uint64_t toPeltoTimeFromPosix(boost::posix_time::ptime const& time);

// Parses text with a Boost.Date_Time input format. Text that does not match (or is empty) throws
// the parser's std::ios_base::failure, fields out of range the date library's range errors; text
// that names not-a-date-time or an infinity throws std::out_of_range. Fields the text stops
// before take their lowest values ("1970-Jan-01" is midnight).
boost::posix_time::ptime getPTime(std::string const& text, std::string const& format);
std::uint64_t toPeltoTime(std::string const& text, std::string const& format);
// Reads what timestampToString writes for an absolute timestamp ("%Y-%b-%d %H:%M:%S%F").
std::uint64_t stringToTimestamp(std::string const& text);

// "1970-Jan-01 00:00:01.500000" for an absolute timestamp, "00:00:01.500000" for a relative one,
// "~" and the decimal value when the value cannot be printed as either. Never throws for errors
// derived from std::exception.
std::string timestampToString(std::uint64_t timestamp);
// "[start text(start) - end text(end)]".
std::string rangeToString(Zelm::GDRV::DateTimeRange const& range);
// The time formatted with a Boost.Date_Time output format; the whole value is read as milliseconds
// since the epoch (the top byte is not discarded). std::out_of_range from 10000-01-01 on.
std::string toDeviceTime(std::uint64_t timestamp, std::string const& format);

// The "+hh:mm" or "-hh:mm" offset at the end of a date-time text, in milliseconds (negative west
// of UTC); 0 when the text does not end in one.
int getTimeZone(std::string const& text);
// Minutes as "h:mm" with the sign in front: 180 -> "3:00", -330 -> "-5:30", -30 -> "-0:30".
std::string timeZoneToString(int minutes);

// A compressed buffer from the host's frame factory (timestamp 0), or null for a null factory.
Zelm::MFF::ICompressedBuffer* AllocateBuffer(Zelm::MFF::IMultimediaFrameFactory* factory, char const* frameName,
                                             std::uint32_t size, bool keyFrame);

} // namespace Utility
} // namespace Zelm
