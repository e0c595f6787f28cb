// The host's handlers of asynchronous actions and dynamic-parameter requests: the driver reports
// the outcome of one host request on the handler the host gave it; and the handler of settings
// that changed on the device.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sdk/Contract.h"

namespace Zelm {

// Outcome of one asynchronous action (applying settings, a reboot, a playback step, ...).
class IAsyncActionHandler : public IContract {
public:
    // result: a host code, 0 for success.
    virtual void Finished(IContract* source, long result) = 0;
};

// Outcome of one request for dynamic parameters: either a failure code or a block of data
// (the parameters as text, not terminated by a zero byte).
class IDynamicParametersHandler : public IContract {
public:
    virtual void Failed(IContract* source, long code) = 0;
    virtual void Finished(IContract* source, char const* data, std::size_t size) = 0;
};

// Offered by a channel handler (reached through its interface query) that wants to hear when a
// channel's settings change on the device's side: the changed settings as a JSON document (not
// terminated by a zero byte, valid only during the call).
class ISettingsChangedHandler : public IContract {
public:
    virtual void SettingsChanged(IContract* source, char const* json, std::size_t length) = 0;
};

} // namespace Zelm
