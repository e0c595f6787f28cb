// Detector target reports: the targets a tracking detector sees, kept from cycle to cycle so that
// each report tells the host for every target whether it appeared, is still there or has gone.
// The automatic list reports a target gone when it is not added again; the manual list relies on
// the driver's explicit removals. The holder raises an automatic list's report as an event.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/variant.hpp>

#include "device/EventRaising.h"
#include "sdk/Analytics.h"

namespace Zelm {
namespace Utility {
namespace Detector {

typedef boost::variant<int, double, bool, std::string> TargetPropertyValue;

// One target: its rectangle and named values, copied into the lists.
struct TargetAdjuster {
    RectangleF rectangle{0, 0, 0, 0};
    std::map<std::string, TargetPropertyValue> properties;

    // Writes the state, the rectangle and the properties (in name order) into the host's target;
    // false when there is no adjuster or it refuses the state or the rectangle. Refused properties
    // are ignored.
    bool commit(Analytics::ITargetAdjuster* adjuster, Analytics::ETargetState state) const;
    // Finite coordinates and numbers only: a device's NaN or infinity is no position.
    bool isValid() const;
};

typedef std::map<unsigned int, TargetAdjuster> TargetMap;

// Ownership of an enumerator a list returns passes to the caller, who hands it to the host in an
// event or destroys it.
class TargetsListBase {
public:
    explicit TargetsListBase(Analytics::ITargetEnumeratorFactory* factory);

    virtual Analytics::ETargetState getTargetState(unsigned int id) const = 0;
    virtual TargetMap getProcessList() const = 0;
    virtual void updateInnerState() = 0;
    virtual void resetInnerState() = 0;

    // One report for the time, null when the host gives no enumerator or a target could not be
    // written (the cycle then does not advance).
    Analytics::ITargetEnumerator* createEnumerator(unsigned long time);
    // The closing report, at the current time, in which every known target is gone.
    Analytics::ITargetEnumerator* reset();

protected:
    // Never deleted through the base.
    ~TargetsListBase() = default;

    Analytics::ITargetEnumeratorFactory* m_factory;
};

class TargetsList : public TargetsListBase {
public:
    explicit TargetsList(Analytics::ITargetEnumeratorFactory* factory);

    // False (and no change) when the id was already added in this cycle, the target is not valid,
    // or the cycle is full.
    bool addTarget(unsigned int id, TargetAdjuster const& target);

    Analytics::ETargetState getTargetState(unsigned int id) const override;
    TargetMap getProcessList() const override;
    void updateInnerState() override;
    void resetInnerState() override;

private:
    TargetMap m_previous;
    TargetMap m_current;
};

class TargetsListManual : public TargetsListBase {
public:
    explicit TargetsListManual(Analytics::ITargetEnumeratorFactory* factory);

    // False (and no change) when the id was already added in this cycle, the target is not valid,
    // or adding it would keep more targets than the list holds.
    bool addTarget(unsigned int id, TargetAdjuster const& target);
    // False when the id was already removed in this cycle.
    bool removeTarget(unsigned int id, TargetAdjuster const& target);

    Analytics::ETargetState getTargetState(unsigned int id) const override;
    TargetMap getProcessList() const override;
    void updateInnerState() override;
    void resetInnerState() override;

private:
    TargetMap m_known;
    TargetMap m_added;
    TargetMap m_removed;
};

extern char const EVENT_PROPERTY_TARGET_LIST[]; // "TargetList"

// An automatic list bound to the host's enumerator factory and to an event factory, which must
// outlive the holder. One thread at a time: adding targets and raising a report must not overlap.
class TargetsListHolder {
public:
    // Throws std::runtime_error when there is no provider or it offers no enumerator factory.
    TargetsListHolder(PLUGIN::IServiceProvider* provider, EventFactory& factory, std::string const& name,
                      std::string const& group);

    // The report as a momentary (immediate) or periodical event carrying "TargetList"; empty when
    // nothing was raised.
    boost::shared_ptr<EventRaiser> raiseTargets(unsigned long const& time, bool immediate);

    TargetsList& list() { return *m_list; }

private:
    static Analytics::ITargetEnumeratorFactory* enumeratorFactory(PLUGIN::IServiceProvider* provider);

    EventFactory& m_eventFactory;
    std::unique_ptr<TargetsList> m_list;
    std::string m_name;
    std::string m_group;
};

} // namespace Detector
} // namespace Utility
} // namespace Zelm
