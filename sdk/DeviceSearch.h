// The host's device-search interfaces: the host starts and stops a driver's search through
// IDeviceSearch and hears through IDeviceSearchHandler when it failed to start or when its round
// has passed. Found devices reach the host through the drivers, not through these interfaces.
#pragma once

#include "sdk/Contract.h"

namespace Zelm {
namespace GDRV {

// A search the host runs. Not an IDestroyable: the search releases itself in Destroy().
class IDeviceSearch : public IContract {
public:
    virtual long GetAlgorithmId() const = 0;
    virtual long GetVersion() const = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual void Destroy() = 0;
};

// The host's receiver of a search's reports. The library calls Failed and Finished only; the
// slot between them belongs to the host and keeps the order of the host's table.
class IDeviceSearchHandler : public IContract {
public:
    // Preparing or launching the search failed; code is a host code (1, "General error").
    virtual void Failed(IContract* source, long code) = 0;
    virtual void ReservedSlot() = 0;
    // The search's round timeout has passed; the search goes on until it is stopped.
    virtual void Finished(IContract* source) = 0;
};

} // namespace GDRV
} // namespace Zelm
