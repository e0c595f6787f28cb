// Header set and head grammars of HTTP/1.1 and RTSP/1.0 replies (RFC 7230, RFC 2326). The grammars
// are small hand-written recursive-descent readers over a byte range; they hold no state, so any
// number of threads parse at once.
#include "http/HttpHeaders.h"

#include <climits>
#include <cstring>
#include <istream>
#include <ostream>
#include <sstream>

#include <boost/lexical_cast.hpp>

namespace Zelm {
namespace http {

std::string const HttpHeaders::EMPTY_STRING;

namespace detail {

namespace {
inline unsigned char foldUpper(unsigned char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}
} // namespace

bool icaseless::operator()(std::string const& a, std::string const& b) const
{
    std::size_t const n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char const x = foldUpper(static_cast<unsigned char>(a[i]));
        unsigned char const y = foldUpper(static_cast<unsigned char>(b[i]));
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

} // namespace detail

bool isValidHeaderName(std::string const& name)
{
    static char const separators[] = "()<>@,;:\\\"/[]?={} \t";
    for (char ch : name) {
        unsigned char const c = static_cast<unsigned char>(ch);
        if (c < 0x20)
            return false;
        if (std::memchr(separators, ch, sizeof separators - 1))
            return false;
    }
    return true;
}

namespace {
inline bool isTrimmed(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
} // namespace

std::string trimHeaderValue(std::string const& value)
{
    std::size_t begin = 0;
    std::size_t end = value.size();
    while (begin < end && isTrimmed(value[begin]))
        ++begin;
    while (end > begin && isTrimmed(value[end - 1]))
        --end;
    return value.substr(begin, end - begin);
}

bool isSingleLine(std::string const& text)
{
    return text.find_first_of("\r\n") == std::string::npos;
}

std::string const& HttpHeaders::get(std::string const& name) const
{
    // Of several values under one name the first added one sits at the lower bound.
    const_iterator it = lower_bound(name);
    if (it == end() || key_comp()(name, it->first))
        return EMPTY_STRING;
    return it->second;
}

void HttpHeaders::add(std::string const& name, std::string const& value)
{
    if (isValidHeaderName(name))
        insert(value_type(name, trimHeaderValue(value)));
}

void HttpHeaders::add(std::string const& name, int value)
{
    if (!isValidHeaderName(name))
        return;
    std::string text;
    if (boost::conversion::try_lexical_convert(value, text))
        insert(value_type(name, text));
}

void HttpHeaders::set(std::string const& name, std::string const& value)
{
    if (!isValidHeaderName(name))
        return;
    erase(name);
    insert(value_type(name, trimHeaderValue(value)));
}

HttpHeaders::size_type HttpHeaders::remove(std::string const& name)
{
    return erase(name);
}

void HttpHeaders::updateHeaders(HeaderMultimap const& headers)
{
    for (auto const& pair : headers)
        set(pair.first, pair.second);
}

std::string HttpHeaders::toLogString() const
{
    static std::string const authorization = "Authorization";
    static std::string const proxyAuthorization = "Proxy-Authorization";
    detail::icaseless const less;
    std::string text = "{";
    bool first = true;
    for (auto const& pair : *this) {
        if (!first)
            text += ", ";
        first = false;
        text += pair.first;
        text += "=";
        bool const secret = (!less(pair.first, authorization) && !less(authorization, pair.first))
                            || (!less(pair.first, proxyAuthorization) && !less(proxyAuthorization, pair.first));
        if (secret && !pair.second.empty()) {
            // A Basic credential is the password in Base64: only the scheme goes into a log text.
            text += pair.second.substr(0, pair.second.find(' '));
            text += " ***";
        } else {
            text += pair.second;
        }
    }
    text += "}";
    return text;
}

std::ostream& operator<<(std::ostream& out, HttpHeaders const& headers)
{
    for (auto const& pair : headers) {
        if (!pair.second.empty() && (!isSingleLine(pair.first) || !isSingleLine(pair.second))) {
            out.setstate(std::ios_base::failbit);
            return out;
        }
    }
    for (auto const& pair : headers) {
        if (pair.second.empty())
            continue;
        out << pair.first << ": " << pair.second << "\r\n";
    }
    out << "\r\n";
    return out;
}

std::istream& operator>>(std::istream& in, HttpHeaders& headers)
{
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line == "\r")
            break;
        // Continuation lines (obsolete folding) join the line before, the earlier CR kept.
        // Continuation lines (obsolete folding, still sent by old firmware): the fold becomes one
        // space, so no CR or LF is left inside a value.
        while (in.peek() == ' ' || in.peek() == '\t') {
            std::string next;
            if (!std::getline(in, next))
                break;
            std::size_t const from = next.find_first_not_of(" \t");
            std::size_t to = next.size();
            while (to > 0 && isTrimmed(next[to - 1]))
                --to;
            if (from == std::string::npos || from >= to)
                continue;
            while (!line.empty() && isTrimmed(line.back()))
                line.pop_back();
            line += ' ';
            line.append(next, from, to - from);
        }
        std::size_t const colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        // Blanks between the name and the colon (some firmware writes "Content-Length : 5").
        std::size_t nameEnd = colon;
        while (nameEnd > 0 && (line[nameEnd - 1] == ' ' || line[nameEnd - 1] == '\t'))
            --nameEnd;
        std::string const name = line.substr(0, nameEnd);
        std::size_t begin = colon + 1;
        while (begin < line.size() && (line[begin] == ':' || line[begin] == ' ' || line[begin] == '\t'))
            ++begin;
        std::size_t end = line.size();
        while (end > begin && isTrimmed(line[end - 1]))
            --end;
        headers.add(name, line.substr(begin, end - begin));
    }
    return in;
}

} // namespace http

namespace Utility {
namespace {

inline bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}
inline bool isLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
inline bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}
inline bool isControl(char c)
{
    unsigned char const u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

template <class It>
void skipBlanks(It& p, It last)
{
    while (p != last && isBlank(*p))
        ++p;
}

// CR LF, else CRs followed by an LF (CR CR LF: firmware that writes its CR LF line ends through a
// text-mode stream, which adds a CR of its own), else a CR alone, else an LF alone.
template <class It>
bool lineEnd(It& p, It last)
{
    if (p == last)
        return false;
    if (*p == '\r') {
        It q = p;
        while (q != last && *q == '\r')
            ++q;
        if (q != last && *q == '\n') {
            p = ++q;
            return true;
        }
        ++p;
        return true;
    }
    if (*p == '\n') {
        ++p;
        return true;
    }
    return false;
}

// Optional sign and decimal digits; the value must fit a signed 32-bit integer.
template <class It>
bool readInt(It& p, It last, int& value)
{
    It q = p;
    bool negative = false;
    if (q != last && (*q == '+' || *q == '-')) {
        negative = *q == '-';
        ++q;
    }
    if (q == last || !isDigit(*q))
        return false;
    long long magnitude = 0;
    long long const limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    for (; q != last && isDigit(*q); ++q) {
        magnitude = magnitude * 10 + (*q - '0');
        if (magnitude > limit)
            return false;
    }
    value = static_cast<int>(negative ? -magnitude : magnitude);
    p = q;
    return true;
}

// Field content from p: everything up to the first control byte other than a tab (a tab inside a
// value is legal, RFC 7230 field-vchar / HTAB, and kept). Returns the end of the content without
// the blanks before that byte; p moves to the control byte (or the end).
template <class It>
It fieldContent(It& p, It last)
{
    It end = p;
    while (p != last && (!isControl(*p) || *p == '\t')) {
        ++p;
        if (!isBlank(*(p - 1)))
            end = p;
    }
    return end;
}

inline bool isNameChar(char c)
{
    return isLetter(c) || isDigit(c) || (c != '\0' && std::strchr("-.!%*_+`'~ ", c) != nullptr);
}

// One header line up to (not including) its line end.
template <class It>
bool headerLine(It& p, It last, bool strict, std::string& name, std::string& value)
{
    It q = p;
    skipBlanks(q, last);
    It const nameBegin = q;
    while (q != last && isNameChar(*q))
        ++q;
    if (q == nameBegin)
        return false;
    // Spaces before the separator are no part of the name: "Content-Length : 5" is that header.
    It nameEnd = q;
    while (nameEnd != nameBegin && *(nameEnd - 1) == ' ')
        --nameEnd;
    name.assign(nameBegin, nameEnd);
    skipBlanks(q, last);
    if (q == last || !(*q == ':' || (!strict && *q == '=')))
        return false;
    ++q;
    skipBlanks(q, last);
    It const valueBegin = q;
    It const valueEnd = fieldContent(q, last);
    value.assign(valueBegin, valueEnd);
    p = valueEnd;
    return true;
}

// A continuation line (obsolete line folding, RFC 7230 section 3.2.4) at p: blanks, then field
// content, then a line end. Its content is appended to value with the fold replaced by one space.
// A line of blanks alone is no continuation: it is the empty line that ends the head.
template <class It>
bool continuationLine(It& p, It last, std::string& value)
{
    if (p == last || !isBlank(*p))
        return false;
    It q = p;
    skipBlanks(q, last);
    if (q == last || *q == '\r' || *q == '\n')
        return false;
    It const contentBegin = q;
    It const contentEnd = fieldContent(q, last);
    It r = q;
    if (!lineEnd(r, last))
        return false;
    if (!value.empty())
        value += ' ';
    value.append(contentBegin, contentEnd);
    p = r;
    return true;
}

template <class It>
bool headerBlock(It& first, It last, bool strict, http::HeaderMultimap& out)
{
    if (first == last)
        return false;
    It p = first;
    for (;;) {
        It q = p;
        std::string name;
        std::string value;
        if (!headerLine(q, last, strict, name, value))
            break;
        skipBlanks(q, last);
        if (!lineEnd(q, last))
            break;
        // Old camera firmware still folds long values (WWW-Authenticate above all) onto
        // continuation lines; each is unfolded into the value.
        while (continuationLine(q, last, value)) {
        }
        out.insert(http::HeaderMultimap::value_type(std::move(name), std::move(value)));
        p = q;
    }
    skipBlanks(p, last);
    if (!lineEnd(p, last))
        return false;
    skipBlanks(p, last);
    first = p;
    return true;
}

} // namespace

template <class Iterator>
bool parseStatusLine(Iterator& first, Iterator last, StatusLine& out)
{
    if (first == last)
        return false;
    Iterator p = first;
    skipBlanks(p, last);
    Iterator const protocolBegin = p;
    while (p != last && isLetter(*p))
        ++p;
    if (p == protocolBegin)
        return false;
    out.protocol.append(protocolBegin, p);
    skipBlanks(p, last);
    if (p == last || *p != '/')
        return false;
    ++p;
    skipBlanks(p, last);
    if (!readInt(p, last, out.majorVersion))
        return false;
    skipBlanks(p, last);
    if (p == last || *p != '.')
        return false;
    ++p;
    skipBlanks(p, last);
    if (!readInt(p, last, out.minorVersion))
        return false;
    skipBlanks(p, last);
    if (!readInt(p, last, out.statusCode))
        return false;
    {
        Iterator q = p;
        skipBlanks(q, last);
        Iterator const reasonBegin = q;
        // Bytes above 0x7F are obs-text, which RFC 7230 allows in a reason phrase: devices with
        // localised firmware write their reasons in UTF-8 or a code page.
        while (q != last && *q != '\r' && *q != '\n')
            ++q;
        if (q != reasonBegin) {
            if (out.reason)
                out.reason->append(reasonBegin, q);
            else
                out.reason = std::string(reasonBegin, q);
            p = q;
        }
    }
    skipBlanks(p, last);
    if (!lineEnd(p, last))
        return false;
    skipBlanks(p, last);
    first = p;
    return true;
}

template <class Iterator>
bool parseHeaders(Iterator& first, Iterator last, http::HeaderMultimap& out)
{
    return headerBlock(first, last, false, out);
}

bool parseHeadersStrictly(char const*& first, char const* last, http::HeaderMultimap& out)
{
    return headerBlock(first, last, true, out);
}

template bool parseStatusLine<char const*>(char const*&, char const*, StatusLine&);
template bool parseHeaders<char const*>(char const*&, char const*, http::HeaderMultimap&);

} // namespace Utility
} // namespace Zelm
