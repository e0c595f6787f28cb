// Small text helpers: trimming, decimal separators, marker replacement, wide text, file writing,
// printable forms of binary data.
#include "core/StringUtils.h"

#include <cctype>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <locale.h>
#include <stdexcept>

namespace Zelm {
namespace Utility {

namespace {

char const kHexDigits[] = "0123456789ABCDEF";

bool isBlank(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool writeFile(std::string const& path, char const* data, std::size_t size)
{
    std::ofstream out(path, std::ios_base::out | std::ios_base::trunc | std::ios_base::binary);
    if (!out)
        return false;
    out.write(data, static_cast<std::streamsize>(size));
    out.close();
    return !out.fail();
}

// The environment's character-type locale, put in force for the calling thread only.
class ThreadLocaleFromEnvironment {
public:
    ThreadLocaleFromEnvironment() : m_locale(newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0)))
    {
        // An environment that names a locale that is not installed leaves the current one in force,
        // as setlocale(LC_ALL, "") would.
        if (m_locale)
            m_previous = uselocale(m_locale);
    }
    ~ThreadLocaleFromEnvironment()
    {
        if (m_locale) {
            uselocale(m_previous);
            freelocale(m_locale);
        }
    }
    ThreadLocaleFromEnvironment(ThreadLocaleFromEnvironment const&) = delete;
    ThreadLocaleFromEnvironment& operator=(ThreadLocaleFromEnvironment const&) = delete;

private:
    locale_t m_locale;
    locale_t m_previous = static_cast<locale_t>(0);
};

} // namespace

void cleanupStringFromSpaces(std::string& text)
{
    if (text.empty())
        return;
    std::size_t begin = 0;
    while (begin < text.size() && isBlank(text[begin]))
        ++begin;
    if (begin == text.size()) {
        text.clear();
        return;
    }
    std::size_t end = text.size() - 1;
    while (end > begin && isBlank(text[end]))
        --end;
    text = text.substr(begin, end - begin + 1);
}

std::string normalizeDecimalSeparator(std::string const& text)
{
    char const point = std::localeconv()->decimal_point[0];
    char const other = point == ',' ? '.' : ',';
    std::string result = text;
    std::size_t const at = result.find(other);
    if (at != std::string::npos)
        result[at] = point;
    return result;
}

double stringToDouble(std::string const& text)
{
    return std::strtod(normalizeDecimalSeparator(text).c_str(), nullptr);
}

bool updateSubString(std::string& text, std::string const& begin, std::string const& end, std::string const& value)
{
    std::size_t const p = text.find(begin);
    if (p == std::string::npos)
        return false;
    std::size_t const valueAt = p + begin.size();
    std::size_t const q = text.find(end, valueAt);
    if (q == std::string::npos)
        throw std::out_of_range("updateSubString: end marker '" + end + "' not found after '" + begin + "'");
    text = text.substr(0, valueAt) + value + text.substr(q);
    return true;
}

bool replaceSubString(std::string& text, std::string const& what, std::string const& with)
{
    if (what.empty())
        return false;
    std::size_t const at = text.find(what);
    if (at == std::string::npos)
        return false;
    text.replace(at, what.size(), with);
    return true;
}

std::string wideToMultiByte(std::wstring const& text)
{
    ThreadLocaleFromEnvironment environment;
    std::string result;
    result.reserve(text.size());
    std::mbstate_t state{};
    char bytes[MB_LEN_MAX];
    for (wchar_t const c : text) {
        std::size_t const n = std::wcrtomb(bytes, c, &state);
        if (n == static_cast<std::size_t>(-1))
            break; // not representable in this encoding: keep what was converted before it
        result.append(bytes, n);
    }
    return result;
}

bool SaveBufferAsFile(std::string const& path, boost::iterator_range<char const*> const& data)
{
    return writeFile(path, data.begin(), static_cast<std::size_t>(data.size()));
}

bool SaveStringAsFile(std::string const& path, std::string const& content)
{
    return writeFile(path, content.data(), content.size());
}

std::string toAsciiString(char const* begin, char const* end)
{
    std::string result;
    if (!begin || !end || end < begin)
        return result;
    result.reserve(static_cast<std::size_t>(end - begin));
    for (char const* p = begin; p != end; ++p) {
        unsigned char const byte = static_cast<unsigned char>(*p);
        if (byte >= 0x20 && byte <= 0x7E) {
            result += static_cast<char>(byte);
        } else {
            result += '\'';
            result += kHexDigits[byte >> 4];
            result += kHexDigits[byte & 0x0F];
        }
    }
    return result;
}

std::string bytesToHex(unsigned char const* data, std::size_t size)
{
    std::string result;
    if (!data)
        return result;
    result.reserve(size * 3);
    for (std::size_t i = 0; i < size; ++i) {
        result += kHexDigits[data[i] >> 4];
        result += kHexDigits[data[i] & 0x0F];
        result += '.';
    }
    return result;
}

} // namespace Utility
} // namespace Zelm
