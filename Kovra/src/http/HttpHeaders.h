// The header set shared by HTTP and RTSP messages, and the grammars that read a reply's head: the
// status line (HTTP and RTSP alike, RFC 7230 section 3.1.2 / RFC 2326 section 7.1) and the header block.
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <utility>

#include <boost/optional.hpp>

namespace Zelm {
namespace http {
namespace detail {

// Orders header names with ASCII letters folded to upper case, bytes compared unsigned. Because
// the fold goes to upper case, "[\]^_`" sort after every letter.
struct icaseless {
    bool operator()(std::string const& a, std::string const& b) const;
};

} // namespace detail

typedef std::multimap<std::string, std::string, detail::icaseless> HeaderMultimap;

// True when the name holds no control byte and none of the token separators of RFC 7230.
bool isValidHeaderName(std::string const& name);
// Drops leading and trailing spaces, tabs, CR and LF.
std::string trimHeaderValue(std::string const& value);

class HttpHeaders : public HeaderMultimap {
public:
    static std::string const EMPTY_STRING;

    std::string const& get(std::string const& name) const;
    void add(std::string const& name, std::string const& value);
    void add(std::string const& name, int value);
    void set(std::string const& name, std::string const& value);
    size_type remove(std::string const& name);
    void updateHeaders(HeaderMultimap const& headers);
    // "{name=value, ...}" for log texts; credentials are shown as their scheme and "***".
    std::string toLogString() const;
};

// Writes every header with a non-empty value as "name: value\r\n", then "\r\n". A header whose
// name or value holds CR or LF would let one value write further header lines: then nothing is
// written and the stream's failbit is set.
std::ostream& operator<<(std::ostream& out, HttpHeaders const& headers);
// Reads header lines up to the empty line; a continuation line (obsolete folding) joins the value
// before it with one space, and blanks between a name and its colon are dropped.
std::istream& operator>>(std::istream& in, HttpHeaders& headers);

// The end of a head: one past the empty line that closes it (LF, any CRs, LF: firmware ends lines
// with CR LF, a bare LF or CR CR LF) and true; without one, where a search must start again once
// more bytes have come (an LF whose CRs run to the end, else the end) and false.
template <class It>
std::pair<It, bool> findHeadEnd(It begin, It end)
{
    for (It p = begin; p != end; ++p) {
        if (*p != '\n')
            continue;
        It q = p;
        ++q;
        while (q != end && *q == '\r')
            ++q;
        if (q == end)
            return std::make_pair(p, false);
        if (*q == '\n')
            return std::make_pair(++q, true);
    }
    return std::make_pair(end, false);
}

// True when no byte of the text is CR or LF: the test for text that goes into a protocol line.
bool isSingleLine(std::string const& text);

} // namespace http

namespace Utility {

struct StatusLine {
    std::string protocol;
    int majorVersion = 0;
    int minorVersion = 0;
    int statusCode = 0;
    boost::optional<std::string> reason;
};

// Each parser reads from first; on success first moves past the match and the blanks after it.
// On failure first stays; output already stored stays too (callers discard it). The header block
// unfolds continuation lines (the fold becomes one space) and keeps no blank before a separator in
// a name; a reason phrase may hold bytes above 0x7F.
template <class Iterator>
bool parseStatusLine(Iterator& first, Iterator last, StatusLine& out);
template <class Iterator>
bool parseHeaders(Iterator& first, Iterator last, http::HeaderMultimap& out);
bool parseHeadersStrictly(char const*& first, char const* last, http::HeaderMultimap& out);

extern template bool parseStatusLine<char const*>(char const*&, char const*, StatusLine&);
extern template bool parseHeaders<char const*>(char const*&, char const*, http::HeaderMultimap&);

} // namespace Utility
} // namespace Zelm
