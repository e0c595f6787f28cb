// Fuzz target: prepareBuffer over protocol buffers a device sends back (RTSP and HTTP answers).
// Checks the shape of the result and that no Authorization value survives unmasked.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/FileLogger.h"

namespace {

// Covers the space and the range from tab to carriage return, so the result doesn't depend on the
// locale.
bool isSpace(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Only the text is folded to lower case, so the name must be passed in lower case. Text that ends
// before the name does is no match.
bool startsWithNoCase(std::string const& text, std::size_t at, char const* lowerName)
{
    for (; *lowerName; ++lowerName, ++at)
        if (at >= text.size() || static_cast<char>(std::tolower(static_cast<unsigned char>(text[at]))) != *lowerName)
            return false;
    return true;
}

// A credentials line keeps at most its scheme word (one token), followed by "***".
void checkMasked(std::string const& line)
{
    std::size_t p = 0;
    // The unsigned cast keeps bytes from 0x80 up from counting as control characters.
    while (p < line.size() && (static_cast<unsigned char>(line[p]) <= ' ' || line[p] == 0x7f))
        ++p;
    // Names are matched at the line's first visible character, so the shorter one doesn't find
    // itself inside the proxy header.
    for (char const* name : {"authorization", "proxy-authorization"}) {
        if (!startsWithNoCase(line, p, name))
            continue;
        std::size_t colon = p + std::char_traits<char>::length(name);
        while (colon < line.size() && (line[colon] == ' ' || line[colon] == '\t'))
            ++colon;
        // Without a colon next, this is a longer name or plain text, not the header.
        if (colon >= line.size() || line[colon] != ':')
            continue;
        std::string value = line.substr(colon + 1);
        std::size_t start = 0;
        while (start < value.size() && isSpace(static_cast<unsigned char>(value[start])))
            ++start;
        value.erase(0, start);
        if (value.empty())
            return;
        if (value.size() < 3 || value.compare(value.size() - 3, 3, "***") != 0)
            std::abort();
        // "Basic ***" leaves "Basic " and, less one space, "Basic", which passes; "Basic abc***"
        // leaves "Basic abc", whose inner space aborts.
        std::string scheme = value.substr(0, value.size() - 3);
        if (!scheme.empty() && scheme.back() == ' ')
            scheme.pop_back();
        for (char c : scheme)
            if (isSpace(static_cast<unsigned char>(c)))
                std::abort();
        return;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string const input(reinterpret_cast<char const*>(data), size);
    std::string const prefix = "\t\t";
    std::string const out = Zelm::LoggerDetail::prepareBuffer(input, prefix.c_str());

    // Ten bytes of input may give at most 2 + 10 + 40 = 52 bytes.
    if (out.size() > prefix.size() + input.size() + 4 * input.size())
        std::abort();
    // Must come before the next check, as back() needs a non-empty string.
    if (out.empty())
        return 0;
    if (out.compare(0, prefix.size(), prefix) != 0 || isSpace(static_cast<unsigned char>(out.back()))
        || out.find('\r') != std::string::npos)
        std::abort();
    // Every line starts with the prefix and is checked for unmasked credentials.
    std::size_t start = 0;
    while (start <= out.size()) {
        if (out.compare(start, prefix.size(), prefix) != 0)
            std::abort();
        std::size_t const end = out.find('\n', start);
        // For "\t\tab\n\t\tcd" the first end is 4, so 4 - 0 - 2 = 2 characters are taken. The
        // prefix matched above holds no newline, so the subtraction can't wrap.
        std::string const line = out.substr(start + prefix.size(), end == std::string::npos ? std::string::npos : end - start - prefix.size());
        if (line.find('\t') != std::string::npos || line.find("  ") != std::string::npos)
            std::abort();
        checkMasked(line);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return 0;
}
