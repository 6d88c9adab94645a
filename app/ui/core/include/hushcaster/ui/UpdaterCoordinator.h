#pragma once

#include "hushcaster/controller/ChangeSignal.h"

#include "platform/dispatch/Executor.h"
#include "platform/foundation/Bundle.h"
#include "platform/update/Updater.h"

#include <memory>
#include <optional>
#include <string>

namespace hushcaster {

// Connects the application to the software-update framework and publishes
// what the interface shows: whether a check may start now, whether automatic
// checks are on, and the newer version a check found. As the updater's
// delegate it refuses any update that is not strictly newer than the running
// build, or whose minimum-version requirement the running build does not
// meet (errors in domain "Hushcaster.Updater", codes 1 and 2).
//
// Threads: main actor, except the delegate calls, which the framework makes
// on its own threads; they hop to the main actor for every published change.
// objectWillChange fires before each published assignment.
// Lifetime: held by shared_ptr (the hops hold it weakly).
class UpdaterCoordinator final : public platform::UpdaterDelegate,
                                 public std::enable_shared_from_this<UpdaterCoordinator> {
public:
    static constexpr std::string_view kErrorDomain = "Hushcaster.Updater";
    // The feed's address: the bundle's (the build's setting), or the user's
    // own under this key in the user defaults ("file:///path/feed.json",
    // "https://…").
    static constexpr std::string_view kFeedURLKey = "SUFeedURL";

    struct Services {
        platform::Executor& main;
        platform::Executor& work; // the framework's own threads
        platform::Scheduler& scheduler;
        platform::UserDefaults& defaults;
        platform::URLSession* session; // null: file feeds only
        platform::Bundle bundle;       // the running application's
        std::shared_ptr<platform::LogSink> osLog; // where the updater logs failed checks
        // The feed: "SUFeedURL" from the user defaults when set there, from
        // the bundle otherwise; "SUEnableAutomaticChecks" from the bundle as
        // the default.
        platform::UpdaterConfiguration configuration() const;
    };

    // A normal launch: the standard updater controller, started, with this
    // coordinator as its delegate.
    static std::shared_ptr<UpdaterCoordinator> make(Services services);
    // A passive launch: no controller, so nothing is ever looked up.
    static std::shared_ptr<UpdaterCoordinator> makePassive(platform::Executor& main);

    ChangeSignal& objectWillChange() { return objectWillChange_; }

    platform::StandardUpdaterController* controller() { return controller_.get(); }
    bool canCheckForUpdates() const { return canCheckForUpdates_; }
    bool automaticallyChecksForUpdates() const { return automaticallyChecksForUpdates_; }
    // Pushed to the updater when a controller exists and its value differs.
    void setAutomaticallyChecksForUpdates(bool value);
    const std::optional<std::string>& availableUpdate() const { return availableUpdate_; }

    // The About pane's "Check now": a user-initiated check; nothing without
    // a controller. Clears the last check's result.
    void checkForUpdates();

    // What the last check the user started came to, for the About pane
    // (the framework's own windows): "Hushcaster is up to date.",
    // "Hushcaster <version> is available." or "The update check failed: "
    // and why. Nothing while none ended since the last "Check now".
    struct CheckResult {
        std::string text;
        bool failed = false;
        friend bool operator==(const CheckResult&, const CheckResult&) = default;
    };
    const std::optional<CheckResult>& userCheckResult() const { return userCheckResult_; }

    // Nothing when item may be installed over runningBuild (CFBundleVersion,
    // empty when the bundle has none); otherwise the refusal.
    static std::optional<platform::UpdaterError> validateCandidate(const platform::UpdateItem& item,
        const std::string& runningBuild);

    // platform::UpdaterDelegate, any thread.
    void didFindValidUpdate(platform::Updater& updater, const platform::UpdateItem& item) override;
    void updaterDidNotFindUpdate(platform::Updater& updater) override;
    bool shouldProceedWithUpdate(platform::Updater& updater, const platform::UpdateItem& item,
        platform::UpdateCheck check, platform::UpdaterError* error) override;
    void didFinishUpdateCycle(platform::Updater& updater, platform::UpdateCheck check,
        const std::optional<std::string>& failure) override;

    UpdaterCoordinator(const UpdaterCoordinator&) = delete;
    UpdaterCoordinator& operator=(const UpdaterCoordinator&) = delete;

private:
    UpdaterCoordinator(platform::Executor& main, std::string runningBuild);
    void onMain(std::function<void(UpdaterCoordinator&)> fn);

    platform::Executor& main_;
    const std::string runningBuild_;
    ChangeSignal objectWillChange_;
    std::unique_ptr<platform::StandardUpdaterController> controller_;
    bool canCheckForUpdates_ = false;
    bool automaticallyChecksForUpdates_ = false;
    std::optional<std::string> availableUpdate_;
    std::optional<CheckResult> userCheckResult_;
    platform::Updater::Observation canCheckObservation_;
};

} // namespace hushcaster
