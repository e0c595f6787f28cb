// Masking of passwords in URLs written to logs.
#include "http/UrlMask.h"

#include <boost/algorithm/string/predicate.hpp>

namespace Zelm {
namespace http {
namespace detail {

namespace {

bool isPasswordKey(std::string const& key)
{
    return boost::algorithm::iequals(key, "password") || boost::algorithm::iequals(key, "passwd")
        || boost::algorithm::iequals(key, "pwd") || boost::algorithm::iequals(key, "pass");
}

} // namespace

std::string maskUrlPassword(std::string const& url)
{
    std::string out = url;
    // User information: between "//" (or the start) and the first '@' before the path.
    std::size_t start = out.find("//");
    start = start == std::string::npos ? 0 : start + 2;
    std::size_t const pathStart = out.find_first_of("/?#", start);
    std::size_t const at = out.rfind('@', pathStart == std::string::npos ? std::string::npos : pathStart);
    if (at != std::string::npos && at >= start) {
        std::size_t const colon = out.find(':', start);
        if (colon != std::string::npos && colon < at)
            out.replace(colon + 1, at - colon - 1, "***");
    }
    std::size_t const query = out.find('?');
    if (query == std::string::npos)
        return out;
    std::size_t position = query + 1;
    while (position < out.size()) {
        std::size_t end = out.find_first_of("&#", position);
        if (end == std::string::npos)
            end = out.size();
        std::size_t const equals = out.find('=', position);
        if (equals != std::string::npos && equals < end && isPasswordKey(out.substr(position, equals - position))) {
            out.replace(equals + 1, end - equals - 1, "***");
            end = equals + 4;
        }
        if (end >= out.size() || out[end] == '#')
            break;
        position = end + 1;
    }
    return out;
}

} // namespace detail
} // namespace http
} // namespace Zelm
