// Fuzz target for the header-block grammars (lax and strict) and the stream reader of headers:
// positions stay inside the range, failures leave them alone, stored values hold no line break
// (folded lines included), and the header set's text forms never fail on what was read.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "http/HttpHeaders.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void parse(std::string const& text, bool strict)
{
    char const* const begin = text.data();
    char const* const end = begin + text.size();
    char const* first = begin;
    Zelm::http::HttpHeaders headers;
    bool const ok = strict ? Zelm::Utility::parseHeadersStrictly(first, end, headers)
                           : Zelm::Utility::parseHeaders(first, end, headers);
    check(ok ? (first > begin && first <= end) : first == begin);
    for (auto const& pair : headers) {
        check(!pair.first.empty());
        check(pair.second.find_first_of("\r\n") == std::string::npos);
    }
    if (ok) {
        std::ostringstream out;
        out << headers;
        check(!out.fail());
    }
    headers.toLogString();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string const text(reinterpret_cast<char const*>(data), size);
    parse(text, false);
    parse(text, true);
    std::istringstream in(text);
    Zelm::http::HttpHeaders read;
    in >> read;
    for (auto const& pair : read) {
        check(Zelm::http::isValidHeaderName(pair.first));
        // Continuation lines are unfolded into spaces: no value keeps a line feed.
        check(pair.second.find('\n') == std::string::npos);
    }
    return 0;
}
