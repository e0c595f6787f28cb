// The JSON settings documents the host reads a channel's settings from: the key vocabulary, the
// writers of one setting object per property kind, a property map as an array of settings, and
// the hand-over of a finished document to the host's handlers. Documents are written by jsoncpp.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <boost/any.hpp>
#include <boost/function.hpp>
#include <json/value.h>

#include "sdk/ActionHandlers.h"
#include "sdk/ChannelHandlers.h"

namespace Zelm {
namespace Utility {

extern char const JSON_NAME[];
extern char const JSON_TYPE[];
extern char const JSON_CURRENT[];
extern char const JSON_KEEP[];
extern char const JSON_MINIMUM[];
extern char const JSON_MAXIMUM[];
extern char const JSON_ENUM[];
extern char const JSON_DISPLAY_NAME[];
extern char const JSON_ANCILLARY[];
extern char const JSON_SETTINGS[];
extern char const JSON_SCHEMA_VERSION[];
extern char const JSON_ID[];
extern char const JSON_UNITREF[];
extern char const JSON_VISUAL_ELEMENTS[];
extern char const JSON_VISUAL_ELEMENT_POINTS[];
extern char const JSON_NAMES[];
extern char const JSON_VIDEOSTREAMING_SETTINGS[];
extern char const JSON_CHANNEL_CUSTOM_NAME[];
extern char const JSON_BINARY_TYPE[];
extern char const JSON_RAY_DATA[];
extern char const JSON_RELAY_DATA[];
extern char const JSON_UPLOAD_APPLICATION_PATH[];
extern char const JSON_UPLOAD_APPLICATION_SSH_PASS[];
extern char const JSON_UPLOAD_APPLICATION_SSH_KEY[];
extern char const JSON_UPLOAD_APPLICATION_SSH_PASSPHRASE[];

// The schema version written under "schemaVersion".
extern int const JSON_SCHEMA_VERSION_VALUE;

// The name of a value type in the documents: "string", "integer", "double", "boolean".
template <class T>
struct TypeExtractor {
    static std::string const type;
};
template <>
std::string const TypeExtractor<std::string>::type;
template <>
std::string const TypeExtractor<int>::type;
template <>
std::string const TypeExtractor<double>::type;
template <>
std::string const TypeExtractor<bool>::type;

// One setting object each; element receives the members.
void fillBoolSetting(Json::Value& element, std::string const& name, bool value, bool keep);
void fillEditableStringSetting(Json::Value& element, std::string const& name, std::string const& value, bool keep);
// A fixed string the host shows and does not edit ("ancillary").
void fillStringSetting(
    Json::Value& element, std::string const& name, std::string const& value, std::string const& displayName);
void fillIntSetting(Json::Value& element, std::string const& name, int const& value);
void fillIntRangeSetting(Json::Value& element, std::string const& name, int current, int minimum, int maximum, bool keep);
void fillDoubleRangeSetting(
    Json::Value& element, std::string const& name, bool keep, double current, double minimum, double maximum);
// "enum" holds the allowed values in their order, null when there are none.
void fillStringEnumSetting(Json::Value& element, std::string const& name, std::string const& current,
    std::vector<std::string> const& values, bool keep);
void fillIntEnumSetting(
    Json::Value& element, std::string const& name, int current, std::vector<int> const& values, bool keep);

// Appends one setting per describable property (ranges, enumerations of ints and strings, bools,
// fixed and editable strings), in name order; "current" is the property's default. isKeep decides
// "keep" (false when empty).
void propertiesToJson(std::map<std::string, boost::any> const& properties, Json::Value& array,
    boost::function<bool(std::string const&)> isKeep);

// Describe a made-up setting into element and add its property to the map, unless the map
// already has an entry of that name (which then stays as it was).
void setEditableStringProperty(Json::Value& element, std::map<std::string, boost::any>& properties,
    std::string const& name, std::string const& value, bool keep);
void setBoolProperty(Json::Value& element, std::map<std::string, boost::any>& properties, std::string const& name,
    bool value, bool keep);
// The stored range takes in the value; minimum and maximum both 0 mean "unbounded" (every finite
// double, zero and negatives included). The setting shows the given bounds.
void setRangeProperty(Json::Value& element, std::map<std::string, boost::any>& properties, std::string const& name,
    float value, float minimum, float maximum, bool keep);

// The document as the host reads it: jsoncpp's default stream writer (tab indentation, 17
// significant digits, non-ASCII as \u escapes).
std::string writeJsonDocument(Json::Value const& document);

// Hand the changed settings to the handler's ISettingsChangedHandler; nothing when the handler is
// null or has none.
void reportSettingsChanged(GDRV::IAsyncDeviceChannelHandler* handler, IContract* source, std::string const& json);
void reportSettingsChanged(GDRV::IAsyncDeviceChannelHandler* handler, IContract* source, Json::Value& document);
// Answer a request for parameters with the document (written also when the handler is null).
void reportAcquiredParameters(IDynamicParametersHandler* handler, IContract* source, Json::Value const& document);
void reportJsonSettings(IDynamicParametersHandler* handler, IContract* source, Json::Value& document);

// Texts are UTF-8 throughout: both return their argument.
std::string FromUtf8(std::string const& text);
std::string ToUtf8(std::string const& text);

} // namespace Utility
} // namespace Zelm
