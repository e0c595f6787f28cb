// The host's settings contract over a channel's parameter container: SetValue validates and
// collects, ApplySettings queues what was collected. Base of the library's channel objects (units,
// video analytics), which answer the interface query and decide when a queued set is applied.
// Besides the host's way, a driver applies text options (the key=value pairs of a connection
// string) with processAdditionalOptions.
#pragma once

#include <map>
#include <string>

#include "device/ParametersContainer.h"
#include "sdk/Adjusters.h"

namespace Zelm {
namespace Utility {

// Result handed to a set's action handler when the channel's configuration is blocked.
constexpr long CONFIGURATION_BLOCKED = 2817;
// Report result of an option that no property describes.
constexpr long OPTION_NOT_DESCRIBED = 266;

class SimpleAdjuster : public IAsyncAdjuster {
public:
    SimpleAdjuster();
    ~SimpleAdjuster() override;

    void* QueryInterface(char const* name) override = 0;

    // The container's code for the value: 0 stored, 5 undescribed name, 6 refused value, 10 no
    // name or no text.
    long SetValue(char const* name, bool value) override;
    long SetValue(char const* name, int value) override;
    long SetValue(char const* name, double value) override;
    long SetValue(char const* name, char const* value) override;
    // Queues the values set so far with the handler. Derived classes call this body, then post the
    // work that pops and applies the set.
    void ApplySettings(IAsyncActionHandler* handler) override = 0;

    // The persistent "blockConfiguration" when it is a bool; false otherwise.
    bool isBlockingConfiguration() const;
    // When the configuration is blocked, tells the set's handler (2817) and returns true: the
    // caller then does not apply the set.
    bool processBlockingConfiguration(SettingsSet set);
    // Converts each option to the kind of its property and sets it through this object's own
    // SetValue; report receives one line per option (values of secrets hidden). Queues the set
    // without a handler when any option was set; returns how many were handed to SetValue.
    unsigned int processAdditionalOptions(std::map<std::string, std::string> const& options, std::string& report);

    ParametersContainer& parameters() { return m_parameters; }
    ParametersContainer const& parameters() const { return m_parameters; }

protected:
    ParametersContainer m_parameters;
};

} // namespace Utility
} // namespace Zelm
