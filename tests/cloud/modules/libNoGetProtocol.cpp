// A plug-in for the tests that lacks the "getProtocol" procedure; copied in as "libEZVIZ.so".
namespace Zelm {
class ILogger;
}

extern "C" __attribute__((visibility("default"))) void initialize(Zelm::ILogger*, char const*) {}
