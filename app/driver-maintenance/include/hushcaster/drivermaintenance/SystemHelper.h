#pragma once

#include "hushcaster/drivermaintenance/HelperConnection.h"

#include "platform/servicemanagement/SMAppService.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace hushcaster {

// The helper daemon as a Linux system runs it: the systemd system service
// "zip.Vellik.HushcasterDriverHelper" of the package, started as root on the
// first connection to the socket its socket unit names. What the driver
// update reaches of it, on a system whose files lie under root ("/" on a
// real system; the paths below are under root):
//   - the installed driver, DriverInstaller::installedDriverPath;
//   - the driver code check against the trust folder trustDirectory;
//   - the service's state (platform::SystemdDaemonService);
//   - connections to its socket, whose folder must be root's, and whose
//     process must be root's and pass the helper requirement.
// Each function may be called from any thread; each call reads the system
// anew (the units, the socket, the bundle).
struct SystemHelper {
    std::filesystem::path installedDriverPath;
    std::function<bool(const std::string& bundlePath)> driverCodeCheck;
    std::function<std::unique_ptr<platform::SMAppService>()> daemon;
    HelperConnectionFactory makeHelperConnection;

    static SystemHelper at(const std::filesystem::path& root, const std::filesystem::path& trustDirectory);
};

} // namespace hushcaster
