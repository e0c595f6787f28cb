// Fuzz target for what an SSDP search reads from the network: a reply head (status, LOCATION or
// AL, ST) and a device description with its presentation port.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "discovery/SSDPDeviceSearch.h"
#include "net/Url.h"

using Zelm::Utility::SSDPSearchUtility;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string const text(reinterpret_cast<char const*>(data), size);
    Zelm::http::HttpResponse response;
    {
        std::istringstream in(text);
        in >> response;
    }
    std::string const location = SSDPSearchUtility::getLocation(response);
    Zelm::Utility::UrlInfo url;
    Zelm::Utility::parseUrl(location, url);
    for (char const* tag : {Zelm::Utility::UPNP_DEVICE_MODEL_NAME, Zelm::Utility::UPNP_DEVICE_PRESENTATION_URL}) {
        std::string const value = SSDPSearchUtility::extractTagValue(text, tag);
        if (value.find('<') != std::string::npos)
            std::abort();
    }
    if (SSDPSearchUtility::getHttpPort(text, nullptr) > 65535)
        std::abort();
    return 0;
}
