#pragma once

#include <string>
#include <string_view>

namespace hushcaster {

// Names, paths and code-signing requirements the application and the helper
// daemon agree on. Compiled into both; nothing here has state.
namespace DriverInstaller {

// The service the helper listens on; also the helper's bundle identifier and
// the signing identifier the application demands of it.
inline constexpr std::string_view machServiceName = "zip.Vellik.HushcasterDriverHelper";
// The launch-daemon property list registered with the service manager.
inline constexpr std::string_view daemonPlistName = "zip.Vellik.HushcasterDriverHelper.plist";
// The code-signing team of the application, the helper and the driver.
inline constexpr std::string_view teamID = "R9MXQ2VBLC";
// What the helper demands of every client.
inline constexpr std::string_view appClientRequirement
    = R"(identifier "zip.Vellik.Hushcaster" and anchor apple generic and certificate leaf[subject.OU] = "R9MXQ2VBLC")";
// What every driver bundle must satisfy.
inline constexpr std::string_view driverRequirement
    = R"(identifier "zip.Vellik.HushcasterMicrophone" and anchor apple generic and certificate leaf[subject.OU] = "R9MXQ2VBLC")";
// Where the audio server loads its plug-ins from, and where the driver goes.
inline constexpr std::string_view halPluginsDir = "/Library/Audio/Plug-Ins/HAL";
inline constexpr std::string_view installedDriverPath = "/Library/Audio/Plug-Ins/HAL/HushcasterMicrophone.driver";

// The requirement the application sets on every connection to the helper,
// built anew each time from machServiceName and teamID.
std::string helperRequirement();

} // namespace DriverInstaller
} // namespace hushcaster
