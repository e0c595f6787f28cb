// Fill a channel's parameter container from the driver description before the channel is handed
// to the host: the property sets of its unit, video source, streaming and codec definitions in a
// fixed search order, and the choice lists the description gives as references (codec,
// resolution, frame rate, TV standard) as enumerations in a map the caller owns. Also the readers
// of a value with fallbacks.
#pragma once

#include <map>
#include <string>

#include <boost/any.hpp>

#include "DeviceInfo/src/DriverInfo.h"
#include "device/ParametersContainer.h"

namespace Zelm {
namespace Utility {

// The unit definition's properties (when defined) and an artificial set describing
// "blockConfiguration" as a bool; nothing for a null description.
void unitInitializeParams(ParametersContainer& container, std::string const& unitId, GDRV::DriverInfo const* driver);

// Search order: video source, streaming, codecs, extras (which receives "codec", "resolution",
// "fps" and, when the streaming has a default TV standard, "tvStandard"). Out-of-range indices and
// null pointers add nothing. The definitions and extras must outlive the container.
void videoSourceInitializeParams(ParametersContainer& container, unsigned int sourceIndex, unsigned int streamIndex,
    GDRV::DeviceInfo const* device, GDRV::DriverInfo const* driver, std::map<std::string, boost::any>* extras);
void audioSourceInitializeParams(ParametersContainer& container, unsigned int index, GDRV::DeviceInfo const* device,
    GDRV::DriverInfo const* driver, std::map<std::string, boost::any>* extras);
void audioDestinationInitializeParams(ParametersContainer& container, unsigned int index,
    GDRV::DeviceInfo const* device, GDRV::DriverInfo const* driver, std::map<std::string, boost::any>* extras);

// The streaming's picture descriptions by TV standard; std::runtime_error "unknown streaming" when
// it is not defined or has none.
std::map<std::string, GDRV::PictureInfo> const& getStreamingPictureParams(
    GDRV::DriverInfo const& driver, std::string const& streamingId);

// The value of a PropertyInt / PropertyString of that name, else the fallback.
int getPropertyValue(std::map<std::string, boost::any> const& properties, char const* name, int fallback);
std::string getPropertyValue(
    std::map<std::string, boost::any> const& properties, char const* name, std::string const& fallback);

// The stored text, else the described default, else the fallback. A stored value that is not text
// throws boost::bad_any_cast.
std::string getPersistentParamOrDefaultValue(
    ParametersContainer const& container, char const* name, std::string const& fallback);
// The stored "fps", else the default frame rate of the current TV standard of the streaming, else
// the fallback. Never throws std::exception.
int getPersistentParamOrDefaultValueForFps(ParametersContainer& container, GDRV::DriverInfo const& driver,
    GDRV::DeviceInfo const& device, int sourceIndex, int streamIndex, int fallback);

} // namespace Utility
} // namespace Zelm
