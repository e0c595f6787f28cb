// A video channel's RTSP settings live in its parameter container, where the host edits them and
// the driver description gives their defaults; these tie them to the channel's RTSP client.
#pragma once

#include <map>
#include <string>

#include <boost/any.hpp>

#include "device/ParametersContainer.h"
#include "rtsp/RTSPClient.h"

namespace Zelm {
namespace Utility {

// Copies "transportProtocol", "initEmptySsrc", "keepAliveCommand", "useRtpReorderer" and
// "rtspRangeLive" (with "rtspRangeValue") into the client's settings; an absent, empty, unknown
// or mistyped value leaves its field as it was and is logged. Called while no session of the
// client lives, the fields change at once; while one lives, the change is made on the client's
// io_context (at once when called from it), where the session reads them.
void initializeRTSPClientFromParams(RTSPClient& client, ParametersContainer const& params);

// True when the changed parameters include one that a running session takes only when it is made
// ("transportProtocol", "useRtpReorderer").
bool parametersRequireRTSPClientReconnect(std::map<std::string, boost::any> const& changed);

} // namespace Utility
} // namespace Zelm
