// Range values of RFC 2326 (npt and clock forms): a Boost Spirit Qi grammar that reads them without
// skipping white space, their text form and their conversion into library timestamps.
#include "sdp/RangeAttribute.h"

#include <algorithm>
#include <cctype>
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

namespace Zelm {
namespace Utility {
namespace SDP {
namespace RangeText {

// The npt forms as read: the seconds stay the decimal's text, so that its digits convert exactly
// (a double holds neither 8589934592.001 nor 0.001 exactly).
struct ClassicText {
    std::uint32_t hours = 0;
    std::uint32_t minutes = 0;
    std::string seconds;
};

struct SecondsText {
    std::string seconds;
};

} // namespace RangeText
} // namespace SDP
} // namespace Utility
} // namespace Zelm

BOOST_FUSION_ADAPT_STRUCT(Zelm::Utility::SDP::RangeText::ClassicText, hours, minutes, seconds)

namespace Zelm {
namespace Utility {
namespace SDP {
namespace {

namespace qi = boost::spirit::qi;
namespace phx = boost::phoenix;
namespace bpt = boost::posix_time;
using Iterator = std::string::const_iterator;

using RangeText::ClassicText;
using RangeText::SecondsText;
using NptTime = boost::variant<ClassicText, SecondsText, Now>;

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
void setSeconds(SecondsText& f, std::string const& s) { f.seconds = s; }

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
    qi::rule<Iterator, std::string()> decimalText;
    qi::rule<Iterator, ClassicText()> classic;
    qi::rule<Iterator, SecondsText()> seconds;
    qi::rule<Iterator, NptTime()> nptTime;
    qi::rule<Iterator, NptRangeText()> npt;
    qi::rule<Iterator, std::string()> clockTime;
    qi::rule<Iterator, ClockRangeText()> clock;

    RangeGrammar()
    {
        using qi::_1;
        using qi::_val;
        // The real parser decides what a decimal is; its text is what gets converted.
        decimalText = qi::raw[decimal];
        classic = number >> ':' >> number >> ':' >> decimalText;
        seconds = decimalText[phx::bind(&setSeconds, _val, _1)];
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

// No presentation is longer than 285 years; a device that says so is wrong.
constexpr std::int64_t MAX_NPT_MILLISECONDS = 9000000000000;

// The whole milliseconds of an unsigned decimal text (digits, an optional fraction, an optional
// exponent), truncated, read from its digits; none above MAX_NPT_MILLISECONDS.
boost::optional<std::int64_t> decimalMilliseconds(std::string const& text)
{
    std::string digits;   // of the mantissa, without the point and leading zeros
    std::int64_t point = 0; // digits of the mantissa before its point, leading zeros not counted
    std::size_t i = 0;
    bool fraction = false;
    for (; i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'); ++i) {
        if (text[i] == '.') {
            fraction = true;
        } else if (digits.empty() && text[i] == '0') {
            if (fraction)
                --point;
        } else {
            digits += text[i];
            if (!fraction)
                ++point;
        }
    }
    std::int64_t exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        bool const negative = ++i < text.size() && text[i] == '-';
        if (i < text.size() && (text[i] == '-' || text[i] == '+'))
            ++i;
        // Saturated: any exponent beyond a few dozen gives nothing or too much either way.
        for (; i < text.size(); ++i)
            exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 1000000);
        if (negative)
            exponent = -exponent;
    }
    // The digits that stand for whole milliseconds.
    std::int64_t const wholeDigits = point + exponent + 3;
    if (digits.empty() || wholeDigits <= 0)
        return std::int64_t(0);
    if (wholeDigits > 16)
        return boost::none;
    std::int64_t ms = 0;
    for (std::int64_t k = 0; k < wholeDigits; ++k)
        ms = ms * 10 + (k < std::int64_t(digits.size()) ? digits[std::size_t(k)] - '0' : 0);
    if (ms > MAX_NPT_MILLISECONDS)
        return boost::none;
    return ms;
}

struct ToOffset : boost::static_visitor<boost::optional<RangePoint>> {
    boost::optional<RangePoint> operator()(ClassicText const& t) const
    {
        boost::optional<std::int64_t> const seconds = decimalMilliseconds(t.seconds);
        if (!seconds)
            return boost::none;
        std::int64_t const total = std::int64_t(t.hours) * 3600000 + std::int64_t(t.minutes) * 60000 + *seconds;
        if (total > MAX_NPT_MILLISECONDS)
            return boost::none;
        return RangePoint(bpt::milliseconds(total));
    }
    boost::optional<RangePoint> operator()(SecondsText const& t) const
    {
        boost::optional<std::int64_t> const ms = decimalMilliseconds(t.seconds);
        if (!ms)
            return boost::none;
        return RangePoint(bpt::milliseconds(*ms));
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
