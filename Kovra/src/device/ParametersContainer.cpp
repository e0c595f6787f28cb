#include "device/ParametersContainer.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "core/Errors.h"

namespace Zelm {
namespace Utility {

char const BLOCK_CONFIGURATION_PARAM[] = "blockConfiguration";
char const MASKED_VALUE[] = "***";

namespace {

typedef boost::lock_guard<boost::mutex> Guard;

template <class T>
T const* as(boost::any const& value)
{
    return boost::any_cast<T>(&value);
}

template <class T>
T* as(boost::any& value)
{
    return boost::any_cast<T>(&value);
}

bool holdsText(boost::any const& value)
{
    return as<std::string>(value) || as<char const*>(value);
}

std::string textOf(boost::any const& value)
{
    if (std::string const* text = as<std::string>(value))
        return *text;
    char const* const* text = as<char const*>(value);
    return text && *text ? std::string(*text) : std::string();
}

// printf's "%f", without the decimal comma a host's locale would give it.
std::string fixedText(double value)
{
    char buffer[400];
    auto const result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
    return result.ec == std::errc() ? std::string(buffer, result.ptr) : std::string("<?>");
}

std::string valueText(boost::any const& value)
{
    if (int const* number = as<int>(value))
        return std::to_string(*number);
    if (std::string const* text = as<std::string>(value))
        return *text;
    if (bool const* flag = as<bool>(value))
        return *flag ? "true" : "false";
    if (double const* number = as<double>(value))
        return fixedText(*number);
    return "<?>";
}

template <class Secret>
std::string settingsText(SettingsSet const& set, Secret isSecret)
{
    std::string text;
    if (!set)
        return text;
    for (auto const& entry : set->first) {
        if (!text.empty())
            text += ",";
        text += entry.first + "='" + (isSecret(entry.first) ? std::string(MASKED_VALUE) : valueText(entry.second))
            + "'";
    }
    return text;
}

} // namespace

ParametersContainer::ParametersContainer()
    : m_validationEnabled(true), m_pending(boost::make_shared<SettingsPair>()), m_queueEmpty(true)
{
    m_pending->second = nullptr;
}

ParametersContainer::~ParametersContainer() = default;

void ParametersContainer::enableParamValidation(bool enable)
{
    m_validationEnabled = enable;
}

void ParametersContainer::addPropertySet(PropertyMap const& set)
{
    std::unique_lock<std::shared_mutex> lock(m_propertySetsMutex);
    m_propertySets.push_back(&set);
}

PropertyMap& ParametersContainer::addArtificalPropertiesSet()
{
    std::unique_lock<std::shared_mutex> lock(m_propertySetsMutex);
    m_artificialSets.emplace_back();
    PropertyMap& made = m_artificialSets.back();
    m_propertySets.push_back(&made);
    return made;
}

boost::any const* ParametersContainer::findProperty(std::string const& name) const
{
    for (PropertyMap const* set : m_propertySets) {
        auto found = set->find(name);
        if (found != set->end())
            return &found->second;
    }
    return nullptr;
}

boost::any ParametersContainer::getConstantParam(char const* name) const
{
    if (!name)
        return boost::any();
    std::shared_lock<std::shared_mutex> lock(m_propertySetsMutex);
    boost::any const* found = findProperty(name);
    return found ? *found : boost::any();
}

boost::any ParametersContainer::getPersistentParam(char const* name) const
{
    if (!name)
        return boost::any();
    Guard lock(m_mutex);
    auto found = m_values.find(name);
    return found == m_values.end() ? boost::any() : found->second;
}

void ParametersContainer::setPersistentParam(char const* name, boost::any const& value)
{
    if (!name)
        return;
    Guard lock(m_mutex);
    m_values[name] = value;
}

namespace {

// The default of a numeric property: a range's, an enumeration's or a plain value's.
template <class Range, class Enumeration, class Plain, class Value>
bool numericDefault(boost::any const& property, Value& out)
{
    if (auto const* range = as<Range>(property))
        out = range->range.defaultValue;
    else if (auto const* enumeration = as<Enumeration>(property))
        out = enumeration->defaultValue;
    else if (auto const* plain = as<Plain>(property))
        out = plain->value;
    else
        return false;
    return true;
}

} // namespace

template <class Read>
bool ParametersContainer::withProperty(char const* name, Read read) const
{
    if (!name)
        return false;
    std::shared_lock<std::shared_mutex> lock(m_propertySetsMutex);
    boost::any const* found = findProperty(name);
    return found && read(*found);
}

bool ParametersContainer::getDefaultValue(char const* name, bool& out) const
{
    return withProperty(name, [&out](boost::any const& property) {
        auto const* plain = as<GDRV::PropertyBool>(property);
        if (plain)
            out = plain->value;
        return plain != nullptr;
    });
}

bool ParametersContainer::getDefaultValue(char const* name, int& out) const
{
    return withProperty(name, [&out](boost::any const& property) {
        return numericDefault<GDRV::PropertyIntRange, GDRV::PropertyIntEnum, GDRV::PropertyInt>(property, out);
    });
}

bool ParametersContainer::getDefaultValue(char const* name, double& out) const
{
    return withProperty(name, [&out](boost::any const& property) {
        return numericDefault<GDRV::PropertyDoubleRange, GDRV::PropertyDoubleEnum, GDRV::PropertyDouble>(
            property, out);
    });
}

bool ParametersContainer::getDefaultValue(char const* name, std::string& out) const
{
    return withProperty(name, [&out](boost::any const& property) {
        if (auto const* enumeration = as<GDRV::PropertyStringEnum>(property)) {
            out = enumeration->defaultValue;
        } else if (auto const* plain = as<GDRV::PropertyString>(property)) {
            out = plain->value;
        } else if (auto const* path = as<GDRV::PropertyDirectoryPathType>(property)) {
            // A path without default is still described: the caller's text stands for it.
            if (path->value)
                out = *path->value;
        } else {
            return false;
        }
        return true;
    });
}

void ParametersContainer::initAllToDefault()
{
    std::shared_lock<std::shared_mutex> sets(m_propertySetsMutex);
    Guard lock(m_mutex);
    for (PropertyMap const* set : m_propertySets) {
        for (auto const& entry : *set) {
            boost::any const& p = entry.second;
            boost::any value;
            if (auto const* intRange = as<GDRV::PropertyIntRange>(p))
                value = intRange->range.defaultValue;
            else if (auto const* intEnum = as<GDRV::PropertyIntEnum>(p))
                value = intEnum->defaultValue;
            else if (auto const* plainInt = as<GDRV::PropertyInt>(p))
                value = plainInt->value;
            else if (auto const* stringEnum = as<GDRV::PropertyStringEnum>(p))
                value = stringEnum->defaultValue;
            else if (auto const* plainString = as<GDRV::PropertyString>(p))
                value = plainString->value;
            else if (auto const* path = as<GDRV::PropertyDirectoryPathType>(p))
                value = path->value.value_or(std::string());
            else if (auto const* doubleRange = as<GDRV::PropertyDoubleRange>(p))
                value = doubleRange->range.defaultValue;
            else if (auto const* doubleEnum = as<GDRV::PropertyDoubleEnum>(p))
                value = doubleEnum->defaultValue;
            else if (auto const* plainDouble = as<GDRV::PropertyDouble>(p))
                value = plainDouble->value;
            else if (auto const* flag = as<GDRV::PropertyBool>(p))
                value = flag->value;
            m_values[entry.first] = value;
        }
    }
}

bool ParametersContainer::validateIntRange(GDRV::IntRange const& range, boost::any const& value) const
{
    int const* number = as<int>(value);
    return number && range.min <= *number && *number <= range.max;
}

bool ParametersContainer::validateDoubleRange(GDRV::DoubleRange const& range, boost::any const& value) const
{
    double const* number = as<double>(value);
    return number && range.min <= *number && *number <= range.max;
}

bool ParametersContainer::validateIntEnum(std::vector<int> const& values, boost::any const& value) const
{
    int const* number = as<int>(value);
    return number && std::find(values.begin(), values.end(), *number) != values.end();
}

bool ParametersContainer::validateStringEnum(std::vector<std::string> const& values, boost::any const& value) const
{
    if (!holdsText(value))
        return false;
    if (char const* const* text = as<char const*>(value); text && !*text)
        return false;
    return std::find(values.begin(), values.end(), textOf(value)) != values.end();
}

long ParametersContainer::validateValue(boost::any const& value, boost::any const* property) const
{
    if (!property)
        return INVALID_PARAMETERS;
    boost::any const& p = *property;
    bool valid;
    if (auto const* doubleRange = as<GDRV::PropertyDoubleRange>(p))
        valid = validateDoubleRange(doubleRange->range, value);
    else if (auto const* intRange = as<GDRV::PropertyIntRange>(p))
        valid = validateIntRange(intRange->range, value);
    else if (auto const* intEnum = as<GDRV::PropertyIntEnum>(p))
        valid = validateIntEnum(intEnum->values, value);
    else if (auto const* stringEnum = as<GDRV::PropertyStringEnum>(p))
        valid = validateStringEnum(stringEnum->values, value);
    else if (as<GDRV::PropertyString>(p) || as<GDRV::PropertyStringAny>(p) || as<GDRV::PropertyStringList>(p)
        || as<GDRV::PropertyEditableString>(p) || as<GDRV::PropertyDirectoryPathType>(p))
        return holdsText(value) ? 0 : INVALID_PROPERTY_TYPE;
    else if (as<GDRV::PropertyBool>(p))
        return as<bool>(value) ? 0 : INVALID_PROPERTY_TYPE;
    else
        return INVALID_PROPERTY_TYPE;
    return valid ? 0 : VALUE_OUT_OF_RANGE;
}

long ParametersContainer::validateValue(char const* name, boost::any const& value) const
{
    if (!name)
        return INVALID_PARAMETERS;
    std::string const key(name);
    std::shared_lock<std::shared_mutex> lock(m_propertySetsMutex);
    if (m_propertySets.empty())
        return NO_SUCH_PROPERTY;
    bool described = false;
    for (PropertyMap const* set : m_propertySets) {
        auto found = set->find(key);
        if (found == set->end())
            continue;
        described = true;
        if (validateValue(value, &found->second) == 0)
            return 0;
    }
    return described ? VALUE_OUT_OF_RANGE : NO_SUCH_PROPERTY;
}

long ParametersContainer::setValue(char const* name, boost::any const& value)
{
    if (!name)
        return INVALID_PARAMETERS;
    char const* const* text = as<char const*>(value);
    if (text && !*text)
        return INVALID_PARAMETERS;
    if (m_validationEnabled) {
        long const code = validateValue(name, value);
        if (code != 0) {
            if (std::strcmp(name, BLOCK_CONFIGURATION_PARAM) != 0)
                return code;
            // A channel whose description lacks the flag can still be blocked and unblocked.
            if (!as<bool>(value))
                return VALUE_OUT_OF_RANGE;
            setPersistentParam(name, value);
            return 0;
        }
    }
    boost::any const stored = text ? boost::any(std::string(*text)) : value;
    Guard lock(m_mutex);
    m_pending->first[name] = stored;
    return 0;
}

void ParametersContainer::pushParameters(IAsyncActionHandler* handler)
{
    SettingsSet fresh = boost::make_shared<SettingsPair>();
    fresh->second = nullptr;
    Guard lock(m_mutex);
    m_pending->second = handler;
    m_queue.push_back(m_pending);
    m_pending.swap(fresh);
    m_queueEmpty = false;
}

SettingsSet ParametersContainer::popParameters()
{
    Guard lock(m_mutex);
    if (m_queue.empty())
        return SettingsSet();
    SettingsSet front = m_queue.front();
    m_queue.pop_front();
    m_queueEmpty = m_queue.empty();
    return front;
}

bool ParametersContainer::isQueueEmpty() const
{
    Guard lock(m_mutex);
    return m_queueEmpty;
}

bool ParametersContainer::applyAllParamsCheckLocked(PropertyMap const& set) const
{
    auto stored = m_values.find(BLOCK_CONFIGURATION_PARAM);
    bool const blocked = stored != m_values.end() && as<bool>(stored->second) && *as<bool>(stored->second);
    auto given = set.find(BLOCK_CONFIGURATION_PARAM);
    bool const blocksAgain = given != set.end() && as<bool>(given->second) && *as<bool>(given->second);
    return blocked && !blocksAgain;
}

bool ParametersContainer::applyAllParamsCheck(PropertyMap const& set) const
{
    Guard lock(m_mutex);
    return applyAllParamsCheckLocked(set);
}

bool ParametersContainer::updateParams(PropertyMap& set)
{
    Guard lock(m_mutex);
    bool const keepAll = applyAllParamsCheckLocked(set);
    for (auto entry = set.begin(); entry != set.end();) {
        auto persistent = m_values.find(entry->first);
        if (persistent == m_values.end()) {
            m_values.emplace(entry->first, entry->second);
        } else if (!equals(entry->second, persistent->second)) {
            persistent->second = entry->second;
        } else if (!keepAll) {
            entry = set.erase(entry);
            continue;
        }
        ++entry;
    }
    return !set.empty();
}

bool ParametersContainer::isChanging(SettingsSet const& set, char const* name) const
{
    if (!set || !name)
        return false;
    auto given = set->first.find(name);
    if (given == set->first.end())
        return false;
    Guard lock(m_mutex);
    auto persistent = m_values.find(name);
    if (persistent == m_values.end())
        return false;
    return !equals(persistent->second, given->second);
}

void ParametersContainer::UpdatePropertiesFromCurrent(PropertyMap& properties) const
{
    std::unique_lock<std::shared_mutex> sets(m_propertySetsMutex);
    Guard lock(m_mutex);
    for (auto& entry : properties) {
        auto persistent = m_values.find(entry.first);
        if (persistent == m_values.end())
            continue;
        boost::any const& value = persistent->second;
        boost::any& p = entry.second;
        if (int const* number = as<int>(value)) {
            if (auto* intRange = as<GDRV::PropertyIntRange>(p))
                intRange->range.defaultValue = *number;
            else if (auto* intEnum = as<GDRV::PropertyIntEnum>(p))
                intEnum->defaultValue = *number;
            else if (auto* plainInt = as<GDRV::PropertyInt>(p))
                plainInt->value = *number;
        } else if (std::string const* text = as<std::string>(value)) {
            if (auto* stringEnum = as<GDRV::PropertyStringEnum>(p))
                stringEnum->defaultValue = *text;
            else if (auto* plainString = as<GDRV::PropertyString>(p))
                plainString->value = *text;
            else if (auto* editable = as<GDRV::PropertyEditableString>(p))
                editable->value = *text;
            else if (auto* path = as<GDRV::PropertyDirectoryPathType>(p))
                path->value = *text;
        } else if (double const* number = as<double>(value)) {
            if (auto* doubleRange = as<GDRV::PropertyDoubleRange>(p))
                doubleRange->range.defaultValue = *number;
            else if (auto* doubleEnum = as<GDRV::PropertyDoubleEnum>(p))
                doubleEnum->defaultValue = *number;
            else if (auto* plainDouble = as<GDRV::PropertyDouble>(p))
                plainDouble->value = *number;
        } else if (bool const* flag = as<bool>(value)) {
            if (auto* property = as<GDRV::PropertyBool>(p))
                property->value = *flag;
        }
    }
}

void ParametersContainer::replacePropertySet(PropertyMap& set, PropertyMap content)
{
    std::unique_lock<std::shared_mutex> lock(m_propertySetsMutex);
    set.swap(content);
}

PropertyMap ParametersContainer::copyPropertySet(PropertyMap const& set) const
{
    std::shared_lock<std::shared_mutex> lock(m_propertySetsMutex);
    return set;
}

bool ParametersContainer::isSecretParameter(char const* name) const
{
    if (!name)
        return false;
    if (isSecretParameterName(name))
        return true;
    std::shared_lock<std::shared_mutex> lock(m_propertySetsMutex);
    boost::any const* found = findProperty(name);
    return found && as<GDRV::PropertyEditableString>(*found);
}

bool equals(boost::any const& a, boost::any const& b)
{
    if (a.empty() || b.empty() || a.type() != b.type())
        return false;
    if (int const* x = as<int>(a))
        return *x == *as<int>(b);
    if (std::string const* x = as<std::string>(a))
        return *x == *as<std::string>(b);
    if (bool const* x = as<bool>(a))
        return *x == *as<bool>(b);
    if (double const* x = as<double>(a))
        return *x == *as<double>(b);
    return false;
}

std::string settingsToString(SettingsSet const& set)
{
    return settingsText(set, [](std::string const& name) { return isSecretParameterName(name); });
}

std::string settingsToString(SettingsSet const& set, ParametersContainer const& container)
{
    return settingsText(set, [&](std::string const& name) { return container.isSecretParameter(name.c_str()); });
}

bool isStringParameterEmpty(std::string const& value)
{
    return value.empty() || value == "-";
}

bool isSecretParameterName(std::string const& name)
{
    std::string lower(name);
    // ASCII only: the host's locale must not change what counts as a secret.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    for (char const* word : {"pass", "pwd", "secret", "token", "credential"}) {
        if (lower.find(word) != std::string::npos)
            return true;
    }
    // sshKey, apiKey, privateKey; not keyFrameInterval.
    return lower.size() >= 3 && lower.compare(lower.size() - 3, 3, "key") == 0;
}

} // namespace Utility
} // namespace Zelm
