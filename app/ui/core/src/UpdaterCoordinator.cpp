/*
 * Connects the update framework to state that the settings pane can observe. make() creates the
 * framework's controller with the coordinator as its delegate; from then on the framework asks it
 * whether a candidate may be installed and reports what each check found. Reports are posted to
 * the main executor, and their order matters, since the end of a check is worded from the version
 * recorded by the hop before it. Observers are notified before a field changes. A passive instance
 * has no controller and performs no checks.
 */
#include "hushcaster/ui/UpdaterCoordinator.h"

namespace hushcaster {

platform::UpdaterConfiguration UpdaterCoordinator::Services::configuration() const
{
    platform::UpdaterConfiguration c;
    // A stored feed address takes precedence over the bundle's, but only if it is a non-empty
    // string. A value of another type makes get_if return null and falls back to the bundle, as an
    // empty string does; with neither, the address is empty.
    const auto stored = defaults.object(kFeedURLKey);
    const auto* users = stored ? std::get_if<std::string>(&*stored) : nullptr;
    c.feedURL = users && !users->empty() ? *users : bundle.string(kFeedURLKey).value_or("");
    c.hostVersion = bundle.string("CFBundleVersion").value_or("");
    c.logSink = osLog;
    const auto& info = bundle.infoDictionary();
    // The type is checked before the value is read, so an entry that is not a bool leaves the
    // configuration's own default in place.
    if (auto it = info.find("SUEnableAutomaticChecks"); it != info.end() && std::holds_alternative<bool>(it->second))
        c.automaticChecksDefault = std::get<bool>(it->second);
    return c;
}

UpdaterCoordinator::UpdaterCoordinator(platform::Executor& main, std::string runningBuild)
    : main_(main), runningBuild_(std::move(runningBuild))
{
}

std::shared_ptr<UpdaterCoordinator> UpdaterCoordinator::make(Services services)
{
    // Built in two steps: the controller needs a pointer to the finished coordinator, so it cannot
    // be created in the constructor. It gets a bare pointer because the coordinator owns it, and a
    // shared one would keep both alive for good.
    auto self = std::shared_ptr<UpdaterCoordinator>(
        new UpdaterCoordinator(services.main, services.bundle.string("CFBundleVersion").value_or("")));
    self->controller_ = std::make_unique<platform::StandardUpdaterController>(true, self.get(),
        services.configuration(), services.defaults, services.work, services.scheduler, services.session);
    auto& updater = self->controller_->updater();
    self->automaticallyChecksForUpdates_ = updater.automaticallyChecksForUpdates();
    std::weak_ptr<UpdaterCoordinator> weak = self;
    platform::Executor& main = services.main;
    // The new value is posted to the main executor instead of being written in the observer's own
    // context. The weak pointer avoids a cycle, as the coordinator stores this observation, and
    // the executor must outlive it.
    self->canCheckObservation_ = updater.observeCanCheckForUpdates([weak, &main](bool value) {
        main.post([weak, value] {
            if (auto self = weak.lock()) {
                self->objectWillChange_.send();
                self->canCheckForUpdates_ = value;
            }
        });
    });
    return self;
}

// Leaves controller_ null, so checkForUpdates() returns at once and the automatic-check switch
// changes only the local field.
std::shared_ptr<UpdaterCoordinator> UpdaterCoordinator::makePassive(platform::Executor& main)
{
    return std::shared_ptr<UpdaterCoordinator>(new UpdaterCoordinator(main, ""));
}

void UpdaterCoordinator::setAutomaticallyChecksForUpdates(bool value)
{
    objectWillChange_.send();
    automaticallyChecksForUpdates_ = value;
    // Writes to the framework only when its value differs, which avoids a redundant store.
    if (controller_ && controller_->updater().automaticallyChecksForUpdates() != value)
        controller_->updater().setAutomaticallyChecksForUpdates(value);
}

void UpdaterCoordinator::checkForUpdates()
{
    if (!controller_)
        return;
    // The previous answer is cleared before the new check starts, so the pane does not show an old
    // result as if it were the current one.
    if (userCheckResult_) {
        objectWillChange_.send();
        userCheckResult_.reset();
    }
    controller_->checkForUpdates();
}

std::optional<platform::UpdaterError> UpdaterCoordinator::validateCandidate(const platform::UpdateItem& item,
    const std::string& runningBuild)
{
    const std::string& candidate = item.versionString;
    // The candidate must be strictly newer. With build 120 running, 121 goes on to the next test,
    // while 120 and 119 are refused with code 1. An unknown running build, held as an empty
    // string, is refused too, because nothing can be compared with it.
    if (!runningBuild.empty()
        && platform::StandardVersionComparator().compareVersion(candidate, runningBuild)
            == platform::ComparisonResult::orderedDescending) {
        // An update without a minimum version passes here. One that names a minimum passes only if
        // it was found to be met, and is otherwise refused with code 2.
        if (!item.minimumUpdateVersion || item.minimumUpdateVersionIsOK)
            return std::nullopt;
        return platform::UpdaterError{std::string(kErrorDomain), 2,
            "Refused update build " + candidate + ": running build " + runningBuild
                + " does not meet the update's minimum-version requirement."};
    }
    return platform::UpdaterError{std::string(kErrorDomain), 1,
        "Refused update build " + candidate + ": not strictly newer than the running build " + runningBuild
            + " (downgrade/rollback protection)."};
}

void UpdaterCoordinator::onMain(std::function<void(UpdaterCoordinator&)> fn)
{
    // Whether the coordinator still exists is tested when the posted function runs, not when it is
    // posted, so a hop that arrives after destruction does nothing.
    main_.post([weak = weak_from_this(), fn = std::move(fn)] {
        if (auto self = weak.lock())
            fn(*self);
    });
}

void UpdaterCoordinator::didFindValidUpdate(platform::Updater&, const platform::UpdateItem& item)
{
    // The version text is copied, because the item is only borrowed for this call and the hop runs
    // later.
    onMain([version = item.displayVersionString](UpdaterCoordinator& self) {
        self.objectWillChange_.send();
        self.availableUpdate_ = version;
    });
}

void UpdaterCoordinator::updaterDidNotFindUpdate(platform::Updater&)
{
    onMain([](UpdaterCoordinator& self) {
        self.objectWillChange_.send();
        // Clears a version found by an earlier check; otherwise didFinishUpdateCycle() would go on
        // announcing it.
        self.availableUpdate_.reset();
    });
}

bool UpdaterCoordinator::shouldProceedWithUpdate(platform::Updater&, const platform::UpdateItem& item,
    platform::UpdateCheck, platform::UpdaterError* error)
{
    // Decided in place rather than through onMain(), because the framework needs the answer as the
    // return value. The caller may pass no error slot, and the refusal holds either way.
    auto refusal = validateCandidate(item, runningBuild_);
    if (!refusal)
        return true;
    if (error)
        *error = std::move(*refusal);
    return false;
}

void UpdaterCoordinator::didFinishUpdateCycle(platform::Updater&, platform::UpdateCheck check,
    const std::optional<std::string>& failure)
{
    // Only a check the user started answers in the pane; the scheduled ones
    // are silent. The hops of this check's outcome ran before this one.
    if (check != platform::UpdateCheck::updates)
        return;
    // A failure is tested first, since availableUpdate_ may still hold a version from an earlier
    // check. The field is read inside the hop, after the hops that set or cleared it, and not when
    // the framework calls.
    onMain([failure](UpdaterCoordinator& self) {
        self.objectWillChange_.send();
        if (failure)
            self.userCheckResult_ = CheckResult{"The update check failed: " + *failure, true};
        else if (self.availableUpdate_)
            self.userCheckResult_ = CheckResult{"Hushcaster " + *self.availableUpdate_ + " is available.", false};
        else
            self.userCheckResult_ = CheckResult{"Hushcaster is up to date.", false};
    });
}

} // namespace hushcaster
