// Conversions of option texts (the key=value pairs of a connection string) into parameter values.
// They accept what drivers have always written there and nothing more, whatever locale the host
// process runs in: a decimal point is always ".", case is compared in ASCII.
#pragma once

#include <string>

namespace Zelm {
namespace Utility {

// An optional sign and decimal digits within the range of int; nothing else (no blanks).
bool parseIntText(std::string const& text, int& value);
// An optional sign, then "nan" (optionally with a parenthesised tail), "inf" or "infinity" in any
// case, or one decimal number: digits with an optional fraction (at least one digit in all) and
// an optional exponent. A number beyond the range of double is refused.
bool parseDoubleText(std::string const& text, double& value);
// "0" or "1" preceded by zeros, with at most one "+" in front (or one "-" before a 0): the bool
// texts of a numeric setting.
bool parseBoolText(std::string const& text, bool& value);

} // namespace Utility
} // namespace Zelm
