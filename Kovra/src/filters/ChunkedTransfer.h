// HTTP/1.1 chunked transfer coding (RFC 7230 section 4.1) removed from a byte stream: the read
// condition that reads one chunk per asynchronous read, and two stream filters for drivers that
// feed chunked bodies through a filter chain. Device input is hostile: a malformed size line or a
// chunk not closed by CR LF is a loss of sync, never a silent chunk of size 0, and chunk sizes
// and size lines have named limits.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <boost/any.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/read_until.hpp>

#include "Limits.h"
#include "LoggerHelper.h"
#include "core/StringUtils.h"
#include "filters/FilterInfo.h"
#include "filters/FilterTimeoutNotifyer.h"
#include "filters/FilterTraits.h"

namespace Zelm {
namespace Utility {

namespace detail {

enum class ChunkLineStatus { Incomplete, Rejected, Complete };

// What closes a chunk's data at offset in the bytes: CR LF (2), a lone LF (1, as devices that end
// their chunk lines with LF write it), 0 when something else stands there, -1 when the bytes end
// before it is known.
inline int chunkDataClose(char const* data, std::size_t size, std::size_t offset)
{
    if (offset >= size)
        return -1;
    if (data[offset] == '\n')
        return 1;
    if (data[offset] != '\r')
        return 0;
    if (offset + 1 >= size)
        return -1;
    return data[offset + 1] == '\n' ? 2 : 0;
}

struct ChunkLine {
    ChunkLineStatus status;
    std::uint64_t size;   // chunk size, when complete
    std::size_t length;   // bytes of the line up to and including its line end, when complete
};

// Reads a chunk-size line at begin: optional leading white space (TAB, LF, VT, FF, CR, SPACE:
// swallows the line end of the previous chunk and empty lines), hexadecimal digits (leading
// zeros are free), optional blanks and a chunk extension after ';' (ignored), then the line end:
// CR LF, or a lone LF (as the head's lines may end, RFC 7230 section 3.5; hand-written device
// servers end chunk lines so too), and with bareLineEnds also a lone CR.
// Rejected: no digits, other text after them, a size above the chunk limit, or a line longer
// than the line limit.
template <class Iterator>
ChunkLine readChunkSizeLine(Iterator begin, Iterator end, bool bareLineEnds)
{
    ChunkLine const incomplete{ChunkLineStatus::Incomplete, 0, 0};
    ChunkLine const rejected{ChunkLineStatus::Rejected, 0, 0};
    std::size_t length = 0;
    Iterator it = begin;
    auto tooLong = [&length]() { return length > Limits::HTTP_CHUNK_SIZE_LINE; };

    for (; it != end; ++it, ++length) {
        unsigned char const c = static_cast<unsigned char>(*it);
        if (!((c >= 0x09 && c <= 0x0D) || c == 0x20))
            break;
        if (tooLong())
            return rejected;
    }
    std::uint64_t size = 0;
    std::size_t digits = 0;
    for (; it != end; ++it, ++length) {
        int const digit = hexDigitValue(*it);
        if (digit < 0)
            break;
        size = size * 16 + static_cast<unsigned int>(digit);
        ++digits;
        if (size > Limits::HTTP_CHUNK_SIZE || tooLong())
            return rejected;
    }
    if (it == end)
        return incomplete;
    if (digits == 0)
        return rejected;
    bool extension = false;
    for (; it != end; ++it, ++length) {
        if (tooLong())
            return rejected;
        char const c = *it;
        if (c == '\r' || c == '\n')
            break;
        if (c == ';')
            extension = true;
        else if (!extension && c != ' ' && c != '\t')
            return rejected;
    }
    if (it == end)
        return incomplete;
    if (*it == '\n')
        return ChunkLine{ChunkLineStatus::Complete, size, length + 1};
    // A CR: CR LF, or with bare line ends a lone CR whose line ends behind it.
    ++it;
    if (it == end)
        return incomplete;
    if (*it == '\n')
        return ChunkLine{ChunkLineStatus::Complete, size, length + 2};
    if (!bareLineEnds)
        return rejected;
    return ChunkLine{ChunkLineStatus::Complete, size, length + 1};
}

// Decoded bytes that the next filter has not used yet. Ranges handed out stay valid until the
// next append, also after a discard.
class PendingBytes {
public:
    bool empty() const { return m_read == m_data.size(); }
    std::size_t size() const { return m_data.size() - m_read; }
    ByteRange readable() const { return ByteRange(m_data.data() + m_read, m_data.data() + m_data.size()); }
    bool append(char const* bytes, std::size_t count);
    // Drops what lies before position (at most every readable byte).
    void consumeTo(char const* position);
    void discard() { m_read = m_data.size(); }

private:
    std::vector<char> m_data;
    std::size_t m_read = 0;
};

} // namespace detail

// Decodes every complete chunk at the front of its input and hands on the decoded bytes; an
// incomplete chunk stays in the input for the next call.
class ChunkedTransferFilter : public LoggerDetail::LogCollapserMaker {
public:
    ChunkedTransferFilter();

    virtual void emitInfo(boost::any const& info) = 0;
    virtual ILogger* getLogger() const = 0;

    ByteRange process(ByteRange& in);
    void consume(ByteRange rest);

protected:
    ~ChunkedTransferFilter() = default;

private:
    void loseSync(char const* reason);

    detail::PendingBytes m_pending;
    bool m_lostSync;
};

// Decodes one complete chunk per call, keeps the decoded bytes until the next filter has used
// them, and reports a timeout when no complete chunk arrived for the default connect timeout.
class ChunkedTransferEncodingFilter : public FilterTimeoutNotifyer, public LoggerDetail::LogCollapserMaker {
public:
    ChunkedTransferEncodingFilter();

    virtual ILogger* getLogger() const = 0;

    ByteRange process(ByteRange& in);
    void consume(ByteRange rest);
    // StreamOutOfSync discards the decoded bytes; every other record is ignored.
    void handleInfo(boost::any const& info);

protected:
    ~ChunkedTransferEncodingFilter() = default;

private:
    void checkTimeout(bool lineIncomplete);

    detail::PendingBytes m_pending;
    bool m_lostSync;
};

} // namespace Utility

namespace http {

// Completion condition of a read that ends once a chunk-size line and the chunk's data are in the
// buffer. The caller owns the two counters and sets both to 0 before each read: the chunk size and
// the length of the size line (0: not read yet). A malformed size line ends the read at once with
// the line length still 0, which the caller treats as an invalid body; the CR LF after the data
// stays in the buffer and is swallowed by the next size line.
class ChunkReadMatch {
public:
    ChunkReadMatch(std::uint64_t& chunkSize, std::uint64_t& lineLength) : m_chunkSize(&chunkSize), m_lineLength(&lineLength) {}

    template <class Iterator>
    std::pair<Iterator, bool> operator()(Iterator begin, Iterator end) const
    {
        if (begin == end)
            return std::make_pair(begin, false);
        Iterator position = begin;
        if (*m_lineLength == 0) {
            Utility::detail::ChunkLine const line = Utility::detail::readChunkSizeLine(begin, end, true);
            if (line.status == Utility::detail::ChunkLineStatus::Incomplete)
                return std::make_pair(begin, false);
            if (line.status == Utility::detail::ChunkLineStatus::Rejected)
                return std::make_pair(begin, true);
            *m_chunkSize = line.size;
            *m_lineLength = line.length;
            position = begin + static_cast<std::ptrdiff_t>(line.length);
        }
        if (static_cast<std::uint64_t>(end - position) < *m_chunkSize)
            return std::make_pair(position, false);
        return std::make_pair(position + static_cast<std::ptrdiff_t>(*m_chunkSize), true);
    }

private:
    std::uint64_t* m_chunkSize;
    std::uint64_t* m_lineLength;
};

} // namespace http
} // namespace Zelm

namespace boost {
namespace asio {
template <>
struct is_match_condition<Zelm::http::ChunkReadMatch> : public boost::true_type {
};
} // namespace asio
} // namespace boost
