// The base of a driver's analytics channel: the host's analytics-channel and settings contracts
// over a parameter container, the channel's detector looked up in the driver description, the
// event factory of its events and the licence-plate ("ANPR") event; and the description of one
// detector to the host as JSON.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include <boost/shared_ptr.hpp>
#include <json/value.h>

#include "DeviceInfo/src/DriverInfo.h"
#include "LoggerHelper.h"
#include "device/AnprEvent.h"
#include "device/EventRaising.h"
#include "device/SimpleAdjuster.h"
#include "sdk/Adjusters.h"
#include "sdk/Analytics.h"
#include "sdk/ChannelHandlers.h"

namespace Zelm {
namespace Utility {

// Result of checkAreaName.
constexpr int AREA_FOUND = 0;
constexpr int AREA_NOT_DESCRIBED = 1;
constexpr int AREA_UNKNOWN = 5;

// The subclass supplies the channel's work (Start, Stop) and ApplySettings; it overrides the
// geometry setters to take geometry (VisualElements.h has the types to copy it into).
class VideoAnalyticsBase : public GDRV::IVideoAnalytics,
                           public Analytics::IVisualAsyncAdjuster,
                           public SimpleAdjuster,
                           public LoggerOwner,
                           public LoggerDetail::LogCollapserMaker {
public:
    // handler and driverInfo may be null; parent is not.
    VideoAnalyticsBase(GDRV::IVideoAnalyticsHandler* handler, unsigned int index, char const* name,
                       LoggerOwner* parent, GDRV::DriverInfo const* driverInfo);
    ~VideoAnalyticsBase() override;

    void* QueryInterface(char const* name) override;
    void Destroy() override;

    // The container's code for the value (0 stored); a null text is refused.
    long SetValue(char const* name, bool value) override;
    long SetValue(char const* name, int value) override;
    long SetValue(char const* name, double value) override;
    long SetValue(char const* name, char const* value) override;
    // 5 ("The object doesn't have such property") unless a subclass takes geometry.
    long SetRectangleArray(char const* name, IRectangleEnumerator* rectangles) override;
    long SetMask(char const* name, IMask* mask) override;
    long SetPolylineArray(char const* name, IPolylineEnumerator* polylines) override;

    // AREA_UNKNOWN when areaName is not among knownAreas; AREA_NOT_DESCRIBED when this channel's
    // detector or the visual element is not in the description; otherwise AREA_FOUND with
    // properties pointing at the element's (fromVisualElement) or the detector's property map.
    int checkAreaName(std::set<std::string> const& knownAreas, std::string const& areaName,
                      GDRV::DriverInfo const* driverInfo, GDRV::PropertyMap const*& properties,
                      bool fromVisualElement) const;
    // The maximum count of a rectangles element of this channel's detector, or defaultValue.
    unsigned getWindowsMaxCountOrDefaultValue(GDRV::DriverInfo const* driverInfo, std::string const& elementName,
                                              unsigned defaultValue) const;
    // One momentary event carrying "EventClass" "ANPR" and the record's document under "Json";
    // empty when the host refused it. The event reaches the host when the last copy is released,
    // so the caller may add properties first.
    boost::shared_ptr<Detector::EventRaiser> raiseAnprEvent(ANPREventData const& data, std::string const& eventName);

protected:
    GDRV::IVideoAnalyticsHandler* m_handler;
    std::uint32_t m_index;
    std::string m_detectorName;   // the detector's id in the driver description
    std::string m_detectorsGroup; // its "detectorsGroup"; empty when not described
    std::unique_ptr<Detector::EventFactory> m_eventFactory;
};

// Appends the description of one detector to root["detectors"]["items"]: id, name, maxCount, its
// int and string properties as settings, its events and visual elements. Returns an empty text,
// or the error text (root untouched) when the detector is not in the description.
std::string fillDetectorFromRepository(Json::Value& root, std::string const& detectorId,
                                       GDRV::DriverInfo const& driverInfo, int maxCount);

} // namespace Utility
} // namespace Zelm
