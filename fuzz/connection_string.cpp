// Fuzz target for connection strings: both readings with a resolver stub (no DNS), the display
// form, splitting and options.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "net/ConnectionInfo.h"

namespace {

bool stubResolver(std::string const& host, boost::asio::ip::tcp::endpoint& endpoint, std::string const&)
{
    if (host.size() % 2)
        return false;
    endpoint.address(boost::asio::ip::make_address("10.0.0.1"));
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    using namespace Zelm::asio;
    // Connection strings are short; the backtracking readings are not meant for megabytes.
    if (size > 1024)
        return 0;
    // The parser takes a NUL-terminated text.
    std::string text(reinterpret_cast<char const*>(data), size);
    text = text.c_str();
    boost::shared_ptr<ConnectionInfo> const info = parseConnectionInfoImpl(text.c_str(), nullptr, &stubResolver);
    std::string const shown = addressStringToDisplay(text);
    // The display form is the front of the text up to the port field; it never reaches the password.
    if (info && (text.compare(0, shown.size(), shown) != 0 || shown.size() + info->password.size() >= text.size()))
        std::abort();
    std::string address, port, login, password;
    splitConnectionInfo(text, address, port, login, password);
    std::map<std::string, std::string> options;
    extractAdditionalOptions(text, options);
    makeAdditionalOptionString(options);
    return 0;
}
