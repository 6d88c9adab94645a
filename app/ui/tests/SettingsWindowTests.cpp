// The controller's headers first: they use a member named like Qt's emit keyword.
#include "SettingsRig.h"

#include "hushcaster/ui/QtDialogs.h"
#include "hushcaster/ui/SettingsWindow.h"

#include "UiTest.h"

#include "platform/system/testing/ScriptedAdministratorShell.h"

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QScrollArea>
#include <QTest>

#include <gmock/gmock.h>

namespace hushcaster {
namespace {

using namespace hushcaster::testing;
using ::testing::ElementsAre;

// Runs three rounds because handling one event can post another, such as a row rebuild or a
// layout. Widgets released with deleteLater() need the explicit DeferredDelete pass:
// processEvents() outside a running event loop leaves them alive, and findChild() could then
// return a widget that is on its way out.
void settle()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Both jobs finish without doing any work: false for the export and no reference id for the
// upload. Tests that need an upload to succeed use OneUpload instead.
struct NoDiagnostics final : DiagnosticsJobs {
    platform::Task<bool> exportArchive(bool) override { co_return false; }
    platform::Task<std::optional<std::string>> upload(bool) override { co_return std::nullopt; }
};

// Records the ids it is asked to open and reports every window as closed, so no real window
// appears.
struct NoWindows final : WindowRouter {
    void openWindow(std::string_view id) override { opened.emplace_back(id); }
    void dismissWindow(std::string_view) override {}
    bool isOpen(std::string_view) const override { return false; }
    void activate() override {}
    std::vector<std::string> opened;
};

// A settings window over AppState in a stepped audio world with a few
// devices: a four-input interface, the built-in microphone, a loop-back
// device and the virtual microphone.
struct WindowRig : SettingsRig {
    // Devices are added before make(runtime), so the audio world is already populated when the
    // state is set up. The default output must also follow addOutput("spk"), because the looked-up
    // device id is dereferenced without a check.
    explicit WindowRig(bool runtime = true)
    {
        addInput("usb", "Studio Interface", 4, platform::kAudioDeviceTransportTypeUSB);
        addInput("bi", "MacBook Pro Microphone");
        addInput("lb", "Loopback Audio");
        addInput("HC", "Hushcaster");
        addOutput("spk", "MacBook Pro Speakers");
        addOutput("HCout", "Hushcaster", platform::kAudioDeviceTransportTypeVirtual);
        world.setDefaultOutputDevice(*world.deviceID("spk"));
        make(runtime);
        updater = UpdaterCoordinator::makePassive(harness.main());
    }
    // Call once per rig, since there is a single window pointer to delete. The callbacks capture
    // this rig and count their calls, so a test can check that a button reached its callback. The
    // returned window is shown and settled, and remains owned by the rig.
    SettingsWindow* open()
    {
        window = new SettingsWindow({state, updater, center, authorization, [this] { ++privacyOpened; },
            [this] { ++restarts; },
            [this] {
                // Built inside a factory, so the services are put together when the window asks
                // for them. They refer to members of this rig, which must therefore outlive the
                // window.
                return AboutServices{harness.main(), harness.scheduler(), diagnostics, updater, router,
                    [] {}, {}, [] { return std::filesystem::temp_directory_path(); }, {}, {}, "1.4.2"};
            },
            {}});
        window->resize(760, 580);
        window->show();
        settle();
        return window;
    }
    // The window goes in the destructor body, before the members are destroyed, because it was
    // given the updater, the notification center and callbacks into this rig. Deleting null is
    // harmless if no window was opened.
    ~WindowRig() { delete window; }
    // Drains the harness first and Qt second, so that widget updates caused by the harness's work
    // are handled too. Call it after a click whose effect passes through AppState; settle() alone
    // does not step the harness.
    void run()
    {
        harness.runUntilIdle();
        settle();
    }

    std::shared_ptr<UpdaterCoordinator> updater;
    NotificationCenter center;
    NoDiagnostics diagnostics;
    NoWindows router;
    // Owned by the rig. A test that builds its own window stores it here to have it deleted.
    SettingsWindow* window = nullptr;
    int privacyOpened = 0;
    int restarts = 0;
};

// Matches the exact object name at any depth below root. isVisibleTo() asks whether a label would
// show if root did, so labels hidden inside the pane are left out even when root itself is not on
// screen.
QStringList texts(QWidget* root, const char* name)
{
    QStringList out;
    for (auto* l : root->findChildren<QLabel*>(name))
        if (l->isVisibleTo(root))
            out << l->text();
    return out;
}

// The window tall enough to show the whole pane, in both schemes.
void screenshots(SettingsWindow& window, const QString& name)
{
    // The scheme is applied before measuring, because restyling can rebuild the rows and change
    // the height. The size hint comes from the widget inside the scroll area, so it covers content
    // that would otherwise be scrolled away: a hint of 900 gives a 760 by 900 window, while 400
    // keeps the height at 580.
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        Theme::apply(&window, scheme);
        settle();
        const int tall = window.detail()->widget()->sizeHint().height();
        window.resize(760, std::max(580, tall));
        settle();
        screenshot(window, name, scheme);
    }
    // Later steps of a test get the size that open() uses. The scheme is not restored: the window
    // stays dark, the last one in the loop.
    window.resize(760, 580);
}

TEST(SettingsWindow, SidebarIdentifiersAndNotes)
{
    WindowRig rig;
    auto* w = rig.open();
    EXPECT_EQ(w->objectName(), "settings.root");
    EXPECT_EQ(w->windowTitle(), "Hushcaster Settings");
    EXPECT_EQ(w->minimumSize(), QSize(720, 560));
    QStringList rows;
    // Joining the identifier and the label lets one comparison check the order, names and texts of
    // the rows together.
    for (auto* row : w->findChildren<SidebarRow*>())
        rows << row->objectName() + "=" + row->text();
    EXPECT_EQ(rows, (QStringList{"settings.section.general=General", "settings.section.permissions=Permissions",
                        "settings.section.audio=Audio", "settings.section.airpods=AirPods",
                        "settings.section.about=About & Support"}));
    EXPECT_TRUE(w->notes().isEmpty());
    EXPECT_EQ(texts(w->pane(), "pane.title"), QStringList{"General"});

    // The three notes are set in the reverse of the order expected below, which shows that their
    // position does not depend on when each was raised.
    rig.onMain([&] {
        rig.state->setDriverUpdateMessage("Installing the microphone driver update…");
        rig.state->setVpioRecoveryPaused(true);
        rig.state->setPipelineStartWarning(
            "Audio is taking longer than expected to start. Close other microphone apps. If it does not recover, "
            "quit and reopen Hushcaster.");
    });
    settle();
    // Stops the test on a wrong count, since the next lines index into the list.
    ASSERT_EQ(w->notes().size(), 3);
    EXPECT_TRUE(w->notes()[0].startsWith("Audio is taking longer"));
    EXPECT_EQ(w->notes()[1].toStdString(), SettingsModel::kEchoRecoveryNote);
    EXPECT_EQ(w->notes()[2], "Installing the microphone driver update…");
    screenshots(*w, "settings-notes");
    rig.onMain([&] { rig.state->setVpioRecoveryPaused(false); });
    settle();
    EXPECT_EQ(w->notes().size(), 2);
}

TEST(SettingsWindow, SectionsComeFromTheSidebarAndTheNotificationAndStartAfresh)
{
    WindowRig rig;
    auto* w = rig.open();
    // A failed login-item change shows its text under Startup...
    rig.loginItem.registerError = "The operation couldn't be completed.";
    // Starts from off, so the click below asks for on and meets the registration error set above.
    rig.onMain([&] { rig.state->applyLaunchAtLogin(false); });
    settle();
    auto* login = w->pane()->findChild<QWidget*>("row.Launch at login")->findChild<SwitchToggle*>();
    ASSERT_NE(login, nullptr);
    EXPECT_FALSE(login->isOn());
    QTest::mouseClick(login, Qt::LeftButton);
    rig.run();
    // Looked up again because a state change can rebuild the rows, which would leave the earlier
    // pointer dangling. The same applies wherever a test repeats a lookup after run().
    login = w->pane()->findChild<QWidget*>("row.Launch at login")->findChild<SwitchToggle*>();
    EXPECT_FALSE(login->isOn()); // the switch shows AppState, not the click
    EXPECT_THAT(texts(w->pane(), "text"), ::testing::Contains(
                                              "Couldn't update Login Items: The operation couldn't be completed."));

    // ...and is gone when the section is shown again.
    QTest::mouseClick(w->sidebarRow(SettingsSection::airpods), Qt::LeftButton);
    settle();
    EXPECT_EQ(texts(w->pane(), "pane.title"), QStringList{"AirPods"});
    rig.center.post(kOpenSettingsSectionNotification, std::string("general")); // not a section: ignored
    settle();
    // The payload was a string rather than a SettingsSection, so the section chosen in the sidebar
    // stays.
    EXPECT_EQ(w->model().section(), SettingsSection::airpods);
    rig.center.post(kOpenSettingsSectionNotification, SettingsSection::general);
    settle();
    EXPECT_EQ(texts(w->pane(), "pane.title"), QStringList{"General"});
    EXPECT_TRUE(texts(w->pane(), "text").isEmpty());
}

TEST(SettingsWindow, GeneralPane)
{
    WindowRig rig;
    auto* w = rig.open();
    auto* dock = w->pane()->findChild<QWidget*>("row.Show in Dock")->findChild<SwitchToggle*>();
    QTest::mouseClick(dock, Qt::LeftButton);
    rig.run();
    EXPECT_TRUE(rig.state->showInDock());
    EXPECT_TRUE(w->pane()->findChild<QWidget*>("row.Show in Dock")->findChild<SwitchToggle*>()->isOn());
    auto* menuBar = w->pane()->findChild<QWidget*>("row.Show in menu bar")->findChild<SwitchToggle*>();
    EXPECT_TRUE(menuBar->isOn());
    // The switch shows on but is locked, so the user cannot turn the menu bar item off here.
    EXPECT_FALSE(menuBar->isEnabled());
    auto* theme = w->pane()->findChild<QWidget*>("row.Theme")->findChild<SegmentedControl*>();
    // The segments share one widget, so the click needs a position. Index 2 is the third segment,
    // which selects dark.
    QTest::mouseClick(theme, Qt::LeftButton, {}, theme->segmentRect(2).center());
    rig.run();
    EXPECT_EQ(rig.state->appearance(), AppStateAppearance::dark);
    screenshots(*w, "settings-general");
}

TEST(SettingsWindow, PermissionsPane)
{
    WindowRig rig;
    // Set before the window opens, so that the pane is first built with access denied.
    rig.authorization.status = platform::AVAuthorizationStatus::denied;
    auto* w = rig.open();
    w->model().select(SettingsSection::permissions);
    settle();
    auto pills = w->pane()->findChildren<StatusPill*>();
    ASSERT_EQ(pills.size(), 2);
    EXPECT_EQ(pills[0]->status(), PermissionStatus::denied);
    EXPECT_EQ(pills[1]->status(), PermissionStatus::granted);
    auto* open = w->pane()->findChild<QWidget*>("row.Microphone access")->findChild<LinkButton*>();
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->text(), "Open System Settings");
    QTest::mouseClick(open, Qt::LeftButton);
    // No run() is needed, because the click calls the callback directly.
    EXPECT_EQ(rig.privacyOpened, 1);
    screenshots(*w, "settings-permissions");

    // Granted in the system settings: the pill follows within 1.5 s.
    rig.authorization.status = platform::AVAuthorizationStatus::authorized;
    // Waits in real time with the event loop running, so that the pane's own periodic check can
    // fire. 1700 ms leaves 200 ms to spare over the 1.5 s limit.
    QTest::qWait(1700);
    settle();
    EXPECT_EQ(w->pane()->findChildren<StatusPill*>()[0]->status(), PermissionStatus::granted);
}

TEST(SettingsWindow, AudioPane)
{
    WindowRig rig;
    auto* w = rig.open();
    rig.onMain([&] {
        // "usb" is one of the rig's devices, while "gone" matches none, so the list also covers a
        // ranked microphone that is not connected.
        rig.state->setMicTierList({{"usb", "Studio Interface"}, {"gone", "Conference Headset"}});
        rig.state->setSelectedAEC(AppStateAECMode::off);
        rig.state->setInputChannelSelection(InputChannelSelection::mono(1));
    });
    w->model().select(SettingsSection::audio);
    settle();
    auto* route = w->pane()->findChild<QWidget*>("row.Route to")->findChild<QComboBox*>();
    ASSERT_NE(route, nullptr);
    // The rig has two outputs, but the speakers are not offered as a route.
    EXPECT_EQ(route->count(), 1);
    EXPECT_EQ(route->currentText(), "Hushcaster");
    auto* channels = w->pane()->findChild<QWidget*>("row.Capture channels")->findChild<QComboBox*>();
    ASSERT_NE(channels, nullptr);
    // Channel indices start at zero and labels at one, so mono(1) reads "Input 2".
    EXPECT_EQ(channels->currentText(), "Input 2");
    EXPECT_EQ(channels->count(), 7);
    screenshots(*w, "settings-audio");

    // Tier-list editing through the buttons.
    auto* down = w->pane()->findChild<QWidget*>("row.1.  Studio Interface")->findChild<IconButton*>("chevron.down");
    // Moves the first entry down one place, so the order usb, gone becomes gone, usb.
    QTest::mouseClick(down, Qt::LeftButton);
    rig.run();
    EXPECT_EQ(rig.state->micTierList()[0].uid, "gone");
    auto* add = w->pane()->findChild<QWidget*>("row.MacBook Pro Microphone")->findChild<LinkButton*>();
    QTest::mouseClick(add, Qt::LeftButton);
    rig.run();
    // Adding the built-in microphone takes the list from two entries to three, and its row among
    // the unranked devices then disappears.
    EXPECT_EQ(rig.state->micTierList().size(), 3u);
    EXPECT_EQ(w->pane()->findChild<QWidget*>("row.MacBook Pro Microphone"), nullptr);
    auto* restart = w->pane()->findChild<QWidget*>("row.Restart virtual mic")->findChild<LinkButton*>();
    QTest::mouseClick(restart, Qt::LeftButton);
    EXPECT_EQ(rig.restarts, 1);
    // The channel pop-up writes the choice.
    channels = w->pane()->findChild<QWidget*>("row.Capture channels")->findChild<QComboBox*>();
    // Setting the index from code does not make QComboBox emit activated(), which is reserved for
    // a user's choice, so the signal is emitted by hand. Entry 5 is the stereo pair starting at
    // channel 0.
    channels->setCurrentIndex(5);
    Q_EMIT channels->activated(5);
    rig.run();
    EXPECT_EQ(rig.state->inputChannelSelection(), InputChannelSelection::stereoPair(0));
}

TEST(SettingsWindow, AudioPaneWithoutADriver)
{
    // Uses the plain rig, whose world here holds just the speakers: without a Hushcaster device
    // the route box has a single entry offering the installation.
    SettingsRig rig;
    rig.addOutput("spk", "MacBook Pro Speakers");
    rig.make();
    NotificationCenter center;
    NoDiagnostics diagnostics;
    NoWindows router;
    // The updater is null and the callbacks are empty, which is enough because this test clicks
    // nothing. The window is declared last, so it is destroyed before the objects it was given.
    SettingsWindow w({rig.state, nullptr, center, rig.authorization, {}, {}, {}, {}});
    w.model().select(SettingsSection::audio);
    w.resize(760, 580);
    w.show();
    settle();
    auto* route = w.pane()->findChild<QWidget*>("row.Route to")->findChild<QComboBox*>();
    ASSERT_EQ(route->count(), 1);
    EXPECT_EQ(route->itemText(0), "Install Hushcaster driver");
    EXPECT_EQ(route->currentText(), "Install Hushcaster driver");
    EXPECT_THAT(texts(w.pane(), "title"), ::testing::Contains("No mics ranked yet"));
    screenshots(w, "settings-audio-empty");
}

TEST(SettingsWindow, AirPodsPane)
{
    WindowRig rig;
    // Replaces the speakers as default output before the window opens, so the pane finds AirPods
    // in use.
    rig.world.setDefaultOutputDevice(rig.addOutput("ap", "AirPods Pro", platform::kAudioDeviceTransportTypeBluetooth));
    auto* w = rig.open();
    w->model().select(SettingsSection::airpods);
    settle();
    auto* toggle = w->pane()->findChild<SwitchToggle*>();
    QTest::mouseClick(toggle, Qt::LeftButton);
    rig.run();
    EXPECT_TRUE(rig.state->airpodsMuteControlEnabled());
    EXPECT_EQ(w->pane()->findChild<StatusPill*>()->status(), PermissionStatus::granted);
    EXPECT_THAT(texts(w->pane(), "subtitle"), ::testing::Contains("Connected and active."));
    screenshots(*w, "settings-airpods");
}

// Succeeds with a fixed reference id, which the test can look for in the pane.
struct OneUpload final : DiagnosticsJobs {
    platform::Task<bool> exportArchive(bool) override { co_return true; }
    platform::Task<std::optional<std::string>> upload(bool) override { co_return std::string("HC-7Q2X"); }
};

TEST(SettingsWindow, AboutPane)
{
    WindowRig rig;
    OneUpload jobs;
    auto* w = new SettingsWindow({rig.state, rig.updater, rig.center, rig.authorization, {}, {}, [&] {
                                      return AboutServices{rig.harness.main(), rig.harness.scheduler(), jobs,
                                          rig.updater, rig.router, [] {}, {}, {}, {}, {}, "1.4.2"};
                                  },
        {}});
    // Hands the window to the rig, whose destructor deletes it.
    rig.window = w;
    w->resize(760, 580);
    w->show();
    rig.center.post(kOpenSettingsSectionNotification, SettingsSection::about);
    settle();
    auto* send = w->pane()->findChild<QWidget*>("row.Send full logs")->findChild<LinkButton*>();
    QTest::mouseClick(send, Qt::LeftButton);
    // Handles Qt events without stepping the harness, so the upload is still pending and its
    // progress text can be checked. The run() further down lets it finish.
    settle();
    EXPECT_THAT(texts(w->pane(), "text"), ::testing::Contains("Uploading…"));
    // Saving is blocked during the upload and allowed again once it ends.
    EXPECT_FALSE(w->pane()->findChild<QWidget*>("row.Save diagnostics locally")->findChild<LinkButton*>()->isEnabled());
    rig.run();
    EXPECT_THAT(texts(w->pane(), "text"), ::testing::Contains("Uploaded. Reference id: HC-7Q2X"));
    EXPECT_TRUE(w->pane()->findChild<QWidget*>("row.Save diagnostics locally")->findChild<LinkButton*>()->isEnabled());
    screenshots(*w, "settings-about");
}

TEST(QtSavePanel, AsksForAZipFileAndAnswersOnce)
{
    QtSavePanel panel;
    // Collects every answer, so the sizes checked below also reveal a callback that fires twice.
    std::vector<std::pair<platform::ModalResponse, std::optional<std::filesystem::path>>> answers;
    const platform::SavePanelOptions options{{"zip"}, "Hushcaster-diagnostics.zip",
        "Logs contain device and computer names, but no audio. Nothing is uploaded."};
    auto record = [&](platform::ModalResponse r, std::optional<std::filesystem::path> p) {
        answers.emplace_back(r, std::move(p));
    };
    panel.begin(options, record);
    settle();
    // The dialog may be a child of the application or a separate top-level widget, so both places
    // are searched. If neither has it, the pointer ends up null and the assertion stops the test.
    auto* dialog = qApp->findChild<QFileDialog*>();
    if (!dialog)
        for (auto* top : QApplication::topLevelWidgets())
            if ((dialog = qobject_cast<QFileDialog*>(top)))
                break;
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->nameFilters(), QStringList{"ZIP archive (*.zip)"});
    EXPECT_EQ(dialog->windowTitle().toStdString(), options.message);
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    QFile::remove(dialog->directory().filePath("Hushcaster-diagnostics.zip")); // no overwrite question
    // accept() is protected in QFileDialog, so it is invoked by name through the meta-object.
    QMetaObject::invokeMethod(dialog, "accept");
    settle();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].first, platform::ModalResponse::OK);
    EXPECT_EQ(answers[0].second->filename(), "Hushcaster-diagnostics.zip");

    panel.begin(options, record);
    settle();
    // The visibility check skips the first dialog in case it still exists after being accepted.
    for (auto* top : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QFileDialog*>(top); d && d->isVisible())
            QMetaObject::invokeMethod(d, "reject");
    settle();
    // One answer per begin() makes two in total. A cancelled panel passes no path.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].first, platform::ModalResponse::cancel);
    EXPECT_EQ(answers[1].second, std::nullopt);
}

} // namespace
} // namespace hushcaster
