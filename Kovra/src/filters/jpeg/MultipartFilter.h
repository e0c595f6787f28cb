// Motion JPEG over HTTP: a multipart body (RFC 2046, as cameras send multipart/x-mixed-replace)
// cut into its part bodies. The filter stands at the head of a driver's chain, fed from the HTTP
// response through the chain's streambuf entry, so that the bytes it leaves are offered again with
// the next read; bodies go on as ranges into that input, never copied.
//
// Cameras get the format wrong in many ways, and each is tolerated: a boundary not announced in
// the header is learnt from the stream; the header's boundary may or may not begin with "--"; a
// part's Content-Length is used when it is present and valid, the next boundary otherwise; a part
// with a length need not have a line break before the next delimiter; header blocks may end with
// their Content-Length line instead of an empty line; a stream whose first line is a delimiter of
// another boundary than the header announced uses that one once the line comes again before the
// announced one; delimiter lines may end in CR CR LF; a stream that opens with part headers
// without a delimiter line before them has its first part read from them. A part above the size
// limit is skipped, so the feeder never holds more than one part's worth of bytes.
#pragma once

#include <cstdint>
#include <string>

#include "LoggerHelper.h"
#include "filters/FilterTraits.h"
#include "http/HttpHeaders.h"
#include "sdk/Logger.h"

namespace Zelm {
namespace Utility {

// "--": what a delimiter line starts with before the boundary (RFC 2046 5.1.1).
extern std::string const MULTIPART_PREFIX;

namespace detail {

class MultipartFilterCore : public LoggerDetail::LogCollapserMaker {
public:
    enum State : std::uint32_t {
        LearnBoundary = 0,   // findFirstApropriateBoundary
        OpeningBoundary = 1, // findFirstBoundary
        PartHeaders = 2,     // readHeaders
        ContentLength = 3,   // readContentLength
        ClosingBoundary = 4, // findSecondBoundary
        BodyComplete = 5,
    };

    MultipartFilterCore();
    virtual ~MultipartFilterCore();

    virtual ILogger* getLogger() const = 0;

    // The delimiter to look for; "--" is put in front unless the value begins with it. Throws
    // std::runtime_error "boundary is empty!" for an empty value.
    MultipartFilterCore& boundary(std::string const& value);
    std::string const& boundary() const { return m_boundary; }
    // Learns the boundary from the first delimiter line of the stream.
    void useFirstBoundary();
    // Accepts a header block that ends with its Content-Length line instead of an empty line.
    void enableProcessHeaderWithoutEnd();

    // The next complete part body (a range inside in, whose begin moves past it), or nothing
    // while more input is needed. Without a boundary (and not learning one) input is discarded.
    ByteRange process(ByteRange& in);
    void consume(ByteRange) {}

    bool findFirstApropriateBoundary(ByteRange& in);
    bool findFirstBoundary(ByteRange& in);
    bool readHeaders(ByteRange& in);
    bool readContentLength(ByteRange& in);
    bool findSecondBoundary(ByteRange& in);
    void advanceBegin(ByteRange& in, unsigned long count);
    void resetMultipartFilterState();

    std::uint32_t state() const { return m_state; }
    http::HttpHeaders const& headers() const { return m_headers; }

protected:
    bool m_processHeaderWithoutEnd;
    std::string m_boundary;
    std::uint64_t m_offset;
    std::uint64_t m_frameEnd;
    std::uint32_t m_state;
    std::int32_t m_contentLength;
    http::HttpHeaders m_headers;

private:
    // Where the boundary occurs in [from, end), or null; partial is set to where a match that the
    // input cuts off begins (end when there is none).
    char const* searchBoundary(char const* from, char const* end, char const*& partial) const;
    // Drops the part under way: its bytes so far are taken and the next opening boundary looked for.
    void skipPart(ByteRange& in, char const* upTo, std::uint64_t size);
    // The first line of the stream, read once before the first opening boundary is looked for;
    // false while it is incomplete, or while what follows it has not yet told whether it is a
    // delimiter line or a preamble's.
    bool readOpening(ByteRange& in);

    // The stream's first line is still to be read by readOpening.
    bool m_streamStart;
    // How far from the first line readOpening has looked for what decides it.
    std::size_t m_openingScanned;
};

} // namespace detail

// The policy of how bodies go on; the default adds nothing.
struct FrameMultiplexerDefault {
};

template <class Policy>
class MultipartFilterBase : public detail::MultipartFilterCore, public Policy {
public:
    MultipartFilterBase& boundary(std::string const& value)
    {
        MultipartFilterCore::boundary(value);
        return *this;
    }
    using MultipartFilterCore::boundary;
};

} // namespace Utility
} // namespace Zelm
