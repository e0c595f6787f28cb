// Named limits on every buffer that a device or peer can grow. Device input is hostile: past a
// limit the owner logs once (collapsed), resynchronises or ends with a clear error code, and never
// grows memory without bound. Each limit says why it has the value it has.
#pragma once

#include <cstddef>

namespace Zelm {
namespace Limits {

// Media tracks built from one session description. Every RTP payload type of every media section
// gives a track of about half a kilobyte, so a two-byte format token would cost two hundred times
// its size; no device has more than a few dozen tracks.
constexpr std::size_t SDP_MAX_MEDIA_TRACKS = 1024;

// Reported host handlers kept alive against a stray second report from the host. Such a report
// comes right after the first (a retry race), never thousands of reports later.
constexpr std::size_t RETIRED_HOST_HANDLERS = 4096;

} // namespace Limits
} // namespace Zelm
