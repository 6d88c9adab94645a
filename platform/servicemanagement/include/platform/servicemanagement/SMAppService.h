#pragma once

#include "platform/foundation/Environment.h"

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>

namespace platform {

enum class SMAppServiceStatus {
    notRegistered, // not registered (or removed by the user)
    enabled, // registered and allowed to run
    requiresApproval, // registered, waiting for the user's approval
    notFound, // the service's definition cannot be found
};

// A failed register or unregister; what() is the description shown to the user.
struct SMAppServiceError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A service of the application that the system starts on the application's
// behalf; here the main application itself as a login item.
//
// Threads: main actor. register and unregister may block briefly on disk.
class SMAppService {
public:
    virtual ~SMAppService() = default;
    // Throw SMAppServiceError on failure.
    virtual void registerService() = 0;
    virtual void unregisterService() = 0;
    virtual SMAppServiceStatus status() const = 0;
};

// The login item on a Linux desktop: an XDG autostart entry
// ("<user config>/autostart/<name>.desktop") that the session starts at login.
// Registering writes the entry atomically; unregistering removes it. The
// status is enabled while an entry exists that the desktop would start
// (not marked Hidden=true), otherwise notRegistered; the user removing the
// entry in the desktop's settings therefore reads as notRegistered.
class AutostartLoginItem final : public SMAppService {
public:
    // executable: the program to start; quoted in the entry as the desktop
    // entry format requires, so any path is safe.
    AutostartLoginItem(std::filesystem::path entryFile, std::string displayName, std::filesystem::path executable);

    // The running program as the login item "<user config>/autostart/<bundleID>.desktop".
    static AutostartLoginItem mainApp(const Environment& env, std::string_view bundleID, std::string displayName);

    void registerService() override;
    void unregisterService() override;
    SMAppServiceStatus status() const override;

    // The entry's text.
    std::string entryText() const;
    // The Exec value for one program path, by the Desktop Entry rules: the
    // path as one quoted argument ('"', '`', '$' and '\' escaped inside the
    // quotes), that text escaped as a string value (each '\' doubled, line
    // breaks and tabs as \n, \r, \t), and '%' doubled (no field code).
    static std::string quotedExec(const std::filesystem::path& executable);

private:
    std::filesystem::path entryFile_;
    std::string displayName_;
    std::filesystem::path executable_;
};

} // namespace platform
