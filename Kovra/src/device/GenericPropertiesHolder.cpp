#include "device/GenericPropertiesHolder.h"

#include "device/SettingsJson.h"

namespace Zelm {
namespace Utility {

GenericPropertiesHolder::GenericPropertiesHolder(ParametersContainer& container)
    : m_propertiesInRep(nullptr), m_container(&container), m_properties(&container.addArtificalPropertiesSet())
{
}

GenericPropertiesHolder::GenericPropertiesHolder(
    std::map<std::string, boost::any> const& propertiesInRep, ParametersContainer& container)
    : m_propertiesInRep(&propertiesInRep), m_container(&container), m_properties(&container.addArtificalPropertiesSet())
{
    initProperties();
}

void GenericPropertiesHolder::setPropertiesInRep(std::map<std::string, boost::any> const& propertiesInRep)
{
    m_propertiesInRep = &propertiesInRep;
    initProperties();
}

void GenericPropertiesHolder::initProperties()
{
    // Built aside and swapped in under the container's lock of its property sets: the host may be
    // validating a value against this set on another thread.
    std::map<std::string, boost::any> copy;
    if (m_propertiesInRep)
        copy = *m_propertiesInRep;
    m_container->UpdatePropertiesFromCurrent(copy);
    m_container->replacePropertySet(*m_properties, std::move(copy));
}

void GenericPropertiesHolder::acquireParameters(IDynamicParametersHandler* handler, IContract* source)
{
    initProperties();
    acquireParametersFromDevice([this, handler, source] {
        Json::Value document(Json::objectValue);
        document[JSON_SCHEMA_VERSION] = JSON_SCHEMA_VERSION_VALUE;
        updateSettings(document);
        reportAcquiredParameters(handler, source, document);
    });
}

void GenericPropertiesHolder::acquireParametersFromDevice(std::function<void()> report)
{
    report();
}

void GenericPropertiesHolder::updateSettings(Json::Value& document)
{
    m_container->UpdatePropertiesFromCurrent(*m_properties);
    // A copy, so that the derived isKeepProperty runs without the container's locks held.
    std::map<std::string, boost::any> const properties = m_container->copyPropertySet(*m_properties);
    propertiesToJson(properties, document[JSON_SETTINGS], [this](std::string const& name) { return isKeepProperty(name); });
}

bool GenericPropertiesHolder::isKeepProperty(std::string const&)
{
    return false;
}

void GenericPropertiesHolder::removeProperties(std::string const& names, std::map<std::string, boost::any>& properties)
{
    m_container->modifyPropertySets([&] {
        std::string::size_type begin = 0;
        while (true) {
            std::string::size_type const end = names.find(';', begin);
            properties.erase(names.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
            if (end == std::string::npos)
                break;
            begin = end + 1;
        }
    });
}

} // namespace Utility
} // namespace Zelm
