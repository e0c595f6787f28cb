// Named limits on every buffer that a device or peer can grow. Device input is hostile: past a
// limit the owner logs once (collapsed), resynchronises or ends with a clear error code, and never
// grows memory without bound. Each limit says why it has the value it has.
#pragma once

#include <cstddef>

namespace Zelm {
namespace Limits {

// Reported host handlers kept alive against a stray second report from the host. Such a report
// comes right after the first (a retry race), never thousands of reports later.
constexpr std::size_t RETIRED_HOST_HANDLERS = 4096;

} // namespace Limits
} // namespace Zelm
