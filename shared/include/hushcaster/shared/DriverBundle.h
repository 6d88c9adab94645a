#pragma once

#include "platform/foundation/Bundle.h"
#include "platform/security/StaticCode.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace hushcaster {

// The revision a driver bundle carries under "HushcasterDriverRevision" in its
// Contents/Info.plist (XML or binary property list). 0 when the file is
// missing, unreadable or not a dictionary, the key is missing, or the value is
// neither an integer nor a decimal text (optional sign, ASCII digits, within
// 64-bit range); floating-point and Boolean values also read 0. Never fails.
std::int64_t driverRevision(const std::filesystem::path& bundlePath);

// The driver code check: the bundle's static code, created from its path,
// passes the validity check against DriverInstaller::driverRequirement with
// revocation always enforced. Pass or fail, no detail.
bool passesDriverCodeCheck(const std::filesystem::path& bundlePath, const platform::CodeVerifier& verifier);

// Where the application carries its driver: the resource
// "HushcasterMicrophone.driver" of its main bundle, looked up by name and
// extension, else by that name in the resource folder when an item exists
// there. Nothing when neither finds it.
std::optional<std::string> shippedDriverPath(const platform::Bundle& mainBundle);

// What the shipped (S) and installed (I) revisions call for.
enum class DriverUpdateNeed {
    noShippedDriver,   // nothing to do, nothing said
    shippedUnusable,   // S < 1: refused, an error is logged
    current,           // I >= S: a newer installed driver is never downgraded
    updateNeeded,      // I < S (I is 0 with no driver installed)
};
DriverUpdateNeed driverUpdateNeed(bool shippedFound, std::int64_t shipped, std::int64_t installed);

} // namespace hushcaster
