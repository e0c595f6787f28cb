#include "device/SimpleAdjuster.h"

#include <typeinfo>

#include <boost/format.hpp>
#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include "core/Errors.h"
#include "device/OptionText.h"

namespace Zelm {
namespace Utility {

namespace {

std::string reportLine(std::string const& title, std::string const& key, std::string const& value, long result,
    std::string const& reason)
{
    return (boost::format("%1%%2%: '%3%:%4%' Result: %5% %6%\n") % "\t\t" % title % key % value % result % reason)
        .str();
}

template <class T>
bool holds(boost::any const& value)
{
    return boost::any_cast<T>(&value) != nullptr;
}

// Conversion failures read as the ones drivers have always seen in these reports.
[[noreturn]] void conversionFailed(std::type_info const& target)
{
    throw boost::bad_lexical_cast(typeid(std::string), target);
}

} // namespace

SimpleAdjuster::SimpleAdjuster() = default;

SimpleAdjuster::~SimpleAdjuster() = default;

long SimpleAdjuster::SetValue(char const* name, bool value)
{
    return m_parameters.setValue(name, boost::any(value));
}

long SimpleAdjuster::SetValue(char const* name, int value)
{
    return m_parameters.setValue(name, boost::any(value));
}

long SimpleAdjuster::SetValue(char const* name, double value)
{
    return m_parameters.setValue(name, boost::any(value));
}

long SimpleAdjuster::SetValue(char const* name, char const* value)
{
    if (!value)
        return INVALID_PARAMETERS;
    return m_parameters.setValue(name, boost::any(std::string(value)));
}

void SimpleAdjuster::ApplySettings(IAsyncActionHandler* handler)
{
    m_parameters.pushParameters(handler);
}

bool SimpleAdjuster::isBlockingConfiguration() const
{
    try {
        boost::any const value = m_parameters.getPersistentParam(BLOCK_CONFIGURATION_PARAM);
        bool const* flag = boost::any_cast<bool>(&value);
        return flag && *flag;
    } catch (std::exception const&) {
        return false;
    }
}

bool SimpleAdjuster::processBlockingConfiguration(SettingsSet set)
{
    bool const blocked = isBlockingConfiguration();
    if (blocked && set && set->second)
        set->second->Finished(this, CONFIGURATION_BLOCKED);
    return blocked;
}

unsigned int SimpleAdjuster::processAdditionalOptions(
    std::map<std::string, std::string> const& options, std::string& report)
{
    if (options.empty())
        return 0;
    report = "Try to set follow following additional params: \n";
    unsigned int count = 0;
    for (auto const& option : options) {
        std::string const& key = option.first;
        std::string const& text = option.second;
        bool const secret = m_parameters.isSecretParameter(key.c_str());
        auto shown = [&](std::string const& value) { return secret ? std::string(MASKED_VALUE) : value; };
        boost::any const property = m_parameters.getConstantParam(key.c_str());
        try {
            if (property.empty()) {
                report += reportLine("Property : '", key, shown(text), OPTION_NOT_DESCRIBED, "Property not found in repo");
            } else if (holds<GDRV::PropertyDouble>(property) || holds<GDRV::PropertyDoubleRange>(property)
                || holds<GDRV::PropertyDoubleEnum>(property)) {
                // Options written by hand use the decimal comma as often as the point.
                std::string converted = text;
                for (char& c : converted) {
                    if (c == ',')
                        c = '.';
                }
                double value = 0;
                if (!parseDoubleText(converted, value))
                    conversionFailed(typeid(double));
                long const result = SetValue(key.c_str(), value);
                ++count;
                report += reportLine("Property (type double)", key, shown(converted), result, "");
            } else if (holds<GDRV::PropertyInt>(property) || holds<GDRV::PropertyIntRange>(property)
                || holds<GDRV::PropertyIntEnum>(property)) {
                int value = 0;
                if (!parseIntText(text, value))
                    conversionFailed(typeid(int));
                long const result = SetValue(key.c_str(), value);
                ++count;
                report += reportLine("Property (type int)", key, shown(text), result, "");
            } else if (holds<GDRV::PropertyBool>(property)) {
                std::string converted = text;
                std::string lower = text;
                for (char& c : lower)
                    c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
                if (lower == "false")
                    converted = "0";
                else if (lower == "true")
                    converted = "1";
                bool value = false;
                if (!parseBoolText(converted, value))
                    conversionFailed(typeid(bool));
                long const result = SetValue(key.c_str(), value);
                ++count;
                report += reportLine("Property (type bool)", key, shown(converted), result, "");
            } else if (holds<GDRV::PropertyStringAny>(property) || holds<GDRV::PropertyStringList>(property)
                || holds<GDRV::PropertyEditableString>(property) || holds<GDRV::PropertyDirectoryPathType>(property)) {
                long const result = SetValue(key.c_str(), text.c_str());
                ++count;
                report += reportLine("Property (type string)", key, shown(text), result, "");
            } else {
                report += reportLine("WARNING! Unknown property type: ", key, shown(text), COMMAND_UNSUPPORTED, "");
            }
        } catch (boost::bad_lexical_cast const& e) {
            report += reportLine("ERROR! Property: ", key, shown(text), INVALID_PARAMETERS,
                std::string("' can't be applyed. reason: ") + e.what());
        }
    }
    report += "Count of successfully parsed options are " + std::to_string(count);
    if (count != 0)
        m_parameters.pushParameters(nullptr);
    return count;
}

} // namespace Utility
} // namespace Zelm
