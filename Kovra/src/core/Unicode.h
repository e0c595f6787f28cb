// The library's UTF-8 locale (Boost.Locale over ICU) and the text operations built on it: NFKC
// normalisation, case mapping and validation of UTF-8 byte sequences.
#pragma once

#include <locale>
#include <string>

#include "sdk/Logger.h"

namespace Zelm {
namespace Utility {

// "C.UTF-8" from Boost.Locale's generator, or "C" when that is not UTF-8; built once on first use.
std::locale const& GetUtfLocale();
// Logs a WARNING when the locale is not UTF-8.
void CheckUtfLocale(ILogger* logger);

std::string NormalizeUtf(std::string const& text);
std::string NormalizeUtf(char const* text);
// Case mapping, then NFKC.
std::string UtfToUpper(std::string const& text);
std::string UtfToUpper(char const* text);
std::string UtfToLower(std::string const& text);
std::string UtfToLower(char const* text);

// The offset just past the bytes examined for the first character that does not decode, or all
// ones when the whole buffer is valid UTF-8 (no surrogates, no overlong forms, nothing above
// U+10FFFF).
unsigned long FindIllegalUtf8Sequence(char const* data, unsigned long size);

} // namespace Utility
} // namespace Zelm
