// The base of a driver's analytics channel and the detector descriptions given to the host.
#include "device/VideoAnalyticsBase.h"

#include <cstring>

#include <boost/format.hpp>
#include <boost/variant/get.hpp>

#include "core/Time.h"
#include "device/SettingsJson.h"

namespace Zelm {
namespace Utility {

namespace {

std::string loggerName(unsigned int index, char const* name)
{
    return boost::str(boost::format("va %1%, %2%") % index % (name ? name : ""));
}

std::string detectorsGroupOf(GDRV::DriverInfo const* driverInfo, std::string const& detector)
{
    if (!driverInfo)
        return std::string();
    auto const found = driverInfo->detectors.find(detector);
    if (found == driverInfo->detectors.end())
        return std::string();
    auto const property = found->second.properties.find("detectorsGroup");
    if (property == found->second.properties.end())
        return std::string();
    GDRV::PropertyString const* const group = boost::any_cast<GDRV::PropertyString>(&property->second);
    return group ? group->value : std::string();
}

Analytics::IEventFactory* eventFactoryOf(GDRV::IVideoAnalyticsHandler* handler)
{
    if (!handler)
        return nullptr;
    return static_cast<Analytics::IEventFactory*>(handler->QueryInterface(typeid(Analytics::IEventFactory).name()));
}

GDRV::DetectorInfo const* findDetector(GDRV::DriverInfo const* driverInfo, std::string const& detector)
{
    if (!driverInfo)
        return nullptr;
    auto const found = driverInfo->detectors.find(detector);
    return found == driverInfo->detectors.end() ? nullptr : &found->second;
}

} // namespace

VideoAnalyticsBase::VideoAnalyticsBase(GDRV::IVideoAnalyticsHandler* handler, unsigned int index, char const* name,
                                       LoggerOwner* parent, GDRV::DriverInfo const* driverInfo)
    : LoggerOwner(parent, loggerName(index, name)), m_handler(handler), m_index(index),
      m_detectorName(name ? name : ""), m_detectorsGroup(detectorsGroupOf(driverInfo, m_detectorName)),
      m_eventFactory(new Detector::EventFactory(this, eventFactoryOf(handler), logger()))
{
    ZELM_DEBUG(logger(), " Created, handler=" << static_cast<void const*>(handler)
                                              << ", parent=" << static_cast<void const*>(parent));
}

VideoAnalyticsBase::~VideoAnalyticsBase() = default;

void* VideoAnalyticsBase::QueryInterface(char const* name)
{
    if (!name)
        return nullptr;
    if (std::strcmp(name, typeid(GDRV::IVideoAnalytics).name()) == 0
        || std::strcmp(name, typeid(IContract).name()) == 0)
        return static_cast<GDRV::IVideoAnalytics*>(this);
    if (std::strcmp(name, typeid(Analytics::IVisualAsyncAdjuster).name()) == 0
        || std::strcmp(name, typeid(IAsyncAdjuster).name()) == 0)
        return static_cast<Analytics::IVisualAsyncAdjuster*>(this);
    return nullptr;
}

void VideoAnalyticsBase::Destroy()
{
    ZELM_DEBUG(logger(), " Destroy");
    delete this;
}

long VideoAnalyticsBase::SetValue(char const* name, bool value)
{
    return SimpleAdjuster::SetValue(name, value);
}

long VideoAnalyticsBase::SetValue(char const* name, int value)
{
    return SimpleAdjuster::SetValue(name, value);
}

long VideoAnalyticsBase::SetValue(char const* name, double value)
{
    return SimpleAdjuster::SetValue(name, value);
}

long VideoAnalyticsBase::SetValue(char const* name, char const* value)
{
    return SimpleAdjuster::SetValue(name, value);
}

long VideoAnalyticsBase::SetRectangleArray(char const*, IRectangleEnumerator*)
{
    return PROPERTY_NOT_FOUND;
}

long VideoAnalyticsBase::SetMask(char const*, IMask*)
{
    return PROPERTY_NOT_FOUND;
}

long VideoAnalyticsBase::SetPolylineArray(char const*, IPolylineEnumerator*)
{
    return PROPERTY_NOT_FOUND;
}

int VideoAnalyticsBase::checkAreaName(std::set<std::string> const& knownAreas, std::string const& areaName,
                                      GDRV::DriverInfo const* driverInfo, GDRV::PropertyMap const*& properties,
                                      bool fromVisualElement) const
{
    properties = nullptr;
    if (!knownAreas.count(areaName))
        return AREA_UNKNOWN;
    GDRV::DetectorInfo const* const detector = findDetector(driverInfo, m_detectorName);
    if (!detector) {
        ZELM_ERROR(logger(), " Detector not found in repository.");
        return AREA_NOT_DESCRIBED;
    }
    auto const element = detector->visualElements.find(areaName);
    if (element == detector->visualElements.end()) {
        ZELM_ERROR(logger(), " Visual element '" << areaName << "' not found in repository.");
        return AREA_NOT_DESCRIBED;
    }
    properties = fromVisualElement ? &element->second.properties : &detector->properties;
    return AREA_FOUND;
}

unsigned VideoAnalyticsBase::getWindowsMaxCountOrDefaultValue(GDRV::DriverInfo const* driverInfo,
                                                              std::string const& elementName,
                                                              unsigned defaultValue) const
{
    GDRV::DetectorInfo const* const detector = findDetector(driverInfo, m_detectorName);
    if (!detector) {
        ZELM_ERROR(logger(), " Detector '" << m_detectorName << "' not found in repository");
        return defaultValue;
    }
    auto const element = detector->visualElements.find(elementName);
    if (element == detector->visualElements.end()) {
        ZELM_ERROR(logger(), " Visual element '" << elementName << "' not found in repository");
        return defaultValue;
    }
    try {
        GDRV::Rectangles const& rectangles = boost::get<GDRV::Rectangles>(element->second.geometry);
        return rectangles.maxCount ? *rectangles.maxCount : defaultValue;
    } catch (boost::bad_get const& error) {
        ZELM_ERROR(logger(), " boost::bad_get: " << error.what());
        return defaultValue;
    }
}

boost::shared_ptr<Detector::EventRaiser> VideoAnalyticsBase::raiseAnprEvent(ANPREventData const& data,
                                                                            std::string const& eventName)
{
    std::uint64_t t = data.timestamp;
    if (t == 0) {
        t = timeStamp();
        ZELM_ERROR(logger(), " Timestamp undefined, use current time=" << timestampToString(t));
    } else if (!isTimestampCorrect(t) || t >= MAX_TIMESTAMP - 1000) {
        // A relative time or one past the year 9999 cannot be written as the document's times.
        std::uint64_t const now = timeStamp();
        ZELM_ERROR(logger(), " Timestamp " << t << " is not a time of day, use current time="
                                           << timestampToString(now));
        t = now;
    }
    // The document is made before the host is asked, so that nothing between the two can leave
    // the host with an event without its properties.
    std::string const json = writeJsonDocument(anprEventDocument(data, t));

    boost::shared_ptr<Detector::EventRaiser> raiser = m_eventFactory->RaiseImmediateEvent(eventName, t, m_detectorsGroup);
    if (!raiser)
        return raiser;
    if (LoggerDetail::levelPasses(logger(), LogLevel::Info)) {
        std::string description;
        try {
            description = data.toString();
        } catch (std::exception const& error) {
            description = std::string("ANPR event (not printable: ") + error.what() + ")";
        }
        ZELM_LOG_COLLAPSED(*this, logger(), LogLevel::Info, 50, description);
    }
    raiser->set("EventClass", "ANPR");
    raiser->set("Json", json);
    return raiser;
}

std::string fillDetectorFromRepository(Json::Value& root, std::string const& detectorId,
                                       GDRV::DriverInfo const& driverInfo, int maxCount)
{
    auto const found = driverInfo.detectors.find(detectorId);
    if (found == driverInfo.detectors.end())
        return "Cannot find detector '" + detectorId + "' description in repository";
    GDRV::DetectorInfo const& detector = found->second;

    Json::Value& items = root["detectors"]["items"];
    Json::Value& item = items.append(Json::Value(Json::objectValue));
    item["id"] = detectorId;
    if (!detector.name.empty())
        item["name"] = detector.name;
    item["maxCount"] = maxCount;

    for (auto const& property : detector.properties) {
        if (GDRV::PropertyInt const* const number = boost::any_cast<GDRV::PropertyInt>(&property.second)) {
            Json::Value setting(Json::objectValue);
            fillIntSetting(setting, property.first, number->value);
            item["settings"].append(setting);
        } else if (GDRV::PropertyString const* const text = boost::any_cast<GDRV::PropertyString>(&property.second)) {
            Json::Value setting(Json::objectValue);
            fillStringSetting(setting, property.first, text->value, text->name ? *text->name : std::string());
            item["settings"].append(setting);
        }
    }

    for (auto const& event : detector.events) {
        Json::Value entry(Json::objectValue);
        entry["id"] = event.first;
        std::string const& type = event.second.type;
        if (type == "DetectorOnePhaseEventType" || type == "DetectorPeriodicalEventType")
            entry["type"] = "onePhase";
        else if (type == "DetectorTwoPhaseEventType")
            entry["type"] = "twoPhase";
        item["events"].append(entry);
    }

    for (auto const& element : detector.visualElements) {
        Json::Value entry(Json::objectValue);
        entry["id"] = element.first;
        GDRV::GeometryElementsArray const* counts = nullptr;
        if (GDRV::Rectangles const* const rectangles = boost::get<GDRV::Rectangles>(&element.second.geometry)) {
            entry["type"] = "rectangles";
            counts = rectangles;
        } else if (GDRV::Polylines const* const polylines = boost::get<GDRV::Polylines>(&element.second.geometry)) {
            entry["type"] = "polylines";
            counts = polylines;
        } else {
            entry["type"] = "mask";
        }
        if (counts) {
            entry["minCount"] = Json::UInt(counts->minCount);
            if (counts->maxCount)
                entry["maxCount"] = Json::UInt(*counts->maxCount);
        }
        item["visualElements"].append(entry);
    }
    return std::string();
}

} // namespace Utility
} // namespace Zelm
