// The host's analytics interfaces: detectors and the factory through which their events are
// raised, detector target reports (an enumerator of targets that travels inside an event), and
// the value enumerations the events carry.
#pragma once

#include <cstdint>

#include "sdk/Contract.h"
#include "sdk/Frames.h"
#include "sdk/Geometry.h"
#include "sdk/Properties.h"

namespace Zelm {
namespace Analytics {

// The object on whose behalf events are raised.
class IDetector : public IDestroyable {
};

// Type codes of IEventFactory::CreateEventRaiser.
enum EEventType : std::int32_t {
    ET_TWO_PHASE_BEGIN = 1,
    ET_TWO_PHASE_END = 2,
    ET_MOMENTARY = 3,
};

// One event being prepared: its properties are set through the setter, then the event is finished
// by exactly one call of Raise or Discard; the raiser is not used after that.
class IDetectorEventRaiser : public IContract {
public:
    virtual char const* GetEventName() = 0;
    virtual void Raise() = 0;
    virtual void Discard() = 0;
    // Null when the raiser cannot take properties.
    virtual IPropertiesSetter* GetPropertiesSetter() = 0;
};

// Null when the host will not raise the event.
class IEventFactory : public IContract {
public:
    virtual IDetectorEventRaiser* CreateEventRaiser(IDetector* detector, char const* name, std::uint64_t time,
                                                    EEventType type) = 0;
    virtual IDetectorEventRaiser* CreatePeriodicalEventRaiser(IDetector* detector, char const* name,
                                                              std::uint64_t time) = 0;
};

// State of a target in one report.
enum ETargetState : std::int32_t {
    TS_PRESENT = 0,  // there before and still there, or nothing known of a change
    TS_APPEARED = 1,
    TS_GONE = 2,
};

// One target of a report: read back through the getter side, written through SetState,
// SetRectangle and the properties setter (the second base).
class ITargetAdjuster : public IPropertiesGetter, public IPropertiesSetter {
public:
    virtual std::uint32_t GetId() const = 0;
    virtual ETargetState GetState() const = 0;
    virtual RectangleF GetRectangle() const = 0;
    virtual long SetState(ETargetState state) = 0;
    virtual long SetRectangle(RectangleF const& rectangle) = 0;
};

// One report of a detector's targets at one time: a buffer that travels to the host as an event's
// property and is destroyed by whoever holds it last.
class ITargetEnumerator : public MFF::IMultimediaBuffer {
public:
    virtual bool MoveNext() = 0;
    virtual ITargetAdjuster* GetCurrent() = 0;
    virtual void Reset() = 0;
    // The target of that id in this report, added on first request; null when refused.
    virtual ITargetAdjuster* GetTargetAdjuster(std::uint32_t id) = 0;
};

// The host's factory of analytics buffers, reached through the service provider.
class ITargetEnumeratorFactory : public MFF::IMultimediaFrameFactory {
public:
    virtual MFF::ICompressedBuffer* AllocateMetadataBuffer(char const* frameName, std::uint32_t size,
                                                           std::uint64_t timestamp) = 0;
    // Null when the host cannot make one.
    virtual ITargetEnumerator* CreateTargetEnumerator(std::uint64_t time) = 0;
};

// Values passed through to the host as integers; their meaning is the host's.
enum ETemperatureUnit : std::int32_t {
    TU_CELSIUS = 0,
    TU_FAHRENHEIT = 1,
    TU_KELVIN = 2,
};

enum EGender : std::int32_t {
    G_UNKNOWN = 0,
    G_MALE = 1,
    G_FEMALE = 2,
};

} // namespace Analytics

namespace PLUGIN {

// The host's services by interface: the mangled type name of the interface in, the service
// object (as that interface) or null out.
class IServiceProvider : public IContract {
public:
    virtual void* QueryService(char const* interfaceName) = 0;
};

} // namespace PLUGIN
} // namespace Zelm

namespace Zelm {
namespace GDRV {

// An analytics channel of a device, released by the host through Destroy; it is also the detector
// on whose behalf its events are raised.
class IVideoAnalytics : public Analytics::IDetector {
public:
    // Starts analysing the channel's video; the outcome goes to the channel's handler.
    virtual void Start() = 0;
    virtual void Stop() = 0;
};

} // namespace GDRV
} // namespace Zelm
