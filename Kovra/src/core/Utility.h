// Small runtime utilities: the directory the library was loaded from, random identifiers and an
// RGB to HSV colour conversion for drivers.
#pragma once

#include <cstdint>
#include <string>

namespace Zelm {
namespace Utility {

// The directory of the loaded libKovra file, always ending with "/" (callers append a file name
// such as "Kovra.crt" directly). Computed once; throws std::logic_error when the dynamic loader
// cannot name the library, and then tries again on the next call.
std::string getCurrentSharedLibLocation();

// A pseudo-random 32-bit number from one process-wide generator, seeded once from the system's
// entropy source; safe to call from any thread. Used for SSRCs and track identifiers.
std::uint32_t random32();

// r, g, b on a scale of 0 to 255 -> hue in degrees [0, 360), saturation and value in [0, 1].
void RGBtoHSV(double const& r, double const& g, double const& b, double& h, double& s, double& v);

namespace detail {
// The directory part of a loaded file's name with "/" appended: "/opt/drv/lib/libx.so" gives
// "/opt/drv/lib/", a bare file name "/", a file directly under the root "//".
std::string libraryDirectoryOf(std::string const& loadedFile);
} // namespace detail

} // namespace Utility
} // namespace Zelm
