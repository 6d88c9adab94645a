/*
 * Brings an outdated installed driver up to the shipped revision through the privileged helper.
 * run() goes in a fixed order: compare revisions, wait for an idle microphone, check the shipped
 * driver's signature, get a helper of the right build enabled, ask the user, install. The two
 * helper calls suspend on a ContinuationGate that the reply, the connection error and a timer race
 * to resolve, and the first one decides the result. The install handlers also share an
 * XPCConnectionLifetime, because they may run after the caller has gone on. They are static and
 * work on copies and references passed to them, so they do not touch the updater.
 */
#include "hushcaster/drivermaintenance/DriverUpdater.h"

#include "hushcaster/shared/DriverBundle.h"

namespace hushcaster {

using platform::SMAppServiceStatus;
using Level = DiagLogger::Level;

namespace {

constexpr std::string_view kCategory = "Driver";

// A free function, so that the static handlers can log without an updater. An empty log drops the
// message.
void write(const DiagLog& log, Level level, const std::string& message)
{
    if (log)
        log(level, kCategory, message, true);
}

} // namespace

DriverUpdater::DriverUpdater(DriverUpdaterServices services) : services_(std::move(services)) {}

void DriverUpdater::log(Level level, const std::string& message) const
{
    write(services_.log, level, message);
}

// The switch has no default, so a compiler can warn when a status is added without a name; the
// return after it catches values outside the enum.
std::string DriverUpdater::statusName(SMAppServiceStatus status)
{
    switch (status) {
    case SMAppServiceStatus::notRegistered: return "notRegistered";
    case SMAppServiceStatus::enabled: return "enabled";
    case SMAppServiceStatus::requiresApproval: return "requiresApproval";
    case SMAppServiceStatus::notFound: return "notFound";
    }
    return "unknown";
}

// ---- the flow ----------------------------------------------------------------------------

platform::Task<void> DriverUpdater::updateIfNeeded(bool interactive, std::function<bool()> isMicrophoneIdle,
    std::function<void(std::optional<std::string>)> setStatus)
{
    // Nothing suspends between this test and setting the flag, so on the main actor two calls
    // cannot both get through.
    if (isRunning_)
        co_return;
    isRunning_ = true;
    // Every exit clears the flag, an unexpected exception included.
    struct Running {
        // Refers to the updater's member, so the updater must outlive a suspended run.
        bool& flag;
        ~Running() { flag = false; }
    } running{isRunning_};
    co_await run(interactive, std::move(isMicrophoneIdle), std::move(setStatus));
}

// Carries out one update attempt. Each step may end it early, and the early ends after the first
// status text leave that text showing, since the update is still available.
platform::Task<void> DriverUpdater::run(bool interactive, std::function<bool()> isMicrophoneIdle,
    std::function<void(std::optional<std::string>)> setStatus)
{
    const std::optional<std::string> shipped = shippedDriverPath(services_.mainBundle);
    if (!shipped)
        co_return;
    const std::string& path = *shipped;
    const std::int64_t s = driverRevision(path);
    const std::int64_t i = driverRevision(services_.installedDriverPath);
    // The shipped revision must be at least 1. The installed one is not checked: a value below 1
    // just counts as older.
    if (s < 1) {
        log(Level::error, "DriverUpdater: bundled driver has no HushcasterDriverRevision at " + path);
        co_return;
    }
    // With shipped revision 7, an installed 7 or 8 ends the run without a word, while 6 goes on.
    if (i >= s)
        co_return;

    setStatus(std::string(kAvailableText));
    // Passes a copy of the test, which is needed again before the install.
    if (!co_await waitUntilMicrophoneIdle(isMicrophoneIdle))
        co_return;
    log(Level::critical,
        "DriverUpdater: installed driver rev " + std::to_string(i) + " < bundled rev " + std::to_string(s)
            + " — attempting privileged update (interactive=" + (interactive ? "true" : "false") + ")");
    // Without a check function the driver counts as failed, so nothing is installed unless a check
    // has passed.
    if (!services_.driverCodeCheck || !services_.driverCodeCheck(path)) {
        log(Level::error, "DriverUpdater: bundled driver failed signature validation — refusing to install");
        co_return;
    }

    const std::unique_ptr<platform::SMAppService> service = services_.daemon();

    // A helper of another build may not speak this build's protocol: replace it.
    if (service->status() == SMAppServiceStatus::enabled) {
        const std::string bundled = services_.mainBundle.string("CFBundleVersion").value_or("");
        const std::optional<std::string> helper = co_await helperVersion(kVersionQueryTimeoutSeconds);
        // An unreachable helper gives nothing, which differs from any string, so it is replaced
        // just like one of build 86 beside a bundled 87. The test for an empty bundled build comes
        // first because an empty reply would otherwise match it.
        if (bundled.empty() || helper != bundled) {
            log(Level::critical,
                "DriverUpdater: helper build " + helper.value_or("unreachable") + " != bundled build "
                    + (bundled.empty() ? std::string("unknown") : bundled) + " — re-registering");
            try {
                // Only removes the old registration; the next block reads the status again and
                // registers if the service is no longer enabled.
                service->unregisterService();
            } catch (const platform::SMAppServiceError& error) {
                log(Level::error, std::string("DriverUpdater: stale helper unregister failed: ") + error.what());
                if (interactive)
                    presentAlert({.kind = Alert::Kind::registrationFailed, .detail = "could not replace stale helper"});
                // Going on would send the install request to a helper of the wrong build.
                co_return;
            }
        }
    }

    if (service->status() != SMAppServiceStatus::enabled) {
        try {
            service->registerService();
            log(Level::critical,
                "DriverUpdater: registered helper daemon (status now " + statusName(service->status()) + ")");
        } catch (const platform::SMAppServiceError& error) {
            log(Level::error,
                std::string("DriverUpdater: SMAppService.register threw: ") + error.what() + " (status="
                    + statusName(service->status()) + ") — recovering from status");
            // An exception does not settle the matter, the status does. Only a service that is
            // still unregistered or not found gets a second attempt; one that requires approval
            // goes on to the approval step below.
            const SMAppServiceStatus after = service->status();
            if (after == SMAppServiceStatus::notRegistered || after == SMAppServiceStatus::notFound) {
                // A failure to unregister is ignored, because this only clears leftovers and the
                // registration that follows shows whether it helped.
                try {
                    service->unregisterService();
                } catch (const platform::SMAppServiceError&) {
                }
                try {
                    service->registerService();
                    log(Level::critical,
                        "DriverUpdater: re-registered after unregister (status now " + statusName(service->status())
                            + ")");
                } catch (const platform::SMAppServiceError& again) {
                    log(Level::error,
                        std::string("DriverUpdater: re-register still failed: ") + again.what() + " (status="
                            + statusName(service->status()) + ")");
                }
            }
        }
    }

    // Read afresh, so that the outcome of all the attempts above counts and not which of them
    // threw.
    const SMAppServiceStatus status = service->status();
    if (status == SMAppServiceStatus::notRegistered || status == SMAppServiceStatus::notFound) {
        if (interactive)
            presentAlert({.kind = Alert::Kind::registrationFailed, .detail = "status=" + statusName(status)});
        co_return;
    }
    // What is left here is a service waiting for the user's approval, or a status this build does
    // not know.
    if (status != SMAppServiceStatus::enabled) {
        // A run that is not interactive shows nothing but still waits, in case the user approves
        // on their own.
        if (interactive) {
            if (!presentAlert({.kind = Alert::Kind::requestApproval}))
                co_return;
            if (services_.openSystemSettingsLoginItems)
                services_.openSystemSettingsLoginItems();
        }
        if (!co_await waitForApproval(*service, kApprovalTimeoutSeconds)) {
            log(Level::critical, "DriverUpdater: helper still not approved — driver update deferred to next launch");
            co_return;
        }
    }

    // The approval may have taken two minutes, so the idle period seen earlier no longer counts.
    const bool idle = co_await waitUntilMicrophoneIdle(isMicrophoneIdle);
    // A run that is not interactive ends here at the latest: it can prepare the helper, but
    // installing needs the user's consent.
    if (!idle || !isMicrophoneIdle() || !interactive)
        co_return;
    // The alert may stay open for any length of time, so the microphone is tested once more after
    // the answer. If a call has started meanwhile, the run ends without installing.
    if (!presentAlert({.kind = Alert::Kind::confirmInstall}) || !isMicrophoneIdle())
        co_return;

    setStatus(std::string(kUpdatingText));
    switch (co_await performInstall(path, s)) {
    case InstallOutcome::installed:
        setStatus(std::nullopt);
        presentAlert({.kind = Alert::Kind::updated, .revision = s});
        break;
    case InstallOutcome::installedNotLoaded:
        setStatus(std::string(kNotLoadedText));
        if (presentAlert({.kind = Alert::Kind::installedNotLoaded, .revision = s}) && services_.restartVirtualMic)
            services_.restartVirtualMic();
        break;
    case InstallOutcome::failed:
        setStatus(std::string(kNotFinishedText));
        presentAlert({.kind = Alert::Kind::installFailed});
        break;
    // The run ends although the helper may still be working. A late answer reaches only the log,
    // not the status text or an alert.
    case InstallOutcome::pending:
        setStatus(std::string(kNotFinishedText));
        presentAlert({.kind = Alert::Kind::installPending});
        break;
    }
}

// Polls and remembers when the current idle stretch began. Idle from 0 s, the poll at about 10 s
// returns true; a busy poll at 7 s clears the start, and the ten seconds begin again with the next
// idle poll.
platform::Task<bool> DriverUpdater::waitUntilMicrophoneIdle(std::function<bool()> isMicrophoneIdle)
{
    const platform::CurrentTask task = co_await platform::thisTask();
    // A fixed deadline for the whole wait: idle stretches that break off do not extend it.
    const platform::ContinuousTime deadline = services_.clocks.continuous() + kIdleWaitLimit;
    std::optional<platform::ContinuousTime> idleSince;
    while (services_.clocks.continuous() < deadline) {
        if (task.isCancelled())
            co_return false;
        if (isMicrophoneIdle()) {
            const auto now = services_.clocks.continuous();
            if (idleSince && now - *idleSince >= kIdleHold)
                co_return true;
            // Set only at the first idle poll of a stretch; renewing it each time would keep the
            // difference near one second and the hold would never be reached.
            if (!idleSince)
                idleSince = now;
        } else {
            idleSince.reset();
        }
        // A sleep that was cut short ends the wait as not idle, so nothing is installed on the
        // strength of it.
        if (!co_await platform::sleepFor(kIdlePoll))
            co_return false;
    }
    co_return false;
}

// Counts 3 s per sleep, so 120 s means 40 sleeps, and a limit that is no multiple of 3 is rounded
// up: 4 s ends after the second sleep. The status is read one last time at the limit. The service
// must stay alive across the sleeps; run() holds it in its own frame.
platform::Task<bool> DriverUpdater::waitForApproval(const platform::SMAppService& service, int timeoutSeconds)
{
    // With no time to wait, the answer is the status at this moment.
    if (timeoutSeconds < 1)
        co_return service.status() == SMAppServiceStatus::enabled;
    if (service.status() == SMAppServiceStatus::enabled)
        co_return true;
    int elapsed = 0;
    for (;;) {
        // An interrupted sleep is ignored: the wait is bounded by its count.
        (void)co_await platform::sleepFor(kApprovalPoll);
        elapsed += static_cast<int>(kApprovalPoll.count());
        if (elapsed >= timeoutSeconds)
            co_return service.status() == SMAppServiceStatus::enabled;
        if (service.status() == SMAppServiceStatus::enabled)
            co_return true;
    }
}

// ---- the helper client -------------------------------------------------------------------

platform::Task<std::optional<std::string>> DriverUpdater::helperVersion(double timeoutSeconds)
{
    const std::shared_ptr<HelperConnection> connection = services_.makeHelperConnection();
    // The handlers below capture copies or the services themselves instead of this, so they do not
    // depend on the updater.
    const DiagLog log = services_.log;
    platform::Scheduler& scheduler = services_.scheduler;
    platform::Executor& utility = services_.utility;
    const auto timeout = std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(timeoutSeconds));
    std::optional<std::string> version = co_await platform::withContinuation<std::optional<std::string>>(
        [&](platform::Continuation<std::optional<std::string>> continuation) {
            // Shared by the error handler, the timer and the reply. The gate lives until the last
            // of them is gone, which can be after this call has returned.
            auto gate = std::make_shared<ContinuationGate<std::optional<std::string>>>(std::move(continuation));
            auto proxy = connection ? connection->remoteObjectProxyWithErrorHandler(
                                          [gate, log](const platform::XPCError& error) {
                                              handleVersionQueryError(error, *gate, log);
                                          })
                                    : nullptr;
            // With no proxy no handler will ever run, so the gate must be resolved here or the
            // caller would stay suspended for good.
            if (!proxy) {
                gate->resolve(std::nullopt);
                return;
            }
            // Set before the request goes out, so that a request without an answer is still
            // bounded. The timer is not cancelled; after an answer it finds the gate resolved and
            // changes nothing.
            scheduler.after(timeout, utility, [gate] { gate->resolve(std::nullopt); });
            proxy->helperVersion([gate](std::string reply) { gate->resolve(std::move(reply)); });
        });
    // After a time-out this fails the outstanding request through the error handler, which finds
    // the gate resolved and logs nothing.
    if (connection)
        connection->invalidate();
    co_return version;
}

// Logs only when the error is what ended the query, so the invalidation after a time-out leaves no
// misleading line.
void DriverUpdater::handleVersionQueryError(const platform::XPCError& error,
    ContinuationGate<std::optional<std::string>>& gate, const DiagLog& log)
{
    if (gate.resolve(std::nullopt))
        write(log, Level::error, "DriverUpdater: helper version query failed: " + error.description);
}

// Works like helperVersion, except that it does not close the connection when it returns: after a
// pending result the helper may still answer. Closing is left to the handlers through the shared
// lifetime.
platform::Task<DriverUpdater::InstallOutcome> DriverUpdater::performInstall(std::string bundledDriverPath,
    std::int64_t expectedRevision)
{
    const std::shared_ptr<HelperConnection> connection = services_.makeHelperConnection();
    auto lifetime = std::make_shared<XPCConnectionLifetime>(connection);
    const DiagLog log = services_.log;
    platform::Scheduler& scheduler = services_.scheduler;
    platform::Executor& utility = services_.utility;
    co_return co_await platform::withContinuation<InstallOutcome>(
        [&](platform::Continuation<InstallOutcome> continuation) {
            auto gate = std::make_shared<ContinuationGate<InstallOutcome>>(std::move(continuation));
            // The error handler holds the lifetime, which holds the connection, which holds the
            // handler. Only invalidate() breaks this circle, so each way an install can end must
            // lead to it.
            auto proxy = connection ? connection->remoteObjectProxyWithErrorHandler(
                                          [gate, lifetime, log](const platform::XPCError& error) {
                                              handleInstallConnectionError(error, *gate, *lifetime, log);
                                          })
                                    : nullptr;
            if (!proxy) {
                write(log, Level::error, "DriverUpdater: could not obtain helper proxy");
                gate->resolve(InstallOutcome::failed);
                lifetime->invalidate();
                return;
            }
            // Holds the scheduler and the queue by reference, because the expiry handler sets a
            // second timer with them.
            scheduler.after(kInstallUIWait, utility, [gate, lifetime, log, &scheduler, &utility] {
                handleInstallUIWaitExpired(gate, lifetime, log, scheduler, utility);
            });
            proxy->installDriver(bundledDriverPath, expectedRevision,
                [gate, lifetime, log, expectedRevision](bool ok, std::optional<std::string> installedRevision,
                    std::optional<std::string> message) {
                    handleInstallReply(ok, installedRevision, message, expectedRevision, *gate, *lifetime, log);
                });
        });
}

// Runs when the user has waited long enough. If the gate is already resolved, the reply or the
// error has taken care of the connection and there is nothing left to do.
void DriverUpdater::handleInstallUIWaitExpired(const std::shared_ptr<ContinuationGate<InstallOutcome>>& gate,
    const std::shared_ptr<XPCConnectionLifetime>& lifetime, const DiagLog& log, platform::Scheduler& scheduler,
    platform::Executor& utility)
{
    if (!gate->resolve(InstallOutcome::pending))
        return;
    write(log, Level::critical,
        "DriverUpdater: helper install is still running after " + std::to_string(kInstallUIWait.count())
            + "s; keeping XPC alive for a late result");
    // Closes the connection at 120 + 300 = 420 s at the latest. A reply before then closes it
    // first and this call does nothing; without one, closing fails the request and
    // handleInstallConnectionError logs the late failure.
    scheduler.after(kLateResultKeepAlive, utility, [lifetime] { lifetime->invalidate(); });
}

void DriverUpdater::handleInstallReply(bool ok, const std::optional<std::string>& installedRevision,
    const std::optional<std::string>& message, std::int64_t expectedRevision, ContinuationGate<InstallOutcome>& gate,
    XPCConnectionLifetime& lifetime, const DiagLog& log)
{
    // A driver put in place while the audio server could not be restarted is
    // not loaded yet: the helper says so in the message, and that is a
    // failure to finish, not an update the user can rely on.
    const InstallReplyOutcome meaning = interpretInstallReply(ok, installedRevision, message, expectedRevision);
    // Reading *installedRevision in this branch and the next relies on interpretInstallReply
    // giving these two meanings only when a revision was reported.
    if (meaning == InstallReplyOutcome::installed) {
        // False when the wait had already ended as pending: the caller's result stays as it was,
        // and only the log tells how the install really ended.
        const bool first = gate.resolve(InstallOutcome::installed);
        write(log, Level::critical,
            "DriverUpdater: driver updated (rev " + *installedRevision + ") via privileged helper; coreaudiod restarted"
                + (first ? "" : " (late completion after UI wait ended)"));
    } else if (meaning == InstallReplyOutcome::installedNotYetActive) {
        const bool first = gate.resolve(InstallOutcome::installedNotLoaded);
        write(log, Level::error,
            "DriverUpdater: driver installed (rev " + *installedRevision + ") via privileged helper but not loaded"
                + (first ? "" : " (late reply)") + ": " + message.value_or("unknown"));
    } else {
        const bool first = gate.resolve(InstallOutcome::failed);
        // The helper claimed success but the reply did not count as one, so the revision it
        // reported is logged before the general failure line.
        if (ok && meaning == InstallReplyOutcome::failed)
            write(log, Level::error,
                "DriverUpdater: helper reported unexpected installed revision " + installedRevision.value_or("nil"));
        write(log, Level::error,
            std::string("DriverUpdater: helper install failed") + (first ? "" : " (late reply)") + ": "
                + message.value_or("unknown"));
    }
    // Needed for late replies too: it closes the connection without waiting for the keep-alive
    // timer, which then finds nothing to close.
    lifetime.invalidate();
}

void DriverUpdater::handleInstallConnectionError(const platform::XPCError& error,
    ContinuationGate<InstallOutcome>& gate, XPCConnectionLifetime& lifetime, const DiagLog& log)
{
    if (gate.resolve(InstallOutcome::failed)) {
        write(log, Level::error, "DriverUpdater: XPC connection error: " + error.description);
    } else {
        // Something else came first. Only after pending is the error news, because the install was
        // still open; after a reply it is merely the connection closing and is not logged.
        const auto resolution = gate.resolution();
        if (resolution && resolution->value == InstallOutcome::pending)
            write(log, Level::error,
                "DriverUpdater: late XPC transport failure while helper install was still pending: "
                    + error.description);
    }
    lifetime.invalidate();
}

// ---- alerts ------------------------------------------------------------------------------

hushcaster::Alert DriverUpdater::alertContent(const Alert& alert)
{
    using Style = hushcaster::Alert::Style;
    // In the alerts with two buttons the first is the one that acts, and presentAlert depends on
    // that order.
    switch (alert.kind) {
    case Alert::Kind::updated:
        return {Style::informational, "Audio driver updated",
            "Hushcaster installed driver revision " + std::to_string(alert.revision)
                + " and restarted the system audio service. The new driver is now active.",
            {"OK"}};
    case Alert::Kind::registrationFailed:
        return {Style::warning, "Couldn’t set up the driver updater",
            "macOS refused to register the background helper.\n\n" + alert.detail
                + "\n\nYou can still update the driver by reinstalling from the .pkg.",
            {"OK"}};
    case Alert::Kind::confirmInstall:
        return {Style::warning, "Install the microphone driver update now?",
            "This briefly restarts all audio on your Mac, including calls that use another microphone. Finish calls "
            "and recordings before choosing Install. Your settings are preserved.",
            {"Install now", "Later"}};
    case Alert::Kind::requestApproval:
        return {Style::informational, "Allow Hushcaster to update its microphone driver",
            "Hushcaster has a newer audio-driver fix (the one that stops your mic going silent in FaceTime/calls "
            "after the Mac sleeps), but macOS needs your permission to install it.\n"
            "\n"
            "1. Click “Open Settings”.\n"
            "2. Under “Allow in the Background”, turn ON Hushcaster.\n"
            "3. Come back to Hushcaster and choose a safe moment to install.",
            {"Open Settings", "Later"}};
    case Alert::Kind::installFailed:
        return {Style::warning, "Couldn’t update the audio driver",
            "Hushcaster couldn’t install the new driver automatically. You can update it by reinstalling the "
            "Hushcaster app from the installer (.pkg).",
            {"OK"}};
    case Alert::Kind::installedNotLoaded:
        return {Style::warning, "Audio driver installed but not loaded",
            "Hushcaster installed driver revision " + std::to_string(alert.revision)
                + ", but the system audio service could not be restarted, so the previous driver is still running. "
                  "Choose Restart virtual mic to load the new driver now; this briefly restarts all audio.",
            {"Restart virtual mic", "Later"}};
    case Alert::Kind::installPending:
        return {Style::informational, "Audio driver update is still finishing",
            "The privileged helper is taking longer than usual, but it is still allowed to finish in the "
            "background. Hushcaster will verify the installed revision on the next launch.",
            {"OK"}};
    }
    // Reached only by a value outside the enum.
    return {};
}

// Blocks in runModal until the user answers, so callers must test again anything that may have
// changed meanwhile.
bool DriverUpdater::presentAlert(const Alert& alert)
{
    if (services_.activateApplication)
        services_.activateApplication();
    const hushcaster::Alert content = alertContent(alert);
    const int response = services_.alerts.runModal(content);
    // The button count keeps an "OK" from passing for consent: "OK" alone gives false, "Install
    // now" true and "Later" false. An alert with three buttons would give false whatever the
    // answer.
    return content.buttons.size() == 2 && response == kAlertFirstButtonReturn;
}

} // namespace hushcaster
