/*
 * Sets up the app's state and updater at launch and posts the follow-up work to the main executor.
 * A passive launch is passed on to both factories and skips the driver update check. A launch with
 * the unregister flag removes the login item and the helper daemon, then exits with 0, or with 1
 * on an error.
 */
#include "hushcaster/ui/HushcasterApp.h"

namespace hushcaster {

// passive_ is computed from services_, as the parameter has already been moved from; services_
// must therefore stay declared before passive_.
HushcasterApp::HushcasterApp(HushcasterAppServices services)
    : services_(std::move(services)),
      passive_(isPassiveLaunch(services_.arguments, services_.environment, services_.classExists))
{
    appState_ = services_.makeAppState(!passive_);
    updater_ = services_.makeUpdater(passive_);
    services_.log(DiagLogger::Level::critical, "App", launchLine(services_.bundle, services_.operatingSystemVersion),
        true);
    // This flag also makes the launch passive, so this task and the driver check below are never
    // both posted.
    if (hasArgument(services_.arguments, "--unregister-services"))
        services_.main.post([this] { unregisterServices(); });
    if (!passive_)
        services_.main.post([this] { scheduleDriverUpdateCheck(); });
}

// The timer's callback captures this, so it is cancelled before the members go away.
HushcasterApp::~HushcasterApp() { driverUpdateTimer_.cancel(); }

void HushcasterApp::unregisterServices()
{
    try {
        if (services_.loginItem.status() != platform::SMAppServiceStatus::notRegistered)
            services_.loginItem.unregisterService();
        auto daemon = services_.daemon(kHelperDaemonPlistName);
        // A missing daemon counts as notFound, which keeps the dereference below from being
        // reached with a null pointer.
        const auto status = daemon ? daemon->status() : platform::SMAppServiceStatus::notFound;
        if (status != platform::SMAppServiceStatus::notRegistered && status != platform::SMAppServiceStatus::notFound)
            daemon->unregisterService();
    } catch (const platform::SMAppServiceError& error) {
        services_.writeStandardError(std::string("Could not unregister Hushcaster services: ") + error.what() + "\n");
        services_.exit(1);
        // exit is a replaceable service: if it returned, control would otherwise run on to
        // exit(0).
        return;
    }
    services_.exit(0);
}

void HushcasterApp::scheduleDriverUpdateCheck()
{
    // The callbacks hold the state weakly, so a pending check does not keep it alive. Once it is
    // gone, the idle test answers false and the message is dropped.
    std::weak_ptr<AppState> weak = appState_;
    driverUpdateTimer_ = services_.scheduler.after(kDriverUpdateDelay, services_.main, [this, weak] {
        if (!services_.driverUpdateCheck)
            return;
        services_.driverUpdateCheck(
            true,
            [weak] {
                auto state = weak.lock();
                return state && state->isMicrophoneIdle();
            },
            [weak](std::optional<std::string> text) {
                if (auto state = weak.lock())
                    state->setDriverUpdateMessage(std::move(text));
            });
    });
}

} // namespace hushcaster
