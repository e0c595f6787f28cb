// The host's telemetry (pan-tilt-zoom) channel contract: the device-channel root it shares with
// other channels, the commands of the channel and the adjuster part the host reaches by query.
#pragma once

#include "sdk/Contract.h"
#include "sdk/ErrorCode.h"

namespace Zelm {
namespace GDRV {

// A channel object of a device: released by the host through Destroy, numbered by its channel.
class IDeviceChannel : public IDestroyable {
public:
    virtual unsigned int GetChannel() const = 0;
};

// Hears the answer to a position request of a telemetry adjuster.
class ITelemetryPositionHandler : public IContract {
public:
    virtual void Failed(IContract* source, TErrorCode code) = 0;
};

// The second face of a telemetry channel: switches of the head and the position request.
class ITelemetryAdjuster : public IContract {
public:
    virtual TErrorCode SetAutoFocus(bool on) = 0;
    virtual TErrorCode SetAutoIris(bool on) = 0;
    virtual TErrorCode SetWiper(bool on) = 0;
    virtual TErrorCode SetLight(bool on) = 0;
    virtual void RequestPosition(ITelemetryPositionHandler* handler) = 0;
    virtual TErrorCode SetHomePosition() = 0;
    virtual TErrorCode Calibrate() = 0;
};

// Pan-tilt-zoom commands. Speeds and steps are signed where the direction is in the sign.
class ITelemetry : public IDeviceChannel, public ITelemetryAdjuster {
public:
    virtual TErrorCode MoveContinuous(int pan, int tilt) = 0;
    virtual TErrorCode ZoomContinuous(int speed) = 0;
    virtual TErrorCode FocusContinuous(int speed) = 0;
    virtual TErrorCode IrisContinuous(int speed) = 0;
    virtual TErrorCode MoveDiscrete(int panStep, unsigned int panSpeed, int tiltStep, unsigned int tiltSpeed) = 0;
    virtual TErrorCode ZoomDiscrete(int step, unsigned int speed) = 0;
    virtual TErrorCode FocusDiscrete(int step, unsigned int speed) = 0;
    virtual TErrorCode IrisDiscrete(int step, unsigned int speed) = 0;
    virtual TErrorCode MoveDirect(int pan, int tilt, unsigned int speed) = 0;
    virtual TErrorCode ZoomDirect(int zoom, unsigned int speed) = 0;
    virtual TErrorCode AbsoluteMove(int pan, unsigned int panSpeed, int tilt, unsigned int tiltSpeed, int zoom,
                                    unsigned int zoomSpeed, int mask) = 0;
    virtual TErrorCode SetPreset(unsigned int number) = 0;
    virtual TErrorCode GoPreset(unsigned int number, unsigned int speed) = 0;
    virtual TErrorCode RemovePreset(unsigned int number) = 0;
    virtual TErrorCode FocusAuto() = 0;
    virtual TErrorCode IrisAuto() = 0;
    virtual TErrorCode GoHome() = 0;
    virtual TErrorCode StartTour(unsigned int number) = 0;
    virtual TErrorCode StopTour() = 0;
};

} // namespace GDRV
} // namespace Zelm
