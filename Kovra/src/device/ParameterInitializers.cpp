#include "device/ParameterInitializers.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <vector>

#include "Limits.h"

namespace Zelm {
namespace Utility {

namespace {

template <class Definition>
Definition const* findDefinition(std::map<std::string, Definition> const& definitions, std::string const& id)
{
    auto found = definitions.find(id);
    return found == definitions.end() ? nullptr : &found->second;
}

GDRV::PropertyStringEnum stringEnum(std::vector<std::string> values, std::string defaultValue)
{
    GDRV::PropertyStringEnum property;
    property.values = std::move(values);
    property.defaultValue = std::move(defaultValue);
    return property;
}

void audioInitializeParams(ParametersContainer& container, unsigned int index, std::vector<std::string> const* ids,
    std::map<std::string, GDRV::AudioStreamInfo> const* definitions, GDRV::DriverInfo const* driver,
    std::map<std::string, boost::any>* extras)
{
    if (!ids || !driver || index >= ids->size())
        return;
    GDRV::AudioStreamInfo const* definition = findDefinition(*definitions, (*ids)[index]);
    if (!definition)
        return;
    container.addPropertySet(definition->properties);
    if (!extras)
        return;
    (*extras)["codec"] = stringEnum(definition->audioCodecRefs, definition->defaultAudioCodec);
    for (std::string const& codecId : definition->audioCodecRefs) {
        if (GDRV::CodecInfo const* codec = findDefinition(driver->audioCodecs, codecId))
            container.addPropertySet(codec->properties);
    }
    container.addPropertySet(*extras);
}

} // namespace

void unitInitializeParams(ParametersContainer& container, std::string const& unitId, GDRV::DriverInfo const* driver)
{
    if (!driver)
        return;
    if (GDRV::UnitInfo const* unit = findDefinition(driver->units, unitId))
        container.addPropertySet(unit->properties);
    GDRV::PropertyBool blocked;
    blocked.value = false;
    container.addArtificalPropertiesSet()[BLOCK_CONFIGURATION_PARAM] = blocked;
}

void videoSourceInitializeParams(ParametersContainer& container, unsigned int sourceIndex, unsigned int streamIndex,
    GDRV::DeviceInfo const* device, GDRV::DriverInfo const* driver, std::map<std::string, boost::any>* extras)
{
    if (!device || !driver || sourceIndex >= device->videoSourceRefs.size())
        return;
    GDRV::VideoSourceRef const& reference = device->videoSourceRefs[sourceIndex];
    if (streamIndex >= reference.videoStreamingRefs.size())
        return;
    if (GDRV::VideoSourceInfo const* source = findDefinition(driver->videoSources, reference.id))
        container.addPropertySet(source->properties);
    GDRV::VideoStreamingInfo const* streaming =
        findDefinition(driver->videoStreamings, reference.videoStreamingRefs[streamIndex]);
    if (!streaming)
        return;
    container.addPropertySet(streaming->properties);
    if (!extras)
        return;
    (*extras)["codec"] = stringEnum(streaming->videoCodecRefs, streaming->defaultVideoCodec);
    for (std::string const& codecId : streaming->videoCodecRefs) {
        if (GDRV::VideoCodecInfo const* codec = findDefinition(driver->videoCodecs, codecId))
            container.addPropertySet(codec->properties);
    }

    std::vector<std::string> standards;
    std::set<std::string> resolutions;
    std::set<int> rates;
    for (auto const& picture : streaming->pictures) {
        standards.push_back(picture.first);
        for (GDRV::Resolution const& resolution : picture.second.resolutions)
            resolutions.insert(resolution.name);
        if (!picture.second.fps.empty()) {
            rates.insert(picture.second.fps.begin(), picture.second.fps.end());
        } else {
            // A range is listed value by value; a description with a range wider than any frame
            // rate would otherwise fill memory with values no device offers.
            GDRV::IntRange const& range = picture.second.fpsRange;
            long long const last =
                std::min<long long>(range.max, static_cast<long long>(range.min) + Limits::FPS_RANGE_VALUES - 1);
            for (long long rate = range.min; rate <= last; ++rate)
                rates.insert(static_cast<int>(rate));
        }
    }
    (*extras)["resolution"] = stringEnum(std::vector<std::string>(resolutions.begin(), resolutions.end()), "");
    GDRV::PropertyIntEnum fps;
    fps.values.assign(rates.begin(), rates.end());
    fps.defaultValue = 0;
    (*extras)["fps"] = fps;
    if (!streaming->defaultTvStandard.empty())
        (*extras)["tvStandard"] = stringEnum(standards, streaming->defaultTvStandard);
    container.addPropertySet(*extras);
}

void audioSourceInitializeParams(ParametersContainer& container, unsigned int index, GDRV::DeviceInfo const* device,
    GDRV::DriverInfo const* driver, std::map<std::string, boost::any>* extras)
{
    audioInitializeParams(container, index, device ? &device->audioSourceRefs : nullptr,
        driver ? &driver->audioSources : nullptr, driver, extras);
}

void audioDestinationInitializeParams(ParametersContainer& container, unsigned int index,
    GDRV::DeviceInfo const* device, GDRV::DriverInfo const* driver, std::map<std::string, boost::any>* extras)
{
    audioInitializeParams(container, index, device ? &device->audioDestinationRefs : nullptr,
        driver ? &driver->audioDestinations : nullptr, driver, extras);
}

std::map<std::string, GDRV::PictureInfo> const& getStreamingPictureParams(
    GDRV::DriverInfo const& driver, std::string const& streamingId)
{
    GDRV::VideoStreamingInfo const* streaming = findDefinition(driver.videoStreamings, streamingId);
    if (!streaming || streaming->pictures.empty())
        throw std::runtime_error("unknown streaming");
    return streaming->pictures;
}

int getPropertyValue(std::map<std::string, boost::any> const& properties, char const* name, int fallback)
{
    if (!name)
        return fallback;
    auto found = properties.find(name);
    if (found == properties.end())
        return fallback;
    auto const* property = boost::any_cast<GDRV::PropertyInt>(&found->second);
    return property ? property->value : fallback;
}

std::string getPropertyValue(
    std::map<std::string, boost::any> const& properties, char const* name, std::string const& fallback)
{
    if (!name)
        return fallback;
    auto found = properties.find(name);
    if (found == properties.end())
        return fallback;
    auto const* property = boost::any_cast<GDRV::PropertyString>(&found->second);
    return property ? property->value : fallback;
}

std::string getPersistentParamOrDefaultValue(
    ParametersContainer const& container, char const* name, std::string const& fallback)
{
    boost::any const stored = container.getPersistentParam(name);
    if (!stored.empty())
        return boost::any_cast<std::string>(stored);
    std::string value;
    if (container.getDefaultValue(name, value))
        return value;
    return fallback;
}

int getPersistentParamOrDefaultValueForFps(ParametersContainer& container, GDRV::DriverInfo const& driver,
    GDRV::DeviceInfo const& device, int sourceIndex, int streamIndex, int fallback)
{
    try {
        boost::any const stored = container.getPersistentParam("fps");
        if (!stored.empty()) {
            int const* rate = boost::any_cast<int>(&stored);
            return rate ? *rate : fallback;
        }
        if (sourceIndex < 0 || static_cast<std::size_t>(sourceIndex) >= device.videoSourceRefs.size())
            return fallback;
        GDRV::VideoSourceRef const& reference = device.videoSourceRefs[static_cast<std::size_t>(sourceIndex)];
        if (streamIndex < 0 || static_cast<std::size_t>(streamIndex) >= reference.videoStreamingRefs.size())
            return fallback;
        auto const& pictures =
            getStreamingPictureParams(driver, reference.videoStreamingRefs[static_cast<std::size_t>(streamIndex)]);
        std::string const standard = getPersistentParamOrDefaultValue(container, "tvStandard", "");
        auto found = pictures.find(standard);
        if (found == pictures.end())
            return fallback;
        return found->second.fps.empty() ? found->second.fpsRange.defaultValue : found->second.defaultFps;
    } catch (std::exception const&) {
        return fallback;
    }
}

} // namespace Utility
} // namespace Zelm
