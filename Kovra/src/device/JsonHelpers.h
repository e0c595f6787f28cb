// The JSON documents of analytics events: their time texts, device texts made safe for them, and
// the face-temperature measurement that becomes a target of a detector's target list.
#pragma once

#include <cstdint>
#include <string>

#include "device/TargetsList.h"
#include "sdk/Analytics.h"
#include "sdk/Logger.h"

namespace Zelm {
namespace Utility {

// "%Y%m%dT%H%M%S.%f": UTC, six fraction digits ("20231114T221320.123000").
extern std::string const EVENT_TIME_FORMAT;

// The time in EVENT_TIME_FORMAT; std::out_of_range from the year 10000 on.
std::string eventTimeText(std::uint64_t time);

// The text with every byte that does not begin a well-formed UTF-8 sequence replaced by U+FFFD:
// devices send plate and attribute texts in other encodings or broken, and the document's writer
// would turn such bytes into wrong characters.
std::string validUtf8(std::string const& text);

// Adds one measurement to the holder's target list, as a target with "TemperatureValue",
// "TemperatureUnit" and the measurement's "FaceEvent" document under "json"; it reaches the host
// with the holder's next report. A second measurement of an id in one cycle is dropped by the
// list; a measurement whose temperature or rectangle is not finite is dropped and logged.
void addFaceTemperatureEvent(Detector::TargetsListHolder& holder, ILogger* logger, unsigned int id,
                             RectangleF const& rect, double temperature, unsigned long time,
                             Analytics::ETemperatureUnit unit, Analytics::EGender gender, int age,
                             std::string const& race, std::string const& glasses, std::string const& beard,
                             std::string const& mask, std::string const& faceExpression,
                             std::string const& faceImage, std::string const& fullImage);

} // namespace Utility
} // namespace Zelm
