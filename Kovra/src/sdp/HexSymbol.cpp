// The hexadecimal-digit table, built by this unit's static initialiser before any driver calls in.
#include "sdp/HexSymbol.h"

namespace Zelm {
namespace Utility {

namespace {
boost::spirit::qi::symbols<char, std::uint8_t> makeHexSymbol()
{
    boost::spirit::qi::symbols<char, std::uint8_t> table;
    for (std::uint8_t i = 0; i < 10; ++i)
        table.add(std::string(1, char('0' + i)), i);
    for (std::uint8_t i = 0; i < 6; ++i) {
        table.add(std::string(1, char('A' + i)), std::uint8_t(10 + i));
        table.add(std::string(1, char('a' + i)), std::uint8_t(10 + i));
    }
    return table;
}
} // namespace

boost::spirit::qi::symbols<char, std::uint8_t> const hexSymbol = makeHexSymbol();

} // namespace Utility
} // namespace Zelm
