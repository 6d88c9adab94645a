#pragma once

#include "hushcaster/controller/AppState.h"
#include "hushcaster/ui/LaunchMode.h"
#include "hushcaster/ui/UpdaterCoordinator.h"

#include "platform/servicemanagement/SMAppService.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hushcaster {

// The driver update flow's entry (interactive, the idle test, the status
// setter). Called once on the main actor, 2 s after a normal launch.
using DriverUpdateCheck = std::function<void(bool interactive, std::function<bool()> isMicrophoneIdle,
    std::function<void(std::optional<std::string>)> setStatus)>;

// What the application value needs from the process and the system. Every
// reference must outlive the HushcasterApp.
struct HushcasterAppServices {
    std::vector<std::string> arguments; // argv, program path included
    const platform::Environment& environment;
    ClassExists classExists;
    platform::Bundle bundle; // the main bundle
    std::string operatingSystemVersion;
    platform::Executor& main;
    platform::Scheduler& scheduler;
    DiagLog log;
    std::function<std::shared_ptr<AppState>(bool runtimeEnabled)> makeAppState;
    std::function<std::shared_ptr<UpdaterCoordinator>(bool passive)> makeUpdater;
    platform::SMAppService& loginItem; // the main application's service
    // The helper daemon's service for a launchd property-list name.
    std::function<std::unique_ptr<platform::SMAppService>(std::string_view plistName)> daemon;
    // Ends the process at once with the status (no termination sequence).
    std::function<void(int status)> exit;
    std::function<void(std::string_view bytes)> writeStandardError;
    DriverUpdateCheck driverUpdateCheck;
};

// The menu-bar application's value: decides the launch mode, creates the
// process's one AppState and UpdaterCoordinator, writes the launch line and
// starts at most one background task (the services' unregistration when
// asked for, or the driver update check in a normal launch).
//
// Threads: main actor. Lifetime: the process's.
class HushcasterApp {
public:
    static constexpr std::string_view kHelperDaemonPlistName = "zip.Vellik.HushcasterDriverHelper.plist";
    static constexpr std::chrono::seconds kDriverUpdateDelay{2};

    explicit HushcasterApp(HushcasterAppServices services);
    // A driver update check still waiting is dropped.
    ~HushcasterApp();
    HushcasterApp(const HushcasterApp&) = delete;
    HushcasterApp& operator=(const HushcasterApp&) = delete;

    const std::shared_ptr<AppState>& appState() const { return appState_; }
    const std::shared_ptr<UpdaterCoordinator>& updater() const { return updater_; }
    bool isPassive() const { return passive_; }

    // The unregistration task body; ends the process with status 0 or 1.
    void unregisterServices();
    // The driver update check, after its delay.
    void scheduleDriverUpdateCheck();

private:
    HushcasterAppServices services_;
    bool passive_;
    std::shared_ptr<AppState> appState_;
    std::shared_ptr<UpdaterCoordinator> updater_;
    platform::Cancellation driverUpdateTimer_;
};

} // namespace hushcaster
