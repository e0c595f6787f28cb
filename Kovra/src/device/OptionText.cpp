#include "device/OptionText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace Zelm {
namespace Utility {

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

char lowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool equalsIgnoringCase(char const* begin, char const* end, char const* word)
{
    for (; begin != end; ++begin, ++word) {
        if (!*word || lowerAscii(*begin) != *word)
            return false;
    }
    return !*word;
}

bool parseSpecial(char const* begin, char const* end, bool negative, double& value)
{
    std::size_t const length = static_cast<std::size_t>(end - begin);
    if (length >= 3 && equalsIgnoringCase(begin, begin + 3, "nan")) {
        // "nan(...)": C's tail of a NaN's payload, taken and ignored.
        if (length != 3 && (length < 5 || begin[3] != '(' || end[-1] != ')'))
            return false;
        value = negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    if (equalsIgnoringCase(begin, end, "inf") || equalsIgnoringCase(begin, end, "infinity")) {
        value = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    return false;
}

} // namespace

bool parseIntText(std::string const& text, int& value)
{
    char const* begin = text.data();
    char const* const end = begin + text.size();
    bool negative = false;
    if (begin != end && (*begin == '+' || *begin == '-')) {
        negative = *begin == '-';
        ++begin;
    }
    if (begin == end)
        return false;
    for (char const* p = begin; p != end; ++p) {
        if (!isDigit(*p))
            return false;
    }
    // Parse the magnitude wide, so that the most negative int is reachable.
    long long magnitude = 0;
    for (char const* p = begin; p != end; ++p) {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > static_cast<long long>(std::numeric_limits<int>::max()) + 1)
            return false;
    }
    long long const signedValue = negative ? -magnitude : magnitude;
    if (signedValue > std::numeric_limits<int>::max())
        return false;
    value = static_cast<int>(signedValue);
    return true;
}

bool parseDoubleText(std::string const& text, double& value)
{
    char const* begin = text.data();
    char const* const end = begin + text.size();
    bool negative = false;
    if (begin != end && (*begin == '+' || *begin == '-')) {
        negative = *begin == '-';
        ++begin;
    }
    if (parseSpecial(begin, end, negative, value))
        return true;
    // The grammar is checked here; from_chars only converts (it would take "inf" or hex forms).
    // On the way the decimal magnitude of the first significant digit is noted, to tell a number
    // too large for a double from one too small for it.
    char const* p = begin;
    std::size_t digits = 0;
    long long magnitude = 0;
    bool significant = false;
    long long integerDigits = 0;
    while (p != end && isDigit(*p)) {
        if (significant || *p != '0') {
            significant = true;
            ++integerDigits;
        }
        ++p;
        ++digits;
    }
    magnitude = integerDigits - 1;
    if (p != end && *p == '.') {
        ++p;
        long long position = 0;
        while (p != end && isDigit(*p)) {
            --position;
            if (!significant && *p != '0') {
                significant = true;
                magnitude = position;
            }
            ++p;
            ++digits;
        }
    }
    if (digits == 0)
        return false;
    if (p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool negativeExponent = false;
        if (p != end && (*p == '+' || *p == '-')) {
            negativeExponent = *p == '-';
            ++p;
        }
        if (p == end || !isDigit(*p))
            return false;
        long long exponent = 0;
        while (p != end && isDigit(*p)) {
            exponent = std::min<long long>(exponent * 10 + (*p - '0'), 1000000);
            ++p;
        }
        magnitude += negativeExponent ? -exponent : exponent;
    }
    if (p != end)
        return false;
    double parsed = 0;
    // from_chars takes no "+"; the sign is put back afterwards.
    auto const result = std::from_chars(begin, end, parsed, std::chars_format::general);
    if (result.ptr != end)
        return false;
    if (result.ec == std::errc::result_out_of_range) {
        // Too small a number is taken as zero; too large a one is refused.
        if (!significant || magnitude >= 0)
            return false;
        parsed = 0;
    } else if (result.ec != std::errc() || std::isinf(parsed)) {
        return false;
    }
    value = negative ? -parsed : parsed;
    return true;
}

bool parseBoolText(std::string const& text, bool& value)
{
    if (text.empty())
        return false;
    char const last = text.back();
    if (last != '0' && last != '1')
        return false;
    std::size_t first = 0;
    if (text[0] == '+' || text[0] == '-') {
        if (text[0] == '-' && last != '0')
            return false;
        first = 1;
    }
    if (first + 1 > text.size())
        return false;
    for (std::size_t i = first; i + 1 < text.size(); ++i) {
        if (text[i] != '0')
            return false;
    }
    value = last == '1';
    return true;
}

} // namespace Utility
} // namespace Zelm
