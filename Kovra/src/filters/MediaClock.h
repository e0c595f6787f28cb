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

// Milliseconds of a clock that never steps, from an arbitrary origin: intervals between media
// events (arrival of packets and reports, round trips), which a change of the wall clock must not
// bend. A test source replaces it as well, so that tests step both clocks at once.
std::uint64_t steady();

// Replaces the clock source of now and steady (null restores the system clocks); returns the
// previous one.
// Meant for tests: not synchronised with concurrent readers.
Source setSource(Source source);
// Gives steady a source of its own (null: steady follows setSource's again), for tests of a
// wall clock that is set while the steady one goes on; returns the previous one.
Source setSteadySource(Source source);

} // namespace MediaClock
} // namespace Utility
} // namespace Zelm
