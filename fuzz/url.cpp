// Fuzz target for URL parsing (SSDP LOCATION values come from the network): both grammars, no DNS.
// A parsed port is always a TCP port and a parsed path never holds a line break.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/Url.h"

namespace {

void check(Zelm::Utility::UrlInfo const& info)
{
    if (info.port && (*info.port < 0 || *info.port > 65535))
        std::abort();
    if (info.host.empty() || info.path.find_first_of("\r\n") != std::string::npos)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string const text(reinterpret_cast<char const*>(data), size);
    Zelm::Utility::UrlInfo info;
    if (Zelm::Utility::parseUrl(text, info))
        check(info);
    Zelm::Utility::UrlInfo rtmp;
    if (Zelm::Utility::parseRtmpUrl(text, rtmp))
        check(rtmp);
    return 0;
}
