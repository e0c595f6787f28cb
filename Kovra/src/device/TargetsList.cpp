// Detector target reports: the state of each target across cycles and the host's enumerator.
#include "device/TargetsList.h"

#include <cmath>
#include <stdexcept>

#include "Limits.h"
#include "core/Time.h"

namespace Zelm {
namespace Utility {
namespace Detector {

char const EVENT_PROPERTY_TARGET_LIST[] = "TargetList";

namespace {

class TargetPropertySetter : public boost::static_visitor<long> {
public:
    TargetPropertySetter(IPropertiesSetter* setter, char const* name) : m_setter(setter), m_name(name) {}
    long operator()(int value) const { return m_setter->SetProperty(m_name, value); }
    long operator()(double value) const { return m_setter->SetProperty(m_name, value); }
    long operator()(bool value) const { return m_setter->SetProperty(m_name, value); }
    long operator()(std::string const& value) const { return m_setter->SetProperty(m_name, value.c_str()); }

private:
    IPropertiesSetter* m_setter;
    char const* m_name;
};

bool isFinite(RectangleF const& rectangle)
{
    return std::isfinite(rectangle.x) && std::isfinite(rectangle.y) && std::isfinite(rectangle.width)
        && std::isfinite(rectangle.height);
}

} // namespace

bool TargetAdjuster::commit(Analytics::ITargetAdjuster* adjuster, Analytics::ETargetState state) const
{
    if (!adjuster)
        return false;
    if (adjuster->SetState(state) != 0)
        return false;
    if (adjuster->SetRectangle(rectangle) != 0)
        return false;
    IPropertiesSetter* const setter = adjuster;
    for (auto const& property : properties)
        boost::apply_visitor(TargetPropertySetter(setter, property.first.c_str()), property.second);
    return true;
}

bool TargetAdjuster::isValid() const
{
    if (!isFinite(rectangle))
        return false;
    for (auto const& property : properties) {
        double const* number = boost::get<double>(&property.second);
        if (number && !std::isfinite(*number))
            return false;
    }
    return true;
}

TargetsListBase::TargetsListBase(Analytics::ITargetEnumeratorFactory* factory) : m_factory(factory) {}

Analytics::ITargetEnumerator* TargetsListBase::createEnumerator(unsigned long time)
{
    Analytics::ITargetEnumerator* const enumerator = m_factory ? m_factory->CreateTargetEnumerator(time) : nullptr;
    if (!enumerator)
        return nullptr;
    for (auto const& entry : getProcessList()) {
        if (!entry.second.commit(enumerator->GetTargetAdjuster(entry.first), getTargetState(entry.first))) {
            enumerator->Destroy();
            return nullptr;
        }
    }
    updateInnerState();
    return enumerator;
}

Analytics::ITargetEnumerator* TargetsListBase::reset()
{
    resetInnerState();
    return createEnumerator(timeStamp());
}

TargetsList::TargetsList(Analytics::ITargetEnumeratorFactory* factory) : TargetsListBase(factory) {}

bool TargetsList::addTarget(unsigned int id, TargetAdjuster const& target)
{
    if (!target.isValid() || m_current.size() >= Limits::DETECTOR_TARGETS)
        return false;
    return m_current.emplace(id, target).second;
}

Analytics::ETargetState TargetsList::getTargetState(unsigned int id) const
{
    bool const current = m_current.count(id) != 0;
    bool const previous = m_previous.count(id) != 0;
    if (current)
        return previous ? Analytics::TS_PRESENT : Analytics::TS_APPEARED;
    return previous ? Analytics::TS_GONE : Analytics::TS_PRESENT;
}

TargetMap TargetsList::getProcessList() const
{
    TargetMap list = m_current;
    // A target not seen again is reported gone with its last rectangle and values.
    list.insert(m_previous.begin(), m_previous.end());
    return list;
}

void TargetsList::updateInnerState()
{
    m_previous = m_current;
    m_current.clear();
}

void TargetsList::resetInnerState()
{
    m_current.clear();
}

TargetsListManual::TargetsListManual(Analytics::ITargetEnumeratorFactory* factory) : TargetsListBase(factory) {}

bool TargetsListManual::addTarget(unsigned int id, TargetAdjuster const& target)
{
    if (!target.isValid())
        return false;
    // A device that never reports its targets gone would otherwise grow the list without end.
    if (!m_known.count(id) && m_known.size() + m_added.size() >= Limits::DETECTOR_TARGETS)
        return false;
    return m_added.emplace(id, target).second;
}

bool TargetsListManual::removeTarget(unsigned int id, TargetAdjuster const& target)
{
    if (m_removed.size() >= Limits::DETECTOR_TARGETS && !m_removed.count(id))
        return false;
    return m_removed.emplace(id, target).second;
}

Analytics::ETargetState TargetsListManual::getTargetState(unsigned int id) const
{
    bool const known = m_known.count(id) != 0;
    bool const added = m_added.count(id) != 0;
    if (m_removed.count(id))
        return known ? Analytics::TS_GONE : added ? Analytics::TS_APPEARED : Analytics::TS_PRESENT;
    return known ? Analytics::TS_PRESENT : added ? Analytics::TS_APPEARED : Analytics::TS_PRESENT;
}

TargetMap TargetsListManual::getProcessList() const
{
    TargetMap list = m_added;
    list.insert(m_known.begin(), m_known.end());
    return list;
}

void TargetsListManual::updateInnerState()
{
    // An id already known keeps the values stored first.
    m_known.insert(m_added.begin(), m_added.end());
    for (auto const& removed : m_removed)
        m_known.erase(removed.first);
    m_added.clear();
    m_removed.clear();
}

void TargetsListManual::resetInnerState()
{
    m_added.clear();
    m_removed = m_known;
}

TargetsListHolder::TargetsListHolder(PLUGIN::IServiceProvider* provider, EventFactory& factory,
                                     std::string const& name, std::string const& group)
    : m_eventFactory(factory), m_list(new TargetsList(enumeratorFactory(provider))), m_name(name), m_group(group)
{
}

Analytics::ITargetEnumeratorFactory* TargetsListHolder::enumeratorFactory(PLUGIN::IServiceProvider* provider)
{
    if (!provider)
        throw std::runtime_error("Zelm::PLUGIN::IServiceProvider is not provided");
    void* const service = provider->QueryService(typeid(Analytics::ITargetEnumeratorFactory).name());
    if (!service)
        throw std::runtime_error("Zelm::Analytics::ITargetEnumeratorFactory is not provided");
    return static_cast<Analytics::ITargetEnumeratorFactory*>(service);
}

boost::shared_ptr<EventRaiser> TargetsListHolder::raiseTargets(unsigned long const& time, bool immediate)
{
    Analytics::ITargetEnumerator* const enumerator = m_list->createEnumerator(time);
    if (!enumerator)
        return boost::shared_ptr<EventRaiser>();
    boost::shared_ptr<EventRaiser> raiser = immediate ? m_eventFactory.RaiseImmediateEvent(m_name, time, m_group)
                                                      : m_eventFactory.RaisePeriodicalEvent(m_name, time, m_group);
    if (raiser) {
        MFF::IMultimediaBuffer* const buffer = enumerator;
        if (raiser->set(EVENT_PROPERTY_TARGET_LIST, buffer) == 0)
            return raiser; // the enumerator now travels with the event
        // The host did not take the report: the event is discarded and the report is ours to end.
        raiser.reset();
    }
    enumerator->Destroy();
    return boost::shared_ptr<EventRaiser>();
}

} // namespace Detector
} // namespace Utility
} // namespace Zelm
