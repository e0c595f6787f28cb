// Splits a Content-Type value (RFC 2045 / RFC 7231 section 3.1.1.1) into type, subtype and parameters.
#pragma once

#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

#include "http/HttpMessage.h"

namespace Zelm {
namespace Utility {

class ContentTypeParser {
public:
    explicit ContentTypeParser(std::string const& value);
    // Looks at the Content-Type of a 2xx or 302 response only.
    explicit ContentTypeParser(boost::shared_ptr<http::HttpResponse> response);

    // White space is dropped everywhere outside quotes; each field is stored as soon as it is
    // recognised, so a text that breaks off later keeps what came before. Parameter names are
    // stored in lower case (they are case-insensitive) and a quoted value is stored unquoted.
    void parseContentType(std::string const& value);
    // The value of a parameter, the name compared without regard to case; empty when absent.
    std::string getParameter(std::string const& name) const;

    std::string type;
    std::string subtype;
    std::map<std::string, std::string> parameters;
};

} // namespace Utility
} // namespace Zelm
