// The library's error categories ("Zelm.errors", "Zelm.http.errors") and the one translation of any
// error code into the host's numeric result code.
#pragma once

#include <boost/system/error_code.hpp>

namespace Zelm {
namespace Utility {

// Host result codes carried in "Zelm.errors".
enum ZelmError : int {
    GENERAL_ERROR = 1,
    UNKNOWN_ERROR = 2,
    ALREADY_IN_PROGRESS = 3,
    INTERNAL_ERROR = 4,
    NO_SUCH_PROPERTY = 5,
    VALUE_OUT_OF_RANGE = 6,
    INVALID_PROPERTY_TYPE = 7,
    COMMAND_UNSUPPORTED = 8,
    WRONG_STATE = 9,
    INVALID_PARAMETERS = 10,
    AUTHORIZATION_FAILED = 265,
    WRONG_DEVICE = 769,
};

class zelm_category_impl : public boost::system::error_category {
public:
    char const* name() const noexcept override;
    std::string message(int value) const override;
};

boost::system::error_category const& get_zelm_category();
extern boost::system::error_category const& zelm_category;

// A code of "Zelm.errors".
inline boost::system::error_code makeZelmError(int value)
{
    return boost::system::error_code(value, get_zelm_category());
}

// An operating-system error number in Boost's system category (Boost 1.74 puts errc:: values in
// the generic category, which translates differently).
inline boost::system::error_code makeSystemError(int value)
{
    return boost::system::error_code(value, boost::system::system_category());
}

long translateSystemError(boost::system::error_code const& ec);

} // namespace Utility

namespace http {

class http_category_impl : public boost::system::error_category {
public:
    char const* name() const noexcept override;
    std::string message(int value) const override;
};

boost::system::error_category const& get_http_category();
extern boost::system::error_category const& http_category;

inline boost::system::error_code makeHttpError(int status)
{
    return boost::system::error_code(status, get_http_category());
}

} // namespace http
} // namespace Zelm
