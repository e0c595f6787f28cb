// A cloud-protocol plug-in for the tests, loaded as "libNIMB.so": counts its calls (read back by
// the test through kovraTestCounters) and refuses to initialise while KOVRA_TEST_REFUSE_INIT is set.
#include <cstdlib>
#include <stdexcept>

#include "CloudServices/CloudServices.h"

namespace {

int initializeCalls = 0;
int getProtocolCalls = 0;
int destroyCalls = 0;
bool initialized = false;

class PluginProtocol : public CloudServices::ICloudProtocol {
public:
    void Initialize(Zelm::ILogger*, char const*) override {}
    void Finalize() override {}
    // Written in capitals: the holder finds it under any letter case.
    std::string GetName() override { return "NIMB"; }
    boost::shared_ptr<CloudServices::ISession> GetSessionInfo(char const*) override { return {}; }
    void Destroy() override { ++destroyCalls; }
};

PluginProtocol protocol;

} // namespace

extern "C" {

__attribute__((visibility("default"))) int kovra_test_plugin_marker = 1;

__attribute__((visibility("default"))) void initialize(Zelm::ILogger*, char const*)
{
    ++initializeCalls;
    if (std::getenv("KOVRA_TEST_REFUSE_INIT"))
        throw std::runtime_error("initialisation refused");
    initialized = true;
}

__attribute__((visibility("default"))) void finalize() {}

__attribute__((visibility("default"))) CloudServices::ICloudProtocol* getProtocol()
{
    ++getProtocolCalls;
    return initialized ? &protocol : nullptr;
}

__attribute__((visibility("default"))) void kovraTestCounters(int* init, int* get, int* destroyed)
{
    *init = initializeCalls;
    *get = getProtocolCalls;
    *destroyed = destroyCalls;
}
}
