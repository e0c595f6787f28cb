// The host's device-control contract (reboot, defaults, firmware, date and time, NTP, network)
// with the descriptions and result handlers it is given.
#pragma once

#include "sdk/ActionHandlers.h"
#include "sdk/Contract.h"
#include "sdk/ErrorCode.h"

namespace Zelm {
namespace GDRV {

// The values the host passes in; their reading operations belong to the host and are not used here.
class ISystemDateAndTimeInfo : public IContract {
};
class INTPServerInfo : public IContract {
};
class INetworkParamsInfo : public IContract {
};

// Receivers of the answers of the Get operations; Failed is their first operation.
class IGetSystemDateTimeHandler : public IContract {
public:
    virtual void Failed(IContract* source, TErrorCode code) = 0;
    virtual void Finished(IContract* source, ISystemDateAndTimeInfo const& info) = 0;
};
class IGetNTPServerHandler : public IContract {
public:
    virtual void Failed(IContract* source, TErrorCode code) = 0;
    virtual void Finished(IContract* source, INTPServerInfo const& info) = 0;
};
class IGetNetworkParamsHandler : public IContract {
public:
    virtual void Failed(IContract* source, TErrorCode code) = 0;
    virtual void Finished(IContract* source, INetworkParamsInfo const& info) = 0;
};

class IDeviceControl : public IContract {
public:
    virtual void Reboot(IAsyncActionHandler* handler) = 0;
    virtual void SoftwareDefault(IAsyncActionHandler* handler) = 0;
    virtual void FactoryDefault(IAsyncActionHandler* handler) = 0;
    virtual void FirmwareUpgrade(char const* file, IAsyncActionHandler* handler) = 0;
    virtual void GetSystemDateTime(IGetSystemDateTimeHandler* handler) = 0;
    virtual void SetSystemDateTime(ISystemDateAndTimeInfo const& info, IAsyncActionHandler* handler) = 0;
    virtual void GetNTPServer(IGetNTPServerHandler* handler) = 0;
    virtual void SetNTPServer(INTPServerInfo const& info, IAsyncActionHandler* handler) = 0;
    virtual void GetNetworkParams(IGetNetworkParamsHandler* handler) = 0;
    virtual void SetNetworkParams(INetworkParamsInfo const& info, IAsyncActionHandler* handler) = 0;
};

} // namespace GDRV
} // namespace Zelm
