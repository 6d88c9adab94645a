#include "ControllerRig.h"

namespace hushcaster {
namespace {

using namespace testing;
using namespace settings;
using Status = platform::SMAppServiceStatus;
using Policy = platform::ActivationPolicy;
using Strings = std::vector<std::string>;

TEST(LoginItem, FirstLaunchRegistersOnceAndMirrorsTheStatus)
{
    ControllerRig rig;
    std::optional<bool> storedBeforeRegistering;
    rig.loginItem.onRegister = [&] { storedBeforeRegistering = rig.defaults.boolean(kDidInitialLoginRegistration); };
    auto state = rig.make();
    EXPECT_EQ(rig.loginItem.calls, (Strings{"register", "status"}));
    // A registration that never returns (a crash) is not tried again.
    EXPECT_EQ(storedBeforeRegistering, true);
    EXPECT_TRUE(state->launchAtLogin());
    EXPECT_EQ(rig.defaults.object(kDidInitialLoginRegistration), platform::UserDefaults::Value(true));
    // The key is written before the service is asked.
    auto journal = rig.defaults.journal();
    EXPECT_EQ(journal.back().key, kDidInitialLoginRegistration);

    // Second launch, after the user removed the login item: left removed.
    rig.loginItem.calls.clear();
    rig.loginItem.currentStatus = Status::notRegistered;
    rig.onMain([&] { state = AppState::make(true, rig.services()); });
    EXPECT_EQ(rig.loginItem.calls, Strings{"status"});
    EXPECT_FALSE(state->launchAtLogin());
}

TEST(LoginItem, AFailedFirstRegistrationIsNotRetried)
{
    ControllerRig rig;
    rig.loginItem.registerError = "Operation not permitted";
    auto state = rig.make();
    EXPECT_FALSE(state->launchAtLogin());
    EXPECT_TRUE(rig.defaults.boolean(kDidInitialLoginRegistration));
    for (const auto& line : rig.lines) // swallowed, never logged
        EXPECT_EQ(line.message.find("Operation not permitted"), std::string::npos) << line;
    rig.loginItem.calls.clear();
    rig.onMain([&] { state = AppState::make(true, rig.services()); });
    EXPECT_EQ(rig.loginItem.calls, Strings{"status"});
}

// The settings file was damaged and set aside: the missing key is no first
// launch, so a login item the user removed stays removed.
TEST(LoginItem, SettingsLostToADamagedFileAreNoFirstLaunch)
{
    ControllerRig rig;
    rig.defaults.lost = true;
    rig.loginItem.currentStatus = Status::notRegistered;
    auto state = rig.make();
    EXPECT_EQ(rig.loginItem.calls, Strings{"status"});
    EXPECT_FALSE(state->launchAtLogin());
    EXPECT_TRUE(rig.defaults.boolean(kDidInitialLoginRegistration));
    EXPECT_NE(std::find(rig.lines.begin(), rig.lines.end(),
                  LogLine{DiagLogger::Level::info, "Settings",
                      "settings reset after a damaged file: the login item is left as it is", false}),
        rig.lines.end());
}

// A settings folder the user may not write: the attempt could not be
// recorded, and one made now would be made again at every launch.
TEST(LoginItem, AnAttemptThatCannotBeRecordedIsNotMade)
{
    ControllerRig rig;
    rig.defaults.writeError = std::make_error_code(std::errc::permission_denied);
    rig.loginItem.currentStatus = Status::notRegistered;
    auto state = rig.make();
    EXPECT_EQ(rig.loginItem.calls, Strings{"status"});
    EXPECT_FALSE(state->launchAtLogin());
    EXPECT_NE(std::find(rig.lines.begin(), rig.lines.end(),
                  LogLine{DiagLogger::Level::info, "Settings",
                      "settings cannot be saved: the login item is left as it is", false}),
        rig.lines.end());
}

TEST(LoginItem, TheSwitchReportsTheServicesAnswer)
{
    struct Case {
        const char* name;
        bool initially;
        bool wanted;
        Status after;
        std::optional<std::string> error;
        bool launchAtLogin;
        bool throws;
    };
    const Case cases[] = {
        {"on", false, true, Status::enabled, {}, true, false},
        {"on, awaiting approval", false, true, Status::requiresApproval, {}, false, false},
        {"off", true, false, Status::notRegistered, {}, false, false},
        {"off fails", true, false, Status::enabled, "Operation not permitted", true, true},
        {"on fails", false, true, Status::notRegistered, "Invalid signature", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig rig;
        rig.defaults.seed(kDidInitialLoginRegistration, true);
        rig.loginItem.currentStatus = c.initially ? Status::enabled : Status::notRegistered;
        auto state = rig.make();
        ASSERT_EQ(state->launchAtLogin(), c.initially);
        rig.loginItem.statusAfterRegister = c.after;
        (c.wanted ? rig.loginItem.registerError : rig.loginItem.unregisterError) = c.error;
        std::optional<std::string> thrown;
        rig.onMain([&] {
            try {
                state->applyLaunchAtLogin(c.wanted);
            } catch (const platform::SMAppServiceError& e) {
                thrown = e.what();
            }
        });
        EXPECT_EQ(thrown.has_value(), c.throws);
        if (c.throws) {
            EXPECT_EQ(thrown, c.error);
        }
        EXPECT_EQ(state->launchAtLogin(), c.launchAtLogin);
    }
}

TEST(Dock, PolicyFollowsTheSettingOnEveryAssignment)
{
    ControllerRig rig;
    rig.defaults.seed(kShowInDock, true);
    auto state = rig.make();
    rig.onMain([&] {
        state->setShowInDock(false);
        state->setShowInDock(false);
    });
    EXPECT_EQ(rig.app.policies, (std::vector<Policy>{Policy::regular, Policy::accessory, Policy::accessory}));
}

TEST(Dock, WaitsForTheApplicationObject)
{
    ControllerRig rig;
    rig.application.set(nullptr);
    rig.defaults.seed(kShowInDock, true);
    std::shared_ptr<AppState> state;
    rig.harness.main().post([&] { state = AppState::make(true, rig.services()); });
    // Made, but the application object does not exist yet: the policy waits
    // on the main queue instead of being lost.
    for (int turn = 0; turn < 5; ++turn)
        rig.harness.main().runOne();
    EXPECT_TRUE(rig.app.policies.empty());
    rig.application.set(&rig.app);
    rig.harness.runUntilIdle();
    EXPECT_EQ(rig.app.policies, std::vector<Policy>{Policy::regular});
    rig.harness.runFor(std::chrono::milliseconds(400)); // the bootstrap holds the state until it has run

    // Deferred work holds the state weakly: released, nothing runs.
    rig.application.set(nullptr);
    rig.harness.main().post([&] { state->setShowInDock(false); });
    rig.harness.main().runOne(); // the setting: the policy is posted, not yet applied
    rig.harness.main().runOne(); // and posted again
    state.reset();
    rig.application.set(&rig.app);
    rig.harness.runUntilIdle();
    EXPECT_EQ(rig.app.policies, std::vector<Policy>{Policy::regular});
}

} // namespace
} // namespace hushcaster
