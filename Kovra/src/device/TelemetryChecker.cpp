#include "device/TelemetryChecker.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "LoggerHelper.h"
#include "core/Errors.h"

namespace Zelm {
namespace Utility {

namespace {

constexpr TErrorCode UNSUPPORTED = COMMAND_UNSUPPORTED;

// The property behind each limit, in limit order. A property may fill several limits: each group
// of checks reads its own copy.
char const* const LIMIT_PROPERTIES[] = {
    "panSpeed", "tiltSpeed", "zoomSpeed", "focusSpeed", "irisSpeed",                     // continuous
    "panSpeed", "tiltSpeed", "zoomSpeed",                                                // absolute speeds
    "directPanMaxPosition", "directPanMinPosition", "directTiltMaxPosition",             // absolute
    "directTiltMinPosition", "directZoomMaxPosition", "directZoomMinPosition",           // positions
    "panStep", "panSpeed", "tiltStep", "tiltSpeed", "zoomStep", "zoomSpeed",             // discrete
    "focusStep", "focusSpeed", "irisStep", "irisSpeed",                                  //
    "directPanMinPosition", "directPanMaxPosition", "directTiltMinPosition",             // direct
    "directTiltMaxPosition", "directZoomMinPosition", "directZoomMaxPosition",           //
    "presetCount", "presetSpeed",                                                        // presets
};

enum Limit : std::size_t {
    CONT_PAN = 0, CONT_TILT, CONT_ZOOM, CONT_FOCUS, CONT_IRIS,
    ABS_PAN_SPEED, ABS_TILT_SPEED, ABS_ZOOM_SPEED,
    ABS_PAN_MAX, ABS_PAN_MIN, ABS_TILT_MAX, ABS_TILT_MIN, ABS_ZOOM_MAX, ABS_ZOOM_MIN,
    DISC_PAN_STEP, DISC_PAN_SPEED, DISC_TILT_STEP, DISC_TILT_SPEED, DISC_ZOOM_STEP, DISC_ZOOM_SPEED,
    DISC_FOCUS_STEP, DISC_FOCUS_SPEED, DISC_IRIS_STEP, DISC_IRIS_SPEED,
    DIRECT_PAN_MIN, DIRECT_PAN_MAX, DIRECT_TILT_MIN, DIRECT_TILT_MAX, DIRECT_ZOOM_MIN, DIRECT_ZOOM_MAX,
    PRESET_COUNT, PRESET_SPEED,
};

static_assert(sizeof(LIMIT_PROPERTIES) / sizeof(LIMIT_PROPERTIES[0]) == 32, "one property per limit");

enum AxisMask : int { ZOOM_AXIS = 1, TILT_AXIS = 2, PAN_AXIS = 4 };

std::string checkedName(char const* name)
{
    if (!name)
        throw std::logic_error("TelemetryChecker: the name must not be null");
    return name;
}

} // namespace

void* TelemetryBase::QueryInterface(char const* name)
{
    if (!name)
        return nullptr;
    if (std::strcmp(name, typeid(IContract).name()) == 0 || std::strcmp(name, typeid(GDRV::IDeviceChannel).name()) == 0
        || std::strcmp(name, typeid(GDRV::ITelemetry).name()) == 0)
        return static_cast<GDRV::ITelemetry*>(this);
    if (std::strcmp(name, typeid(GDRV::ITelemetryAdjuster).name()) == 0)
        return static_cast<GDRV::ITelemetryAdjuster*>(this);
    return nullptr;
}

TErrorCode TelemetryBase::MoveContinuous(int, int) { return UNSUPPORTED; }
TErrorCode TelemetryBase::ZoomContinuous(int) { return UNSUPPORTED; }
TErrorCode TelemetryBase::FocusContinuous(int) { return UNSUPPORTED; }
TErrorCode TelemetryBase::IrisContinuous(int) { return UNSUPPORTED; }
TErrorCode TelemetryBase::MoveDiscrete(int, unsigned int, int, unsigned int) { return UNSUPPORTED; }
TErrorCode TelemetryBase::ZoomDiscrete(int, unsigned int) { return UNSUPPORTED; }
TErrorCode TelemetryBase::FocusDiscrete(int, unsigned int) { return UNSUPPORTED; }
TErrorCode TelemetryBase::IrisDiscrete(int, unsigned int) { return UNSUPPORTED; }
TErrorCode TelemetryBase::MoveDirect(int, int, unsigned int) { return UNSUPPORTED; }
TErrorCode TelemetryBase::ZoomDirect(int, unsigned int) { return UNSUPPORTED; }
TErrorCode TelemetryBase::AbsoluteMove(int, unsigned int, int, unsigned int, int, unsigned int, int)
{
    return UNSUPPORTED;
}
TErrorCode TelemetryBase::SetPreset(unsigned int) { return UNSUPPORTED; }
TErrorCode TelemetryBase::GoPreset(unsigned int, unsigned int) { return UNSUPPORTED; }
TErrorCode TelemetryBase::RemovePreset(unsigned int) { return UNSUPPORTED; }
TErrorCode TelemetryBase::FocusAuto() { return UNSUPPORTED; }
TErrorCode TelemetryBase::IrisAuto() { return UNSUPPORTED; }
TErrorCode TelemetryBase::GoHome() { return UNSUPPORTED; }
TErrorCode TelemetryBase::StartTour(unsigned int) { return UNSUPPORTED; }
TErrorCode TelemetryBase::StopTour() { return UNSUPPORTED; }
TErrorCode TelemetryBase::SetAutoFocus(bool) { return UNSUPPORTED; }
TErrorCode TelemetryBase::SetAutoIris(bool) { return UNSUPPORTED; }
TErrorCode TelemetryBase::SetWiper(bool) { return UNSUPPORTED; }
TErrorCode TelemetryBase::SetLight(bool) { return UNSUPPORTED; }
void TelemetryBase::RequestPosition(GDRV::ITelemetryPositionHandler* handler)
{
    if (handler)
        handler->Failed(static_cast<GDRV::IDeviceChannel*>(this), UNSUPPORTED);
}
TErrorCode TelemetryBase::SetHomePosition() { return UNSUPPORTED; }
TErrorCode TelemetryBase::Calibrate() { return UNSUPPORTED; }

TelemetryChecker::TelemetryChecker(unsigned int channel, std::map<std::string, GDRV::TelemetryInfo> const& telemetries,
                                   std::vector<std::string> const& names, char const* name, ILogger* logger)
    : TelemetryBase(channel), m_name(checkedName(name)), m_logger(logger)
{
    m_limits.fill(0);
    // A channel the description names no telemetry for keeps no limits: every check refuses.
    if (channel >= names.size())
        return;
    auto const telemetry = telemetries.find(names[channel]);
    if (telemetry == telemetries.end())
        return;
    for (std::size_t i = 0; i < LIMIT_COUNT; ++i) {
        auto const property = telemetry->second.properties.find(LIMIT_PROPERTIES[i]);
        if (property == telemetry->second.properties.end())
            continue;
        if (auto const* value = boost::any_cast<GDRV::PropertyInt>(&property->second))
            m_limits[i] = value->value;
    }
}

bool TelemetryChecker::checkParam(int value, int min, int max, char const* param) const
{
    return checkParam(value, min, max, param, false);
}

bool TelemetryChecker::checkParam(int value, int min, int max, char const* param, bool singleValueAllowed) const
{
    if (max < min || (max == min && !singleValueAllowed)) {
        ZELM_ERROR(m_logger, m_name << " error: max(" << max << ") and min(" << min << ") values for " << param
                                    << " are incorrect in rep file.");
        return false;
    }
    if (min <= value && value <= max)
        return true;
    ZELM_ERROR(m_logger, m_name << " error: " << param << "(" << value << ") out of range [" << min << "," << max << "]");
    return false;
}

bool TelemetryChecker::checkParam(unsigned int value, unsigned int max, char const* param) const
{
    if (max == 0) {
        ZELM_ERROR(m_logger, m_name << " error: " << param << " parameter is not defined in rep file");
        return false;
    }
    if (value <= max)
        return true;
    ZELM_ERROR(m_logger, m_name << " error: " << param << "(" << value << ") out of range [0," << max << "]");
    return false;
}

bool TelemetryChecker::checkParam(int value, unsigned int max, char const* param) const
{
    if (max == 0) {
        ZELM_ERROR(m_logger, m_name << " error: " << param << " parameter is not defined in rep file");
        return false;
    }
    // Compared as signed numbers, in 64 bits so that the magnitude of INT_MIN does not overflow;
    // a negative limit of a broken description then refuses every value.
    std::int64_t const magnitude = value < 0 ? -static_cast<std::int64_t>(value) : value;
    std::int64_t const limit = static_cast<std::int32_t>(max);
    if (magnitude <= limit)
        return true;
    ZELM_ERROR(m_logger, m_name << " error: " << param << "(" << value << ") out of range [-" << max << "," << max << "]");
    return false;
}

bool TelemetryChecker::checkMoveContinuous(int pan, int tilt) const
{
    return checkParam(pan, static_cast<unsigned>(m_limits[CONT_PAN]), "pan speed")
           && checkParam(tilt, static_cast<unsigned>(m_limits[CONT_TILT]), "tilt speed");
}

bool TelemetryChecker::checkZoomContinuous(int speed) const
{
    return checkParam(speed, static_cast<unsigned>(m_limits[CONT_ZOOM]), "zoom speed");
}

bool TelemetryChecker::checkFocusContinuous(int speed) const
{
    return checkParam(speed, static_cast<unsigned>(m_limits[CONT_FOCUS]), "focus speed");
}

bool TelemetryChecker::checkIrisContinuous(int speed) const
{
    return checkParam(speed, static_cast<unsigned>(m_limits[CONT_IRIS]), "iris speed");
}

bool TelemetryChecker::checkMoveDiscrete(int panStep, unsigned int panSpeed, int tiltStep, unsigned int tiltSpeed) const
{
    return checkParam(panStep, static_cast<unsigned>(m_limits[DISC_PAN_STEP]), "pan step")
           && checkParam(panSpeed, static_cast<unsigned>(m_limits[DISC_PAN_SPEED]), "pan speed")
           && checkParam(tiltStep, static_cast<unsigned>(m_limits[DISC_TILT_STEP]), "tilt step")
           && checkParam(tiltSpeed, static_cast<unsigned>(m_limits[DISC_TILT_SPEED]), "tilt speed");
}

bool TelemetryChecker::checkZoomDiscrete(int step, unsigned int speed) const
{
    return checkParam(step, static_cast<unsigned>(m_limits[DISC_ZOOM_STEP]), "zoom step")
           && checkParam(speed, static_cast<unsigned>(m_limits[DISC_ZOOM_SPEED]), "zoom speed");
}

bool TelemetryChecker::checkFocusDiscrete(int step, unsigned int speed) const
{
    return checkParam(step, static_cast<unsigned>(m_limits[DISC_FOCUS_STEP]), "focus step")
           && checkParam(speed, static_cast<unsigned>(m_limits[DISC_FOCUS_SPEED]), "focus speed");
}

bool TelemetryChecker::checkIrisDiscrete(int step, unsigned int speed) const
{
    return checkParam(step, static_cast<unsigned>(m_limits[DISC_IRIS_STEP]), "iris step")
           && checkParam(speed, static_cast<unsigned>(m_limits[DISC_IRIS_SPEED]), "iris speed");
}

bool TelemetryChecker::checkMoveDirect(int pan, int tilt, unsigned int) const
{
    return checkParam(pan, m_limits[DIRECT_PAN_MIN], m_limits[DIRECT_PAN_MAX], "pan position")
           && checkParam(tilt, m_limits[DIRECT_TILT_MIN], m_limits[DIRECT_TILT_MAX], "tilt position");
}

bool TelemetryChecker::checkZoomDirect(int zoom, unsigned int) const
{
    return checkParam(zoom, m_limits[DIRECT_ZOOM_MIN], m_limits[DIRECT_ZOOM_MAX], "zoom position");
}

bool TelemetryChecker::checkAbsoluteMove(int pan, unsigned int panSpeed, int tilt, unsigned int tiltSpeed, int zoom,
                                         unsigned int zoomSpeed, int mask) const
{
    if ((mask & PAN_AXIS)
        && !(checkParam(pan, m_limits[ABS_PAN_MIN], m_limits[ABS_PAN_MAX], "pan position")
             && checkParam(panSpeed, static_cast<unsigned>(m_limits[ABS_PAN_SPEED]), "pan speed")))
        return false;
    if ((mask & TILT_AXIS)
        && !(checkParam(tilt, m_limits[ABS_TILT_MIN], m_limits[ABS_TILT_MAX], "tilt position")
             && checkParam(tiltSpeed, static_cast<unsigned>(m_limits[ABS_TILT_SPEED]), "tilt speed")))
        return false;
    if ((mask & ZOOM_AXIS)
        && !(checkParam(zoom, m_limits[ABS_ZOOM_MIN], m_limits[ABS_ZOOM_MAX], "zoom position")
             && checkParam(zoomSpeed, static_cast<unsigned>(m_limits[ABS_ZOOM_SPEED]), "zoom speed")))
        return false;
    return true;
}

bool TelemetryChecker::checkPreset(unsigned int number) const
{
    int const count = m_limits[PRESET_COUNT];
    int const signedNumber = static_cast<int>(number);
    // A device with a single preset has the interval [0,0], which the bounded form calls broken
    // for other limits; its only preset is valid.
    int const max = count == std::numeric_limits<int>::min() ? count : count - 1;
    return checkParam(signedNumber, 0, max, "preset number", count == 1);
}

bool TelemetryChecker::checkGoPreset(unsigned int number, unsigned int speed) const
{
    return checkPreset(number) && checkParam(speed, static_cast<unsigned>(m_limits[PRESET_SPEED]), "preset speed");
}

} // namespace Utility
} // namespace Zelm
