// Parsing and printing of the packed driver version.
#include "DeviceInfo/src/Version.h"

#include <boost/xpressive/xpressive_static.hpp>

namespace Zelm {
namespace GDRV {

namespace {

// Digit runs are checked against 32 bits first, so that an absurdly long run fails instead of
// wrapping into the range of a small number.
bool toNumber(std::string const& digits, std::uint32_t& number)
{
    std::uint64_t value = 0;
    for (char c : digits) {
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 0xFFFFFFFFu)
            return false;
    }
    number = static_cast<std::uint32_t>(value);
    return true;
}

} // namespace

bool Version::fromString(std::string const& text)
{
    using namespace boost::xpressive;
    value = 0;
    static sregex const pattern = (s1 = +_d) >> '.' >> (s2 = +_d) >> !('.' >> (s3 = +_d));
    smatch match;
    if (!regex_match(text, match, pattern))
        return false;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
    if (!toNumber(match[1].str(), major) || !toNumber(match[2].str(), minor))
        return false;
    if (match[3].matched && !toNumber(match[3].str(), build))
        return false;
    if (major > 255 || minor > 255 || build > 255)
        return false;
    value = major * 65536 + minor * 256 + build;
    return true;
}

std::string Version::toString() const
{
    if (value == 0)
        return std::string();
    return std::to_string((value >> 16) & 0xFF) + "." + std::to_string((value >> 8) & 0xFF) + "."
        + std::to_string(value & 0xFF);
}

} // namespace GDRV
} // namespace Zelm
