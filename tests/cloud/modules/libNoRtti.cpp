// A cloud-protocol plug-in for the tests built without RTTI, as a plug-in may be: its objects'
// tables carry no type information. It declares the protocol table itself, in the binding slot
// order, since the library's headers need RTTI. Copied in as "libEZVIZ.so"; its protocol is made
// on demand and freed by Destroy, as plug-ins that own their protocol do.
#include <string>

#include <boost/shared_ptr.hpp>

namespace Zelm {
class ILogger;
}

namespace CloudServices {

class ISession;

class ICloudProtocol {
public:
    virtual void Initialize(Zelm::ILogger* logger, char const* directory) = 0;
    virtual void Finalize() = 0;
    virtual std::string GetName() = 0;
    virtual boost::shared_ptr<ISession> GetSessionInfo(char const* key) = 0;
    virtual void Destroy() = 0;

protected:
    ~ICloudProtocol() = default;
};

} // namespace CloudServices

namespace {

class PluginProtocol;
PluginProtocol* live = nullptr;

class PluginProtocol final : public CloudServices::ICloudProtocol {
public:
    void Initialize(Zelm::ILogger*, char const*) override {}
    void Finalize() override {}
    std::string GetName() override { return "ezviz"; }
    boost::shared_ptr<CloudServices::ISession> GetSessionInfo(char const*) override { return {}; }
    void Destroy() override
    {
        live = nullptr;
        delete this;
    }

private:
    ~PluginProtocol() = default;
};

} // namespace

#if defined(__GXX_RTTI)
#error "this plug-in must be built with -fno-rtti"
#endif

extern "C" {

__attribute__((visibility("default"))) void initialize(Zelm::ILogger*, char const*) {}

__attribute__((visibility("default"))) CloudServices::ICloudProtocol* getProtocol()
{
    if (!live)
        live = new PluginProtocol();
    return live;
}
}
