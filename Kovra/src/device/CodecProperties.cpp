#include "device/CodecProperties.h"

namespace Zelm {
namespace Utility {

namespace {

// The persistent text of the name; none when absent or of another type.
bool persistentText(ParametersContainer const& params, char const* name, std::string& text)
{
    boost::any const value = params.getPersistentParam(name);
    std::string const* stored = boost::any_cast<std::string>(&value);
    if (!stored)
        return false;
    text = *stored;
    return true;
}

template <class Codec>
Codec const* currentCodec(ParametersContainer const& params, std::map<std::string, Codec> const& codecs)
{
    std::string id;
    if (!persistentText(params, "codec", id))
        return nullptr;
    // Texts from the host may carry a terminating zero inside the string.
    auto found = codecs.find(std::string(id.c_str()));
    return found == codecs.end() ? nullptr : &found->second;
}

template <class Codec>
std::string codecProperty(std::string const& property, ParametersContainer const& params,
    std::map<std::string, Codec> const& codecs, std::string const& defaultValue)
{
    Codec const* codec = currentCodec(params, codecs);
    if (!codec)
        return defaultValue;
    auto found = codec->properties.find(property);
    if (found == codec->properties.end())
        return defaultValue;
    auto const* text = boost::any_cast<GDRV::PropertyString>(&found->second);
    return text ? text->value : defaultValue;
}

} // namespace

std::string getCodecName(
    ParametersContainer const& params, GDRV::DriverInfo const* driverInfo, std::string const& defaultName)
{
    if (!driverInfo)
        return defaultName;
    GDRV::VideoCodecInfo const* codec = currentCodec(params, driverInfo->videoCodecs);
    return codec ? codec->name : defaultName;
}

std::string getCurrentCodecProperty(std::string const& property, ParametersContainer const& params,
    std::map<std::string, GDRV::VideoCodecInfo> const& codecs, std::string const& defaultValue)
{
    return codecProperty(property, params, codecs, defaultValue);
}

std::string getCurrentCodecProperty(std::string const& property, ParametersContainer const& params,
    std::map<std::string, GDRV::CodecInfo> const& codecs, std::string const& defaultValue)
{
    return codecProperty(property, params, codecs, defaultValue);
}

std::string getCodecValue(
    ParametersContainer const& params, GDRV::DriverInfo const* driverInfo, std::string const& defaultValue)
{
    if (!driverInfo)
        return defaultValue;
    return getCurrentCodecProperty("value", params, driverInfo->videoCodecs, defaultValue);
}

std::string useH264Interlaced(
    char const* codecName, ParametersContainer const& params, std::string const& interlacedResolution)
{
    std::string result = codecName ? codecName : "";
    std::string resolution;
    if (result == "H264" && persistentText(params, "resolution", resolution) && resolution == interlacedResolution)
        result = "I264";
    return result;
}

} // namespace Utility
} // namespace Zelm
