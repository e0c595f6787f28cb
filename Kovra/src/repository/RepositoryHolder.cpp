// Loading and querying of a driver's description.
#include "repository/RepositoryHolder.h"

#include <stdexcept>

#include <boost/filesystem/path.hpp>

#include "DeviceInfo/src/RepoLoader.h"
#include "LoggerHelper.h"

namespace Zelm {
namespace Utility {

namespace {

// Checks the pointer before a std::string is built from it, since building one from null is
// undefined; what names the argument in the exception text.
std::string required(const char* text, char const* what)
{
    if (!text)
        throw std::invalid_argument(std::string("RepositoryHolder: the ") + what + " is null");
    return text;
}

} // namespace

RepositoryHolder::RepositoryHolder(const char* repositoryFile, const char* driverName)
    : repositoryFile(required(repositoryFile, "description file name")), driverName(required(driverName, "driver name"))
{
}

bool RepositoryHolder::init(const char* directory, Zelm::ILogger* logger)
{
    try {
        // Assigned before the load, so a second init that fails doesn't keep the earlier
        // description.
        driverInfo = GDRV::DriverInfo();
        // The loader's own line stays silent: the holder says which driver lost its description.
        GDRV::RepoLoader loader(nullptr);
        // A null directory throws here, inside the try, so init logs it and returns false, whereas
        // the constructor lets the same exception out.
        std::string const path = (boost::filesystem::path(required(directory, "directory")) / repositoryFile).string();
        // load returns zero or false on success, hence the negation.
        if (!loader.load(path.c_str(), driverInfo))
            return true;
        ZELM_WARNING(logger, " Cannot load '" << repositoryFile << "' from driver " << driverName);
    } catch (std::exception const& e) {
        ZELM_WARNING(logger, " Cannot load '" << repositoryFile << "' from driver " << driverName << ", error : "
                                              << e.what());
    }
    return false;
}

bool RepositoryHolder::isKnownModel(bool excludeObsolete, const char* model, const char* firmware) const
{
    if (!model)
        return false;
    for (GDRV::DeviceInfo const& device : driverInfo.devices) {
        for (GDRV::ModelInfo const& entry : device.models) {
            if (excludeObsolete && entry.obsolete)
                continue;
            if (entry.name != model)
                continue;
            // Only null skips the firmware check; an empty string is compared like any other.
            if (!firmware)
                return true;
            // No match here doesn't end the search: if two device types list the model, one with
            // firmware "1.0" and the other with "2.0", asking for "2.0" fails on the first and
            // succeeds on the second.
            for (std::string const& known : entry.firmwares) {
                if (known == firmware)
                    return true;
            }
        }
    }
    return false;
}

} // namespace Utility
} // namespace Zelm
