// Fuzz target for the splitting of a server-sent event stream as a device drives it: the event
// read condition fed in random pieces (as reads deliver them) must find the same events as over
// the whole stream (up to the line ends that close them, since a CR that ends a read is taken as
// a whole empty line), never reach past the bytes read, and only blocks with a field count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/streambuf.hpp>

#include "AsyncHttp.h"

using namespace Zelm::http;

namespace {

typedef boost::asio::buffers_iterator<boost::asio::streambuf::const_buffers_type> Iterator;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

std::string withoutLineEnds(std::string text)
{
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    return text;
}

// The field blocks found when the bytes arrive in the given pieces (0 splits: all at once).
std::vector<std::string> events(std::string const& bytes, std::uint8_t const* splits, std::size_t splitCount)
{
    std::vector<std::string> found;
    boost::asio::streambuf buffer;
    std::size_t offset = 0;
    std::size_t search = 0;
    std::size_t piece = 0;
    bool tooLarge = false;
    for (;;) {
        Iterator const begin = Iterator::begin(buffer.data());
        Iterator const end = Iterator::end(buffer.data());
        detail::EventEndMatch match(buffer, tooLarge);
        std::pair<Iterator, bool> const result = match(begin + static_cast<std::ptrdiff_t>(search), end);
        std::size_t const at = static_cast<std::size_t>(result.first - begin);
        check(at <= buffer.size());
        if (result.second) {
            check(!tooLarge);
            char const* const data = static_cast<char const*>(buffer.data().data());
            if (detail::hasEventField(data, data + at))
                found.push_back(withoutLineEnds(std::string(data, at)));
            buffer.consume(at);
            search = 0;
            continue;
        }
        search = at;
        if (offset == bytes.size())
            break;
        std::size_t const size = splitCount ? 1 + splits[piece++ % splitCount] : bytes.size();
        std::size_t const take = std::min(size, bytes.size() - offset);
        auto target = buffer.prepare(take);
        std::memcpy(target.data(), bytes.data() + offset, take);
        buffer.commit(take);
        offset += take;
    }
    return found;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 2 || size > 65536)
        return 0;
    std::size_t const splitCount = data[0] % 8;
    if (size < 1 + splitCount)
        return 0;
    std::string const bytes(reinterpret_cast<char const*>(data + 1 + splitCount), size - 1 - splitCount);
    check(events(bytes, nullptr, 0) == events(bytes, data + 1, splitCount));
    return 0;
}
