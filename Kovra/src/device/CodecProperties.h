// The host's choice of codec for a video or audio source is the persistent parameter "codec", the
// id of a codec definition of the driver description; these lookups give the chosen codec's name
// and property values, falling back to the caller's default for anything missing or mistyped.
#pragma once

#include <map>
#include <string>

#include "DeviceInfo/src/DriverInfo.h"
#include "device/ParametersContainer.h"

namespace Zelm {
namespace Utility {

// A null driver description gives the default.
std::string getCodecName(
    ParametersContainer const& params, GDRV::DriverInfo const* driverInfo, std::string const& defaultName);
// The text of a PropertyString of the chosen codec definition.
std::string getCurrentCodecProperty(std::string const& property, ParametersContainer const& params,
    std::map<std::string, GDRV::VideoCodecInfo> const& codecs, std::string const& defaultValue);
std::string getCurrentCodecProperty(std::string const& property, ParametersContainer const& params,
    std::map<std::string, GDRV::CodecInfo> const& codecs, std::string const& defaultValue);
// The chosen video codec's "value" property.
std::string getCodecValue(
    ParametersContainer const& params, GDRV::DriverInfo const* driverInfo, std::string const& defaultValue);
// "I264" for "H264" when the "resolution" parameter is exactly the interlaced one; otherwise the
// name unchanged (empty for null).
std::string useH264Interlaced(
    char const* codecName, ParametersContainer const& params, std::string const& interlacedResolution);

} // namespace Utility
} // namespace Zelm
