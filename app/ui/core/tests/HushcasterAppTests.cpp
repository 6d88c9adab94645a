#include "hushcaster/ui/HushcasterApp.h"

#include "ShellRig.h"

#include <gtest/gtest.h>

namespace hushcaster {
namespace {

using platform::SMAppServiceStatus;

// The three triggers are tried one at a time, so a failing case points at the trigger that broke.
TEST(LaunchMode, PassiveOnlyForTheExactFlagsTheTestKeyOrATestClass)
{
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::optional<std::string> testKey;
        std::string existingClass;
        bool passive;
    };
    // Flags match as whole arguments and by exact case, which is why the longer --uitest-open-
    // flags still launch normally. The first argument is checked like the others, as the program
    // path case shows.
    const Case cases[] = {
        {"plain", {"/usr/bin/hushcaster"}, {}, "", false},
        {"--uitest", {"hushcaster", "--uitest"}, {}, "", true},
        {"--unregister-services", {"hushcaster", "--unregister-services"}, {}, "", true},
        {"flag as the program path", {"--uitest"}, {}, "", true},
        {"--uitest-open-settings", {"hushcaster", "--uitest-open-settings"}, {}, "", false},
        {"--uitest-open-onboarding", {"hushcaster", "--uitest-open-onboarding"}, {}, "", false},
        {"other case", {"hushcaster", "--UITEST"}, {}, "", false},
        {"with a value", {"hushcaster", "--uitest=1"}, {}, "", false},
        {"flag inside an argument", {"hushcaster", "x --uitest"}, {}, "", false},
        {"test key, empty value", {"hushcaster"}, std::string(), "", true},
        {"test key with a path", {"hushcaster"}, std::string("/tmp/x.xctestconfiguration"), "", true},
        {"XCTestCase class", {"hushcaster"}, {}, "XCTestCase", true},
        {"XCTest.XCTestCase class", {"hushcaster"}, {}, "XCTest.XCTestCase", true},
        {"another class", {"hushcaster"}, {}, "XCTest", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::MapEnvironment env{{"HOME", "/home/u"}};
        // The key is set only when the case has one, since its mere presence makes the launch
        // passive, even with an empty value.
        if (c.testKey)
            env.set("XCTestConfigurationFilePath", *c.testKey);
        // Answers yes for one class name at most. The empty name used by the other cases matches
        // neither of the two test class names.
        const auto classes = [&](std::string_view name) { return name == c.existingClass; };
        EXPECT_EQ(isPassiveLaunch(c.arguments, env, classes), c.passive);
    }
}

TEST(LaunchMode, LaunchLineTakesOnlyTextValuesOfTheInfoDictionary)
{
    using Info = platform::Bundle::InfoDictionary;
    struct Case {
        Info info;
        const char* line;
    };
    // A missing entry or one that is not text, such as the integer 1 or true, prints "?". An empty
    // string still counts as text, so it prints nothing and leaves two spaces after "build".
    const Case cases[] = {
        {{{"CFBundleShortVersionString", std::string("1.4")}, {"CFBundleVersion", std::string("42")}},
            "=== app launch v1.4 build 42 on Debian 12 ==="},
        {{}, "=== app launch v? build ? on Debian 12 ==="},
        {{{"CFBundleShortVersionString", std::int64_t(1)}, {"CFBundleVersion", true}},
            "=== app launch v? build ? on Debian 12 ==="},
        {{{"CFBundleVersion", std::string("")}}, "=== app launch v? build  on Debian 12 ==="},
    };
    for (const auto& c : cases)
        EXPECT_EQ(launchLine(platform::Bundle(std::nullopt, c.info), "Debian 12"), c.line);
}

// The helper daemon's service as the application receives it: a handle on
// the scripted one, which outlives it.
struct DaemonProxy final : platform::SMAppService {
    // Holds a reference, so the application can own and destroy the proxy while the recorded calls
    // stay in the rig for the test to read.
    explicit DaemonProxy(platform::SMAppService& target) : target(target) {}
    void registerService() override { target.registerService(); }
    void unregisterService() override { target.unregisterService(); }
    platform::SMAppServiceStatus status() const override { return target.status(); }
    platform::SMAppService& target;
};

// Set the public fields before calling launch(), because an unregistering launch asks for the
// services and exits during that call.
struct AppRig : testing::ShellRig {
    explicit AppRig(std::vector<std::string> arguments) : arguments(std::move(arguments)) {}

    HushcasterApp& launch()
    {
        // The application is built on the harness's main queue, not directly. Running until idle
        // then carries out that work, so app holds a value by the time it is dereferenced below.
        harness.main().post([this] {
            app.emplace(HushcasterAppServices{
                .arguments = arguments,
                .environment = environment,
                .classExists = {},
                .bundle = platform::Bundle("zip.Vellik.Hushcaster",
                    {{"CFBundleShortVersionString", std::string("1.4")}, {"CFBundleVersion", std::string("42")}}),
                .operatingSystemVersion = "Debian GNU/Linux 12",
                .main = harness.main(),
                .scheduler = harness.scheduler(),
                .log = log(),
                .makeAppState =
                    [this](bool runtimeEnabled) {
                        // Records the mode the application asked for and builds the state with it,
                        // so tests can check the choice as well as its effects.
                        modes.push_back(runtimeEnabled);
                        return AppState::make(runtimeEnabled, appStateServices());
                    },
                .makeUpdater =
                    [this](bool passive) {
                        updaterPassive.push_back(passive);
                        // The updater is passive in both modes so that no test starts real
                        // updating; the requested mode is just recorded.
                        return UpdaterCoordinator::makePassive(harness.main());
                    },
                .loginItem = loginItem,
                .daemon =
                    [this](std::string_view plist) -> std::unique_ptr<platform::SMAppService> {
                        daemonPlists.emplace_back(plist);
                        // A null result plays the part of a missing daemon definition. The plist
                        // name is recorded before this, so the request is seen either way.
                        if (!daemonPresent)
                            return nullptr;
                        return std::make_unique<DaemonProxy>(daemonScript);
                    },
                .exit = [this](int status) { exits.push_back(status); },
                .writeStandardError = [this](std::string_view bytes) { standardError += bytes; },
                .driverUpdateCheck =
                    [this](bool interactive, std::function<bool()> idle,
                        std::function<void(std::optional<std::string>)> setStatus) {
                        // Nothing is installed here. The time of the call and both closures are
                        // kept, so a test can check the delay and call the closures later, even
                        // after the application is gone.
                        driverChecks.push_back({interactive, harness.clocks().uptime()});
                        this->idle = std::move(idle);
                        this->setStatus = std::move(setStatus);
                    },
            });
        });
        harness.runUntilIdle();
        return *app;
    }

    std::vector<std::string> arguments;
    platform::MapEnvironment environment;
    std::optional<HushcasterApp> app;
    std::vector<bool> modes, updaterPassive;
    std::vector<std::string> daemonPlists;
    bool daemonPresent = true;
    platform::testing::RecordingAppService daemonScript;
    std::vector<int> exits;
    std::string standardError;
    struct Check {
        bool interactive;
        platform::UptimeTime at;
    };
    std::vector<Check> driverChecks;
    std::function<bool()> idle;
    std::function<void(std::optional<std::string>)> setStatus;
};

TEST(HushcasterApp, PassiveLaunchWritesTheLaunchLineAndTouchesNothingElse)
{
    AppRig rig({"hushcaster", "--uitest"});
    auto& app = rig.launch();
    // Ten seconds is well past the two second delay of the driver check, so a check scheduled by
    // mistake would show up in the expectations below.
    rig.harness.runFor(std::chrono::seconds(10));
    EXPECT_TRUE(app.isPassive());
    EXPECT_EQ(rig.modes, std::vector<bool>{false});
    EXPECT_EQ(rig.updaterPassive, std::vector<bool>{true});
    ASSERT_FALSE(rig.lines.empty());
    // This must be the first line logged, at critical level and with the critical flag set.
    EXPECT_EQ(rig.lines.front(), (testing::LoggedLine{DiagLogger::Level::critical, "App",
                                     "=== app launch v1.4 build 42 on Debian GNU/Linux 12 ===", true}));
    // No settings read or written, no login item, no devices, no driver update.
    EXPECT_TRUE(rig.defaults.journal().empty());
    EXPECT_TRUE(rig.defaults.reads().empty());
    EXPECT_TRUE(rig.loginItem.calls.empty());
    // The state exists even in a passive launch, but it was made with the runtime off and so lists
    // no devices.
    EXPECT_TRUE(app.appState()->outputDevices().empty());
    EXPECT_TRUE(rig.engines.made.empty());
    EXPECT_TRUE(rig.driverChecks.empty());
    EXPECT_TRUE(rig.exits.empty());
    EXPECT_TRUE(rig.daemonPlists.empty());
}

TEST(HushcasterApp, NormalLaunchChecksTheDriverTwoSecondsLaterWithWeakClosures)
{
    AppRig rig({"hushcaster", "--uitest-open-settings"});
    // Taken before launch, so the two seconds below are measured from the start of the launch.
    const auto start = rig.harness.clocks().uptime();
    auto& app = rig.launch();
    EXPECT_FALSE(app.isPassive());
    EXPECT_EQ(rig.modes, std::vector<bool>{true});
    EXPECT_EQ(rig.updaterPassive, std::vector<bool>{false});
    // Stops one millisecond short to show the check is not early; the next millisecond reaches
    // exactly 2000.
    rig.harness.runFor(std::chrono::milliseconds(1999));
    EXPECT_TRUE(rig.driverChecks.empty());
    rig.harness.runFor(std::chrono::milliseconds(1));
    ASSERT_EQ(rig.driverChecks.size(), 1u);
    EXPECT_TRUE(rig.driverChecks[0].interactive);
    EXPECT_EQ(rig.driverChecks[0].at - start, std::chrono::seconds(2));

    // The closures reach the state while it lives.
    auto state = app.appState();
    EXPECT_FALSE(rig.idle()); // idle status, demand unknown
    state->setVirtualMicDemand(AppState::Demand::inactive);
    state->setStatus(AppState::Status::running());
    // Idle here means the pipeline is running, no app is using the microphone and no voice test is
    // being recorded. Starting a recording is enough to turn it false again.
    EXPECT_TRUE(rig.idle());
    state->setIsVoiceTestRecording(true);
    EXPECT_FALSE(rig.idle());
    rig.setStatus("Installing driver…");
    EXPECT_EQ(state->driverUpdateMessage(), "Installing driver…");
    // An empty optional clears the message instead of leaving the last text in place.
    rig.setStatus(std::nullopt);
    EXPECT_EQ(state->driverUpdateMessage(), std::nullopt);

    // Once the state is gone: not idle, and the setter does nothing.
    std::weak_ptr<AppState> weak = state;
    // Both the local reference and the application's must go. The rig still holds the two
    // closures, so the expired weak pointer proves that they do not keep the state alive.
    state.reset();
    rig.app.reset();
    rig.harness.runUntilIdle();
    ASSERT_TRUE(weak.expired());
    EXPECT_FALSE(rig.idle());
    rig.setStatus("late"); // no crash
    rig.harness.runFor(std::chrono::seconds(10));
    // Still one check after ten more seconds, so it is neither repeated nor rescheduled.
    EXPECT_EQ(rig.driverChecks.size(), 1u);
}

TEST(HushcasterApp, ADriverCheckStillWaitingGoesWithTheApplication)
{
    AppRig rig({"hushcaster"});
    rig.launch();
    // One second in, the check is scheduled but not yet due. The five seconds after the reset run
    // past its due time, so a timer that outlived the application would be caught.
    rig.harness.runFor(std::chrono::seconds(1));
    rig.app.reset();
    rig.harness.runFor(std::chrono::seconds(5));
    EXPECT_TRUE(rig.driverChecks.empty());
}

// The flag makes the launch passive, and the work finishes within launch() with one exit call.
TEST(HushcasterApp, UnregisterServicesExitsWithTheStatusOfEachOutcome)
{
    using S = SMAppServiceStatus;
    struct Case {
        const char* name;
        S login;
        std::optional<std::string> loginError;
        bool daemonPresent;
        S daemon;
        std::optional<std::string> daemonError;
        int exit;
        std::vector<std::string> loginCalls;
        std::vector<std::string> daemonCalls; // empty when never asked
        std::string standardError;
    };
    // The login item is handled first and skipped only when not registered. The daemon is skipped
    // both when not registered and when not found. A login failure ends the run with status 1
    // before the daemon is asked, so its call list stays empty.
    const Case cases[] = {
        {"nothing registered", S::notRegistered, {}, true, S::notRegistered, {}, 0, {"status"}, {"status"}, ""},
        {"daemon not found", S::enabled, {}, true, S::notFound, {}, 0, {"status", "unregister"}, {"status"}, ""},
        {"no daemon definition", S::notRegistered, {}, false, S::enabled, {}, 0, {"status"}, {}, ""},
        {"both enabled", S::enabled, {}, true, S::enabled, {}, 0, {"status", "unregister"},
            {"status", "unregister"}, ""},
        {"login awaiting approval", S::requiresApproval, {}, true, S::requiresApproval, {}, 0,
            {"status", "unregister"}, {"status", "unregister"}, ""},
        {"login item not found is still unregistered", S::notFound, {}, true, S::notRegistered, {}, 0,
            {"status", "unregister"}, {"status"}, ""},
        {"login fails: daemon untouched", S::enabled, "Operation not permitted", true, S::enabled, {}, 1,
            {"status", "unregister"}, {}, "Could not unregister Hushcaster services: Operation not permitted\n"},
        {"daemon fails", S::notRegistered, {}, true, S::enabled, "Access denied", 1, {"status"},
            {"status", "unregister"}, "Could not unregister Hushcaster services: Access denied\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppRig rig({"hushcaster", "--unregister-services"});
        rig.loginItem.currentStatus = c.login;
        rig.loginItem.unregisterError = c.loginError;
        rig.daemonPresent = c.daemonPresent;
        rig.daemonScript.currentStatus = c.daemon;
        rig.daemonScript.unregisterError = c.daemonError;
        auto& app = rig.launch();
        EXPECT_TRUE(app.isPassive());
        EXPECT_EQ(rig.exits, std::vector<int>{c.exit});
        EXPECT_EQ(rig.loginItem.calls, c.loginCalls);
        EXPECT_EQ(rig.daemonScript.calls, c.daemonCalls);
        // A null daemon or an earlier login failure leaves no daemon calls, so the plist name is
        // compared only in cases where the daemon was asked.
        if (!c.daemonCalls.empty()) {
            EXPECT_EQ(rig.daemonPlists, std::vector<std::string>{"zip.Vellik.HushcasterDriverHelper.plist"});
        }
        EXPECT_EQ(rig.standardError, c.standardError);
        // The launch line came first; nothing was read from the settings.
        ASSERT_FALSE(rig.lines.empty());
        EXPECT_EQ(rig.lines.front().category, "App");
        EXPECT_TRUE(rig.defaults.journal().empty());
        EXPECT_TRUE(rig.driverChecks.empty());
    }
}

} // namespace
} // namespace hushcaster
