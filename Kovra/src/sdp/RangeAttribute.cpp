// Range values of RFC 2326 (npt and clock forms): a Boost Spirit Qi grammar that reads them without
// skipping white space, their text form and their conversion into library timestamps.
#include "sdp/RangeAttribute.h"

#include <cmath>
#include <cstdio>
#include <exception>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/fusion/include/adapt_struct.hpp>
#include <boost/optional.hpp>
#include <boost/phoenix/bind/bind_function.hpp>
#include <boost/phoenix/core.hpp>
#include <boost/phoenix/object/construct.hpp>
#include <boost/phoenix/operator.hpp>
#include <boost/spirit/include/qi.hpp>

#include "core/Time.h"

BOOST_FUSION_ADAPT_STRUCT(Zelm::Utility::SDP::NptClassicFormat, hours, minutes, seconds)

namespace Zelm {
namespace Utility {
namespace SDP {
namespace {

namespace qi = boost::spirit::qi;
namespace phx = boost::phoenix;
namespace bpt = boost::posix_time;
using Iterator = std::string::const_iterator;

using NptTime = boost::variant<NptClassicFormat, NptSecondsFormat, Now>;

// What the grammar read, before the points are converted.
struct NptRangeText {
    boost::optional<NptTime> begin;
    boost::optional<NptTime> end;
};

struct ClockRangeText {
    std::string begin;
    boost::optional<std::string> end;
};

void setNptBegin(NptRangeText& r, NptTime const& t) { r.begin = t; }
void setNptEnd(NptRangeText& r, NptTime const& t) { r.end = t; }
void setClockBegin(ClockRangeText& r, std::string const& t) { r.begin = t; }
void setClockEnd(ClockRangeText& r, std::string const& t) { r.end = t; }
void setSeconds(NptSecondsFormat& f, double s) { f.seconds = s; }

// A decimal number with optional fraction and exponent: no sign, and neither "nan" nor "inf".
struct DecimalPolicies : qi::ureal_policies<double> {
    template <typename It, typename Attribute>
    static bool parse_nan(It&, It const&, Attribute&)
    {
        return false;
    }
    template <typename It, typename Attribute>
    static bool parse_inf(It&, It const&, Attribute&)
    {
        return false;
    }
};

struct RangeGrammar {
    qi::uint_parser<std::uint32_t, 10, 1, -1> number;
    qi::real_parser<double, DecimalPolicies> decimal;
    qi::rule<Iterator, NptClassicFormat()> classic;
    qi::rule<Iterator, NptSecondsFormat()> seconds;
    qi::rule<Iterator, NptTime()> nptTime;
    qi::rule<Iterator, NptRangeText()> npt;
    qi::rule<Iterator, std::string()> clockTime;
    qi::rule<Iterator, ClockRangeText()> clock;

    RangeGrammar()
    {
        using qi::_1;
        using qi::_val;
        classic = number >> ':' >> number >> ':' >> decimal;
        seconds = decimal[phx::bind(&setSeconds, _val, _1)];
        nptTime = classic[_val = _1] | seconds[_val = _1] | qi::lit("now")[_val = phx::construct<Now>()];
        npt = qi::lit("npt=") >> -nptTime[phx::bind(&setNptBegin, _val, _1)] >> '-' >>
              -nptTime[phx::bind(&setNptEnd, _val, _1)];
        clockTime = +qi::char_("0-9TZ.");
        clock = qi::lit("clock=") >> clockTime[phx::bind(&setClockBegin, _val, _1)] >> '-' >>
                -clockTime[phx::bind(&setClockEnd, _val, _1)];
    }
};

RangeGrammar const& grammar()
{
    static RangeGrammar const g; // thread-safe one-time construction
    return g;
}

// Up to here (285 years) a double holds an npt value to the microsecond, the resolution of the
// offsets; no presentation is longer, and a device that says so is wrong.
constexpr double MAX_NPT_SECONDS = 9e9;

// Milliseconds of a seconds value, truncated, after rounding to the microsecond: a decimal such as
// 1.001, which the binary value holds as 1.000999..., keeps its last millisecond.
std::int64_t truncatedMilliseconds(double seconds)
{
    return std::llround(seconds * 1e6) / 1000;
}

struct ToOffset : boost::static_visitor<boost::optional<RangePoint>> {
    boost::optional<RangePoint> operator()(NptClassicFormat const& t) const
    {
        double const total = double(t.hours) * 3600.0 + double(t.minutes) * 60.0 + t.seconds;
        if (!std::isfinite(t.seconds) || total > MAX_NPT_SECONDS)
            return boost::none;
        return RangePoint(bpt::milliseconds(std::int64_t(t.hours) * 3600000 + std::int64_t(t.minutes) * 60000 +
                                            truncatedMilliseconds(t.seconds)));
    }
    boost::optional<RangePoint> operator()(NptSecondsFormat const& t) const
    {
        if (!std::isfinite(t.seconds) || t.seconds > MAX_NPT_SECONDS)
            return boost::none;
        return RangePoint(bpt::milliseconds(truncatedMilliseconds(t.seconds)));
    }
    boost::optional<RangePoint> operator()(Now const& now) const { return RangePoint(now); }
};

boost::optional<RangePoint> toPoint(boost::optional<NptTime> const& t)
{
    if (!t)
        return RangePoint(boost::none);
    return boost::apply_visitor(ToOffset(), *t);
}

// An ISO 8601 basic date and time (YYYYMMDDThhmmss[.fraction]) with its 'Z's at the end removed.
boost::optional<RangePoint> toPoint(std::string text)
{
    while (!text.empty() && text.back() == 'Z')
        text.pop_back();
    if (text.empty())
        return boost::none;
    try {
        bpt::ptime const time = bpt::from_iso_string(text);
        if (time.is_special())
            return boost::none;
        return RangePoint(time);
    } catch (std::exception const&) {
        // "2019T" and other incomplete times: the range is not complete either.
        return boost::none;
    }
}

// SPECIAL: not-a-date-time and the infinities, which have neither a text nor a timestamp form.
enum class PointKind { NOTHING, ABSOLUTE, OFFSET, NOW, SPECIAL };

PointKind kindOf(RangePoint const& p)
{
    if (auto const* t = boost::get<bpt::ptime>(&p))
        return t->is_special() ? PointKind::SPECIAL : PointKind::ABSOLUTE;
    if (auto const* d = boost::get<bpt::time_duration>(&p))
        return d->is_special() ? PointKind::SPECIAL : PointKind::OFFSET;
    return boost::get<Now>(&p) ? PointKind::NOW : PointKind::NOTHING;
}

// The offset in seconds with six decimals, truncated to whole milliseconds: 12.5 s is "12.500000".
// Written from integers, so no locale can turn the point into a comma.
std::string secondsText(bpt::time_duration const& d)
{
    std::int64_t const ms = d.total_milliseconds();
    std::uint64_t const magnitude = ms < 0 ? 0 - std::uint64_t(ms) : std::uint64_t(ms);
    char text[40];
    std::snprintf(text, sizeof text, "%s%llu.%03llu000", ms < 0 ? "-" : "", (unsigned long long)(magnitude / 1000),
                  (unsigned long long)(magnitude % 1000));
    return text;
}

// YYYYMMDDThhmmss, then the milliseconds when there is a fraction of a second.
std::string clockText(bpt::ptime const& t)
{
    return bpt::to_iso_string(t).substr(0, 19) + "Z";
}

} // namespace

bool parseRangeAttribute(std::string const& text, RangeAttribute& range)
{
    RangeGrammar const& g = grammar();
    auto first = text.begin();
    NptRangeText npt;
    if (qi::parse(first, text.end(), g.npt, npt)) {
        auto begin = toPoint(npt.begin);
        auto end = toPoint(npt.end);
        if (!begin || !end)
            return false;
        range.begin = std::move(*begin);
        range.end = std::move(*end);
        return true;
    }
    first = text.begin();
    ClockRangeText clock;
    if (qi::parse(first, text.end(), g.clock, clock)) {
        auto begin = toPoint(clock.begin);
        auto end = clock.end ? toPoint(*clock.end) : boost::optional<RangePoint>(RangePoint(boost::none));
        if (!begin || !end)
            return false;
        range.begin = std::move(*begin);
        range.end = std::move(*end);
        return true;
    }
    return false;
}

std::string toString(RangeAttribute const& range)
{
    PointKind const begin = kindOf(range.begin);
    PointKind const end = kindOf(range.end);
    if (begin == PointKind::OFFSET && end == PointKind::NOTHING)
        return "npt=" + secondsText(boost::get<bpt::time_duration>(range.begin)) + "-";
    if (begin == PointKind::OFFSET && end == PointKind::OFFSET)
        return "npt=" + secondsText(boost::get<bpt::time_duration>(range.begin)) + "-" +
               secondsText(boost::get<bpt::time_duration>(range.end));
    if (begin == PointKind::NOTHING && end == PointKind::OFFSET)
        return "npt=-" + secondsText(boost::get<bpt::time_duration>(range.end));
    if (begin == PointKind::NOW && end == PointKind::NOTHING)
        return "npt=now-";
    if (begin == PointKind::ABSOLUTE && end == PointKind::NOTHING)
        return "clock=" + clockText(boost::get<bpt::ptime>(range.begin)) + "-";
    if (begin == PointKind::ABSOLUTE && end == PointKind::ABSOLUTE)
        return "clock=" + clockText(boost::get<bpt::ptime>(range.begin)) + "-" +
               clockText(boost::get<bpt::ptime>(range.end));
    return std::string();
}

void toTimestamps(RangeAttribute const& range, std::uint64_t& begin, std::uint64_t& end)
{
    PointKind const b = kindOf(range.begin);
    PointKind const e = kindOf(range.end);
    auto offset = [](RangePoint const& p) { return std::uint64_t(boost::get<bpt::time_duration>(p).total_milliseconds()); };
    auto absolute = [](RangePoint const& p) { return toPeltoTime(boost::get<bpt::ptime>(p)); };
    if (b == PointKind::NOTHING && e == PointKind::OFFSET) {
        begin = 0;
        end = offset(range.end);
    } else if (b == PointKind::ABSOLUTE && e == PointKind::NOTHING) {
        begin = absolute(range.begin);
        end = 0;
    } else if (b == PointKind::ABSOLUTE && e == PointKind::ABSOLUTE) {
        begin = absolute(range.begin);
        end = absolute(range.end);
    } else if (b == PointKind::OFFSET && e == PointKind::NOTHING) {
        begin = offset(range.begin);
        end = 0;
    } else if (b == PointKind::OFFSET && e == PointKind::OFFSET) {
        begin = offset(range.begin);
        end = offset(range.end);
    } else if (b == PointKind::NOW && e == PointKind::NOTHING) {
        begin = 0;
        end = 0;
    }
}

} // namespace SDP
} // namespace Utility
} // namespace Zelm
