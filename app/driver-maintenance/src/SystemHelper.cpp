/*
 * Assembles a SystemHelper whose paths all sit under one root, so the same code can work on "/" or
 * on a separate directory tree. Its callbacks hold their own copies of the root, the service name
 * and the shared verifier, so they stay valid after at() returns.
 */
#include "hushcaster/drivermaintenance/SystemHelper.h"

#include "hushcaster/shared/DriverBundle.h"
#include "hushcaster/shared/DriverInstaller.h"

#include "platform/security/TrustStore.h"
#include "platform/servicemanagement/SystemdUnits.h"

namespace hushcaster {

namespace fs = std::filesystem;

SystemHelper SystemHelper::at(const fs::path& root, const fs::path& trustDirectory)
{
    // relative_path() drops the leading slash, because joining an absolute path would discard
    // root: "/tmp/r" with "/etc/trust" gives "/tmp/r/etc/trust".
    auto trust = platform::TrustStore::load(root / trustDirectory.relative_path());
    // Without a trust store the verifier stays null, and driverCodeCheck then rejects every path.
    std::shared_ptr<const platform::CodeVerifier> verifier
        = trust ? std::make_shared<platform::CodeVerifier>(trust) : nullptr;
    const std::string name(DriverInstaller::machServiceName);
    return {
        .installedDriverPath = root / fs::path(std::string(DriverInstaller::installedDriverPath)).relative_path(),
        .driverCodeCheck = [verifier](const std::string& path) {
            return verifier && passesDriverCodeCheck(path, *verifier);
        },
        .daemon = [root, name] { return std::make_unique<platform::SystemdDaemonService>(root, name); },
        .makeHelperConnection =
            [root, name, verifier] {
                // The socket the installed unit names; a service not
                // installed gets a connection that fails on its own.
                std::string error;
                const auto unit = platform::readSystemdSocketService(root, name, error);
                const fs::path socket = unit ? unit->socketPath : fs::path("/run/hushcaster/system-domain") / name;
                // Only the socket's directory goes into the domain.
                const platform::XPCServiceDomain domain{root / socket.parent_path().relative_path(), 0, verifier};
                return hushcaster::makeHelperConnection(domain);
            },
    };
}

} // namespace hushcaster
