// A cloud-protocol plug-in for the tests, loaded as "libNIMB.so": counts its calls (read back by
// the test through kovraTestCounters), refuses to initialise while KOVRA_TEST_REFUSE_INIT is set,
// and hands out sessions of its own, whose code lives in the plug-in.
#include <cstdlib>
#include <stdexcept>

#include <boost/make_shared.hpp>

#include "CloudServices/CloudServices.h"

namespace {

int initializeCalls = 0;
int getProtocolCalls = 0;
int destroyCalls = 0;
bool initialized = false;

class PluginSession : public CloudServices::ISession {
public:
    boost::shared_ptr<Zelm::asio::ConnectionInfo> GetConnection(unsigned short) override { return {}; }
    std::string WrapUrl(std::string const& url, boost::function<std::string(std::string const&)>) override
    {
        return url;
    }
    boost::shared_ptr<Zelm::http::ICancellation> AsyncRequest(boost::asio::io_context&, CloudServices::RequestType,
        std::string const&, std::string const&,
        boost::function<void(boost::system::error_code const&, std::vector<char> const&,
            Zelm::http::HttpResponse const&)>,
        Zelm::http::HttpHeaders const&, int, void*) override
    {
        return {};
    }
    std::string GetText() override { return "nimb session"; }
};

class PluginProtocol : public CloudServices::ICloudProtocol {
public:
    void Initialize(Zelm::ILogger*, char const*) override {}
    void Finalize() override {}
    // Written in capitals: the holder finds it under any letter case.
    std::string GetName() override { return "NIMB"; }
    boost::shared_ptr<CloudServices::ISession> GetSessionInfo(char const*) override
    {
        return boost::make_shared<PluginSession>();
    }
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
