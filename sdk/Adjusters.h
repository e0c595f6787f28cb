// The host's settings contract of a channel: the host sets parameters one by one, then asks for
// them to be applied and hears the outcome on the action handler it gives.
#pragma once

#include "sdk/ActionHandlers.h"
#include "sdk/Contract.h"

namespace Zelm {

class IAsyncAdjuster : public IContract {
public:
    // Results are host codes: 0 stored, otherwise why the value was refused.
    virtual long SetValue(char const* name, bool value) = 0;
    virtual long SetValue(char const* name, int value) = 0;
    virtual long SetValue(char const* name, double value) = 0;
    // The text is copied; the host's pointer is not kept.
    virtual long SetValue(char const* name, char const* value) = 0;
    // Applies what was set since the last call; the outcome goes to handler's Finished.
    virtual void ApplySettings(IAsyncActionHandler* handler) = 0;
};

} // namespace Zelm
