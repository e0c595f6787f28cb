// Analytics events raised to the host: the handles that finish the host's raiser exactly once,
// and the factories that remember the open two-phase events.
#include "device/EventRaising.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "LoggerHelper.h"
#include "core/Time.h"

namespace Zelm {
namespace Utility {
namespace Detector {

char const EVENT_PROPERTY_DETECTORS_GROUP[] = "DetectorsGroup";
char const EVENT_PROPERTY_UUID[] = "EventUuid";
char const EVENT_PROPERTY_SUB_NAME[] = "EventSubName";

namespace {

// Hands a property value to the setter of its kind.
class SetterVisitor : public boost::static_visitor<long> {
public:
    SetterVisitor(IPropertiesSetter* setter, char const* name) : m_setter(setter), m_name(name) {}

    long operator()(int value) const { return m_setter->SetProperty(m_name, value); }
    long operator()(double value) const { return m_setter->SetProperty(m_name, value); }
    long operator()(bool value) const { return m_setter->SetProperty(m_name, value); }
    long operator()(char const* value) const { return m_setter->SetProperty(m_name, value); }
    long operator()(std::string const& value) const { return m_setter->SetProperty(m_name, value.c_str()); }
    long operator()(IRectangleEnumerator* value) const { return m_setter->SetProperty(m_name, value); }
    long operator()(IMask* value) const { return m_setter->SetProperty(m_name, value); }
    long operator()(IPolylineEnumerator* value) const { return m_setter->SetProperty(m_name, value); }
    long operator()(MFF::IMultimediaBuffer* value) const { return m_setter->SetProperty(m_name, value); }

private:
    IPropertiesSetter* m_setter;
    char const* m_name;
};

// A random (version 4) UUID in its 36-character lowercase form. The generator reads the operating
// system's random source; a failure to read it is a std::runtime_error.
std::string makeUuidText()
{
    boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

std::string fullName(std::string const& name, std::string const& subName)
{
    return subName.empty() ? name : name + "." + subName;
}

} // namespace

EventRaiser::EventRaiser(Analytics::IDetectorEventRaiser* raiser)
    : m_raiser(raiser), m_setter(nullptr), m_valid(false), m_released(false)
{
    if (!m_raiser)
        throw std::runtime_error("no raiser");
    m_setter = m_raiser->GetPropertiesSetter();
    m_valid = true;
    if (!m_setter) {
        // The host's raiser must still be finished: this handle will not exist to do it.
        m_released = true;
        m_raiser->Discard();
        throw std::runtime_error("corrupted raiser");
    }
}

EventRaiser::~EventRaiser()
{
    if (!m_released)
        finish();
}

void EventRaiser::finish()
{
    m_released = true;
    if (m_valid)
        m_raiser->Raise();
    else
        m_raiser->Discard();
}

long EventRaiser::set(std::string const& name, EventPropertyValue const& value)
{
    return validate(boost::apply_visitor(SetterVisitor(m_setter, name.c_str()), value));
}

long EventRaiser::validate(long code)
{
    if (code != 0)
        m_valid = false;
    return code;
}

DorvEventRaiserWrapper::DorvEventRaiserWrapper(Analytics::IDetectorEventRaiser* raiser) : EventRaiser(raiser) {}

DorvEventRaiserWrapper::~DorvEventRaiserWrapper()
{
    // This end report first; the re-announced begins follow as their last references go.
    finish();
    m_heldRaisers.clear();
}

EventFactory::EventFactory(Analytics::IDetector* detector, Analytics::IEventFactory* factory, ILogger* logger)
    : m_detector(detector), m_factory(factory), m_logger(logger)
{
}

boost::shared_ptr<EventRaiser> EventFactory::RaiseImmediateEvent(std::string const& name, unsigned long time,
                                                                 std::string const& group)
{
    ZELM_DEBUG(m_logger, " Raising Momentary event '" << name << "', time = " << timestampToString(time));
    // A channel made without a host event factory has nowhere to raise to.
    if (!m_factory)
        return boost::shared_ptr<EventRaiser>();
    try {
        boost::shared_ptr<EventRaiser> raiser = boost::make_shared<EventRaiser>(
            m_factory->CreateEventRaiser(m_detector, name.c_str(), time, Analytics::ET_MOMENTARY));
        if (!group.empty())
            raiser->set(EVENT_PROPERTY_DETECTORS_GROUP, group);
        return raiser;
    } catch (std::runtime_error const&) {
        return boost::shared_ptr<EventRaiser>();
    }
}

boost::shared_ptr<EventRaiser> EventFactory::RaisePeriodicalEvent(std::string const& name, unsigned long time,
                                                                  std::string const& group)
{
    if (!m_factory)
        return boost::shared_ptr<EventRaiser>();
    try {
        boost::shared_ptr<EventRaiser> raiser =
            boost::make_shared<EventRaiser>(m_factory->CreatePeriodicalEventRaiser(m_detector, name.c_str(), time));
        if (!group.empty())
            raiser->set(EVENT_PROPERTY_DETECTORS_GROUP, group);
        return raiser;
    } catch (std::runtime_error const&) {
        return boost::shared_ptr<EventRaiser>();
    }
}

template <class Handle>
boost::shared_ptr<EventRaiser> EventFactory::makeTwoPhaseReport(EventKey const& key, std::string const& uuid,
                                                                bool begin, unsigned long time,
                                                                std::string const& group)
{
    boost::shared_ptr<Handle> raiser = boost::make_shared<Handle>(m_factory->CreateEventRaiser(
        m_detector, key.first.c_str(), time, begin ? Analytics::ET_TWO_PHASE_BEGIN : Analytics::ET_TWO_PHASE_END));
    raiser->set(EVENT_PROPERTY_UUID, uuid);
    if (!key.second.empty())
        raiser->set(EVENT_PROPERTY_SUB_NAME, key.second);
    if (!group.empty())
        raiser->set(EVENT_PROPERTY_DETECTORS_GROUP, group);
    return raiser;
}

template <class Handle, class Ended>
boost::shared_ptr<EventRaiser> EventFactory::RaiseTwoPhaseEvent(std::string const& name, bool begin,
                                                                unsigned long time, std::string const& subName,
                                                                std::string const& group, char const* beginText,
                                                                Ended ended)
{
    if (!m_factory)
        return boost::shared_ptr<EventRaiser>();
    EventKey const key(name, subName);
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (begin) {
            std::string const uuid = makeUuidText();
            // The event is open from here on, also when the host refuses the report below: a
            // later end report or reset() ends it.
            if (!m_openEvents.emplace(key, uuid).second)
                return boost::shared_ptr<EventRaiser>();
            ZELM_DEBUG(m_logger, beginText << fullName(name, subName) << "', time = " << timestampToString(time)
                                           << ", uuid:" << uuid);
            return makeTwoPhaseReport<Handle>(key, uuid, true, time, group);
        }
        OpenEvents::iterator const open = m_openEvents.find(key);
        if (open == m_openEvents.end())
            return boost::shared_ptr<EventRaiser>();
        std::string const uuid = open->second;
        m_openEvents.erase(open);
        ZELM_DEBUG(m_logger, " End TwoPhaseEvent '" << fullName(name, subName) << "', time = "
                                                    << timestampToString(time) << ", uuid:" << uuid);
        boost::shared_ptr<EventRaiser> const report = makeTwoPhaseReport<Handle>(key, uuid, false, time, group);
        ended(static_cast<Handle&>(*report), time);
        return report;
    } catch (std::runtime_error const&) {
        return boost::shared_ptr<EventRaiser>();
    }
}

boost::shared_ptr<EventRaiser> EventFactory::RaiseTwoPhaseEvent(std::string const& name, bool begin,
                                                                unsigned long time, std::string const& subName,
                                                                std::string const& group)
{
    return RaiseTwoPhaseEvent<EventRaiser>(name, begin, time, subName, group, " Begin TwoPhaseEvent '",
                                           [](EventRaiser&, unsigned long) {});
}

void EventFactory::reset()
{
    std::uint64_t const now = timeStamp();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_factory) {
        m_openEvents.clear();
        return;
    }
    auto const endEvent = [this, now](EventKey const& key, std::string const& uuid) {
        ZELM_DEBUG(m_logger, " End TwoPhaseEvent '" << fullName(key.first, key.second) << "', time = "
                                                    << timestampToString(now) << ", uuid:" << uuid
                                                    << ", by reset calling");
        try {
            // Released here, so this end report reaches the host before the next one is made.
            makeTwoPhaseReport<EventRaiser>(key, uuid, false, static_cast<unsigned long>(now), std::string());
        } catch (std::runtime_error const&) {
            // The host refused this end report; the other events are still ended.
        }
    };
    // Each event leaves the map once its end report is done, so an exception of another kind
    // leaves only the events not yet ended open.
    while (!m_openEvents.empty()) {
        OpenEvents::iterator const first = m_openEvents.begin();
        endEvent(first->first, first->second);
        m_openEvents.erase(first);
    }
}

std::size_t EventFactory::openEventCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_openEvents.size();
}

DorvEventFactory::DorvEventFactory(Analytics::IDetector* detector, Analytics::IEventFactory* factory,
                                   ILogger* logger)
    : EventFactory(detector, factory, logger)
{
}

boost::shared_ptr<EventRaiser> DorvEventFactory::RaiseTwoPhaseEvent(std::string const& name, bool begin,
                                                                    unsigned long time, std::string const& subName,
                                                                    std::string const& group)
{
    return EventFactory::RaiseTwoPhaseEvent<DorvEventRaiserWrapper>(
        name, begin, time, subName, group, " [My] Begin TwoPhaseEvent '",
        [this](DorvEventRaiserWrapper& report, unsigned long at) {
            for (OpenEvents::value_type const& other : m_openEvents) {
                ZELM_LOG_IN("RaiseTwoPhaseEvent", m_logger, LogLevel::Debug,
                    " Reset TwoPhaseEvent '" << other.first.first << "', time = " << timestampToString(at)
                                             << ", uuid:" << other.second);
                report.hold(makeTwoPhaseReport<EventRaiser>(other.first, other.second, true, at, std::string()));
            }
        });
}

} // namespace Detector
} // namespace Utility
} // namespace Zelm
