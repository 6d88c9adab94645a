#pragma once

#include "hushcaster/drivermaintenance/ContinuationGate.h"
#include "hushcaster/drivermaintenance/HelperConnection.h"
#include "hushcaster/monitors/MonitorServices.h"
#include "hushcaster/shared/DriverInstaller.h"
#include "hushcaster/ui/AudioSystemRestart.h"

#include "platform/dispatch/Clocks.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/dispatch/Task.h"
#include "platform/foundation/Bundle.h"
#include "platform/servicemanagement/SMAppService.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace hushcaster {

// What the driver update reaches outside itself. Every reference must outlive
// the updater and everything it left running (a pending install keeps its
// handlers up to 420 s).
struct DriverUpdaterServices {
    platform::Executor& main;
    platform::Scheduler& scheduler;
    const platform::Clocks& clocks;
    // The global utility queue: the helper calls' time-outs fire here.
    platform::Executor& utility;
    DiagLog log;
    platform::Bundle mainBundle;
    // Where the installed driver is read (DriverInstaller::installedDriverPath
    // on a real system).
    std::filesystem::path installedDriverPath{std::string(DriverInstaller::installedDriverPath)};
    // The driver code check of a bundle path.
    std::function<bool(const std::string& bundlePath)> driverCodeCheck;
    // SMAppService.daemon(plistName: DriverInstaller::daemonPlistName).
    std::function<std::unique_ptr<platform::SMAppService>()> daemon;
    std::function<void()> openSystemSettingsLoginItems;
    HelperConnectionFactory makeHelperConnection;
    AlertPresenter& alerts;
    // Brings the application to the front, ignoring other applications.
    std::function<void()> activateApplication;
    // The remedy for a driver installed but not loaded: "Restart virtual mic"
    // (confirmAndRestartCoreAudio). Empty: not offered.
    std::function<void()> restartVirtualMic;
};

// Keeps the installed virtual-microphone driver as new as the one the
// application ships: with the user's consent and while the microphone is
// idle, the privileged helper installs the shipped driver and restarts the
// audio server. One updater per process.
//
// Threads: main actor, except the helper handlers, which run on the
// connection's queue and the utility queue and touch only their gate, their
// connection lifetime and the log.
class DriverUpdater {
public:
    // installedNotLoaded: the new driver is in place but the audio server
    // was not restarted, so the old one still runs.
    enum class InstallOutcome { installed, installedNotLoaded, failed, pending };

    // The alerts of the update.
    struct Alert {
        enum class Kind {
            updated,
            registrationFailed,
            confirmInstall,
            requestApproval,
            installFailed,
            installPending,
            installedNotLoaded,
        };
        Kind kind;
        std::int64_t revision = 0; // updated, installedNotLoaded
        std::string detail = {}; // registrationFailed
        friend bool operator==(const Alert&, const Alert&) = default;
    };

    static constexpr std::string_view kAvailableText
        = "Driver update available. Close apps using Hushcaster; the update waits until the microphone is idle.";
    static constexpr std::string_view kUpdatingText = "Updating the audio driver…";
    static constexpr std::string_view kNotFinishedText
        = "Driver update did not finish. Try again after closing microphone apps, or reinstall the package.";
    static constexpr std::string_view kNotLoadedText
        = "The new audio driver is installed but not loaded yet. Use Restart virtual mic in the Audio settings.";

    static constexpr std::chrono::seconds kIdleHold{10};
    static constexpr std::chrono::seconds kIdleWaitLimit{1800};
    static constexpr std::chrono::seconds kIdlePoll{1};
    static constexpr std::chrono::seconds kApprovalPoll{3};
    static constexpr int kApprovalTimeoutSeconds = 120;
    static constexpr double kVersionQueryTimeoutSeconds = 10.0;
    static constexpr std::chrono::seconds kInstallUIWait{120};
    static constexpr std::chrono::seconds kLateResultKeepAlive{300};

    explicit DriverUpdater(DriverUpdaterServices services);

    // True while a run is in progress.
    bool isRunning() const { return isRunning_; }

    // The update flow, once per launch. A call while a run is in progress
    // returns at once.
    platform::Task<void> updateIfNeeded(bool interactive, std::function<bool()> isMicrophoneIdle,
        std::function<void(std::optional<std::string>)> setStatus);

    // True once the test has held at every 1-s poll for 10 s in a row; false
    // after 30 minutes on the continuous clock, or on cancellation.
    platform::Task<bool> waitUntilMicrophoneIdle(std::function<bool()> isMicrophoneIdle);
    // Whether the service became enabled within timeoutSeconds (polled every 3 s).
    platform::Task<bool> waitForApproval(const platform::SMAppService& service, int timeoutSeconds);

    // The helper's build number; nothing on error, time-out or a missing proxy.
    platform::Task<std::optional<std::string>> helperVersion(double timeoutSeconds);
    // Sends the install request; pending after 120 s without an answer, while
    // the connection stays open up to 300 s longer for a late answer.
    platform::Task<InstallOutcome> performInstall(std::string bundledDriverPath, std::int64_t expectedRevision);

    // Activates the application, shows the alert modally and returns true
    // exactly when a two-button alert is answered with its first button.
    bool presentAlert(const Alert& alert);
    // The alert as it is shown.
    static hushcaster::Alert alertContent(const Alert& alert);

    // "notRegistered", "enabled", "requiresApproval", "notFound", else "unknown".
    static std::string statusName(platform::SMAppServiceStatus status);

    // The handlers of one request, as the connection's queue and the utility
    // queue run them.
    static void handleVersionQueryError(const platform::XPCError& error,
        ContinuationGate<std::optional<std::string>>& gate, const DiagLog& log);
    static void handleInstallUIWaitExpired(const std::shared_ptr<ContinuationGate<InstallOutcome>>& gate,
        const std::shared_ptr<XPCConnectionLifetime>& lifetime, const DiagLog& log, platform::Scheduler& scheduler,
        platform::Executor& utility);
    static void handleInstallReply(bool ok, const std::optional<std::string>& installedRevision,
        const std::optional<std::string>& message, std::int64_t expectedRevision,
        ContinuationGate<InstallOutcome>& gate, XPCConnectionLifetime& lifetime, const DiagLog& log);
    static void handleInstallConnectionError(const platform::XPCError& error, ContinuationGate<InstallOutcome>& gate,
        XPCConnectionLifetime& lifetime, const DiagLog& log);

private:
    platform::Task<void> run(bool interactive, std::function<bool()> isMicrophoneIdle,
        std::function<void(std::optional<std::string>)> setStatus);
    void log(DiagLogger::Level level, const std::string& message) const;

    DriverUpdaterServices services_;
    bool isRunning_ = false;
};

} // namespace hushcaster
