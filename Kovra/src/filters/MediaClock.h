// The wall clock of the media path (statistics, timeouts, device-time requests), in library
// timestamps. Tests replace its source to step time deterministically.
#pragma once

#include <cstdint>

namespace Zelm {
namespace Utility {
namespace MediaClock {

typedef std::uint64_t (*Source)();

// Milliseconds since 1970-01-01 UTC.
std::uint64_t now();

// Replaces the clock source (null restores the system clock); returns the previous one.
// Meant for tests: not synchronised with concurrent readers.
Source setSource(Source source);

} // namespace MediaClock
} // namespace Utility
} // namespace Zelm
