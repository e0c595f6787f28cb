// Additional options of a connection string (key=value lines) applied to a channel with one
// property of each kind: every text is converted or refused, never more options are counted than
// were given, and the report keeps its frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "device/SimpleAdjuster.h"

namespace {

class Channel : public Zelm::Utility::SimpleAdjuster {
public:
    Channel()
    {
        using namespace Zelm::GDRV;
        PropertyDoubleRange ratio;
        ratio.range = {-10, 10, 1};
        PropertyIntRange gain;
        gain.range = {0, 100, 1};
        PropertyIntEnum rate;
        rate.values = {12, 25};
        m_parameters.addArtificalPropertiesSet() = {{"d", ratio}, {"i", gain}, {"e", rate}, {"b", PropertyBool()},
            {"s", PropertyStringAny()}, {"p", PropertyEditableString()}, {"x", PropertyString()},
            {"f", PropertyDouble()}};
    }
    void* QueryInterface(char const*) override { return nullptr; }
    void ApplySettings(Zelm::IAsyncActionHandler* handler) override { SimpleAdjuster::ApplySettings(handler); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string const text(reinterpret_cast<char const*>(data), size);
    std::map<std::string, std::string> options;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        std::string const line = text.substr(begin, end - begin);
        std::size_t const equals = line.find('=');
        if (equals != std::string::npos)
            options[line.substr(0, equals)] = line.substr(equals + 1);
        begin = end + 1;
    }
    Channel channel;
    std::string report;
    unsigned int const count = channel.processAdditionalOptions(options, report);
    if (count > options.size())
        std::abort();
    if (!options.empty() && report.find("Try to set follow following additional params: \n") != 0)
        std::abort();
    if ((count != 0) != static_cast<bool>(channel.parameters().popParameters()))
        std::abort();
    return 0;
}
