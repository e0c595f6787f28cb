// Fuzz target for the Base64 decoders: the buffer decoder into exact-size destinations (any write
// past them is an ASan report), the string and chunk decoders against each other where their rules
// agree, and every decoder against OpenSSL on canonical text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <openssl/evp.h>

#include "core/Base64.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

std::string chainDecode(std::string const& text, bool& ok)
{
    std::vector<char> sink;
    boost::iostreams::filtering_ostream os;
    os.push(Zelm::Base64::Decoder(), 128);
    os.push(boost::iostreams::back_inserter(sink));
    os.write(text.data(), static_cast<std::streamsize>(text.size()));
    os.flush();
    ok = os.good();
    return std::string(sink.begin(), sink.end());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    using namespace Zelm::Base64;
    if (size > 1 << 16)
        return 0;
    char const* src = reinterpret_cast<char const*>(data);
    unsigned const n = static_cast<unsigned>(size);

    // Buffer decoder: ask for the size, then decode into exactly that many bytes.
    unsigned needed = 0;
    int rc = Decode(src, n, nullptr, 0, &needed);
    std::string buffered;
    bool bufferedOk = false;
    if (rc == -2 || rc == 0) {
        std::unique_ptr<char[]> exact(new char[needed ? needed : 1]);
        unsigned outLen = 0;
        int const rc2 = Decode(src, n, needed ? exact.get() : nullptr, needed, &outLen);
        check(rc2 == 0 || rc2 == -1);
        if (rc2 == 0) {
            check(outLen == needed);
            buffered.assign(exact.get(), outLen);
            bufferedOk = true;
        }
        // One byte more receives the NUL.
        std::unique_ptr<char[]> roomy(new char[needed + 1]);
        if (Decode(src, n, roomy.get(), needed + 1, &outLen) == 0)
            check(roomy[needed] == '\0');
    }

    // The entry without a size, on a NUL-terminated copy, into the documented 3 * groups + 1 bytes.
    {
        std::string const terminated(src, size);
        unsigned textLen = n;
        if (textLen >= 2 && src[0] == '+' && src[1] == ' ')
            textLen -= 2;
        unsigned const room = textLen / 4 * 3 + 1;
        std::unique_ptr<char[]> dst(new char[room]);
        unsigned outLen = 0;
        int const legacy = Decode(terminated.c_str(), n, dst.get(), &outLen);
        check(legacy == 0 || legacy == -1);
        check((legacy == 0) == bufferedOk);
        if (legacy == 0)
            check(std::string(dst.get(), outLen) == buffered && dst[outLen] == '\0');
    }

    // String and chunk decoders: the same rule apart from the URL-safe alphabet.
    std::string const text(src, size);
    std::string const strict = base64Decode(text);
    std::vector<char> chunk;
    bool chunkOk = true;
    try {
        chunk = Decoder::decode(src, static_cast<long>(size));
    } catch (std::runtime_error const&) {
        chunkOk = false;
    }
    std::string standardised = text;
    bool urlSafe = false;
    for (char& c : standardised) {
        if (c == '-' || c == '_') {
            c = c == '-' ? '+' : '/';
            urlSafe = true;
        }
    }
    if (!chunkOk)
        check(strict.empty());
    else if (!urlSafe)
        check(strict == std::string(chunk.begin(), chunk.end()));
    else
        check(base64Decode(standardised) == std::string(chunk.begin(), chunk.end()));

    bool chainOk = false;
    std::string const chained = chainDecode(text, chainOk);

    // Canonical text (what an encoder writes): every decoder gives the same bytes, as OpenSSL does.
    if (!text.empty() && base64Encode(strict) == text) {
        check(bufferedOk && buffered == strict);
        check(chainOk && chained == strict);
        std::vector<unsigned char> openssl(size / 4 * 3 + 1);
        int const len = EVP_DecodeBlock(openssl.data(), data, static_cast<int>(size));
        check(len >= 0 && static_cast<size_t>(len) >= strict.size());
        check(std::memcmp(openssl.data(), strict.data(), strict.size()) == 0);
    }
    return 0;
}
