// Plain value types of the host's driver interfaces.
#pragma once

#include <cstdint>

namespace Zelm {
namespace GDRV {

// A span of time in library timestamps (milliseconds since 1970-01-01 UTC), end exclusive.
struct DateTimeRange {
    std::uint64_t begin;
    std::uint64_t end;
};

} // namespace GDRV
} // namespace Zelm
