// The host's settings contract of a channel: the host sets parameters one by one, then asks for
// them to be applied and hears the outcome on the action handler it gives.
#pragma once

#include "sdk/ActionHandlers.h"
#include "sdk/Contract.h"
#include "sdk/Geometry.h"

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

namespace Analytics {

// The settings contract of an analytics channel: besides plain values, the geometry of its
// detection areas and lines. The enumerators and masks are the host's and valid during the call.
class IVisualAsyncAdjuster : public IAsyncAdjuster {
public:
    virtual long SetRectangleArray(char const* name, IRectangleEnumerator* rectangles) = 0;
    virtual long SetMask(char const* name, IMask* mask) = 0;
    virtual long SetPolylineArray(char const* name, IPolylineEnumerator* polylines) = 0;
};

} // namespace Analytics
} // namespace Zelm
