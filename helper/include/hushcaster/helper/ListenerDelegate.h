#pragma once

#include "hushcaster/helper/DriverInstallerService.h"

#include "platform/xpc/XPCConnection.h"

#include <memory>

namespace hushcaster {

// Accepts every connection and lets the code-signing requirement filter:
// a client that is not the signed application is cut off at its first
// message. Each connection gets its own DriverInstallerService.
class ListenerDelegate {
public:
    explicit ListenerDelegate(std::shared_ptr<const InstallerEnvironment> environment);
    bool shouldAcceptNewConnection(const std::shared_ptr<platform::XPCConnection>& connection);

private:
    std::shared_ptr<const InstallerEnvironment> environment_;
};

// The helper's embedded information dictionary: CFBundleIdentifier,
// CFBundleName, CFBundleShortVersionString, CFBundleVersion (the build number,
// the application's) and LSMinimumSystemVersion.
platform::Bundle::InfoDictionary helperInfoDictionary();

} // namespace hushcaster
