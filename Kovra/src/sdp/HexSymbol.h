// The table of hexadecimal digits ('0'-'9', 'A'-'F', 'a'-'f' to 0-15) shared by the grammars that
// read hexadecimal texts, such as the fmtp "config" parameter.
#pragma once

#include <cstdint>

#include <boost/spirit/include/qi_symbols.hpp>

namespace Zelm {
namespace Utility {

// Built when the library is loaded, read-only afterwards.
extern boost::spirit::qi::symbols<char, std::uint8_t> const hexSymbol;

} // namespace Utility
} // namespace Zelm
