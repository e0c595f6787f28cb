// The host's unit contract (a part of a device started, stopped and configured on its own) and
// the provider through which the host asks an object for its current parameters.
#pragma once

#include "sdk/ActionHandlers.h"
#include "sdk/Contract.h"

namespace Zelm {

class IDynamicParametersProvider : public IContract {
public:
    virtual void AcquireDynamicParameters(IDynamicParametersHandler* handler) = 0;
};

namespace GDRV {

class IUnit : public IContract {
public:
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual void Destroy() = 0;
    virtual char const* GetType() const = 0;
    virtual char const* GetId() const = 0;
};

} // namespace GDRV
} // namespace Zelm
