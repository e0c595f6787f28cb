// Chunked transfer decoding filters (RFC 7230 section 4.1).
#include "filters/ChunkedTransfer.h"

#include <algorithm>

namespace Zelm {
namespace Utility {

namespace detail {

bool PendingBytes::append(char const* bytes, std::size_t count)
{
    if (size() + count > Limits::HTTP_CHUNK_DECODED_PENDING)
        return false;
    if (m_read == m_data.size()) {
        m_data.clear();
        m_read = 0;
    } else if (m_read > m_data.size() / 2) {
        m_data.erase(m_data.begin(), m_data.begin() + static_cast<std::ptrdiff_t>(m_read));
        m_read = 0;
    }
    m_data.insert(m_data.end(), bytes, bytes + count);
    return true;
}

void PendingBytes::consumeTo(char const* position)
{
    char const* const begin = m_data.data() + m_read;
    char const* const end = m_data.data() + m_data.size();
    if (position <= begin)
        return;
    m_read = static_cast<std::size_t>(std::min(position, end) - m_data.data());
}

namespace {

// Drops a rejected size line: up to and including its LF, or all of the input when the line has
// not ended yet (everything there belongs to it).
void skipLine(ByteRange& in)
{
    char const* const lf = std::find(in.begin(), in.end(), '\n');
    in = ByteRange(lf == in.end() ? in.end() : lf + 1, in.end());
}

unsigned int const COLLAPSE_PERIOD = 10;

} // namespace
} // namespace detail

ChunkedTransferFilter::ChunkedTransferFilter() : m_lostSync(false) {}

ByteRange ChunkedTransferFilter::process(ByteRange& in)
{
    bool decoded = false;
    while (!in.empty()) {
        detail::ChunkLine const line = detail::readChunkSizeLine(in.begin(), in.end(), false);
        if (line.status == detail::ChunkLineStatus::Incomplete)
            break;
        // Bytes decoded before a break go on first; the next call meets the break.
        if (line.status == detail::ChunkLineStatus::Rejected) {
            if (decoded)
                break;
            loseSync("Chunk size line is not a hexadecimal size");
            detail::skipLine(in);
            continue;
        }
        std::size_t const chunk = line.length + static_cast<std::size_t>(line.size);
        int const close = detail::chunkDataClose(in.begin(), in.size(), chunk);
        if (close < 0)
            break;
        if (close == 0) {
            if (decoded)
                break;
            loseSync("Chunk data is not followed by CR LF");
            in = ByteRange(in.begin() + line.length, in.end());
            continue;
        }
        if (!m_pending.append(in.begin() + line.length, static_cast<std::size_t>(line.size))) {
            if (decoded)
                break;
            loseSync("Decoded data not taken by the next filter passed its limit");
        } else {
            decoded = true;
            m_lostSync = false;
        }
        in = ByteRange(in.begin() + chunk + static_cast<std::size_t>(close), in.end());
    }
    if (decoded)
        return m_pending.readable();
    ByteRange const pending = m_pending.readable();
    return ByteRange(pending.begin(), pending.begin());
}

void ChunkedTransferFilter::consume(ByteRange rest)
{
    m_pending.consumeTo(rest.begin());
}

void ChunkedTransferFilter::loseSync(char const* reason)
{
    // Decoded bytes from before the break were left by the next filter; after the break they
    // would be read as belonging to what follows.
    m_pending.discard();
    if (m_lostSync)
        return;
    m_lostSync = true;
    ZELM_LOG_COLLAPSED(*this, getLogger(), LogLevel::Warning, detail::COLLAPSE_PERIOD,
                       reason << ", skipping to the next chunk");
    emitInfo(boost::any(FilterInfo::StreamOutOfSync()));
}

ChunkedTransferEncodingFilter::ChunkedTransferEncodingFilter() : m_lostSync(false) {}

ByteRange ChunkedTransferEncodingFilter::process(ByteRange& in)
{
    ByteRange nothing(in.begin(), in.begin());
    while (in.size() >= 2) {
        nothing = ByteRange(in.begin(), in.begin());
        detail::ChunkLine const line = detail::readChunkSizeLine(in.begin(), in.end(), true);
        if (line.status == detail::ChunkLineStatus::Incomplete) {
            checkTimeout(true);
            return nothing;
        }
        if (line.status == detail::ChunkLineStatus::Rejected) {
            if (!m_lostSync) {
                m_lostSync = true;
                ZELM_LOG_COLLAPSED(*this, getLogger(), LogLevel::Warning, detail::COLLAPSE_PERIOD,
                                   "Failed to parse chunked header, trying to restore stream...");
                emitInfo(boost::any(FilterInfo::StreamOutOfSync()));
            }
            detail::skipLine(in);
            continue;
        }
        std::size_t const chunk = line.length + static_cast<std::size_t>(line.size);
        int const close = detail::chunkDataClose(in.begin(), in.size(), chunk);
        if (close < 0) {
            checkTimeout(false);
            return nothing;
        }
        if (close == 0) {
            if (!m_lostSync) {
                m_lostSync = true;
                ZELM_LOG_COLLAPSED(*this, getLogger(), LogLevel::Warning, detail::COLLAPSE_PERIOD,
                                   "Chunk data is not followed by CR LF, trying to restore stream...");
                emitInfo(boost::any(FilterInfo::StreamOutOfSync()));
            }
            in = ByteRange(in.begin() + line.length, in.end());
            continue;
        }
        char const* const data = in.begin() + line.length;
        in = ByteRange(in.begin() + chunk + static_cast<std::size_t>(close), in.end());
        if (!m_pending.append(data, static_cast<std::size_t>(line.size))) {
            ZELM_LOG_COLLAPSED(*this, getLogger(), LogLevel::Warning, detail::COLLAPSE_PERIOD,
                               "Decoded data not taken by the next filter passed its limit, trying to restore stream...");
            emitInfo(boost::any(FilterInfo::StreamOutOfSync()));
            continue;
        }
        m_lostSync = false;
        updateTime();
        return m_pending.readable();
    }
    return ByteRange(in.begin(), in.begin());
}

void ChunkedTransferEncodingFilter::checkTimeout(bool lineIncomplete)
{
    if (!proccessTimeout())
        return;
    if (lineIncomplete)
        ZELM_LOG_COLLAPSED(*this, getLogger(), LogLevel::Warning, detail::COLLAPSE_PERIOD, "Timeout occured");
    else
        ZELM_LOG_COLLAPSED(*this, getLogger(), LogLevel::Warning, detail::COLLAPSE_PERIOD, "Timeout occured.");
}

void ChunkedTransferEncodingFilter::consume(ByteRange rest)
{
    m_pending.consumeTo(rest.begin());
}

void ChunkedTransferEncodingFilter::handleInfo(boost::any const& info)
{
    if (FilterInfo::is<FilterInfo::StreamOutOfSync>(info))
        m_pending.discard();
}

} // namespace Utility
} // namespace Zelm
