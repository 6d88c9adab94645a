// The onboarding flow as a state machine on a normal-launch AppState in a
// stepped audio world, and what its scenes show.

#include "hushcaster/ui/Onboarding.h"

#include "hushcaster/controller/AppStateSettings.h"

#include "PopoverRig.h"

#include <gtest/gtest.h>

#include <cmath>

namespace hushcaster {
namespace {

using namespace testing;
using Status = platform::AVAuthorizationStatus;

// A PopoverRig with an onboarding flow on top, plus counters for the two callbacks the flow can
// make. Those callbacks capture the rig's address, so the flow has to go before the rig does; the
// destructor and the tests that close a window both do this with flow.reset().
struct OnboardingRig : PopoverRig {
    // The two flags come in the opposite order to PopoverRig's constructor, which takes
    // runtimeEnabled first. Both are plain bools, so a swap would compile.
    explicit OnboardingRig(Status status = Status::notDetermined, bool driverPresent = true, bool runtimeEnabled = true)
        : PopoverRig(runtimeEnabled, driverPresent)
    {
        // Set before the clock first runs, so that start-up already meets the status under test.
        authorization.status = status;
        harness.runFor(std::chrono::seconds(1)); // the start-up bootstrap
        // Tests read generation() as a baseline right after construction. The second simulated
        // second lets whatever the resolve queued finish before that reading.
        state->resolveCaptureMic();
        harness.runFor(std::chrono::seconds(1));
        flow = OnboardingFlow::make({state, authorization, harness.main(), [this] { ++privacyOpened; },
            [this] { ++dismissed; }});
    }
    // A prompt still open when the test ends is dismissed, so the state's
    // own request (its start-up asks too) finishes.
    ~OnboardingRig()
    {
        // The flow goes first, so the refusal below can only reach the state's own request and
        // cannot move a step or raise a counter during teardown.
        flow.reset();
        if (authorization.hasPendingRequest())
            authorization.answer(false);
        // Runs the queued completion now, in the destructor body, while the members and the
        // PopoverRig base still exist.
        harness.runUntilIdle();
    }
    // Continue, then let queued main-actor work run.
    void press()
    {
        // advance() may leave work queued on the main executor, so step() is only worth reading
        // once that queue is empty.
        flow->advance();
        harness.runUntilIdle();
    }
    // Presses Continue until the step is reached, and does nothing if the flow is already there or
    // past it. It stops without failing when a press leaves the step unchanged, as on a blocked
    // permission step, where the loop would otherwise spin forever. Tests that depend on arriving
    // check step() afterwards.
    void goTo(int step)
    {
        while (flow->step() < step) {
            const int before = flow->step();
            press();
            if (flow->step() == before)
                break;
        }
    }
    // Reads the recorded defaults, not the state's own value, so a test can tell a completion that
    // was stored from one held only in memory.
    bool stored() const { return defaults.boolean(settings::kOnboardingCompleted); }

    std::shared_ptr<OnboardingFlow> flow;
    int privacyOpened = 0;
    int dismissed = 0;
};

TEST(OnboardingFlow, ContinueTitleFollowsTheStepAndTheMicrophonePermission)
{
    struct Case {
        int step;
        Status status;
        const char* title;
    };
    // In these rows the status matters only on step 1: denied gives "Get started" on step 0 but
    // "Open System Settings" on step 1. Status(42) matches no enumerator and must read like
    // notDetermined, so an unknown value still offers the prompt.
    const Case cases[] = {
        {0, Status::denied, "Get started"},
        {1, Status::notDetermined, "Allow microphone"},
        {1, Status::authorized, "Continue"},
        {1, Status::denied, "Open System Settings"},
        {1, Status::restricted, "Open System Settings"},
        {1, Status(42), "Allow microphone"},
        {2, Status::denied, "Continue"},
        {3, Status::notDetermined, "Continue"},
        {6, Status::authorized, "Continue"},
        {7, Status::denied, "Open Hushcaster"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        EXPECT_EQ(OnboardingFlow::continueTitle(c.step, c.status), c.title);
    }
    EXPECT_EQ(OnboardingFlow::sceneFor(4), OnboardingScene::voiceTest);
    EXPECT_EQ(OnboardingFlow::sceneFor(7), OnboardingScene::done);
    // A step past the last one, 7, still maps to the done scene.
    EXPECT_EQ(OnboardingFlow::sceneFor(12), OnboardingScene::done);
}

// The whole walk, Continue pressed on every step: what the permission step
// does, whether the driver step lets the user on, and whether completion is
// recorded when the last step closes the window.
TEST(OnboardingFlow, WalkThroughAsAStateMachine)
{
    struct Case {
        const char* name;
        Status initial;
        std::optional<bool> promptAnswer; // the user's answer to the system prompt, if one appears
        Status grantedInSettingsLater;    // the status after a visit to System Settings
        bool driverPresent;
        int requests, reconfigures, privacyOpened;
        bool reachesEnd;
        bool completed;
    };
    // The privacy count is 2 for each row that gets stuck. A user who starts out denied opens the
    // settings with the second press and again inside the blocked branch; one who refuses the
    // prompt opens them twice inside that branch, the second time because the status is still
    // denied.
    const Case cases[] = {
        {"granted at the prompt, driver present", Status::notDetermined, true, Status::authorized, true, 1, 1, 0, true,
            true},
        {"granted at the prompt, driver missing", Status::notDetermined, true, Status::authorized, false, 1, 1, 0,
            true, true},
        {"already authorized", Status::authorized, std::nullopt, Status::authorized, true, 0, 0, 0, true, true},
        {"refused at the prompt, never granted", Status::notDetermined, false, Status::denied, true, 1, 0, 2, false,
            false},
        {"denied, granted in System Settings", Status::denied, std::nullopt, Status::authorized, true, 0, 0, 2, true,
            true},
        {"restricted, granted in settings, revoked before the end", Status::restricted, std::nullopt,
            Status::authorized, false, 0, 0, 2, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OnboardingRig rig(c.initial, c.driverPresent);
        // Taken after start-up, so only rebuilds caused by the walk are counted.
        const auto generation = rig.state->generation();
        rig.press(); // welcome
        ASSERT_EQ(rig.flow->step(), 1);
        rig.press();
        // Only a notDetermined start raises the prompt. Granting it moves the flow to step 2
        // without another press; refusing leaves it on step 1, and the blocked branch below takes
        // over.
        if (c.promptAnswer) {
            ASSERT_TRUE(rig.authorization.hasPendingRequest());
            EXPECT_EQ(rig.flow->step(), 1) << "the prompt keeps the step";
            rig.authorization.answer(*c.promptAnswer);
            rig.harness.runUntilIdle();
        }
        if (rig.flow->step() == 1) {
            // Still blocked: Continue opens the privacy settings, where the
            // user may grant access; the one-second poll shows it.
            EXPECT_EQ(rig.flow->continueTitle(), "Open System Settings");
            rig.press();
            EXPECT_EQ(rig.flow->step(), 1);
            rig.authorization.status = c.grantedInSettingsLater;
            // Stands in for one tick of the poll. Changing the authorization object alone does not
            // tell the flow about the new status.
            rig.flow->refreshMicStatus();
            EXPECT_EQ(rig.flow->step(), 1) << "no automatic advance";
            rig.press();
        }
        EXPECT_EQ(rig.privacyOpened, c.privacyOpened);
        // Only a grant at the prompt rebuilds the pipeline from here. The rows granted in System
        // Settings expect 0.
        EXPECT_EQ(rig.state->generation() - generation, std::uint64_t(c.reconfigures));
        // A walk that stays blocked ends here with nothing recorded, as the checks below need a
        // flow past step 1.
        if (!c.reachesEnd) {
            EXPECT_EQ(rig.flow->step(), 1);
            EXPECT_FALSE(rig.state->onboardingCompleted());
            continue;
        }
        ASSERT_EQ(rig.flow->step(), 2);
        // A missing driver is reported but does not hold the user back: the title stays "Continue"
        // and goTo(7) must get through either way.
        EXPECT_EQ(DriverScene::isDriverPresent(*rig.state), c.driverPresent);
        EXPECT_EQ(rig.flow->continueTitle(), "Continue");
        rig.goTo(7);
        ASSERT_EQ(rig.flow->step(), 7);
        EXPECT_EQ(rig.flow->continueTitle(), "Open Hushcaster");
        // The row's name is the switch here, so renaming that row changes the test. The status
        // drops with no refreshMicStatus() in between, which shows that completion depends on the
        // authorization at the last press: the window closes, but nothing is recorded.
        if (std::string(c.name).find("revoked") != std::string::npos)
            rig.authorization.status = Status::denied;
        EXPECT_EQ(rig.dismissed, 0);
        rig.press();
        EXPECT_EQ(rig.dismissed, 1) << "the last step always closes the window";
        EXPECT_EQ(rig.state->onboardingCompleted(), c.completed);
        EXPECT_EQ(rig.stored(), c.completed);
    }
}

TEST(OnboardingFlow, ReopenedAfterCompletionStartsAtWelcomeAndKeepsTheRecord)
{
    // Starting out authorized lets goTo() pass the permission step without a prompt.
    OnboardingRig rig(Status::authorized);
    rig.goTo(7);
    rig.press();
    ASSERT_TRUE(rig.stored());
    // The window is made again (the About pane's "Show onboarding").
    auto again = OnboardingFlow::make({rig.state, rig.authorization, rig.harness.main(), {}, [&] { ++rig.dismissed; }});
    // The second flow shares the completed state, yet begins at step 0 and does not resume or skip
    // ahead.
    EXPECT_EQ(again->step(), 0);
    EXPECT_EQ(again->continueTitle(), "Get started");
    // Closing it by other means completes nothing and undoes nothing.
    again.reset();
    EXPECT_TRUE(rig.state->onboardingCompleted());
    EXPECT_TRUE(rig.stored());
}

TEST(OnboardingFlow, BackDoesNothingOnWelcomeAndStepsBackElsewhere)
{
    OnboardingRig rig(Status::authorized);
    EXPECT_FALSE(rig.flow->canGoBack());
    EXPECT_TRUE(rig.flow->isDark());
    // Already at step 0, so the step must not go negative.
    rig.flow->goBack();
    EXPECT_EQ(rig.flow->step(), 0);
    rig.goTo(3);
    rig.flow->goBack();
    EXPECT_EQ(rig.flow->step(), 2);
    EXPECT_FALSE(rig.flow->isDark());
}

TEST(OnboardingFlow, PromptAnsweredAfterTheWindowClosedChangesNothing)
{
    OnboardingRig rig(Status::notDetermined);
    const auto generation = rig.state->generation();
    rig.goTo(1);
    rig.press();
    ASSERT_TRUE(rig.authorization.hasPendingRequest());
    // Destroying the flow stands for closing the window while the system prompt is still up.
    rig.flow.reset();
    rig.authorization.answer(true);
    rig.harness.runUntilIdle();
    // The same grant raises generation() by one when the flow is alive, as the walk above shows.
    // With the flow gone the late answer must rebuild nothing.
    EXPECT_EQ(rig.state->generation(), generation);
}

TEST(OnboardingFlow, PollTakesOnlyAChangedStatus)
{
    OnboardingRig rig(Status::notDetermined);
    int changes = 0;
    rig.flow->onChange = [&] { ++changes; };
    // The status still equals the one the flow holds, so the poll must not cause a redraw.
    rig.flow->refreshMicStatus();
    EXPECT_EQ(changes, 0);
    rig.authorization.status = Status::authorized;
    rig.flow->refreshMicStatus();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(rig.flow->micStatus(), Status::authorized);
}

TEST(OnboardingScenes, PermissionSceneFollowsTheBlockedState)
{
    for (auto status : {Status::restricted, Status::denied}) {
        const auto text = micPermissionText(status);
        EXPECT_EQ(joined(text.title), "Microphone access is blocked.");
        // The title comes in pieces so that part of it can be accented; joined() gives the whole
        // sentence for comparison.
        EXPECT_TRUE(text.title[1].accent);
        EXPECT_NE(text.copy.find("Privacy & Security \u2192 Microphone"), std::string::npos);
    }
    for (auto status : {Status::notDetermined, Status::authorized}) {
        const auto text = micPermissionText(status);
        EXPECT_EQ(joined(text.title), "We'll need your microphone.");
        EXPECT_EQ(text.kicker, "PERMISSION \u00b7 1 OF 2");
        ASSERT_TRUE(text.bullets);
        ASSERT_EQ(text.bullets->size(), 2u);
        EXPECT_EQ((*text.bullets)[0].icon, "lock.fill");
        // Rows are told apart by id, so two bullets must not share one.
        EXPECT_NE((*text.bullets)[0].id, (*text.bullets)[1].id);
    }
    // Equal bullets stay two rows.
    EXPECT_NE(OnbBullet::make("a", "b").id, OnbBullet::make("a", "b").id);
}

TEST(OnboardingScenes, DriverSceneFindsTheProductWordInAnyCaseAndRechecksOnlyInANormalLaunch)
{
    OnboardingRig rig(Status::authorized, false);
    EXPECT_FALSE(DriverScene::isDriverPresent(*rig.state));
    EXPECT_EQ(driverHops(false)[2].title, "Virtual mic not installed");
    EXPECT_EQ(driverHops(true)[2].sub, "Appears in Zoom, Discord, \u2026");
    EXPECT_TRUE(driverHops(true)[1].highlight);
    // The product word is found anywhere in the name and in any case, so "my HUSHCASTER out"
    // counts as the driver.
    rig.world.addDevice({.uid = "HC", .name = "my HUSHCASTER out", .outputBuffers = {1}});
    EXPECT_FALSE(DriverScene::isDriverPresent(*rig.state)) << "the published list changes only on a refresh";
    DriverScene::recheck(*rig.state);
    EXPECT_TRUE(DriverScene::isDriverPresent(*rig.state));

    // The last argument makes this a passive launch. There recheck() does not relist the devices,
    // so even an exact name stays unseen.
    OnboardingRig passive(Status::authorized, false, false);
    passive.world.addDevice({.uid = "HC", .name = "Hushcaster", .outputBuffers = {1}});
    DriverScene::recheck(*passive.state);
    EXPECT_FALSE(DriverScene::isDriverPresent(*passive.state));
}

TEST(OnboardingScenes, InputPickerListsPhysicalMicrophonesAndPins)
{
    OnboardingRig rig(Status::authorized);
    // It has input channels, but its name contains "loopback" in odd case, so it counts as
    // virtual. Together with the product's own device it is left out, which leaves two rows.
    rig.world.addDevice({.uid = "LB", .name = "my lOOPBACK thing", .inputBuffers = {2}});
    rig.world.addDevice({.uid = "USB", .name = "USB Mic", .inputBuffers = {1}});
    InputDeviceList::refresh(*rig.state);
    rig.harness.runFor(std::chrono::seconds(1));
    auto rows = InputDeviceList::rows(*rig.state);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].device.name, "MacBook Pro Microphone");
    EXPECT_EQ(rows[1].device.name, "USB Mic");
    EXPECT_TRUE(rows[0].active);
    EXPECT_EQ(rows[0].caption(), "Selected");
    EXPECT_EQ(rows[1].caption(), "Tap to select");

    InputDeviceList::pin(*rig.state, rows[1].device);
    rig.harness.runFor(std::chrono::seconds(1));
    EXPECT_EQ(rig.state->micSelectionMode(), AppState::MicSelectionMode::pinned("USB"));
    // rows() returns a snapshot, so it is read again after the pin.
    rows = InputDeviceList::rows(*rig.state);
    EXPECT_FALSE(rows[0].active);
    EXPECT_TRUE(rows[1].active);
    EXPECT_FALSE(InputDeviceList::showsEmptyText(*rig.state));

    // Without a selected input no row is active, so every caption invites a tap.
    rig.state->setSelectedInputUID(std::nullopt);
    for (const auto& row : InputDeviceList::rows(*rig.state))
        EXPECT_EQ(row.caption(), "Tap to select");
}

TEST(OnboardingScenes, AppsAndTourShowTheirFixedTexts)
{
    const auto apps = callApps();
    EXPECT_EQ(apps[0].name, "Zoom");
    EXPECT_EQ(apps[1].path, "Settings \u203a General \u203a Call settings \u203a Input Device");
    EXPECT_EQ(apps[3].path, "Settings (\u2699) \u203a Audio \u203a Microphone");
    EXPECT_EQ(apps[3].icon, "video.bubble.fill");
    EXPECT_FALSE(appsText().bullets);
    EXPECT_EQ(joined(appsText().title), "Use it in your calling apps.");

    const auto notes = tourAnnotations();
    EXPECT_EQ(notes[2].title, "MIC SOURCE");
    EXPECT_EQ(notes[2].top, 220);
    EXPECT_EQ(notes[2].side, TourSide::left);
    EXPECT_EQ(notes[5].top, 162);
    EXPECT_EQ(notes[5].side, TourSide::right);
    const auto chips = mockChipRows();
    EXPECT_EQ(chips[1][0].label, "AEC \u00b7 Auto");
    EXPECT_FALSE(chips[1][0].fixedWidth);
    EXPECT_EQ(chips[0][1].fixedWidth, 50.0);
    EXPECT_EQ(chips[1][1].fixedWidth, 50.0);
    // The sign is U+2212, the true minus, not the ASCII hyphen; the two look alike but compare as
    // different.
    EXPECT_EQ(PopoverMockText::inValue, "\u221231");
}

TEST(OnboardingScenes, ProceduralBarsGeometry)
{
    EXPECT_TRUE(proceduralBars(100, 40, 3, 1, 0).empty());
    // The pitch divides by the count less one, which is 0 for a single bar. That bar must still
    // land at x = 0.
    const auto one = proceduralBars(100, 40, 0, 1, 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].x, 0);
    // sin(0) = 0: the floor of 0.28 × seed of the height, centred.
    EXPECT_NEAR(one[0].height, 0.28 * 40, 1e-9);
    // With a height of 11.2 in 40, the space above is 28.8 / 2 = 14.4.
    EXPECT_NEAR(one[0].y, (40 - 0.28 * 40) / 2, 1e-9);
    // 48 bars over 300: pitch = (300 − 96) / 47 + 2, the last bar ends at the edge.
    const auto bars = proceduralBars(300, 42, 12.5, 0.5, 48);
    // Worked out: 204 / 47 + 2 is about 6.34, and 47 of those make 298; the bar's own width of 2
    // brings it to 300.
    EXPECT_NEAR(bars[47].x + 2, 300, 1e-9);
    // A seed that drives a above 1 clips the bar to the full height.
    for (const auto& bar : proceduralBars(300, 42, 0.7, 4, 48)) {
        EXPECT_LE(bar.height, 42);
        EXPECT_GE(bar.y, 0);
    }
    // Proves that at least one bar really reaches the limit; the loop above would also pass if
    // none did.
    EXPECT_EQ(proceduralBars(300, 42, 0.7, 4, 48)[24].height, 42);
}

TEST(OnboardingScenes, ProgressDotsAndDoneBadge)
{
    // The current step's dot is the wide one, 18 against 5.
    const auto dots = progressDots(2, 8);
    ASSERT_EQ(dots.size(), 8u);
    EXPECT_EQ(dots[2].width, 18);
    EXPECT_EQ(dots[1].width, 5);
    EXPECT_TRUE(dots[2].filled);
    EXPECT_FALSE(dots[3].filled);
    EXPECT_EQ(doneBadge(0).scale, 0.4);
    EXPECT_EQ(doneBadge(0).opacity, 0);
    EXPECT_EQ(doneBadge(1).scale, 1);
    // Progress past 1 must not push the opacity beyond 1.
    EXPECT_EQ(doneBadge(1.1).opacity, 1);
}

} // namespace
} // namespace hushcaster
