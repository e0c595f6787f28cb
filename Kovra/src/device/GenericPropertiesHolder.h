// A group of properties reported to the host as a channel's parameters: a copy of them lives in
// the channel's parameter container as an artificial set (so they are validated and looked up
// like any other), and a request for the channel's parameters is answered with a settings
// document built from that copy after the current values were written into it. Derived classes
// fetch values from the device first (acquireParametersFromDevice), add settings to the document
// (updateSettings) and decide each setting's "keep" (isKeepProperty).
#pragma once

#include <functional>
#include <map>
#include <string>

#include <boost/any.hpp>
#include <json/value.h>

#include "device/ParametersContainer.h"
#include "sdk/ActionHandlers.h"

namespace Zelm {
namespace Utility {

// Lifetime: the holder lives as long as its channel; the source properties and the container
// must outlive it. The report function handed to acquireParametersFromDevice refers to the holder:
// a derived class that calls it later must keep the holder alive until then.
class GenericPropertiesHolder {
public:
    explicit GenericPropertiesHolder(ParametersContainer& container);
    GenericPropertiesHolder(std::map<std::string, boost::any> const& propertiesInRep, ParametersContainer& container);
    GenericPropertiesHolder(GenericPropertiesHolder const&) = delete;
    GenericPropertiesHolder& operator=(GenericPropertiesHolder const&) = delete;

    void setPropertiesInRep(std::map<std::string, boost::any> const& propertiesInRep);
    std::map<std::string, boost::any> const* getPropertiesInRep() const { return m_propertiesInRep; }

    // Copies the source properties into the container's set, with the current values as defaults.
    // The set is swapped in whole, so a host value validated meanwhile sees the old or the new set.
    void initProperties();
    // Builds the document {"schemaVersion": 1, "settings": [...]} and hands it to the handler's
    // Finished, once acquireParametersFromDevice calls the report function.
    void acquireParameters(IDynamicParametersHandler* handler, IContract* source);

    // Calls report at once. A derived class may query the device first and call it later, from any
    // thread.
    virtual void acquireParametersFromDevice(std::function<void()> report);
    // Appends the settings of the properties to document["settings"].
    virtual void updateSettings(Json::Value& document);
    virtual bool isKeepProperty(std::string const& name);

    // Removes every name of a ";"-separated list from the map.
    void removeProperties(std::string const& names, std::map<std::string, boost::any>& properties);

    // Deliberately not virtual: the holder is a part of its channel, never deleted through this base.
    ~GenericPropertiesHolder() = default;

protected:
    std::map<std::string, boost::any> const* m_propertiesInRep;
    ParametersContainer* m_container;
    std::map<std::string, boost::any>* m_properties;
};

} // namespace Utility
} // namespace Zelm
