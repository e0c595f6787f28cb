#include <cerrno>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include "core/Errors.h"

using namespace Zelm;
using boost::system::error_code;

TEST(Errors, TranslationTable)
{
    auto const& zelm = Utility::get_zelm_category();
    auto const& http = http::get_http_category();
    auto const& sys = boost::system::system_category();
    struct Case {
        error_code code;
        long expected;
    } const cases[] = {
        {error_code(0, zelm), 0},
        {error_code(0, http), 0},
        {error_code(0, sys), 0},
        {error_code(0, boost::system::generic_category()), 0},
        {error_code(769, zelm), 769},
        {error_code(265, zelm), 265},
        {error_code(256, zelm), 256},
        {error_code(-1, zelm), -1},
        {error_code(4, zelm), 4},
        {error_code(401, http), 265},
        {error_code(403, http), 256},
        {error_code(404, http), 256},
        {error_code(500, http), 256},
        {error_code(200, http), 256},
        {error_code(EACCES, sys), 257},
        {error_code(EAFNOSUPPORT, sys), 258},
        {error_code(EADDRINUSE, sys), 259},
        {error_code(ECONNREFUSED, sys), 260},
        {error_code(ECONNRESET, sys), 261},
        {error_code(EHOSTUNREACH, sys), 262},
        {error_code(ENETDOWN, sys), 263},
        {error_code(ENOENT, sys), 264},
        {error_code(ETIMEDOUT, sys), 256},
        {error_code(ECANCELED, sys), 256},
        {boost::asio::error::operation_aborted, 256},
        {boost::asio::error::connection_refused, 260},
        {Utility::makeSystemError(ETIMEDOUT), 256},
        {boost::asio::error::eof, 2},
        {boost::asio::error::host_not_found, 2},
        {error_code(ETIMEDOUT, boost::system::generic_category()), 2},
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.expected, Utility::translateSystemError(c.code))
            << c.code.category().name() << ":" << c.code.value();
}

TEST(Errors, ZelmMessages)
{
    struct Case {
        int value;
        char const* text;
    } const cases[] = {
        {1, "General error"},
        {2, "Unknown error"},
        {3, "The operation is already in progress"},
        {4, "Internal error"},
        {5, "The object doesn't have such property"},
        {6, "Specified value is out of range"},
        {7, "The specified property type is invalid"},
        {8, "Command is unsupported"},
        {9, "This operation can't be performed on object in current state"},
        {10, "Invalid parameters"},
        {265, "Authorization failed"},
        {769, "Wrong device detected"},
        {0, "PELTO Error 0"},
        {-7, "PELTO Error -7"},
        {256, "PELTO Error 256"},
        {11, "PELTO Error 11"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.text, Utility::get_zelm_category().message(c.value));
    EXPECT_STREQ("Zelm.errors", Utility::zelm_category.name());
}

TEST(Errors, HttpMessages)
{
    auto const& http = http::get_http_category();
    EXPECT_STREQ("Zelm.http.errors", http.name());
    EXPECT_EQ("OK", http.message(200));
    EXPECT_EQ("Unauthorized", http.message(401));
    EXPECT_EQ("Request time-out", http.message(408));
    EXPECT_EQ("Gateway time-out", http.message(504));
    EXPECT_EQ("Temporary redirect", http.message(307));
    for (int status : {0, 99, 102, 199, 207, 299, 306, 308, 399, 418, 499, 506, 599})
        EXPECT_EQ("Unknown HTTP error", http.message(status)) << status;
}

TEST(Errors, CategoryIdentity)
{
    EXPECT_NE(Utility::makeZelmError(401), http::makeHttpError(401));
    EXPECT_EQ(error_code(5, Utility::get_zelm_category()), error_code(5, Utility::zelm_category));
    EXPECT_EQ(&http::http_category, &http::get_http_category());
}
