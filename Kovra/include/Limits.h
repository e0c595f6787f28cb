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

// Bytes of a TCP stream that a driver's framing callback leaves unconsumed (shared outgoing
// connections, sessions of the per-port client server). Devices push packets of at most a few
// hundred KB this way (a JPEG snapshot, a metadata document); 4 MiB without one complete packet
// means the peer's framing is lost, so the connection is dropped rather than buffered without end.
constexpr std::size_t TCP_UNCONSUMED_STREAM_BYTES = 4 * 1024 * 1024;

} // namespace Limits
} // namespace Zelm
