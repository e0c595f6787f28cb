// Named limits on every buffer that a device or peer can grow. Device input is hostile: past a
// limit the owner logs once (collapsed), resynchronises or ends with a clear error code, and never
// grows memory without bound. Each limit says why it has the value it has.
#pragma once

#include <cstddef>

namespace Zelm {
namespace Limits {

} // namespace Limits
} // namespace Zelm
