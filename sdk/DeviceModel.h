// The host's device contracts: the device a driver offers (one physical device, reached through a
// connection string), the host's handler that hears about the device's connection, and the
// I/O-device channel with its handler's input reports.
#pragma once

#include "sdk/ChannelHandlers.h"
#include "sdk/Contract.h"
#include "sdk/ErrorCode.h"

namespace Zelm {
namespace GDRV {

class IDevice;
class IVideoSource;
class IAudioSource;
class IAudioDestination;
class IIODevice;
class ITelemetry;
class IDeviceControl;
class IUnit;
class IVideoAnalytics;
class IEmbeddedStorage;
class ITextEventSource;

// Connection states a device reports on its handler while it is connected.
enum EDeviceConnectionState : long {
    DEVICE_CONNECTION_RESTORED = 2,
    DEVICE_CONNECTION_LOST = 4,
};

// The host's handler of one device. The device is passed back in every call; nothing is read back.
class IDeviceHandler : public IContract {
public:
    // An attempt to reach the device failed (also the last one); code is a host result code.
    virtual void Failed(IDevice* device, TErrorCode code) = 0;
    // The device has been reached.
    virtual void Connected(IDevice* device) = 0;
    // A reached device was lost or came back (EDeviceConnectionState).
    virtual void StateChanged(IDevice* device, long state) = 0;
    // Disconnecting has finished.
    virtual void Disconnected(IDevice* device) = 0;
};

// One physical device. The driver implements the twelve operations; the library's connection
// policy answers the interface query and gives connect/disconnect their life.
class IDevice : public IContract {
public:
    virtual void Connect(char const* connectionString) = 0;
    virtual void Disconnect() = 0;
    virtual IVideoSource* CreateVideoSource(IVideoSourceHandler* handler, unsigned int channel,
                                            unsigned int stream) = 0;
    virtual IAudioSource* CreateAudioSource(IAudioSourceHandler* handler, unsigned int channel) = 0;
    virtual IAudioDestination* CreateAudioDestination(IAsyncDeviceChannelHandler* handler,
                                                      unsigned int channel) = 0;
    virtual IIODevice* CreateIODevice(IIODeviceHandler* handler, unsigned int channel) = 0;
    virtual ITelemetry* CreateTelemetry(IAsyncDeviceChannelHandler* handler, unsigned int channel) = 0;
    virtual IDeviceControl* CreateDeviceControl(IAsyncDeviceChannelHandler* handler) = 0;
    virtual IUnit* CreateUnit(IAsyncDeviceChannelHandler* handler, char const* unitType, char const* id) = 0;
    virtual IVideoAnalytics* CreateVideoAnalytics(IVideoAnalyticsHandler* handler, unsigned int channel) = 0;
    virtual IEmbeddedStorage* CreateEmbeddedStorage(IAsyncDeviceChannelHandler* handler) = 0;
    virtual ITextEventSource* CreateTextEventSource(IAsyncDeviceChannelHandler* handler, unsigned int channel) = 0;
};

// An I/O-device channel (alarm inputs and relay outputs). Released by the host through Destroy.
class IIODevice : public IDestroyable {
public:
    virtual unsigned int GetIndex() const = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    // Switches output `index` on or off; the driver's.
    virtual void SetOutput(unsigned int index, bool on) = 0;
};

} // namespace GDRV
} // namespace Zelm
