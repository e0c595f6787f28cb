// A channel's parameters: what they are (property sets from the driver description or made up by
// the library and the driver) and what they hold (persistent values by name), with the host's
// two-step way of changing them: values set one by one collect in a pending set, which is queued
// when the host asks for them to be applied and merged by the channel's worker later.
#pragma once

#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/any.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "DeviceInfo/src/DriverInfo.h"
#include "sdk/ActionHandlers.h"

namespace Zelm {
namespace Utility {

// Property name to property description (one of the GDRV::Property* classes).
typedef GDRV::PropertyMap PropertyMap;
// Values by name and the host's action handler that is to hear how applying them ended (null
// until the set is queued, and for sets a driver queues itself).
typedef std::pair<std::map<std::string, boost::any>, IAsyncActionHandler*> SettingsPair;
typedef boost::shared_ptr<SettingsPair> SettingsSet;

// The bool parameter that marks a channel's configuration as blocked.
extern char const BLOCK_CONFIGURATION_PARAM[];

// Threads: the host sets and queues values on its threads while the channel's worker pops, merges
// and reads; the values, the pending set and the queue are guarded by one lock. Property sets
// are added while the channel is built; lookups and validations read them under a shared lock,
// and whoever changes a property map that the container searches later does so through
// replacePropertySet or modifyPropertySets, so that no validation reads a map being refilled.
// The maps given to addPropertySet are not owned and must outlive the container.
class ParametersContainer : private boost::noncopyable {
public:
    ParametersContainer();
    ~ParametersContainer();

    void enableParamValidation(bool enable);
    void addPropertySet(PropertyMap const& set);
    // An empty set owned by the container, searched after those added before it.
    PropertyMap& addArtificalPropertiesSet();

    // The description of the name in the first set that has it; empty when none has it.
    boost::any getConstantParam(char const* name) const;
    boost::any getPersistentParam(char const* name) const;
    void setPersistentParam(char const* name, boost::any const& value);

    // The described default of the name, when the first set that has it describes a property of
    // that value type; out is written only on success.
    bool getDefaultValue(char const* name, bool& out) const;
    bool getDefaultValue(char const* name, int& out) const;
    bool getDefaultValue(char const* name, double& out) const;
    bool getDefaultValue(char const* name, std::string& out) const;
    // Every described property's persistent value becomes its default.
    void initAllToDefault();

    // Host result codes: 0 valid, 5 no set describes the name, 6 every describing property
    // refuses the value, 10 no name.
    long validateValue(char const* name, boost::any const& value) const;
    // Against one description: 0, 6 (out of range or not among the values), 7 (a value of the
    // wrong kind, or a property kind that takes no value) or 10 (no property).
    long validateValue(boost::any const& value, boost::any const* property) const;
    bool validateIntRange(GDRV::IntRange const& range, boost::any const& value) const;
    bool validateDoubleRange(GDRV::DoubleRange const& range, boost::any const& value) const;
    bool validateIntEnum(std::vector<int> const& values, boost::any const& value) const;
    bool validateStringEnum(std::vector<std::string> const& values, boost::any const& value) const;

    // Validates (when enabled) and stores the value in the pending set. A text given as char
    // const* is stored as std::string, so the caller's buffer is never kept.
    long setValue(char const* name, boost::any const& value);
    // Queues the pending set with the handler and starts a new one.
    void pushParameters(IAsyncActionHandler* handler);
    // The oldest queued set, or an empty pointer.
    SettingsSet popParameters();
    // True when nothing was queued since the last pop that emptied the queue.
    bool isQueueEmpty() const;
    // Merges a popped set into the persistent values and removes the entries that change nothing
    // (unless the configuration is blocked, see applyAllParamsCheck); true when entries remain.
    bool updateParams(PropertyMap& set);
    // True when the configuration is blocked now and the set does not block it again: then every
    // entry of the set is applied, changed or not. A "blockConfiguration" that is not a bool
    // blocks nothing.
    bool applyAllParamsCheck(PropertyMap const& set) const;
    bool isChanging(SettingsSet const& set, char const* name) const;
    // Writes the persistent values into the defaults of the properties of the map.
    void UpdatePropertiesFromCurrent(PropertyMap& properties) const;

    // Replaces the content of a property map the container may be searching.
    void replacePropertySet(PropertyMap& set, PropertyMap content);
    // Runs change while no lookup or validation reads the property sets; change must not call the
    // container (its lock is not recursive).
    template <class Change>
    void modifyPropertySets(Change&& change)
    {
        std::unique_lock<std::shared_mutex> lock(m_propertySetsMutex);
        change();
    }
    // A copy of a property map the container may be changing, taken while no one changes it.
    PropertyMap copyPropertySet(PropertyMap const& set) const;

    // Whether a value of the name must not reach a log or report in the clear: its name looks
    // like a credential, or its property is an editable string.
    bool isSecretParameter(char const* name) const;

private:
    boost::any const* findProperty(std::string const& name) const;
    // read(property) under the property-set lock; false for a null or unknown name.
    template <class Read>
    bool withProperty(char const* name, Read read) const;
    bool applyAllParamsCheckLocked(PropertyMap const& set) const;

    std::vector<PropertyMap const*> m_propertySets;
    std::atomic<bool> m_validationEnabled;
    mutable boost::mutex m_mutex;
    std::deque<SettingsSet> m_queue;
    SettingsSet m_pending;
    std::map<std::string, boost::any> m_values;
    bool m_queueEmpty;
    std::list<PropertyMap> m_artificialSets;
    // Guards m_propertySets, m_artificialSets and the maps they point to; taken before m_mutex
    // where both are needed.
    mutable std::shared_mutex m_propertySetsMutex;
};

// Equality of two values of the same type: int, double, bool or std::string; false for empty
// values, different types and every other type.
bool equals(boost::any const& a, boost::any const& b);

// name='value' pairs in name order, joined by ",". Values of names that look like credentials are
// written as "***"; the overload with the channel's container also hides editable strings.
std::string settingsToString(SettingsSet const& set);
std::string settingsToString(SettingsSet const& set, ParametersContainer const& container);

// True for "" and for "-", which devices and hosts use for "not set".
bool isStringParameterEmpty(std::string const& value);

// Whether a parameter of this name holds a credential (password, passphrase, secret, token, a key).
bool isSecretParameterName(std::string const& name);

// What a hidden value is written as.
extern char const MASKED_VALUE[];

} // namespace Utility
} // namespace Zelm
