#pragma once

#include "platform/foundation/SystemInfo.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace hushcaster {

// The installation identifier sent with diagnostics: the SHA-256 of
// "hushcaster/v1/<bundle identifier>/<platform UUID>" in lower-case hex. The
// raw platform UUID is never written or sent. Both values are computed once,
// on first use, and kept; any thread.
class InstallationIdentifier {
public:
    // The sources must outlive this object.
    InstallationIdentifier(std::optional<std::string> bundleIdentifier,
        const platform::PlatformUUIDSource& uuidSource, const platform::ProcessInfo& processInfo);

    // The process's identifier: the main bundle and this machine's UUID.
    static const InstallationIdentifier& shared();

    const std::optional<std::string>& cachedPlatformUUID() const;
    // 64 lower-case hexadecimal characters. Without a platform UUID it is
    // derived from a random value, the same for the whole process.
    const std::string& machineID() const;
    // A fresh computation (machineID() calls it once).
    std::string computeMachineID() const;

private:
    std::optional<std::string> bundleIdentifier_;
    const platform::PlatformUUIDSource& uuidSource_;
    const platform::ProcessInfo& processInfo_;
    mutable std::once_flag uuidOnce_, idOnce_;
    mutable std::optional<std::string> cachedPlatformUUID_;
    mutable std::string machineID_;
};

// Bytes as lower-case hexadecimal, two digits each, no separator.
std::string hexString(std::span<const std::uint8_t> digest);

} // namespace hushcaster
