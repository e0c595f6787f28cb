// The JSON documents of analytics events and the face-temperature measurement.
#include "device/JsonHelpers.h"

#include <cmath>

#include <json/value.h>

#include "LoggerHelper.h"
#include "core/Time.h"
#include "device/SettingsJson.h"

namespace Zelm {
namespace Utility {

std::string const EVENT_TIME_FORMAT = "%Y%m%dT%H%M%S.%f";

std::string eventTimeText(std::uint64_t time)
{
    return toDeviceTime(time, EVENT_TIME_FORMAT);
}

namespace {

// The length of the well-formed UTF-8 sequence at text[i], 0 when there is none (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF).
std::size_t sequenceLength(std::string const& text, std::size_t i)
{
    unsigned char const first = static_cast<unsigned char>(text[i]);
    if (first < 0x80)
        return 1;
    std::size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        if (first == 0xE0)
            low = 0xA0;
        else if (first == 0xED)
            high = 0x9F;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        if (first == 0xF0)
            low = 0x90;
        else if (first == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() - i < length)
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        unsigned char const next = static_cast<unsigned char>(text[i + k]);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF))
            return 0;
    }
    return length;
}

} // namespace

std::string validUtf8(std::string const& text)
{
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t const length = sequenceLength(text, i);
        if (length == 0) {
            result += "\xEF\xBF\xBD";
            ++i;
        } else {
            result.append(text, i, length);
            i += length;
        }
    }
    return result;
}

void addFaceTemperatureEvent(Detector::TargetsListHolder& holder, ILogger* logger, unsigned int id,
                             RectangleF const& rect, double temperature, unsigned long time,
                             Analytics::ETemperatureUnit unit, Analytics::EGender gender, int age,
                             std::string const& race, std::string const& glasses, std::string const& beard,
                             std::string const& mask, std::string const& faceExpression,
                             std::string const& faceImage, std::string const& fullImage)
{
    // A NaN or an infinity from the device is no measurement; the document could not carry it
    // either (the writer turns it into null).
    if (!std::isfinite(temperature) || !std::isfinite(rect.x) || !std::isfinite(rect.y)
        || !std::isfinite(rect.width) || !std::isfinite(rect.height)) {
        ZELM_WARNING(logger, " dropping face temp of id=" << id << ": temperature or rectangle is not a number");
        return;
    }

    Json::Value rectangle(Json::arrayValue);
    rectangle.append(rect.x);
    rectangle.append(rect.y);
    rectangle.append(rect.width);
    rectangle.append(rect.height);

    Json::Value hypothesis(Json::objectValue);
    hypothesis["Age"] = age;
    hypothesis["Gender"] = static_cast<int>(gender);
    auto const optional = [&hypothesis](char const* key, std::string const& text) {
        if (!text.empty())
            hypothesis[key] = validUtf8(text);
    };
    optional("Race", race);
    optional("Glasses", glasses);
    optional("Beard", beard);
    optional("Mask", mask);
    optional("FaceExpression", faceExpression);
    hypothesis["TemperatureValue"] = temperature;
    hypothesis["TemperatureUnit"] = static_cast<int>(unit);
    hypothesis["Rectangle"] = rectangle;
    hypothesis["BestTime"] = eventTimeText(time);
    optional("FaceImage", faceImage);
    optional("FullImage", fullImage);

    Json::Value document(Json::objectValue);
    document["Id"] = Json::UInt(id);
    document["EventClass"] = "FaceEvent";
    document["Hypotheses"].append(hypothesis);
    // A time within the first second of 1970 has no second before it: the span starts at 0.
    document["BeginTime"] = eventTimeText(time < 1000 ? 0 : time - 1000);
    document["EndTime"] = eventTimeText(time + 1000);

    Detector::TargetAdjuster target;
    target.rectangle = rect;
    target.properties["TemperatureValue"] = temperature;
    target.properties["TemperatureUnit"] = static_cast<int>(unit);
    target.properties["json"] = writeJsonDocument(document);
    holder.list().addTarget(id, target);

    ZELM_DEBUG(logger, " reporting face temp:"
                           << " id=" << id << " ts=" << timestampToString(time) << " rect="
                           << "{l=" << rect.x << ",t=" << rect.y << ", w=:" << rect.width << ", h=" << rect.height
                           << "}"
                           << " temp=" << temperature << " faceImg=" << faceImage.size()
                           << " fullImg=" << fullImage.size());
}

} // namespace Utility
} // namespace Zelm
