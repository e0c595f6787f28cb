// Base of a driver's pan-tilt-zoom channel: an "unsupported" answer for every command the driver
// does not override, and range checks of command arguments against the telemetry limits of the
// driver description. A check that refuses has already logged why; the driver then rejects the
// command.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include "DeviceInfo/src/DriverInfo.h"
#include "sdk/Logger.h"
#include "sdk/Telemetry.h"

namespace Zelm {
namespace Utility {

class TelemetryBase : public GDRV::ITelemetry {
public:
    explicit TelemetryBase(unsigned int channel) : m_channel(channel) {}
    ~TelemetryBase() override {}

    void* QueryInterface(char const* name) override;

    void Destroy() override { delete this; }
    unsigned int GetChannel() const override { return m_channel; }

    TErrorCode MoveContinuous(int, int) override;
    TErrorCode ZoomContinuous(int) override;
    TErrorCode FocusContinuous(int) override;
    TErrorCode IrisContinuous(int) override;
    TErrorCode MoveDiscrete(int, unsigned int, int, unsigned int) override;
    TErrorCode ZoomDiscrete(int, unsigned int) override;
    TErrorCode FocusDiscrete(int, unsigned int) override;
    TErrorCode IrisDiscrete(int, unsigned int) override;
    TErrorCode MoveDirect(int, int, unsigned int) override;
    TErrorCode ZoomDirect(int, unsigned int) override;
    TErrorCode AbsoluteMove(int, unsigned int, int, unsigned int, int, unsigned int, int) override;
    TErrorCode SetPreset(unsigned int) override;
    TErrorCode GoPreset(unsigned int, unsigned int) override;
    TErrorCode RemovePreset(unsigned int) override;
    TErrorCode FocusAuto() override;
    TErrorCode IrisAuto() override;
    TErrorCode GoHome() override;
    TErrorCode StartTour(unsigned int) override;
    TErrorCode StopTour() override;

    TErrorCode SetAutoFocus(bool) override;
    TErrorCode SetAutoIris(bool) override;
    TErrorCode SetWiper(bool) override;
    TErrorCode SetLight(bool) override;
    // Answers "unsupported" on the handler, when there is one.
    void RequestPosition(GDRV::ITelemetryPositionHandler* handler) override;
    TErrorCode SetHomePosition() override;
    TErrorCode Calibrate() override;

protected:
    unsigned int const m_channel;
};

class TelemetryChecker : public TelemetryBase {
public:
    // names[channel] is the telemetry name of this channel; a channel without a name, or a name
    // without a definition, leaves every limit 0 (every check then refuses). A null name throws
    // std::logic_error; a null logger logs nothing.
    TelemetryChecker(unsigned int channel, std::map<std::string, GDRV::TelemetryInfo> const& telemetries,
                     std::vector<std::string> const& names, char const* name, ILogger* logger);

    bool checkMoveContinuous(int pan, int tilt) const;
    bool checkZoomContinuous(int speed) const;
    bool checkFocusContinuous(int speed) const;
    bool checkIrisContinuous(int speed) const;
    bool checkMoveDiscrete(int panStep, unsigned int panSpeed, int tiltStep, unsigned int tiltSpeed) const;
    bool checkZoomDiscrete(int step, unsigned int speed) const;
    bool checkFocusDiscrete(int step, unsigned int speed) const;
    bool checkIrisDiscrete(int step, unsigned int speed) const;
    bool checkMoveDirect(int pan, int tilt, unsigned int) const;
    bool checkZoomDirect(int zoom, unsigned int) const;
    // mask: 4 pan, 2 tilt, 1 zoom; only the axes named are checked.
    bool checkAbsoluteMove(int pan, unsigned int panSpeed, int tilt, unsigned int tiltSpeed, int zoom,
                           unsigned int zoomSpeed, int mask) const;
    // Presets are numbered from 0 to presetCount - 1.
    bool checkPreset(unsigned int number) const;
    bool checkGoPreset(unsigned int number, unsigned int speed) const;

protected:
    // min <= value <= max, refused when the limits are not an interval.
    bool checkParam(int value, int min, int max, char const* param) const;
    // 0 <= value <= max, refused when max is 0 (not described).
    bool checkParam(unsigned int value, unsigned int max, char const* param) const;
    // -max <= value <= max, refused when max is 0 (not described).
    bool checkParam(int value, unsigned int max, char const* param) const;
    // The bounded form; singleValueAllowed accepts min == max as the interval of one value.
    bool checkParam(int value, int min, int max, char const* param, bool singleValueAllowed) const;

    static constexpr std::size_t LIMIT_COUNT = 32;
    std::string const m_name;
    ILogger* const m_logger;
    std::array<int, LIMIT_COUNT> m_limits;
};

} // namespace Utility
} // namespace Zelm
