/*
 * Sets up each incoming connection with its own exported object and service, while all of them
 * share the one environment given to the delegate. It also builds the dictionary that gives the
 * helper's identifier and versions.
 */
#include "hushcaster/helper/ListenerDelegate.h"

#include "hushcaster/shared/DriverInstaller.h"

#include "HelperInfo.h"

namespace hushcaster {

ListenerDelegate::ListenerDelegate(std::shared_ptr<const InstallerEnvironment> environment)
    : environment_(std::move(environment))
{
}

bool ListenerDelegate::shouldAcceptNewConnection(const std::shared_ptr<platform::XPCConnection>& connection)
{
    // The client requirement, interface and object are all in place before resume(), so no message
    // is handled on a half-configured connection.
    connection->setCodeSigningRequirement(std::string(DriverInstaller::appClientRequirement));
    connection->setExportedInterface(DriverInstallerProtocol::interface());
    connection->setExportedObject(
        std::make_shared<DriverInstallerExportedObject>(std::make_shared<DriverInstallerService>(environment_)));
    connection->resume();
    return true;
}

platform::Bundle::InfoDictionary helperInfoDictionary()
{
    return {
        {"CFBundleIdentifier", std::string(DriverInstaller::machServiceName)},
        {"CFBundleName", std::string("HushcasterDriverHelper")},
        {"CFBundleShortVersionString", std::string(kHelperShortVersion)},
        {"CFBundleVersion", std::string(kHelperBuildNumber)},
        {"LSMinimumSystemVersion", std::string("14.0")},
    };
}

} // namespace hushcaster
