// The OAuth2 answers' value search: any body and key, a value that never holds the closing quote
// and never reaches past the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "AsyncHttp.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 1)
        return 0;
    std::size_t const keyLength = data[0] % 16;
    if (size < 1 + keyLength)
        return 0;
    std::string const key(reinterpret_cast<char const*>(data + 1), keyLength);
    std::vector<char> const body(data + 1 + keyLength, data + size);
    std::string const value = Zelm::http::extractJsonString(key, body);
    if (value.size() > body.size() || value.find('"') != std::string::npos)
        std::abort();
    if (!value.empty() && std::string(body.begin(), body.end()).find("\"" + key + "\":\"" + value) == std::string::npos)
        std::abort();
    return 0;
}
