// The host's numeric result code: 0 for success, otherwise one of the host's error numbers.
#pragma once

namespace Zelm {
typedef long TErrorCode;
} // namespace Zelm
