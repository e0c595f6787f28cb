#include "device/SettingsJson.h"

#include <algorithm>
#include <limits>
#include <typeinfo>

#include <json/writer.h>

#include "DeviceInfo/src/DriverInfo.h"

namespace Zelm {
namespace Utility {

char const JSON_NAME[] = "name";
char const JSON_TYPE[] = "type";
char const JSON_CURRENT[] = "current";
char const JSON_KEEP[] = "keep";
char const JSON_MINIMUM[] = "minimum";
char const JSON_MAXIMUM[] = "maximum";
char const JSON_ENUM[] = "enum";
char const JSON_DISPLAY_NAME[] = "displayName";
char const JSON_ANCILLARY[] = "ancillary";
char const JSON_SETTINGS[] = "settings";
char const JSON_SCHEMA_VERSION[] = "schemaVersion";
char const JSON_ID[] = "id";
char const JSON_UNITREF[] = "unitRef";
char const JSON_VISUAL_ELEMENTS[] = "visualElements";
char const JSON_VISUAL_ELEMENT_POINTS[] = "points";
char const JSON_NAMES[] = "names";
char const JSON_VIDEOSTREAMING_SETTINGS[] = "videoStreamingSettings";
char const JSON_CHANNEL_CUSTOM_NAME[] = "channelCustomName";
char const JSON_BINARY_TYPE[] = "binary";
char const JSON_RAY_DATA[] = "rayData";
char const JSON_RELAY_DATA[] = "relayData";
char const JSON_UPLOAD_APPLICATION_PATH[] = "path";
char const JSON_UPLOAD_APPLICATION_SSH_PASS[] = "sshPass";
char const JSON_UPLOAD_APPLICATION_SSH_KEY[] = "sshKey";
char const JSON_UPLOAD_APPLICATION_SSH_PASSPHRASE[] = "sshPassphrase";

int const JSON_SCHEMA_VERSION_VALUE = 1;

template <>
std::string const TypeExtractor<std::string>::type = "string";
template <>
std::string const TypeExtractor<int>::type = "integer";
template <>
std::string const TypeExtractor<double>::type = "double";
template <>
std::string const TypeExtractor<bool>::type = "boolean";

namespace {

template <class T>
void fillHead(Json::Value& element, std::string const& name)
{
    element[JSON_NAME] = name;
    element[JSON_TYPE] = TypeExtractor<T>::type;
}

template <class T>
Json::Value enumValues(std::vector<T> const& values)
{
    if (values.empty())
        return Json::Value();
    Json::Value list(Json::arrayValue);
    for (T const& value : values)
        list.append(Json::Value(value));
    return list;
}

template <class T>
T const* as(boost::any const& value)
{
    return boost::any_cast<T>(&value);
}

} // namespace

void fillBoolSetting(Json::Value& element, std::string const& name, bool value, bool keep)
{
    fillHead<bool>(element, name);
    element[JSON_KEEP] = keep;
    element[JSON_CURRENT] = value;
}

void fillEditableStringSetting(Json::Value& element, std::string const& name, std::string const& value, bool keep)
{
    fillHead<std::string>(element, name);
    element[JSON_KEEP] = keep;
    element[JSON_CURRENT] = value;
}

void fillStringSetting(
    Json::Value& element, std::string const& name, std::string const& value, std::string const& displayName)
{
    fillHead<std::string>(element, name);
    element[JSON_DISPLAY_NAME] = displayName;
    element[JSON_ANCILLARY] = true;
    element[JSON_CURRENT] = value;
}

void fillIntSetting(Json::Value& element, std::string const& name, int const& value)
{
    fillHead<int>(element, name);
    element[JSON_CURRENT] = value;
}

void fillIntRangeSetting(Json::Value& element, std::string const& name, int current, int minimum, int maximum, bool keep)
{
    fillHead<int>(element, name);
    element[JSON_KEEP] = keep;
    element[JSON_CURRENT] = current;
    element[JSON_MINIMUM] = minimum;
    element[JSON_MAXIMUM] = maximum;
}

void fillDoubleRangeSetting(
    Json::Value& element, std::string const& name, bool keep, double current, double minimum, double maximum)
{
    fillHead<double>(element, name);
    element[JSON_KEEP] = keep;
    element[JSON_CURRENT] = current;
    element[JSON_MINIMUM] = minimum;
    element[JSON_MAXIMUM] = maximum;
}

void fillStringEnumSetting(Json::Value& element, std::string const& name, std::string const& current,
    std::vector<std::string> const& values, bool keep)
{
    fillHead<std::string>(element, name);
    element[JSON_KEEP] = keep;
    element[JSON_CURRENT] = current;
    element[JSON_ENUM] = enumValues(values);
}

void fillIntEnumSetting(
    Json::Value& element, std::string const& name, int current, std::vector<int> const& values, bool keep)
{
    fillHead<int>(element, name);
    element[JSON_KEEP] = keep;
    element[JSON_CURRENT] = current;
    element[JSON_ENUM] = enumValues(values);
}

void propertiesToJson(std::map<std::string, boost::any> const& properties, Json::Value& array,
    boost::function<bool(std::string const&)> isKeep)
{
    auto keep = [&](std::string const& name) { return isKeep ? isKeep(name) : false; };
    for (auto const& entry : properties) {
        std::string const& name = entry.first;
        boost::any const& p = entry.second;
        if (auto const* intRange = as<GDRV::PropertyIntRange>(p)) {
            fillIntRangeSetting(array.append(Json::Value()), name, intRange->range.defaultValue, intRange->range.min,
                intRange->range.max, keep(name));
        } else if (auto const* doubleRange = as<GDRV::PropertyDoubleRange>(p)) {
            fillDoubleRangeSetting(array.append(Json::Value()), name, keep(name), doubleRange->range.defaultValue,
                doubleRange->range.min, doubleRange->range.max);
        } else if (auto const* stringEnum = as<GDRV::PropertyStringEnum>(p)) {
            fillStringEnumSetting(
                array.append(Json::Value()), name, stringEnum->defaultValue, stringEnum->values, keep(name));
        } else if (auto const* intEnum = as<GDRV::PropertyIntEnum>(p)) {
            fillIntEnumSetting(array.append(Json::Value()), name, intEnum->defaultValue, intEnum->values, keep(name));
        } else if (auto const* flag = as<GDRV::PropertyBool>(p)) {
            fillBoolSetting(array.append(Json::Value()), name, flag->value, keep(name));
        } else if (auto const* text = as<GDRV::PropertyString>(p)) {
            fillStringSetting(array.append(Json::Value()), name, text->value, text->name.value_or(std::string()));
        } else if (auto const* editable = as<GDRV::PropertyEditableString>(p)) {
            fillEditableStringSetting(array.append(Json::Value()), name, editable->value.value_or(std::string()), false);
        }
    }
}

void setEditableStringProperty(Json::Value& element, std::map<std::string, boost::any>& properties,
    std::string const& name, std::string const& value, bool keep)
{
    fillEditableStringSetting(element, name, value, keep);
    if (properties.count(name))
        return;
    GDRV::PropertyEditableString property;
    property.name = name;
    property.value = value;
    properties.emplace(name, property);
}

void setBoolProperty(Json::Value& element, std::map<std::string, boost::any>& properties, std::string const& name,
    bool value, bool keep)
{
    fillBoolSetting(element, name, value, keep);
    if (properties.count(name))
        return;
    GDRV::PropertyBool property;
    property.name = name;
    property.value = value;
    properties.emplace(name, property);
}

void setRangeProperty(Json::Value& element, std::map<std::string, boost::any>& properties, std::string const& name,
    float value, float minimum, float maximum, bool keep)
{
    fillDoubleRangeSetting(element, name, keep, value, minimum, maximum);
    if (properties.count(name))
        return;
    GDRV::PropertyDoubleRange property;
    property.name = name;
    property.range.defaultValue = value;
    if (minimum == 0 && maximum == 0) {
        // No bounds given: every finite value, so that a driver's zero or negative value (an
        // offset, a temperature) still validates.
        property.range.min = std::numeric_limits<double>::lowest();
        property.range.max = std::numeric_limits<double>::max();
    } else {
        property.range.min = std::min<double>(value, minimum);
        property.range.max = std::max<double>(value, maximum);
    }
    properties.emplace(name, property);
}

std::string writeJsonDocument(Json::Value const& document)
{
    Json::StreamWriterBuilder builder;
    return Json::writeString(builder, document);
}

void reportSettingsChanged(GDRV::IAsyncDeviceChannelHandler* handler, IContract* source, std::string const& json)
{
    if (!handler)
        return;
    IContract const* contract = handler;
    void const* found = contract->QueryInterface(typeid(ISettingsChangedHandler).name());
    if (!found)
        return;
    auto* settings = static_cast<ISettingsChangedHandler*>(const_cast<void*>(found));
    settings->SettingsChanged(source, json.data(), json.size());
}

void reportSettingsChanged(GDRV::IAsyncDeviceChannelHandler* handler, IContract* source, Json::Value& document)
{
    if (!handler)
        return;
    IContract const* contract = handler;
    void const* found = contract->QueryInterface(typeid(ISettingsChangedHandler).name());
    if (!found)
        return;
    std::string const json = writeJsonDocument(document);
    auto* settings = static_cast<ISettingsChangedHandler*>(const_cast<void*>(found));
    settings->SettingsChanged(source, json.data(), json.size());
}

void reportAcquiredParameters(IDynamicParametersHandler* handler, IContract* source, Json::Value const& document)
{
    std::string const json = writeJsonDocument(document);
    if (handler)
        handler->Finished(source, json.data(), json.size());
}

void reportJsonSettings(IDynamicParametersHandler* handler, IContract* source, Json::Value& document)
{
    reportAcquiredParameters(handler, source, document);
}

std::string FromUtf8(std::string const& text)
{
    return text;
}

std::string ToUtf8(std::string const& text)
{
    return text;
}

} // namespace Utility
} // namespace Zelm
