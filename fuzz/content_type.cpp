// Fuzz target for the Content-Type parser: any text, no crash, and white space never enters the
// type or the subtype.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/ContentTypeParser.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string const text(reinterpret_cast<char const*>(data), size);
    Zelm::Utility::ContentTypeParser parser(text);
    if (parser.type.find_first_of(" \t\r\n\v\f") != std::string::npos
        || parser.subtype.find_first_of(" \t\r\n\v\f") != std::string::npos)
        std::abort();
    parser.getParameter("boundary");
    return 0;
}
