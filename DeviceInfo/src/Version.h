// A driver's version as a description file states it: up to three numbers of 0 to 255 packed into
// one value (major in bits 16-23, minor in 8-15, build in 0-7), so that versions compare as integers.
#pragma once

#include <cstdint>
#include <string>

namespace Zelm {
namespace GDRV {

struct Version {
    // 0 means that no version is set.
    std::uint32_t value = 0;

    // "major.minor" or "major.minor.build", digits only. On failure value becomes 0 and the
    // result is false; nothing is thrown.
    bool fromString(std::string const& text);
    // "major.minor.build"; the empty text for 0.
    std::string toString() const;
};

} // namespace GDRV
} // namespace Zelm
