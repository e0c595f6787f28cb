// Fuzz target for WWW-Authenticate handling: challenges (one per input line) go through
// updateHttpAuthorizer; whatever authoriser results must stamp requests without ever putting a
// line break into the Authorization value.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/HttpAuthorizer.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    using namespace Zelm::http;
    if (size < 1)
        return 0;
    // Byte 0 only steers: bit 0 sets digestOnly and bit 1 picks the starting authoriser, so a
    // value of 3 turns on both. The challenges begin at byte 1.
    bool const digestOnly = data[0] & 1;
    bool const startWithDigest = data[0] & 2;
    std::string const text(reinterpret_cast<char const*>(data) + 1, size - 1);

    HttpResponse response;
    response.status = 401;
    std::size_t begin = 0;
    // The bound is inclusive, so an empty text still yields one empty challenge, and "a\n" yields
    // "a" and then an empty one.
    while (begin <= text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        response.headers.insert(std::make_pair("WWW-Authenticate", text.substr(begin, end - begin)));
        begin = end + 1;
    }
    try {
        // Gets the whole text, line breaks included. A runtime_error counts as an ordinary
        // refusal; another exception type would end the run.
        DigestAuthorizer::parseWWWAuthenticate(text, nullptr);
    } catch (std::runtime_error const&) {
    }
    boost::shared_ptr<IHttpAuthorizer> authorizer;
    if (startWithDigest)
        authorizer.reset(new DigestAuthorizer("Digest realm=\"r\", nonce=\"n\"", nullptr));
    updateHttpAuthorizer(authorizer, response, digestOnly, nullptr);
    if (authorizer) {
        HttpRequest request("GET", "/path");
        authorizer->generateAuthHeader(request, "user", "password");
        // Repeats the call on the same request and authoriser to exercise reuse; the test below
        // sees the value left after both.
        authorizer->generateAuthHeader(request, "user", "password");
        std::string const& value = request.headers.get(HTTP_HEADER_AUTHORIZATION);
        if (!isSingleLine(value))
            std::abort();
    }
    return 0;
}
