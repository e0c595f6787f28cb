// Analytics events raised to the host on behalf of one detector: momentary, periodical and
// two-phase events (a begin and an end report tied by a UUID), each prepared through a handle
// that sets the event's properties and finishes the host's raiser when its last reference goes.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <boost/shared_ptr.hpp>
#include <boost/variant.hpp>

#include "sdk/Analytics.h"
#include "sdk/Logger.h"

namespace Zelm {
namespace Utility {
namespace Detector {

// One property of an event: each alternative goes to its own setter of the host.
typedef boost::variant<int, double, bool, char const*, std::string, IRectangleEnumerator*, IMask*,
                       IPolylineEnumerator*, MFF::IMultimediaBuffer*>
    EventPropertyValue;

extern char const EVENT_PROPERTY_DETECTORS_GROUP[]; // "DetectorsGroup"
extern char const EVENT_PROPERTY_UUID[];            // "EventUuid"
extern char const EVENT_PROPERTY_SUB_NAME[];        // "EventSubName"

// The handle of one event. The host's raiser is finished exactly once, when the handle is
// destroyed: raised when every property was accepted, discarded otherwise.
class EventRaiser {
public:
    // Throws std::runtime_error "no raiser" for a null raiser, and "corrupted raiser" (after
    // discarding the event) for a raiser that offers no property setter.
    explicit EventRaiser(Analytics::IDetectorEventRaiser* raiser);
    EventRaiser(EventRaiser const&) = delete;
    EventRaiser& operator=(EventRaiser const&) = delete;
    ~EventRaiser();

    // The host's code for the property (0 accepted); a refused property marks the event to be
    // discarded.
    long set(std::string const& name, EventPropertyValue const& value);
    long validate(long code);

    bool isValid() const { return m_valid; }

protected:
    // Raises or discards the event and marks the handle released.
    void finish();

    Analytics::IDetectorEventRaiser* m_raiser;
    IPropertiesSetter* m_setter;
    // Atomic: threads that share a handle may set properties at the same time.
    std::atomic<bool> m_valid;
    bool m_released;
};

// The end report of a two-phase event of an analytics unit: it keeps the re-announced begins of
// the events still open alive, so that the host receives them after the end report.
class DorvEventRaiserWrapper : public EventRaiser {
public:
    explicit DorvEventRaiserWrapper(Analytics::IDetectorEventRaiser* raiser);
    ~DorvEventRaiserWrapper();

    void hold(boost::shared_ptr<EventRaiser> const& raiser) { m_heldRaisers.insert(raiser); }

private:
    std::set<boost::shared_ptr<EventRaiser>> m_heldRaisers;
};

// Raises one detector's events through the host's event factory and remembers which two-phase
// events are open. The raise operations return an empty pointer when the host will not raise the
// event (or there is no host factory); the caller sets its own properties on a handle and
// releases it to send the event.
//
// Safe for several threads: the open events, and the host requests that change what is open, are
// serialised by the factory's lock, so reset() may run while drivers raise events. Host calls made
// under the lock must not call back into the factory.
class EventFactory {
public:
    EventFactory(Analytics::IDetector* detector, Analytics::IEventFactory* factory, ILogger* logger);
    EventFactory(EventFactory const&) = delete;
    EventFactory& operator=(EventFactory const&) = delete;

    boost::shared_ptr<EventRaiser> RaiseImmediateEvent(std::string const& name, unsigned long time,
                                                       std::string const& group);
    boost::shared_ptr<EventRaiser> RaisePeriodicalEvent(std::string const& name, unsigned long time,
                                                        std::string const& group);
    // The event is (name, subName). A second begin of an open event, or an end of one that is not
    // open, returns an empty pointer and raises nothing.
    boost::shared_ptr<EventRaiser> RaiseTwoPhaseEvent(std::string const& name, bool begin, unsigned long time,
                                                      std::string const& subName, std::string const& group);
    // Ends every open two-phase event at the current time, in name then sub-name order.
    void reset();

    std::size_t openEventCount() const;

protected:
    typedef std::pair<std::string, std::string> EventKey;
    typedef std::map<EventKey, std::string> OpenEvents;

    // The handle of one two-phase report, with its UUID and sub-name set; Handle is the class
    // of the handle.
    template <class Handle>
    boost::shared_ptr<EventRaiser> makeTwoPhaseReport(EventKey const& key, std::string const& uuid, bool begin,
                                                      unsigned long time, std::string const& group);
    // The bookkeeping of open events behind both factories' RaiseTwoPhaseEvent (its log lines name
    // that function): beginText leads the begin's line, and ended(report, time) runs under the
    // lock after an end report was made.
    template <class Handle, class Ended>
    boost::shared_ptr<EventRaiser> RaiseTwoPhaseEvent(std::string const& name, bool begin, unsigned long time,
                                                      std::string const& subName, std::string const& group,
                                                      char const* beginText, Ended ended);

    Analytics::IDetector* m_detector;
    Analytics::IEventFactory* m_factory;
    OpenEvents m_openEvents;
    ILogger* m_logger;
    mutable std::mutex m_mutex;
};

// The factory of analytics units: when it ends a two-phase event it announces every other open
// event as begun again, after the end report.
class DorvEventFactory : public EventFactory {
public:
    DorvEventFactory(Analytics::IDetector* detector, Analytics::IEventFactory* factory, ILogger* logger);

    boost::shared_ptr<EventRaiser> RaiseTwoPhaseEvent(std::string const& name, bool begin, unsigned long time,
                                                      std::string const& subName, std::string const& group);
};

} // namespace Detector
} // namespace Utility
} // namespace Zelm
