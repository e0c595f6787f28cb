// Interleaved frames of RTSP over TCP (RFC 2326 section 10.12), and RTSP answers found between them.
#include "rtsp/RtspInterleaved.h"

#include <cstring>

#include "Limits.h"
#include "http/HttpHeaders.h"
#include "rtsp/RtspConstants.h"

namespace Zelm {
namespace http {

namespace {

char const REPLY_START[] = "RTSP/";
std::size_t const REPLY_START_SIZE = sizeof(REPLY_START) - 1;

char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The Content-Length of a head, 0 without one; -1 when it is no number or above the limit.
long long headContentLength(char const* begin, char const* end)
{
    static char const NAME[] = "content-length";
    std::size_t const nameSize = sizeof(NAME) - 1;
    char const* line = begin;
    while (line < end) {
        char const* eol = static_cast<char const*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
        if (!eol)
            eol = end;
        if (static_cast<std::size_t>(eol - line) > nameSize) {
            std::size_t i = 0;
            while (i < nameSize && lower(line[i]) == NAME[i])
                ++i;
            if (i == nameSize) {
                char const* p = line + nameSize;
                while (p < eol && (*p == ' ' || *p == '\t'))
                    ++p;
                if (p < eol && *p == ':') {
                    ++p;
                    while (p < eol && (*p == ' ' || *p == '\t'))
                        ++p;
                    long long value = 0;
                    bool digits = false;
                    while (p < eol && *p >= '0' && *p <= '9') {
                        value = value * 10 + (*p - '0');
                        digits = true;
                        if (value > static_cast<long long>(Limits::RTSP_CONTENT_LENGTH))
                            return -1;
                        ++p;
                    }
                    return digits ? value : -1;
                }
            }
        }
        line = eol + 1;
    }
    return 0;
}

} // namespace

bool findInterleavedFrame(boost::iterator_range<char const*>& range, RTSPInterleavedHeader& out)
{
    char const* p = range.begin();
    char const* const end = range.end();
    while (p != end) {
        char const c = *p;
        if (c == RTSP_INTERLEAVED_MAGIC) {
            range = boost::iterator_range<char const*>(p, end);
            std::size_t const available = static_cast<std::size_t>(end - p);
            if (available < 4)
                return false;
            out.magic = static_cast<unsigned char>(p[0]);
            out.channel = static_cast<unsigned char>(p[1]);
            out.length = static_cast<std::uint16_t>((static_cast<unsigned char>(p[2]) << 8) | static_cast<unsigned char>(p[3]));
            return available >= 4u + out.length;
        }
        if (c != REPLY_START[0]) {
            ++p;
            continue;
        }
        // An answer between frames: skipped whole, head and body, so that a '$' in it is no frame.
        std::size_t const available = static_cast<std::size_t>(end - p);
        std::size_t const compared = available < REPLY_START_SIZE ? available : REPLY_START_SIZE;
        if (std::memcmp(p, REPLY_START, compared) != 0) {
            ++p;
            continue;
        }
        if (compared < REPLY_START_SIZE) {
            range = boost::iterator_range<char const*>(p, end);
            return false; // maybe an answer: wait for its next bytes
        }
        auto const head = http::findHeadEnd(p, end);
        char const* const headEnd = head.first;
        if (!head.second) {
            if (available <= Limits::RTSP_INTERLEAVED_ANSWER_HEAD) {
                range = boost::iterator_range<char const*>(p, end);
                return false;
            }
            ++p; // a head without end within the limit is garbage: scan on
            continue;
        }
        long long const body = headContentLength(p, headEnd);
        if (body < 0) {
            p = headEnd; // an unreadable or oversized length: drop the head, find the next frame
            continue;
        }
        if (static_cast<std::size_t>(end - headEnd) < static_cast<std::size_t>(body)) {
            range = boost::iterator_range<char const*>(p, end);
            return false;
        }
        p = headEnd + body;
    }
    range = boost::iterator_range<char const*>(end, end);
    return false;
}

boost::iterator_range<char const*> RTSPInterleavedFilter::process(boost::iterator_range<char const*>& input)
{
    RTSPInterleavedHeader header;
    while (findInterleavedFrame(input, header)) {
        char const* const payload = input.begin() + 4;
        char const* const frameEnd = payload + header.length;
        input = boost::iterator_range<char const*>(frameEnd, input.end());
        // Frames of other channels and empty ones are consumed without ending the caller's loop.
        if (header.channel == m_channel && header.length != 0)
            return boost::iterator_range<char const*>(payload, frameEnd);
    }
    return boost::iterator_range<char const*>(input.begin(), input.begin());
}

void RTSPDeInterleavingFilter::setSink(std::uint32_t channel, IRTSPPacketSink* sink)
{
    if (sink)
        m_sinks[channel] = sink;
    else
        m_sinks.erase(channel);
}

void RTSPDeInterleavingFilter::removeSink(std::uint32_t channel)
{
    m_sinks.erase(channel);
}

boost::iterator_range<char const*> RTSPDeInterleavingFilter::process(boost::iterator_range<char const*>& input)
{
    RTSPInterleavedHeader header;
    while (findInterleavedFrame(input, header)) {
        char const* const payload = input.begin() + 4;
        char const* const frameEnd = payload + header.length;
        input = boost::iterator_range<char const*>(frameEnd, input.end());
        auto const found = m_sinks.find(header.channel);
        if (found != m_sinks.end())
            found->second->onPacket(payload, frameEnd);
        if (header.length != 0)
            return boost::iterator_range<char const*>(payload, frameEnd);
    }
    return boost::iterator_range<char const*>(input.begin(), input.begin());
}

} // namespace http
} // namespace Zelm
