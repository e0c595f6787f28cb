// Fuzz target for the MD5 digest: arbitrary splits of the input through update, the stream path and
// the one-shot constructor must give one digest, and it must be OpenSSL's.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include <openssl/evp.h>

#include "core/Md5.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    using Zelm::Utility::md5;
    if (size > 1 << 20)
        return 0;
    unsigned const n = static_cast<unsigned>(size);

    md5 whole(data, n);
    unsigned char const* expected = whole.digest().value();

    // Piece sizes taken from the data itself, so the fuzzer explores block boundaries.
    md5 pieces;
    for (size_t at = 0; at < size;) {
        size_t const step = std::min<size_t>(size - at, data[at] % 131);
        pieces.update(data + at, static_cast<unsigned>(step));
        at += step ? step : 1;
        if (!step)
            pieces.update(data + at - 1, 1);
    }
    check(std::memcmp(pieces.digest().value(), expected, 16) == 0);

    std::istringstream in(std::string(reinterpret_cast<char const*>(data), size));
    md5 streamed(in);
    check(streamed.good());
    check(std::memcmp(streamed.digest().value(), expected, 16) == 0);
    check(std::strcmp(streamed.digest().hex_str_value(), whole.digest().hex_str_value()) == 0);

    unsigned char openssl[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    check(EVP_Digest(data, size, openssl, &len, EVP_md5(), nullptr) == 1 && len == 16);
    check(std::memcmp(openssl, expected, 16) == 0);
    return 0;
}
