// Small text helpers for drivers: trimming, locale-independent decimal numbers, marker replacement,
// wide-text conversion, writing buffers to files and printable forms of binary data.
#pragma once

#include <cstddef>
#include <string>

#include <boost/range/iterator_range.hpp>

namespace Zelm {
namespace Utility {

// Removes leading and trailing blanks (isspace under the current C locale) in place.
void cleanupStringFromSpaces(std::string& text);
// The first '.' or ',' that is not the C locale's decimal point becomes that decimal point.
std::string normalizeDecimalSeparator(std::string const& text);
// strtod of the normalised text: the longest numeric prefix, 0.0 when there is none.
double stringToDouble(std::string const& text);
// Replaces what lies between the first begin marker and the next end marker, keeping both.
// False when the begin marker is missing; std::out_of_range when the end marker is missing after it.
bool updateSubString(std::string& text, std::string const& begin, std::string const& end, std::string const& value);
// Replaces the first occurrence of what; false when what is empty or absent.
bool replaceSubString(std::string& text, std::string const& what, std::string const& with);
// The whole text in the multibyte encoding of the locale the environment names (LC_ALL, LC_CTYPE,
// LANG), without changing the process's locale. Stops before a character the encoding cannot
// represent.
std::string wideToMultiByte(std::wstring const& text);
// Write the bytes to path, truncating an existing file; false when the file cannot be created or
// written completely.
bool SaveBufferAsFile(std::string const& path, boost::iterator_range<char const*> const& data);
bool SaveStringAsFile(std::string const& path, std::string const& content);
// Printable bytes (0x20 to 0x7E) as they are, any other byte as an apostrophe and two upper-case
// hexadecimal digits.
std::string toAsciiString(char const* begin, char const* end);
// Each byte as two upper-case hexadecimal digits followed by '.'.
std::string bytesToHex(unsigned char const* data, std::size_t size);

// The value of a hexadecimal digit of either case, -1 for any other character.
inline int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace Utility
} // namespace Zelm
