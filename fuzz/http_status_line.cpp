// Fuzz target for the status-line grammar shared by HTTP and RTSP replies: it must never read past
// the range, must leave the position alone on failure, and a parsed reason never holds CR or LF.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/HttpHeaders.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string const text(reinterpret_cast<char const*>(data), size);
    char const* const begin = text.data();
    char const* const end = begin + text.size();
    char const* first = begin;
    Zelm::Utility::StatusLine line;
    bool const ok = Zelm::Utility::parseStatusLine(first, end, line);
    if (!ok && first != begin)
        std::abort();
    if (ok) {
        if (first <= begin || first > end || line.protocol.empty())
            std::abort();
        if (line.reason && line.reason->find_first_of("\r\n") != std::string::npos)
            std::abort();
    }
    return 0;
}
