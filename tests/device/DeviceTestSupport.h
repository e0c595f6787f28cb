// Helpers of the device-model tests: the test driver description (tests/device/data/camera.xml)
// loaded through the repository loader with schema validation, and JSON texts read back for
// comparison with expected documents.
#pragma once

#include <string>

#include <json/value.h>

#include "DeviceInfo/src/DriverInfo.h"

namespace DeviceTest {

// Loaded once; a failed load fails the calling test.
Zelm::GDRV::DriverInfo const& cameraDescription();

// A JSON text as a document; a text that does not parse fails the calling test.
Json::Value parseJson(std::string const& text);

} // namespace DeviceTest
