// The response-head path of the asynchronous HTTP client as a device drives it: the head-end read
// condition fed in random pieces (as reads deliver them), the head parser and the decisions taken
// on the head (Content-Length, transfer coding). The match must not depend on how the bytes were
// split, and never reach past the bytes read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/streambuf.hpp>

#include "AsyncHttp.h"

using namespace Zelm::http;

namespace {

typedef boost::asio::buffers_iterator<boost::asio::streambuf::const_buffers_type> Iterator;

// Feeds the bytes piece by piece like read_until does; the head length or 0.
std::size_t readHead(std::string const& bytes, std::uint8_t const* splits, std::size_t splitCount, bool& tooLarge,
    std::size_t limit)
{
    boost::asio::streambuf buffer;
    std::size_t offset = 0;
    std::size_t search = 0;
    std::size_t piece = 0;
    while (offset < bytes.size()) {
        std::size_t const size = splitCount ? 1 + splits[piece++ % splitCount] : bytes.size();
        std::size_t const take = std::min(size, bytes.size() - offset);
        auto target = buffer.prepare(take);
        std::memcpy(target.data(), bytes.data() + offset, take);
        buffer.commit(take);
        offset += take;
        Iterator const begin = Iterator::begin(buffer.data());
        Iterator const end = Iterator::end(buffer.data());
        detail::responseHeadEnd match(buffer, tooLarge, limit);
        std::pair<Iterator, bool> const result = match(begin + static_cast<std::ptrdiff_t>(search), end);
        if (result.second) {
            std::size_t const n = static_cast<std::size_t>(result.first - begin);
            if (n > buffer.size())
                std::abort();
            return n;
        }
        search = static_cast<std::size_t>(result.first - begin);
        if (search > buffer.size())
            std::abort();
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 2)
        return 0;
    std::size_t const splitCount = data[0] % 8;
    if (size < 1 + splitCount)
        return 0;
    std::uint8_t const* splits = data + 1;
    std::string const bytes(reinterpret_cast<char const*>(data + 1 + splitCount), size - 1 - splitCount);
    std::size_t const limit = 4096;

    bool tooLargeWhole = false;
    bool tooLargeSplit = false;
    std::size_t const whole = readHead(bytes, nullptr, 0, tooLargeWhole, limit);
    std::size_t const split = readHead(bytes, splits, splitCount, tooLargeSplit, limit);
    // Past the limit the outcome may differ with the piece sizes; below it, it must not.
    if (!tooLargeWhole && !tooLargeSplit && whole != split)
        std::abort();
    if (whole == 0 || tooLargeWhole)
        return 0;

    HttpResponse response;
    bool persistent = false;
    std::size_t const skip = detail::leadingLineEnds(bytes.data(), whole);
    if (skip > whole)
        std::abort();
    boost::system::error_code const result =
        detail::parseResponseHead(bytes.data() + skip, whole - skip, response, &persistent);
    if (result && result.category() != get_http_category() && persistent)
        std::abort(); // a head that does not parse keeps no connection
    if (!result || result.category() == get_http_category()) {
        std::uint64_t length = 0;
        detail::parseContentLength(response.headers.get(HTTP_HEADER_CONTENT_LENGTH), length);
        detail::isChunkedCoding(response.headers.get(HTTP_HEADER_TRANSFER_ENCODING));
        (void)response.headers.get(HTTP_HEADER_WWW_AUTHENTICATE);
    }
    // The event splitter over the same bytes: an end it finds lies inside them.
    if (char const* end = detail::eventEnd(bytes.data(), bytes.data() + bytes.size()))
        if (end > bytes.data() + bytes.size())
            std::abort();
    return 0;
}
