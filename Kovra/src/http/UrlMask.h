// URLs as log lines show them: a password in the user information or in a password query
// parameter never reaches a log in the clear.
#pragma once

#include <string>

namespace Zelm {
namespace http {
namespace detail {

// "http://admin:secret@cam/x?pwd=1" gives "http://admin:***@cam/x?pwd=***".
std::string maskUrlPassword(std::string const& url);

} // namespace detail
} // namespace http
} // namespace Zelm
