// The driver description of one driver: loaded once from the driver's directory, then read by the
// device model and asked whether a model (and firmware) is one the driver supports.
#pragma once

#include <string>

#include "DeviceInfo/src/DriverInfo.h"
#include "sdk/Logger.h"

namespace Zelm {
namespace Utility {

class RepositoryHolder {
public:
    // The description's file name (relative to the directory given to init) and the driver's
    // name, used in log lines. Throws std::invalid_argument for a null text.
    RepositoryHolder(const char* repositoryFile, const char* driverName);

    // Loads the description from the directory: true when it was read and validated. Every call
    // starts from an empty description; a failure leaves what the loader got and one WARNING line.
    bool init(const char* directory, Zelm::ILogger* logger);

    // Whether some device type lists a model of that exact name, not obsolete when excludeObsolete
    // is set, with that exact firmware among its firmwares when firmware is not null.
    bool isKnownModel(bool excludeObsolete, const char* model, const char* firmware) const;

    std::string repositoryFile;
    std::string driverName;
    GDRV::DriverInfo driverInfo;
};

} // namespace Utility
} // namespace Zelm
