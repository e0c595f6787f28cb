// Multipart bodies (RFC 2046 5.1) cut into part bodies, with the tolerances camera streams need.
#include "filters/jpeg/MultipartFilter.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "Limits.h"
#include "http/HttpConstants.h"

namespace Zelm {
namespace Utility {

std::string const MULTIPART_PREFIX = "--";

namespace detail {

namespace {

unsigned int const COLLAPSE_PERIOD = 100;

// How far into the stream a first line of another boundary than the announced one is looked for
// again: that line, its part's header block and body, and the next delimiter line.
std::size_t const OPENING_SCAN = Limits::MULTIPART_BOUNDARY_LINE + Limits::MULTIPART_HEADER_BLOCK
    + Limits::MULTIPART_PART_SIZE + Limits::MULTIPART_BOUNDARY_LINE;

char const* find(char const* from, char const* end, char const* needle, std::size_t n)
{
    if (from >= end || static_cast<std::size_t>(end - from) < n)
        return nullptr;
    return static_cast<char const*>(::memmem(from, static_cast<std::size_t>(end - from), needle, n));
}

// Just behind the empty line that ends a header block: an LF, any number of CRs, another LF.
char const* blockEnd(char const* p, char const* end)
{
    for (;;) {
        char const* const lf = static_cast<char const*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (!lf)
            return nullptr;
        char const* q = lf + 1;
        while (q < end && *q == '\r')
            ++q;
        if (q == end)
            return nullptr;
        if (*q == '\n')
            return q + 1;
        p = lf + 1;
    }
}

// An optional '+' and decimal digits (leading zeros allowed), nothing else, at most INT_MAX.
bool parseLength(std::string const& text, std::int32_t& value)
{
    std::size_t i = 0;
    if (i < text.size() && text[i] == '+')
        ++i;
    if (i == text.size())
        return false;
    long long n = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        n = n * 10 + (text[i] - '0');
        if (n > INT_MAX)
            return false;
    }
    value = static_cast<std::int32_t>(n);
    return true;
}

// A header field line of a part ("Content-Type: image/jpeg"): a field name of the Content-
// family, in any letter case, and its colon.
bool isPartHeaderLine(char const* p, char const* end)
{
    static char const prefix[] = "content-";
    std::size_t const n = sizeof prefix - 1;
    if (static_cast<std::size_t>(end - p) <= n)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if ((p[i] >= 'A' && p[i] <= 'Z' ? p[i] - 'A' + 'a' : p[i]) != prefix[i])
            return false;
    for (p += n; p < end; ++p) {
        if (*p == ':')
            return true;
        bool const token = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '-';
        if (!token)
            return false;
    }
    return false;
}

} // namespace

MultipartFilterCore::MultipartFilterCore()
    : m_processHeaderWithoutEnd(false), m_offset(0), m_frameEnd(0), m_state(OpeningBoundary), m_contentLength(0),
      m_streamStart(true), m_openingScanned(0)
{
}

MultipartFilterCore::~MultipartFilterCore() {}

MultipartFilterCore& MultipartFilterCore::boundary(std::string const& value)
{
    if (value.empty())
        throw std::runtime_error("boundary is empty!");
    // Cameras announce the boundary with or without the dashes of the delimiter line.
    if (value.compare(0, MULTIPART_PREFIX.size(), MULTIPART_PREFIX) == 0)
        m_boundary = value;
    else
        m_boundary = MULTIPART_PREFIX + value;
    return *this;
}

void MultipartFilterCore::useFirstBoundary()
{
    m_state = LearnBoundary;
}

void MultipartFilterCore::enableProcessHeaderWithoutEnd()
{
    m_processHeaderWithoutEnd = true;
}

void MultipartFilterCore::advanceBegin(ByteRange& in, unsigned long count)
{
    in = ByteRange(in.begin() + count, in.end());
    m_offset = 0;
}

void MultipartFilterCore::resetMultipartFilterState()
{
    m_state = OpeningBoundary;
    m_contentLength = 0;
    m_offset = 0;
    m_frameEnd = 0;
    m_headers.clear();
    // An opening still undecided is searched for again from the start of what comes now.
    m_openingScanned = 0;
}

ByteRange MultipartFilterCore::process(ByteRange& in)
{
    if (m_boundary.empty() && m_state != LearnBoundary) {
        in = ByteRange(in.end(), in.end());
        return ByteRange();
    }
    for (;;) {
        bool done = false;
        switch (m_state) {
        case LearnBoundary:
            done = findFirstApropriateBoundary(in);
            break;
        case OpeningBoundary:
            done = findFirstBoundary(in);
            break;
        case PartHeaders:
            done = readHeaders(in);
            break;
        case ContentLength:
            done = readContentLength(in);
            break;
        case ClosingBoundary:
            done = findSecondBoundary(in);
            break;
        case BodyComplete:
            done = true;
            break;
        default:
            resetMultipartFilterState();
            done = true;
            break;
        }
        if (!done)
            return ByteRange();
        if (m_state != BodyComplete)
            continue;
        char const* const begin = in.begin();
        ByteRange const body(begin + m_offset, begin + m_frameEnd);
        if (!body.empty() || in.size() <= m_offset) {
            in = ByteRange(begin + m_frameEnd, in.end());
            m_offset = 0;
            m_frameEnd = 0;
            m_state = OpeningBoundary;
            return body;
        }
        // An empty part: the next delimiter is looked for from where its body would have begun.
        m_state = OpeningBoundary;
        m_frameEnd = 0;
    }
}

char const* MultipartFilterCore::searchBoundary(char const* from, char const* end, char const*& partial) const
{
    std::size_t const n = m_boundary.size();
    partial = end;
    if (char const* const match = find(from, end, m_boundary.data(), n))
        return match;
    std::size_t const available = from < end ? static_cast<std::size_t>(end - from) : 0;
    for (std::size_t k = std::min(n - 1, available); k > 0; --k) {
        if (std::memcmp(end - k, m_boundary.data(), k) == 0) {
            partial = end - k;
            break;
        }
    }
    return nullptr;
}

void MultipartFilterCore::skipPart(ByteRange& in, char const* upTo, std::uint64_t size)
{
    ZELM_LOG_COLLAPSED(*this, getLogger(), LogLevel::Error, COLLAPSE_PERIOD,
                       "Multipart part of " << size << " bytes is above the limit of " << Limits::MULTIPART_PART_SIZE
                                            << " bytes; it is skipped up to the next boundary");
    in = ByteRange(upTo, in.end());
    m_offset = 0;
    m_frameEnd = 0;
    m_contentLength = 0;
    m_state = OpeningBoundary;
}

bool MultipartFilterCore::readOpening(ByteRange& in)
{
    char const* const end = in.end();
    char const* p = in.begin();
    // Line ends before the first line belong to nothing; they go, so that what is held while the
    // opening is undecided begins with that line.
    while (p < end && (*p == '\r' || *p == '\n'))
        ++p;
    in = ByteRange(p, end);
    // The first line is awaited within a header block's worth of bytes, never longer.
    std::size_t const window = std::min<std::size_t>(static_cast<std::size_t>(end - p), Limits::MULTIPART_HEADER_BLOCK + 1);
    char const* lineEnd = p;
    while (lineEnd < p + window && *lineEnd != '\r' && *lineEnd != '\n')
        ++lineEnd;
    if (lineEnd == p + window) {
        if (window <= Limits::MULTIPART_HEADER_BLOCK)
            return false; // the first line is still to come
        m_streamStart = false; // no line at all: dropped as preamble until a boundary comes
        return true;
    }
    bool const learning = m_state == LearnBoundary;
    if (isPartHeaderLine(p, lineEnd)) {
        m_streamStart = false;
        if (learning) {
            // Without a boundary, the end of that first part cannot be told.
            ZELM_WARNING(getLogger(), "Multipart stream opens with part headers, without a boundary line before them; "
                                      "the bytes before its first boundary are dropped");
            return true;
        }
        // Cameras that start the body with the first part's headers: the part is read from them.
        ZELM_WARNING(getLogger(), "Multipart stream opens with part headers, without a boundary line before them; "
                                  "its first part is read from them");
        m_offset = 0;
        m_frameEnd = 0;
        m_state = PartHeaders;
        return true;
    }
    char const* valueEnd = lineEnd;
    while (valueEnd > p && (valueEnd[-1] == ' ' || valueEnd[-1] == '\t'))
        --valueEnd;
    std::size_t const lineSize = static_cast<std::size_t>(valueEnd - p);
    if (learning || lineSize <= 2 || lineSize > Limits::MULTIPART_BOUNDARY_LINE || p[0] != '-' || p[1] != '-') {
        m_streamStart = false;
        return true;
    }
    // A delimiter line of another boundary than the announced one, or a preamble's line that only
    // looks like one. Cameras that announce one boundary and use another write that line again
    // before their next part; a preamble's line comes once, and the announced boundary after it.
    // Whichever of the two comes first in the stream decides, so the decision is the same however
    // the stream is cut into reads; until then the stream is held, from its first line on.
    char const* const scanEnd = static_cast<std::size_t>(end - p) > OPENING_SCAN ? p + OPENING_SCAN : end;
    char const* const from = p + m_openingScanned;
    char const* const announced = find(from, scanEnd, m_boundary.data(), m_boundary.size());
    char const* const again = find(std::max(from, lineEnd), scanEnd, p, lineSize);
    if (!announced && !again) {
        if (scanEnd == end && static_cast<std::size_t>(end - p) < OPENING_SCAN) {
            // Searched again from where a match the read cut off may begin.
            std::size_t const overlap = std::max(m_boundary.size(), lineSize) - 1;
            std::size_t const scanned = static_cast<std::size_t>(scanEnd - p);
            m_openingScanned = std::max<std::size_t>(m_openingScanned, scanned > overlap ? scanned - overlap : 0);
            return false;
        }
        // Neither within the first part's worth: the line was a preamble's, as nothing says otherwise.
        m_streamStart = false;
        return true;
    }
    m_streamStart = false;
    if (announced && (!again || announced <= again))
        return true;
    // Cameras that announce one boundary in the header and use another in the body: the body's
    // first delimiter line tells the one in use, as it does when none is announced.
    std::string const announcedBoundary = m_boundary;
    boundary(std::string(p, valueEnd));
    ZELM_WARNING(getLogger(), "Multipart boundary \"" << announcedBoundary << "\" announced for the stream is not in it; the "
                              "boundary of its first line, \"" << m_boundary << "\", is used");
    return true;
}

bool MultipartFilterCore::findFirstApropriateBoundary(ByteRange& in)
{
    if (m_streamStart && !readOpening(in))
        return false;
    char const* const begin = in.begin();
    char const* const end = in.end();
    if (begin == end)
        return false;
    char const* const dashes = find(begin, end, MULTIPART_PREFIX.data(), MULTIPART_PREFIX.size());
    if (!dashes) {
        in = ByteRange(end[-1] == '-' ? end - 1 : end, end);
        return false;
    }
    char const* const text = dashes + MULTIPART_PREFIX.size();
    std::size_t const window = std::min<std::size_t>(static_cast<std::size_t>(end - text), Limits::MULTIPART_BOUNDARY_LINE);
    char const* lineEnd = text;
    while (lineEnd < text + window && *lineEnd != '\r' && *lineEnd != '\n')
        ++lineEnd;
    if (lineEnd == text + window) {
        if (window < Limits::MULTIPART_BOUNDARY_LINE) {
            in = ByteRange(dashes, end); // the rest of the line is still to come
            return false;
        }
        // Far longer than any boundary: these dashes do not open a delimiter line.
        in = ByteRange(text, end);
        return true;
    }
    char const* valueEnd = lineEnd;
    while (valueEnd > text && (valueEnd[-1] == ' ' || valueEnd[-1] == '\t'))
        --valueEnd;
    if (valueEnd == text) {
        // A line of only "--" holds no boundary; the stream's delimiter lines come later.
        in = ByteRange(lineEnd, end);
        return true;
    }
    boundary(std::string(text, valueEnd));
    m_state = OpeningBoundary;
    m_offset = 0;
    return true;
}

bool MultipartFilterCore::findFirstBoundary(ByteRange& in)
{
    if (m_streamStart) {
        if (!readOpening(in))
            return false;
        if (m_state != OpeningBoundary)
            return true;
    }
    char const* const begin = in.begin();
    char const* const end = in.end();
    char const* partial = end;
    char const* const match = searchBoundary(begin + m_offset, end, partial);
    m_offset = 0;
    if (!match) {
        in = ByteRange(partial, end); // preamble or the rest of a skipped part is dropped
        return false;
    }
    if (static_cast<std::size_t>(end - match) < m_boundary.size() + 2) {
        in = ByteRange(match, end);
        return false;
    }
    char const* p = match + m_boundary.size();
    // The delimiter line ends at its LF, also after more than one CR: servers that add a CR to
    // lines already ending in CR LF write CR CR LF.
    char const* q = p;
    while (q < end && *q == '\r' && static_cast<std::size_t>(q - p) < Limits::MULTIPART_BOUNDARY_LINE)
        ++q;
    if (q == end) {
        in = ByteRange(match, end); // the line end is still to come
        return false;
    }
    if (*q == '\n')
        p = q + 1;
    else if (*p == '\r')
        ++p; // a lone CR ends it
    in = ByteRange(p, end);
    m_frameEnd = 0;
    m_state = PartHeaders;
    return true;
}

bool MultipartFilterCore::readHeaders(ByteRange& in)
{
    m_headers.clear();
    char const* const begin = in.begin();
    char const* const end = in.end();
    char const* const p = begin + m_offset;
    if (end - p < 2)
        return false;
    char const* lineEnd = p;
    while (lineEnd < end && *lineEnd == '\r')
        ++lineEnd;
    if (lineEnd < end && *lineEnd == '\n') {
        // A part without headers: its body follows the empty line (LF after any number of CRs, as
        // the header parser reads line ends).
        m_offset += static_cast<std::uint64_t>(lineEnd + 1 - p);
        m_frameEnd = 0;
        m_state = ClosingBoundary;
        return true;
    }
    char const* const window = p + std::min<std::size_t>(static_cast<std::size_t>(end - p), Limits::MULTIPART_HEADER_BLOCK);
    char const* const blockLast = blockEnd(p, window);
    char const* lengthLineEnd = nullptr;
    if (m_processHeaderWithoutEnd) {
        std::string const& name = http::HTTP_HEADER_CONTENT_LENGTH;
        if (char const* const field = find(p, window, name.data(), name.size()))
            if (char const* const crlf = find(field + name.size(), window, "\r\n", 2))
                lengthLineEnd = crlf + 2;
    }
    char const* first = p;
    bool parsed = false;
    if (blockLast) {
        parsed = m_processHeaderWithoutEnd ? parseHeadersStrictly(first, blockLast, m_headers)
                                           : parseHeaders(first, blockLast, m_headers);
    } else if (lengthLineEnd) {
        parsed = parseHeadersStrictly(first, lengthLineEnd, m_headers);
    } else {
        if (static_cast<std::size_t>(end - begin) <= Limits::MULTIPART_HEADER_BLOCK)
            return false; // the rest of the headers is still to come
        m_state = OpeningBoundary; // a header block without end: the part is given up
        return true;
    }
    if (parsed) {
        in = ByteRange(first, end);
        m_offset = 0;
        m_state = ContentLength;
        return true;
    }
    if (!m_headers.empty() && m_processHeaderWithoutEnd && lengthLineEnd) {
        // The block ends with its Content-Length line; the body follows it directly.
        in = ByteRange(lengthLineEnd, end);
        m_offset = 0;
        m_state = ContentLength;
        return true;
    }
    m_state = OpeningBoundary;
    return true;
}

bool MultipartFilterCore::readContentLength(ByteRange& in)
{
    std::int32_t length = 0;
    if (!parseLength(m_headers.get(http::HTTP_HEADER_CONTENT_LENGTH), length)) {
        // No usable length: the body ends at the next boundary.
        m_contentLength = 0;
        m_frameEnd = 0;
        m_state = ClosingBoundary;
        return true;
    }
    if (static_cast<std::size_t>(length) > Limits::MULTIPART_PART_SIZE) {
        skipPart(in, in.begin() + m_offset, static_cast<std::uint64_t>(length));
        return true;
    }
    m_contentLength = length;
    // The body and one byte after it must have come.
    if (in.size() - m_offset <= static_cast<std::uint64_t>(length))
        return false;
    m_frameEnd = m_offset + static_cast<std::uint64_t>(length);
    m_contentLength = 0;
    m_state = BodyComplete;
    return true;
}

bool MultipartFilterCore::findSecondBoundary(ByteRange& in)
{
    char const* const begin = in.begin();
    char const* const end = in.end();
    char const* const body = begin + m_offset;
    char const* partial = end;
    char const* const match = searchBoundary(body + m_frameEnd, end, partial);
    if (match) {
        char const* bodyEnd = match;
        // A boundary announced with its leading "--" names, read as RFC 2046 reads it, delimiter
        // lines of two more dashes: those belong to the delimiter line, not to the body.
        if (match - body >= 2 && match[-1] == '-' && match[-2] == '-' && (match - 2 == body || match[-3] == '\n'))
            bodyEnd = match - 2;
        m_frameEnd = static_cast<std::uint64_t>(bodyEnd - begin);
        m_state = BodyComplete;
        return true;
    }
    m_frameEnd = static_cast<std::uint64_t>(partial - body);
    if (m_frameEnd > Limits::MULTIPART_PART_SIZE) {
        skipPart(in, partial, m_frameEnd);
        return true;
    }
    return false;
}

} // namespace detail
} // namespace Utility
} // namespace Zelm
