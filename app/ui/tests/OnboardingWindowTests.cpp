// The onboarding window and the voice-test panel as widgets on a normal-
// launch AppState in a stepped audio world: every step drawn light and dark
// into <build>/screenshots, and the wiring of the controls to the models.

#include "hushcaster/ui/OnboardingViews.h"
#include "hushcaster/ui/SettingsView.h"
#include "hushcaster/ui/VoiceTestView.h"

#include "PopoverRig.h"
#include "KeyboardTest.h"
#include "UiTest.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace hushcaster {
namespace {

using namespace testing;
using Status = platform::AVAuthorizationStatus;

// A player that plays nothing; bytes {0xff} cannot be decoded.
struct SilentPlayer final : platform::AVAudioPlayer {
    double duration() const override { return 5; }
    // The position moves only through setCurrentTime(); playing doesn't advance it, and stop()
    // leaves it where it was, so no test depends on elapsed time.
    double currentTime() const override { return time; }
    void setCurrentTime(double s) override { time = s; }
    bool isPlaying() const override { return playing; }
    bool prepareToPlay() override { return true; }
    // The assignment is also the return value, so play() marks the player as playing and reports
    // success in one expression.
    bool play() override { return playing = true; }
    void stop() override { playing = false; }
    double time = 0;
    bool playing = false;
};

// The factory handed to each VoiceTestView in these tests. Every call makes a player of its own,
// and a recording that should fail to play is chosen by its first byte alone: {0xff} throws, {1}
// gives a player.
platform::AudioPlayerFactory silentPlayers()
{
    return [](const std::vector<std::uint8_t>& bytes) -> std::unique_ptr<platform::AVAudioPlayer> {
        // The emptiness check must come first, since bytes[0] of an empty vector is undefined;
        // empty data therefore gets a player too.
        if (!bytes.empty() && bytes[0] == 0xff)
            throw platform::AudioPlayerError(std::string(platform::kUnsupportedAudioDataDescription));
        return std::make_unique<SilentPlayer>();
    };
}

// Adds an onboarding window to the popover rig. The base class is constructed first and destroyed
// last, so the state, harness and authorization that the window refers to outlive it.
struct OnboardingViewRig : PopoverRig {
    explicit OnboardingViewRig(Status status = Status::notDetermined, bool driverPresent = true)
        : PopoverRig(true, driverPresent)
    {
        // Set before the window is built, so that the window never sees another permission status
        // first.
        authorization.status = status;
        harness.runFor(std::chrono::seconds(1));
        // The harness runs before and after this call, so that work queued by the start and by the
        // resolving is done before the window exists.
        state->resolveCaptureMic();
        harness.runFor(std::chrono::seconds(1));
        // The callbacks capture this, so the rig must stay where it is while the window lives. The
        // last one returns a new voice-test panel at each call, built on the same state with
        // silent players.
        window = std::make_unique<OnboardingWindow>(OnboardingWindowServices{state, authorization, harness.main(),
            [this] { ++privacyOpened; }, [this] { ++dismissed; },
            [this] { return new VoiceTestView(state, silentPlayers()); }});
        window->show();
    }
    ~OnboardingViewRig()
    {
        // Destroyed here rather than with the members, so that the events its teardown posts are
        // delivered while the state and harness still exist.
        window.reset();
        QCoreApplication::processEvents();
    }
    // Brings Qt and the harness to rest after a change. Qt events can queue work on the harness
    // and that work can post Qt events, so the harness runs between two rounds of event
    // processing; each round has several passes, because handling one event may post another. It
    // doesn't touch the window, so it also works after window.reset().
    void settle()
    {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
        harness.runUntilIdle();
        for (int i = 0; i < 2; ++i)
            QCoreApplication::processEvents();
    }
    // Moves forward only: a step already reached or passed leaves the flow alone. The loop ends
    // only when the step number rises far enough, so the caller must first bring about whatever
    // advance() needs to move on. Settling after each step lets its scene be built before the next
    // advance.
    void goTo(int step)
    {
        while (window->flow().step() < step) {
            window->flow().advance();
            settle();
        }
    }
    void shoot(const QString& name)
    {
        settle();
        for (auto scheme : {ColorScheme::light, ColorScheme::dark})
            screenshot(*window, name, scheme);
    }

    // Null once a test has reset it to use the rig for its state alone; goTo() and shoot()
    // dereference it and must not be called after that.
    std::unique_ptr<OnboardingWindow> window;
    // Counts calls of the callback, so a test can tell a single opening from none or several.
    int privacyOpened = 0;
    int dismissed = 0;
};

// No visible child reaches outside the window.
void expectInside(const QWidget& root)
{
    for (const QWidget* w : root.findChildren<QWidget*>()) {
        // isVisibleTo() asks whether the widget would show if root were shown, so the check
        // doesn't depend on root itself being on screen. Empty widgets cover no pixels and are
        // skipped.
        if (!w->isVisibleTo(&root) || w->size().isEmpty())
            continue;
        // Children at any depth are compared in root's coordinates: a widget at (10, 5) in a
        // parent at (20, 30) is tested at (30, 35). Clipping by a parent isn't considered, and
        // touching root's edge still counts as inside.
        const QRect r(w->mapTo(&root, QPoint(0, 0)), w->size());
        EXPECT_TRUE(root.rect().contains(r)) << w->metaObject()->className() << " " << w->objectName().toStdString()
                                             << " at " << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
    }
}

TEST(OnboardingWindow, EveryStepLightAndDark)
{
    OnboardingViewRig rig(Status::authorized);
    const char* names[] = {"onboarding-0-welcome", "onboarding-1-permission", "onboarding-2-driver",
        "onboarding-3-input-picker", "onboarding-4-voice-test", "onboarding-5-apps", "onboarding-6-tour",
        "onboarding-7-done"};
    const char* scenes[] = {"onboarding.scene.welcome", "onboarding.scene.permission", "onboarding.scene.driver",
        "onboarding.scene.inputPicker", "onboarding.scene.voiceTest", "onboarding.scene.apps", "onboarding.scene.tour",
        "onboarding.scene.done"};
    // The step number indexes both arrays, so a new step needs an entry in each, at the same
    // position.
    for (int step = 0; step < OnboardingFlow::totalSteps; ++step) {
        SCOPED_TRACE(step);
        rig.goTo(step);
        // Fatal, because a flow on another step would make the scene and picture names below refer
        // to the wrong scene.
        ASSERT_EQ(rig.window->flow().step(), step);
        EXPECT_EQ(rig.window->scene()->objectName(), scenes[step]);
        EXPECT_EQ(rig.window->continueButton()->text().toStdString(), rig.window->flow().continueTitle());
        rig.shoot(names[step]);
        expectInside(*rig.window);
    }
    EXPECT_EQ(rig.window->continueButton()->text(), "Open Hushcaster");
    EXPECT_TRUE(rig.window->findChild<QWidget*>("onboarding.doneBadge"));
    EXPECT_TRUE(rig.window->findChild<QWidget*>("onboarding.shortcutPill"));
}

TEST(OnboardingWindow, BlockedPermissionAndMissingDriver)
{
    OnboardingViewRig rig(Status::denied, false);
    rig.goTo(1);
    EXPECT_TRUE(rig.window->findChild<QWidget*>("onboarding.micDeniedMock"));
    EXPECT_EQ(rig.window->continueButton()->text(), "Open System Settings");
    rig.shoot("onboarding-1-permission-blocked");
    // While permission is denied the button leads to the privacy settings instead of onward: the
    // callback runs once and the step stays at 1.
    QTest::mouseClick(rig.window->continueButton(), Qt::LeftButton);
    EXPECT_EQ(rig.privacyOpened, 1);
    EXPECT_EQ(rig.window->flow().step(), 1);

    // Granted in System Settings: the poll turns the label into Continue.
    rig.authorization.status = Status::authorized;
    // Called directly, so the test needn't let time pass until a poll is due.
    rig.window->flow().refreshMicStatus();
    rig.settle();
    EXPECT_EQ(rig.window->continueButton()->text(), "Continue");
    EXPECT_TRUE(rig.window->findChild<QWidget*>("onboarding.systemDialogMock"));

    rig.goTo(2);
    auto* recheck = rig.window->findChild<QAbstractButton*>("onboarding.recheck");
    ASSERT_TRUE(recheck) << "the driver is missing";
    rig.shoot("onboarding-2-driver-missing");
    // The driver appears before the click, so it is the recheck that finds it.
    rig.addVirtualMic();
    QTest::mouseClick(recheck, Qt::LeftButton);
    rig.settle();
    EXPECT_TRUE(DriverScene::isDriverPresent(*rig.state));
    // Searched for afresh rather than through recheck, whose button may have been deleted with the
    // old contents.
    EXPECT_FALSE(rig.window->findChild<QAbstractButton*>("onboarding.recheck")) << "found: no button";
}

TEST(OnboardingWindow, TappingADeviceRowPinsIt)
{
    OnboardingViewRig rig(Status::authorized);
    rig.world.addDevice({.uid = "USB", .name = "USB Microphone", .inputBuffers = {1}});
    // The device was added after the rig had started, so the list is refreshed before the step
    // showing it is reached.
    rig.state->refreshInputDevices();
    rig.goTo(3);
    rig.settle();
    const auto rows = rig.window->findChildren<QAbstractButton*>("onboarding.deviceRow");
    // The MacBook Pro Microphone the rig starts with and the USB one just added.
    ASSERT_EQ(rows.size(), 2);
    QAbstractButton* usb = nullptr;
    for (auto* row : rows)
        if (row->text() == "USB Microphone")
            usb = row;
    ASSERT_TRUE(usb);
    QTest::mouseClick(usb, Qt::LeftButton);
    rig.settle();
    EXPECT_EQ(rig.state->micSelectionMode(), AppState::MicSelectionMode::pinned("USB"));
    rig.shoot("onboarding-3-input-picker-pinned");
}

// Finds a row by its text, or returns null. Hidden rows are passed over, and callers ask again
// after each settle(), since a selection may replace the row widgets and leave an earlier pointer
// dangling.
QAbstractButton* deviceRow(QWidget& window, const QString& name)
{
    for (auto* row : window.findChildren<QAbstractButton*>("onboarding.deviceRow"))
        if (row->text() == name && row->isVisibleTo(&window))
            return row;
    return nullptr;
}

// The input picker from the keyboard alone: Tab reaches each device row,
// Refresh, Back and Continue, each drawing a focus ring; a row tells
// assistive technologies whether it is the selected one; Space pins the
// focused row, and focus stays on it, so the next Tab and Space pin the
// next device instead of going back a step.
TEST(OnboardingWindow, TheInputPickerByKeyboard)
{
    OnboardingViewRig rig(Status::authorized);
    rig.world.addDevice({.uid = "USB", .name = "USB Microphone", .inputBuffers = {1}});
    rig.world.addDevice({.uid = "XLR", .name = "XLR Interface", .inputBuffers = {1}});
    rig.state->refreshInputDevices();
    rig.goTo(3);
    rig.settle();
    const auto order = tabOrder(*rig.window);
    QStringList names;
    // Widgets that aren't buttons are listed by object name, so an unexpected Tab stop shows up in
    // the comparison below.
    for (auto* w : order)
        names << (qobject_cast<QAbstractButton*>(w) ? qobject_cast<QAbstractButton*>(w)->text() : w->objectName());
    // Once round, from the first row: the rows, Refresh, then Back and Continue.
    if (const auto first = names.indexOf("MacBook Pro Microphone"); first > 0)
        names = names.mid(first) + names.mid(0, first);
    // Where the round starts depends on the initial focus, hence the rotation. Starting at
    // Refresh, the first row would have index 3, and the three rows would be moved ahead of
    // Refresh, Back and Continue. If the first row is missing, the index is -1, nothing is rotated
    // and the comparison fails.
    EXPECT_EQ(names, (QStringList{"MacBook Pro Microphone", "USB Microphone", "XLR Interface", "Refresh", "Back",
                         "Continue"}));
    // The check moves focus to each widget in turn, which is why the test sets focus on the USB
    // row itself further down.
    for (auto* w : order)
        EXPECT_TRUE(drawsAFocusRing(*w)) << w->objectName().toStdString();

    auto* usb = deviceRow(*rig.window, "USB Microphone");
    ASSERT_TRUE(usb);
    // Requires checkable as well as checked. A widget without an accessible interface reports
    // neither, so it counts as not selected.
    auto checked = [](QWidget* w) { return accessible(w).checkable && accessible(w).checked; };
    EXPECT_EQ(accessible(usb).name, "USB Microphone");
    EXPECT_TRUE(checked(deviceRow(*rig.window, "MacBook Pro Microphone"))) << "the microphone in use";
    EXPECT_FALSE(checked(usb));

    usb->setFocus(Qt::TabFocusReason);
    QTest::keyClick(usb, Qt::Key_Space);
    rig.settle();
    EXPECT_EQ(rig.state->micSelectionMode(), AppState::MicSelectionMode::pinned("USB"));
    usb = deviceRow(*rig.window, "USB Microphone");
    ASSERT_TRUE(usb);
    EXPECT_EQ(QApplication::focusWidget(), usb) << "focus stays on the pinned row";
    EXPECT_TRUE(checked(usb));
    EXPECT_FALSE(checked(deviceRow(*rig.window, "MacBook Pro Microphone")));
    rig.shoot("onboarding-3-input-picker-keyboard");

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), deviceRow(*rig.window, "XLR Interface"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    rig.settle();
    EXPECT_EQ(rig.state->micSelectionMode(), AppState::MicSelectionMode::pinned("XLR"));
    EXPECT_EQ(rig.window->flow().step(), 3) << "still picking";
    EXPECT_EQ(QApplication::focusWidget(), deviceRow(*rig.window, "XLR Interface"));
}

TEST(OnboardingWindow, KeysAndButtonsDriveTheFlow)
{
    OnboardingViewRig rig(Status::authorized);
    rig.window->activateWindow();
    // Not every platform lets a test window become active. Where it doesn't within a second, the
    // key checks are skipped and the mouse checks below still run; both parts start and end on
    // step 0.
    const bool active = QTest::qWaitForWindowActive(rig.window.get(), 1000);
    if (active) {
        QTest::keyClick(rig.window.get(), Qt::Key_Left);
        EXPECT_EQ(rig.window->flow().step(), 0) << "Back does nothing on welcome";
        QTest::keyClick(rig.window.get(), Qt::Key_Return);
        rig.settle();
        EXPECT_EQ(rig.window->flow().step(), 1);
        QTest::keyClick(rig.window.get(), Qt::Key_Left);
        EXPECT_EQ(rig.window->flow().step(), 0);
    }
    QTest::mouseClick(rig.window->backButton(), Qt::LeftButton);
    EXPECT_EQ(rig.window->flow().step(), 0) << "disabled on welcome";
    QTest::mouseClick(rig.window->continueButton(), Qt::LeftButton);
    rig.settle();
    EXPECT_EQ(rig.window->flow().step(), 1);
    QTest::mouseClick(rig.window->backButton(), Qt::LeftButton);
    EXPECT_EQ(rig.window->flow().step(), 0);
}

TEST(OnboardingWindow, LeavingTheVoiceTestStepDiscardsTheTest)
{
    OnboardingViewRig rig(Status::authorized);
    rig.goTo(4);
    rig.state->setVoiceTestResult(VoiceTestResult{{1}, {1}});
    rig.state->setVoiceTestMessage("Switch Before / After during playback to compare at the same position.");
    rig.settle();
    // Moving from step 4 to step 5 takes the voice-test scene away, and both the result and its
    // message must go with it.
    rig.window->flow().advance();
    rig.settle();
    EXPECT_FALSE(rig.state->voiceTestResult());
    EXPECT_FALSE(rig.state->voiceTestMessage());
}

TEST(VoiceTestView, ScreenshotsOfReadyRecordingAndAFailedPlay)
{
    OnboardingViewRig rig(Status::authorized);
    // Only the rig's state and harness are needed here; the panel is put in a plain frame, with a
    // shoot of its own in place of the rig's.
    rig.window.reset();
    rig.state->setVirtualMicDemand(AppState::Demand::inactive);
    QWidget frame;
    frame.setFixedWidth(560);
    auto* layout = new QVBoxLayout(&frame);
    auto* view = new VoiceTestView(rig.state, silentPlayers());
    layout->addWidget(view);
    frame.show();
    auto shoot = [&](const char* name) {
        rig.settle();
        // The width is fixed, but the height the panel needs changes with its state, so the frame
        // is fitted again before each picture.
        frame.adjustSize();
        for (auto scheme : {ColorScheme::light, ColorScheme::dark})
            screenshot(frame, name, scheme);
    };
    shoot("voice-test-ready");
    auto* record = frame.findChild<QPushButton*>("voiceTest.record");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->text(), "Record a voice test");

    const auto button = [&](const QString& text) {
        for (auto* b : frame.findChildren<QPushButton*>())
            if (b->text() == text)
                return b;
        // The cast gives both returns the same type, which the lambda's deduced return type
        // requires.
        return static_cast<QPushButton*>(nullptr);
    };
    // Keyboard focus follows the button that takes the place of the one
    // that had it: Record gives way to Stop, and Stop back to Record.
    record->setFocus(Qt::TabFocusReason);
    rig.state->setIsVoiceTestRecording(true);
    rig.state->setVoiceTestSeconds(7.9);
    rig.settle();
    EXPECT_FALSE(record->isVisible());
    // Asks the frame for its own focus widget, which is known even when the window isn't the
    // active one.
    EXPECT_EQ(frame.focusWidget(), button("Stop recording"));
    // Whole seconds elapsed: 7.9 is cut to 7, not rounded to 8.
    EXPECT_EQ(frame.findChild<ThemedText*>("voiceTest.counter")->text(), "7 / 15 sec");
    shoot("voice-test-recording");

    rig.state->setIsVoiceTestRecording(false);
    // The first recording is the one Play before uses, and its 0xff makes the player factory
    // throw; the second could be played.
    rig.state->setVoiceTestResult(VoiceTestResult{{0xff}, {1}});
    rig.state->setVoiceTestMessage("Switch Before / After during playback to compare at the same position.");
    rig.settle();
    // Record was hidden during the recording, not deleted, so the pointer taken at the start is
    // still valid.
    EXPECT_EQ(frame.focusWidget(), record);
    QPushButton* playBefore = button("Play before");
    ASSERT_TRUE(playBefore);
    QTest::mouseClick(playBefore, Qt::LeftButton);
    rig.settle();
    // The failure replaces the hint set above with a fixed beginning followed by the exception's
    // own description.
    EXPECT_EQ(frame.findChild<ThemedText*>("voiceTest.message")->text().toStdString(),
        "Could not play the test: " + std::string(platform::kUnsupportedAudioDataDescription));
    EXPECT_EQ(record->text(), "Record again");
    shoot("voice-test-playback-error");
}

// Diagnostics jobs that finish at once without a result, to fill the place AboutServices has for
// them.
struct NoDiagnostics final : DiagnosticsJobs {
    platform::Task<bool> exportArchive(bool) override { co_return false; }
    platform::Task<std::optional<std::string>> upload(bool) override { co_return std::nullopt; }
};

TEST(VoiceTestView, InTheAudioPaneUntilTheSectionChanges)
{
    OnboardingViewRig rig(Status::authorized);
    rig.window.reset();
    // The objects up to the updater are declared before the window because it and its callbacks
    // refer to them; locals are destroyed in reverse order, so the window goes first.
    NotificationCenter center;
    NoDiagnostics diagnostics;
    auto updater = UpdaterCoordinator::makePassive(rig.harness.main());
    SettingsView window({rig.state, updater, center, rig.authorization, {}, {},
        [&] {
            return AboutServices{rig.harness.main(), rig.harness.scheduler(), diagnostics, updater, rig.router, [] {},
                {}, [] { return std::filesystem::temp_directory_path(); }, {}, {}, "1.4.2"};
        },
        [&] { return new VoiceTestView(rig.state, silentPlayers()); }});
    window.resize(760, 580);
    window.show();
    window.model().select(SettingsSection::audio);
    rig.settle();
    auto* panel = window.findChild<VoiceTestView*>("voiceTest.panel");
    ASSERT_TRUE(panel);
    // Scrolled to the panel, as the user would.
    window.detail()->ensureWidgetVisible(panel, 0, 0);
    rig.state->setVoiceTestResult(VoiceTestResult{{1}, {1}});
    rig.state->setVoiceTestMessage("Switch Before / After during playback to compare at the same position.");
    rig.settle();
    // Each picture in its scheme's colours: the pane's texts and the panel's
    // buttons alike (none left from the other scheme).
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        screenshot(window, "settings-audio-voice-test", scheme);
        const Theme theme = Theme::forScheme(scheme);
        auto* title = window.pane()->findChild<QLabel*>("pane.title");
        ASSERT_TRUE(title);
        EXPECT_EQ(title->palette().color(QPalette::WindowText), theme.textPrimary());
        // The Active group is named so that the comparison doesn't depend on whether the window is
        // active at that moment.
        for (auto* button : window.pane()->findChildren<QPushButton*>())
            EXPECT_EQ(button->palette().color(QPalette::Active, QPalette::ButtonText),
                theme.palette().color(QPalette::Active, QPalette::ButtonText))
                << button->text().toStdString();
    }
    window.model().select(SettingsSection::general);
    rig.settle();
    // Processing events outside a running event loop doesn't carry out deleteLater(), so the
    // deferred deletions are sent explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // the old pane goes
    EXPECT_FALSE(rig.state->voiceTestResult()) << "leaving the pane discards the test";
    EXPECT_FALSE(rig.state->voiceTestMessage());
}

} // namespace
} // namespace hushcaster
