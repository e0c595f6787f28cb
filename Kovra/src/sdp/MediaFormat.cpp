// The rtpmap and fmtp grammars (RFC 4566; fmtp keys of RFC 3640, RFC 6184 and RFC 7798) and the
// static RTP payload types of RFC 3551 that a format takes when its section has no rtpmap line.
#include "sdp/MediaFormat.h"

#include <utility>

#include <boost/optional.hpp>
#include <boost/phoenix/bind/bind_function.hpp>
#include <boost/phoenix/core.hpp>
#include <boost/phoenix/operator.hpp>
#include <boost/spirit/include/qi.hpp>

#include "sdp/HexSymbol.h"

namespace Zelm {
namespace Utility {
namespace SDP {
namespace {

// What an rtpmap value holds; applied to the format only once all of it was read.
struct RtpMapValue {
    boost::optional<std::uint32_t> payloadType;
    std::string encodingName;
    boost::optional<std::uint32_t> clockRate;
    boost::optional<std::uint32_t> channels;
};

void setPayloadType(RtpMapValue& v, std::uint32_t pt) { v.payloadType = pt; }
void setEncodingName(RtpMapValue& v, std::string const& name) { v.encodingName = name; }
void setClockRate(RtpMapValue& v, std::uint32_t rate) { v.clockRate = rate; }
void setChannels(RtpMapValue& v, std::uint32_t channels) { v.channels = channels; }

namespace qi = boost::spirit::qi;
namespace phx = boost::phoenix;
using Iterator = std::string::const_iterator;

// Space, tab, CR, LF, vertical tab and form feed, as an explicit set: Spirit's own space class
// asserts on the bytes above 0x7F that a device may put into these values.
struct WhiteSpaceSkipper : qi::grammar<Iterator> {
    WhiteSpaceSkipper() : WhiteSpaceSkipper::base_type(start) { start = qi::char_(" \t\r\n\v\f"); }
    qi::rule<Iterator> start;
};

WhiteSpaceSkipper const& skipper()
{
    static WhiteSpaceSkipper const s;
    return s;
}

using Number = qi::uint_parser<std::uint32_t, 10, 1, -1>;

struct RtpMapGrammar : qi::grammar<Iterator, RtpMapValue(), WhiteSpaceSkipper> {
    RtpMapGrammar() : RtpMapGrammar::base_type(start)
    {
        // The name takes every character up to the '/', the white space between them skipped:
        // "MPEG4 GENERIC" reads as "MPEG4GENERIC".
        using qi::_1;
        using qi::_val;
        name = +(qi::char_ - '/');
        start = -number[phx::bind(&setPayloadType, _val, _1)] >> name[phx::bind(&setEncodingName, _val, _1)] >>
                -('/' >> number[phx::bind(&setClockRate, _val, _1)] >>
                  -('/' >> -number[phx::bind(&setChannels, _val, _1)]));
    }
    Number number;
    qi::rule<Iterator, std::string(), WhiteSpaceSkipper> name;
    qi::rule<Iterator, RtpMapValue(), WhiteSpaceSkipper> start;
};

void setSizeLength(MediaFormat& f, std::uint32_t v) { f.sizeLength = v; }
void setIndexLength(MediaFormat& f, std::uint32_t v) { f.indexLength = v; }
void setIndexDeltaLength(MediaFormat& f, std::uint32_t v) { f.indexDeltaLength = v; }
void appendConfigByte(MediaFormat& f, std::uint8_t high, std::uint8_t low) { f.config.push_back(char(high << 4 | low)); }
void setSpropParameterSets(MediaFormat& f, std::string const& v) { f.spropParameterSets = v; }
void setSpropVps(MediaFormat& f, std::string const& v) { f.spropVps = v; }
void setSpropSps(MediaFormat& f, std::string const& v) { f.spropSps = v; }
void setSpropPps(MediaFormat& f, std::string const& v) { f.spropPps = v; }
void setSpropMaxDonDiff(MediaFormat& f, std::string const& v) { f.spropMaxDonDiff = v; }
bool samePayloadType(MediaFormat const& f, std::uint32_t pt) { return f.payloadType == pt; }

// The fmtp grammar stores into the format (its inherited attribute) as it reads: what was stored
// before a stop stays stored.
struct FmtpGrammar : qi::grammar<Iterator, void(MediaFormat&), WhiteSpaceSkipper> {
    FmtpGrammar() : FmtpGrammar::base_type(start)
    {
        using qi::_1;
        using qi::_2;
        using qi::_r1;
        using qi::no_case;

        // Every character up to the next ';', blanks at its end included.
        value = qi::lexeme[*(qi::char_ - ';')];
        hexBytes = qi::lexeme[+(hexSymbol >> hexSymbol)[phx::bind(&appendConfigByte, _r1, _1, _2)]];
        // A known key whose value has not the expected form falls through to "any other parameter".
        parameter = (no_case["sizelength"] >> '=' >> number[phx::bind(&setSizeLength, _r1, _1)])
                  | (no_case["indexlength"] >> '=' >> number[phx::bind(&setIndexLength, _r1, _1)])
                  | (no_case["indexdeltalength"] >> '=' >> number[phx::bind(&setIndexDeltaLength, _r1, _1)])
                  | (no_case["config"] >> '=' >> hexBytes(_r1))
                  | (no_case["sprop-parameter-sets"] >> '=' >> value[phx::bind(&setSpropParameterSets, _r1, _1)])
                  | (no_case["sprop-vps"] >> '=' >> value[phx::bind(&setSpropVps, _r1, _1)])
                  | (no_case["sprop-sps"] >> '=' >> value[phx::bind(&setSpropSps, _r1, _1)])
                  | (no_case["sprop-pps"] >> '=' >> value[phx::bind(&setSpropPps, _r1, _1)])
                  | (no_case["sprop-max-don-diff"] >> '=' >> value[phx::bind(&setSpropMaxDonDiff, _r1, _1)])
                  | qi::omit[value];
        // A payload type that is there must be the format's; one that is not is no failure.
        start = (number[qi::_pass = phx::bind(&samePayloadType, _r1, _1)] | !number) >> (parameter(_r1) % ';');
    }
    Number number;
    qi::rule<Iterator, std::string(), WhiteSpaceSkipper> value;
    qi::rule<Iterator, void(MediaFormat&), WhiteSpaceSkipper> hexBytes;
    qi::rule<Iterator, void(MediaFormat&), WhiteSpaceSkipper> parameter;
    qi::rule<Iterator, void(MediaFormat&), WhiteSpaceSkipper> start;
};

// Encoding names are ASCII; upper-casing them through the process locale could turn 'i' into
// something else under a Turkish one.
std::string asciiUpper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return s;
}

// In lookup order; constant-initialised, so complete before any code of the library runs.
detail::StaticPayloadType const STATIC_PAYLOAD_TYPES[] = {
    {0, MIME_TYPE_PCMU, 8000, 1},   {4, MIME_TYPE_G723, 8000, 1},  {8, MIME_TYPE_PCMA, 8000, 1},
    {10, MIME_TYPE_L16, 44100, 2},  {11, MIME_TYPE_L16, 44100, 1}, {26, MIME_TYPE_JPEG, 90000, 1},
    {32, MIME_TYPE_MPV, 90000, 1},  {33, MIME_TYPE_MP2T, 90000, 1},
};

} // namespace

bool parseRTPMap(std::string const& value, MediaFormat& format)
{
    static RtpMapGrammar const grammar;
    RtpMapValue read;
    auto first = value.begin();
    if (!qi::phrase_parse(first, value.end(), grammar, skipper(), read))
        return false;
    if (read.payloadType && *read.payloadType != format.payloadType)
        return false;
    format.encodingName = asciiUpper(std::move(read.encodingName));
    if (read.clockRate)
        format.clockRate = *read.clockRate;
    if (read.channels)
        format.channels = *read.channels;
    return first == value.end();
}

bool parseFMTP(std::string const& value, MediaFormat& format)
{
    static FmtpGrammar const grammar;
    auto first = value.begin();
    return qi::phrase_parse(first, value.end(), grammar(phx::ref(format)), skipper()) && first == value.end();
}

namespace detail {
StaticPayloadType const* findStaticPayloadType(std::uint32_t payloadType)
{
    for (auto const& row : STATIC_PAYLOAD_TYPES)
        if (row.payloadType == payloadType)
            return &row;
    return nullptr;
}
} // namespace detail

} // namespace SDP
} // namespace Utility
} // namespace Zelm
