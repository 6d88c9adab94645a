/*
 * Drives the menu bar popover, its banners, its microphone menu and the menu bar item with
 * simulated clicks, keys and state changes, and checks both what they show and what they write
 * back to AppState. Tests of the whole popover build a PopoverViewRig, which adds the updater, the
 * window router and the view to the PopoverRig base; those needing only the state use the base. A
 * click normally reaches AppState at once, while a widget's look follows at a queued redraw, so
 * tests read the state directly but call settle() or process events before reading most looks.
 * Several tests also save light and dark screenshots along the way.
 */
#include "hushcaster/ui/InputDeviceSelect.h"
#include "hushcaster/ui/MenuBarLabelView.h"
#include "hushcaster/ui/MenubarPopoverView.h"
#include "hushcaster/ui/PopoverControls.h"

#include "PopoverRig.h"

#include "hushcaster/ui/LevelMeterView.h"
#include "hushcaster/ui/PopoverPanel.h"
#include "hushcaster/ui/SymbolCatalog.h"
#include "hushcaster/ui/WidgetWindowRouter.h"

#include "KeyboardTest.h"
#include "UiTest.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <utility>

namespace hushcaster {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

// A settings window as the real one behaves: it starts on General and
// follows the open-section notification from its construction on.
class SectionWindow final : public QWidget {
public:
    // Subscribing in the initializer list means a window misses whatever was posted before it was
    // built, which is what the update banner test relies on. The member section is declared before
    // token_, so it already holds general when the observer is registered.
    explicit SectionWindow(NotificationCenter& center)
        : token_(center.addObserver(kOpenSettingsSectionNotification, [this](const std::any& object) {
              // The pointer form of any_cast gives null for another payload type instead of
              // throwing, so a notification without a SettingsSection leaves the section as it
              // was.
              if (const auto* s = std::any_cast<SettingsSection>(&object))
                  section = *s;
          }))
    {
        resize(200, 100);
    }
    SettingsSection section = SettingsSection::general;

private:
    NotificationCenter::Token token_;
};

// The popover on a normal-launch AppState, with the real window router and
// the update coordinator of a passive launch that can be told of an update.
struct PopoverViewRig : PopoverRig {
    // The base class is built before the members, so harness is ready when the updater takes its
    // main executor from it.
    explicit PopoverViewRig(bool runtimeEnabled = true, bool withVirtualMic = true)
        : PopoverRig(runtimeEnabled, withVirtualMic), updater(UpdaterCoordinator::makePassive(harness.main()))
    {
        // Only a factory is handed over here. No window exists until the router is asked to open
        // one, so a test can start with settings closed.
        windows.registerWindow(WindowID::settings, [this] { return new SectionWindow(center); });
        // What the start-up's bootstrap would do: the capture microphone.
        state->resolveCaptureMic();
        // The view comes last because it is given the state, updater, router and notification
        // center, all of which must exist by now.
        view = std::make_unique<MenubarPopoverView>(state, updater, windows, center);
    }
    // The view goes first, while the router and updater it was given are still there, then the
    // settings window a test may have opened. Processing events afterwards lets work queued by
    // either run before the members and the base rig are destroyed.
    ~PopoverViewRig()
    {
        view.reset();
        windows.dismissWindow(WindowID::settings);
        QCoreApplication::processEvents();
    }
    // Reports an update straight to the coordinator, without any update check. On return the
    // harness has run until idle, but the view's redraw may still be queued, so callers settle
    // before looking at the banner.
    void announceUpdate(const std::string& version)
    {
        // Exists only to fill the callback's updater parameter, and lives no longer than this
        // call.
        platform::Updater dummy({.logSink = std::make_shared<platform::CapturingLogSink>()}, defaults, harness.background(),
            harness.scheduler(), nullptr);
        updater->didFindValidUpdate(dummy, {version, version, "", std::nullopt, true});
        harness.runUntilIdle();
    }
    // Lets queued redraws run.
    void settle()
    {
        // One redraw can queue more work, such as a new layout after a banner is added, so several
        // passes are made rather than one.
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }
    template <class W = QWidget>
    W* find(const char* name) const
    {
        // Searches all levels below the view and gives null when nothing has that name and type.
        // Tests use the null to prove that a banner is absent, not merely hidden.
        return view->findChild<W*>(name);
    }
    // Fills the meters as a running pipeline would.
    void feedMeters()
    {
        // The engine reports mean squares, so each amplitude is squared before it is stored. At i
        // = 0 the input amplitude is 0.16, stored as 0.0256 (about -16 dB), and the output is
        // 0.05, stored as 0.0025 (about -26 dB). The sines have no random part, so every run feeds
        // the same 60 samples.
        auto engine = std::make_shared<FakePipelineEngine>();
        state->levelMonitor()->setEngine(engine);
        for (int i = 0; i < 60; ++i) {
            const double in = 0.16 + 0.12 * std::sin(i * 0.37) + 0.05 * std::sin(i * 1.3);
            engine->inputMeanSquare = float(in * in);
            const double out = 0.05 + 0.04 * std::abs(std::sin(i * 0.37));
            engine->outputMeanSquare = float(out * out);
            state->levelMonitor()->tick();
        }
        // Held by the rig so that the engine outlives this call, whatever the level monitor itself
        // keeps.
        meters = engine;
    }

    // Declared before the view, and so initialised before the constructor body passes it on.
    std::shared_ptr<UpdaterCoordinator> updater;
    WidgetWindowRouter windows;
    // Becomes null when a test releases the view to another owner; the destructor's reset() then
    // does nothing.
    std::unique_ptr<MenubarPopoverView> view;
    std::shared_ptr<FakePipelineEngine> meters;
};

// Passes the length explicitly, so the view needs no terminating zero; the bytes are read as
// UTF-8.
QString text(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// No child drawn outside the popover or over a sibling of its own row.
void expectLaidOutCleanly(const QWidget& root)
{
    const QRect bounds = root.rect();
    for (const QWidget* w : root.findChildren<QWidget*>()) {
        // Hidden and zero-sized widgets cover nothing, so their stale or empty rectangles must not
        // count as errors. Visibility is asked relative to the root, which does not depend on the
        // root itself being on screen.
        if (!w->isVisibleTo(&root) || w->size().isEmpty())
            continue;
        // Position is mapped to the root's coordinates because geometry() is relative to the
        // direct parent and would be wrong for nested widgets.
        const QRect r(w->mapTo(&root, QPoint(0, 0)), w->size());
        EXPECT_TRUE(bounds.contains(r)) << w->objectName().toStdString() << " at " << r.x() << "," << r.y() << " "
                                        << r.width() << "×" << r.height();
        // Siblings share a parent, so their geometries can be compared without mapping. Each w is
        // a descendant of root and therefore has a parent. An overlapping pair is reported twice,
        // once from each side.
        for (const QObject* o : w->parent()->children()) {
            const auto* sibling = qobject_cast<const QWidget*>(o);
            if (!sibling || sibling == w || !sibling->isVisibleTo(&root) || sibling->size().isEmpty()
                || sibling->isWindow())
                continue;
            EXPECT_FALSE(w->geometry().intersects(sibling->geometry()))
                << w->objectName().toStdString() << " overlaps " << sibling->objectName().toStdString();
        }
    }
}

// Each case gets a fresh rig, so no state, banner or meter history leaks into the next. The setup
// runs before the view is shown, and the checks cover the status text, the banners and their
// spacing, and the layout.
TEST(StatusPopover, ScreenshotsOfRunningOffErrorAndCall)
{
    // One popover state: name serves as the trace label and the screenshot name, status is the
    // expected accessible name of the status widget, and banners lists the expected banners from
    // top to bottom.
    struct Case {
        const char* name;
        std::function<void(PopoverViewRig&)> setup;
        const char* status;
        std::vector<const char*> banners;
    };
    const Case cases[] = {
        {"popover-running",
            [](PopoverViewRig& r) {
                r.state->setStatus(AppState::Status::running());
                r.state->setProcessingActivationMode(AppState::ProcessingActivationMode::alwaysOn);
                r.feedMeters();
            },
            "● Clean signal", {}},
        {"popover-off",
            [](PopoverViewRig& r) {
                // The status stays running while denoising and both engines are off, so the
                // expected "Passthrough" must come from those settings and not from a stopped
                // pipeline.
                r.state->setStatus(AppState::Status::running());
                r.state->setIsDenoising(false);
                r.state->setSelectedEngine(AppState::Engine::off);
                r.state->setSelectedAEC(AppState::AECMode::off);
                r.state->setEnforceMic(true);
                r.state->setMicSelectionMode(AppState::MicSelectionMode::pinned("BuiltInMic_UID"));
                r.feedMeters();
            },
            "○ Passthrough", {}},
        {"popover-error",
            [](PopoverViewRig& r) {
                r.state->setStatus(AppState::Status::error("Microphone permission denied"));
                r.state->setIsMuted(true);
                r.state->setMicSelectionMode(AppState::MicSelectionMode::pinned("Gone_UID"));
                r.state->setVpioFallbackActive(true);
            },
            "× Error", {"popover.banner.echoFallback"}},
        {"popover-call",
            [](PopoverViewRig& r) {
                r.state->setStatus(AppState::Status::running());
                // The status is running here too; with the demand inactive the popover is expected
                // to say it waits for an app instead of "Clean signal".
                r.state->setVirtualMicDemand(AppState::Demand::inactive);
                r.state->setTelephonyCallActive(true);
                r.state->setVpioFallbackActive(true);
                r.announceUpdate("1.4.2");
                r.feedMeters();
            },
            "◌ Ready · Waiting for app",
            {"popover.banner.update", "popover.banner.echoFallback", "popover.banner.call"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PopoverViewRig rig;
        c.setup(rig);
        auto& view = *rig.view;
        view.show();
        // Settling must come before adjustSize(), so that banners added by queued redraws are
        // counted in the fitted height.
        rig.settle();
        view.adjustSize();
        EXPECT_EQ(view.width(), 340);
        EXPECT_EQ(rig.find<QWidget>("popover.status")->accessibleName(), QString::fromUtf8(c.status));
        // The banners, in order, under the controls; none takes space when absent.
        std::vector<std::string> shown;
        // Walks the names in a fixed order, so this shows which banners exist but not how they are
        // arranged; the positions are checked below.
        for (const char* name : {"popover.banner.update", "popover.banner.echoFallback", "popover.banner.call"})
            if (rig.find<QWidget>(name))
                shown.push_back(name);
        EXPECT_EQ(shown, std::vector<std::string>(c.banners.begin(), c.banners.end()));
        // QRect::bottom() is top + height - 1, the last row still inside. With the lock's bottom
        // at 99, the first banner must start at 99 + 1 + 8 = 108, which leaves 8 pixels free. Each
        // banner then becomes the reference for the next.
        int lastY = rig.find<QWidget>("popover.lock")->geometry().bottom();
        for (const char* name : c.banners) {
            const int y = rig.find<QWidget>(name)->geometry().top();
            EXPECT_EQ(y, lastY + 1 + 8) << name;
            lastY = rig.find<QWidget>(name)->geometry().bottom();
        }
        for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
            const QImage image = screenshot(view, c.name, scheme);
            EXPECT_EQ(image.width(), 340);
        }
        expectLaidOutCleanly(view);
        // An error's message is shown nowhere in the popover.
        for (const QWidget* w : view.findChildren<QWidget*>())
            EXPECT_FALSE(w->accessibleName().contains("permission") || w->toolTip().contains("permission"))
                << w->objectName().toStdString();
        view.hide();
    }
}

// Compares the popover's height before, during and after a banner, so a leftover spacer or an
// empty container would show as a difference.
TEST(StatusPopover, NoBannerLeavesNoGap)
{
    PopoverViewRig rig;
    rig.view->show();
    rig.settle();
    const int plain = rig.view->height();
    rig.state->setTelephonyCallActive(true);
    rig.settle();
    // A banner adds its own 26 pixels and one spacing of 8, so 34 in all. The view must grow by
    // itself, since adjustSize() is not called here.
    EXPECT_EQ(rig.view->height(), plain + 26 + 8);
    rig.state->setTelephonyCallActive(false);
    rig.settle();
    EXPECT_EQ(rig.view->height(), plain);
    rig.view->hide();
    // The widget is gone from the tree, not just hidden.
    EXPECT_EQ(rig.find<QWidget>("popover.banner.call"), nullptr);
}

// The update banner, clicked while the settings window is closed, opens it
// on About: the window is built (and subscribed) before the section is
// asked for.
TEST(StatusPopover, UpdateBannerOpensSettingsOnAboutFromAClosedWindow)
{
    PopoverViewRig rig;
    rig.announceUpdate("1.4.2");
    rig.settle();
    // Guards the premise: if the window were already open, the test would pass without proving the
    // order of building and asking.
    ASSERT_FALSE(rig.windows.isOpen(WindowID::settings));
    auto* banner = rig.find<BannerView>("popover.banner.update");
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(banner->toolTip(), QString::fromUtf8("Open Settings → About to install Hushcaster 1.4.2."));
    rig.view->show();
    QTest::mouseClick(banner, Qt::LeftButton);
    // The cast holds because the rig's factory for this window ID builds a SectionWindow; a null
    // result stays null and is caught by the next line.
    auto* settings = static_cast<SectionWindow*>(rig.windows.window(WindowID::settings));
    ASSERT_NE(settings, nullptr);
    // A section posted before the window subscribed would be lost, and this would still read
    // general.
    EXPECT_EQ(settings->section, SettingsSection::about);

    // The gear opens the same window on the section it shows.
    settings->section = SettingsSection::audio;
    // The section was set by hand to a value that is neither the initial one nor About, so a gear
    // click that posted a section or rebuilt the window would be noticed.
    QTest::mouseClick(rig.find<QAbstractButton>("popover.settings"), Qt::LeftButton);
    EXPECT_EQ(settings->section, SettingsSection::audio);
    rig.view->hide();
}

// The switch shows the model's value: a click writes through its binding,
// and what it then shows is what the model holds, not what was clicked.
TEST(StatusPopover, DenoiseSwitchShowsTheModelsValueNotTheClick)
{
    PopoverViewRig rig;
    auto* toggle = rig.find<AccentToggle>("popover.denoise");
    // The clicks below are expected to turn denoising off, so it must start on.
    ASSERT_TRUE(toggle->isOn());
    rig.view->show();
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_FALSE(rig.state->isDenoising());
    EXPECT_FALSE(toggle->isOn());
    // Read without processing events: right after the click the thumb is already at 0, its off
    // position.
    EXPECT_EQ(toggle->thumbPosition(), 0);
    // Changed elsewhere (the settings): the switch follows at the next redraw.
    rig.state->setIsDenoising(true);
    rig.settle();
    EXPECT_TRUE(toggle->isOn());
    rig.view->hide();

    // A binding that refuses the write: the switch stays where the model is.
    bool model = true;
    // The setter only counts and never touches model, so the getter goes on returning true. One
    // write with the switch still on shows that the click was passed on but not believed.
    int writes = 0;
    AccentToggle refusing([&] { return model; }, [&](bool) { ++writes; });
    refusing.show();
    QTest::mouseClick(&refusing, Qt::LeftButton);
    EXPECT_EQ(writes, 1);
    EXPECT_TRUE(refusing.isOn());
    // Disabled: neither moves nor writes.
    refusing.setDisabled(true);
    QTest::mouseClick(&refusing, Qt::LeftButton);
    EXPECT_EQ(writes, 1);
    EXPECT_TRUE(refusing.isOn());
}

// From the keyboard: Tab reaches the switch, the chips, the lock, the
// microphone menu and the gear; each is named, the switch and the chips
// say whether they are on, and Space acts.
TEST(StatusPopover, TheKeyboardReachesEveryControlAndEachIsNamed)
{
    PopoverViewRig rig;
    rig.view->show();
    // Taken once, with the popover shown. The loop below checks only that each control is in it,
    // so the order of the table is not itself a requirement.
    const auto order = tabOrder(*rig.view);
    struct Expected {
        const char* object;
        QString name;
        std::optional<bool> checked; // none: not a switch
    };
    const Expected expected[] = {
        {"popover.denoise", "Denoise", true},
        {"popover.chip.neural", "Noise Suppression", true},
        {"popover.chip.off", "Off", false},
        {"popover.chip.echo", QString::fromUtf8("Echo · Auto"), true},
        {"popover.chip.mute", "Mute", false},
        {"popover.lock", "Unlocked: macOS may switch the default mic to something else.", false},
        {"popover.inputDevice", "MacBook Pro Microphone", std::nullopt},
        {"popover.settings", "Settings", std::nullopt},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.object);
        auto* w = rig.find<QWidget>(e.object);
        ASSERT_NE(w, nullptr);
        EXPECT_TRUE(contains(order, w)) << "reached by Tab";
        // Asserted first, since the helper on the next line reads the widget through its
        // accessibility interface.
        ASSERT_NE(QAccessible::queryAccessibleInterface(w), nullptr);
        const Accessible a = accessible(w);
        EXPECT_EQ(a.name, e.name);
        // A control without an expected state must not claim to be checkable, so the microphone
        // menu and the gear are not announced as switches.
        EXPECT_EQ(a.checkable, e.checked.has_value());
        if (e.checked) {
            EXPECT_EQ(a.checked, *e.checked);
        }
    }

    auto* toggle = rig.find<AccentToggle>("popover.denoise");
    EXPECT_TRUE(drawsAFocusRing(*toggle));
    QTest::keyClick(toggle, Qt::Key_Space);
    EXPECT_FALSE(rig.state->isDenoising());
    EXPECT_FALSE(accessible(toggle).checked);
    auto* mute = rig.find<ChipButton>("popover.chip.mute");
    // Focus stays on this chip, given with the reason the Tab key would give, so the screenshots
    // below are taken with a keyboard-focused control.
    mute->setFocus(Qt::TabFocusReason);
    QTest::keyClick(mute, Qt::Key_Space);
    rig.settle();
    EXPECT_TRUE(rig.state->isMuted());
    // Asks Qt's own interface, after the settle, because the chip's checked state follows the
    // redraw.
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(mute)->state().checked);
    rig.view->adjustSize();
    for (auto scheme : {ColorScheme::light, ColorScheme::dark})
        screenshot(*rig.view, "popover-focus-ring", scheme);
    rig.view->hide();
}

// WCAG contrast of two opaque colours.
double contrast(const QColor& a, const QColor& b)
{
    // Each sRGB channel is made linear before weighting. The weights add up to 1, so black gives 0
    // and white gives 1. Alpha is ignored, so translucent colours have to go through over() first.
    auto luminance = [](const QColor& c) {
        auto lin = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    // Taking the larger luminance on top makes the argument order irrelevant. The result runs from
    // 1 for equal colours to (1 + 0.05) / (0 + 0.05) = 21 for black and white.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// c drawn over an opaque background.
QColor over(const QColor& c, const QColor& background)
{
    // Mixes each channel by alpha: white at 0.5 over black gives 0.5 in each. The result has no
    // alpha given and is therefore opaque, so it can serve as the background of a further call.
    const double a = c.alphaF();
    return QColor::fromRgbF(float(c.redF() * a + background.redF() * (1 - a)),
        float(c.greenF() * a + background.greenF() * (1 - a)), float(c.blueF() * a + background.blueF() * (1 - a)));
}

// A selected chip's label reads at 4.5:1 or better on its fill, light and
// dark; disabled text in the windows' palette is not the enabled colour.
TEST(StatusPopover, SelectedChipsAndDisabledTextRead)
{
    PopoverViewRig rig;
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        SCOPED_TRACE(scheme == ColorScheme::dark ? "dark" : "light");
        Theme::apply(rig.view.get(), scheme);
        auto* chip = rig.find<ChipButton>("popover.chip.neural");
        // The chip must be selected, or the ratio would be measured on the unselected look.
        ASSERT_TRUE(chip->look().on);
        const QColor window = Theme::of(chip).windowBackground;
        // Composed from the bottom up: the fill over the window, then the label over that result.
        // Measuring against the raw fill would be wrong wherever it is translucent.
        const QColor fill = over(resolve(chip, chip->look().fill), window);
        const QColor text = over(resolve(chip, chip->look().foreground), fill);
        EXPECT_GE(contrast(text, fill), 4.5);
        const QPalette palette = Theme::forScheme(scheme).palette();
        for (auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text})
            EXPECT_NE(palette.color(QPalette::Disabled, role), palette.color(QPalette::Active, role));
    }
}

// Covers both directions: clicks on the chips must change AppState, and changes made on AppState
// must show on the chips after a redraw.
TEST(StatusPopover, ChipsActOnAppStateAndMirrorChangesMadeElsewhere)
{
    PopoverViewRig rig;
    rig.view->show();
    auto* neural = rig.find<ChipButton>("popover.chip.neural");
    auto* off = rig.find<ChipButton>("popover.chip.off");
    auto* echo = rig.find<ChipButton>("popover.chip.echo");
    auto* mute = rig.find<ChipButton>("popover.chip.mute");
    EXPECT_EQ(off->width(), 76);
    EXPECT_EQ(mute->width(), 76);
    QTest::mouseClick(off, Qt::LeftButton);
    rig.settle();
    EXPECT_EQ(rig.state->selectedEngine(), AppState::Engine::off);
    EXPECT_EQ(off->look().foreground.role, ColorRole::accentDeep);
    EXPECT_EQ(neural->look().foreground.role, ColorRole::textSecondary);

    Strings labels;
    // Three clicks go through the whole cycle. The chip starts on Auto, so the last label shows
    // that the cycle closes. Settling after each click is needed because the label is read from
    // the redrawn look.
    for (int i = 0; i < 3; ++i) {
        QTest::mouseClick(echo, Qt::LeftButton);
        rig.settle();
        labels.push_back(echo->look().label);
    }
    EXPECT_EQ(labels, (Strings{"Echo · Off", "Echo · On", "Echo · Auto"}));

    // A mute made by the hot key shows within one redraw.
    rig.state->setIsMuted(true);
    rig.settle();
    EXPECT_EQ(mute->look().label, "Muted");
    QTest::mouseClick(mute, Qt::LeftButton);
    // No settle is needed here, since the click writes to the state directly.
    EXPECT_FALSE(rig.state->isMuted());
    rig.view->hide();
}

// The second rig argument leaves out the virtual microphone. The lock must then ignore clicks, and
// enforceMic must stay false.
TEST(StatusPopover, LockIsDisabledWithoutAVirtualMicrophone)
{
    PopoverViewRig rig(true, false);
    rig.view->show();
    auto* lock = rig.find<ChipButton>("popover.lock");
    EXPECT_TRUE(lock->isDisabled());
    QTest::mouseClick(lock, Qt::LeftButton);
    EXPECT_FALSE(rig.state->enforceMic());
    EXPECT_EQ(lock->toolTip(), "Unlocked: macOS may switch the default mic to something else.");
    // The footer names no output: nothing to play into.
    EXPECT_EQ(rig.find<QWidget>("popover.output")->accessibleName(), "no output");
    rig.view->adjustSize();
    for (auto scheme : {ColorScheme::light, ColorScheme::dark})
        screenshot(*rig.view, "popover-no-virtual-mic", scheme);
    rig.view->hide();
}

// Whether the popover's timer of that name runs.
bool timer(const MenubarPopoverView& view, const char* name)
{
    // A missing timer counts as not running, so a misspelt name would satisfy the false checks;
    // the checks for true in the test below rule that out.
    auto* t = view.findChild<QTimer*>(QString("popover.timer.") + name);
    return t && t->isActive();
}

// Sampling and the redraws run only while the panel is visible: a hidden
// popover wakes the application for nothing.
TEST(StatusPopover, MetersRunOnlyWhileThePanelIsVisible)
{
    PopoverViewRig rig;
    // Let the start-up pipeline commit first: a commit hands its engine to the meters.
    rig.harness.runUntilIdle();
    auto engine = std::make_shared<FakePipelineEngine>();
    // Decibels are 10 · log10 of the mean square: 0.01 gives -20 and, for the output, 0.0001 gives
    // -40. These are the readouts expected further down.
    engine->inputMeanSquare = 0.01f; // -20 dBFS
    engine->outputMeanSquare = 0.0001f;
    rig.state->levelMonitor()->setEngine(engine);
    // The rig gives up ownership because the view becomes the panel's content and is deleted by
    // hand at the end; a second owner would delete it twice.
    MenubarPopoverView* view = rig.view.release();
    // Captures the local pointer by reference, so setting it to null later turns this callback
    // into a no-op instead of a call on a deleted view.
    PopoverPanel panel(true, [&](bool visible) {
        if (view)
            view->popoverVisibilityChanged(visible);
    });
    panel.setContent(view);
    EXPECT_FALSE(timer(*view, "slow"));
    EXPECT_FALSE(timer(*view, "fast"));
    EXPECT_FALSE(timer(*view, "meter"));

    panel.show();
    rig.settle();
    EXPECT_TRUE(view->actions().isPopoverVisible());
    EXPECT_TRUE(rig.state->levelMonitor()->isPopoverVisible());
    EXPECT_TRUE(rig.state->levelMonitor()->isTimerRunning());
    EXPECT_TRUE(timer(*view, "slow"));
    EXPECT_TRUE(timer(*view, "fast"));
    EXPECT_TRUE(timer(*view, "meter"));
    // Advances the harness's clock, not real time, so that the level monitor can sample the
    // engine. The explicit refresh() below then updates the readouts without waiting for a timer
    // of the view.
    rig.harness.runFor(std::chrono::milliseconds(100));
    rig.settle();
    view->refresh();
    EXPECT_EQ(view->findChild<DbReadout*>("popover.readout.in")->text(), "in -20 dB");
    EXPECT_EQ(view->findChild<DbReadout*>("popover.readout.out")->text(), "out -40 dB");

    panel.hide();
    rig.settle();
    EXPECT_FALSE(view->actions().isPopoverVisible());
    EXPECT_FALSE(rig.state->levelMonitor()->isTimerRunning());
    EXPECT_FALSE(timer(*view, "fast"));
    EXPECT_FALSE(timer(*view, "meter"));
    EXPECT_FALSE(timer(*view, "slow"));

    // The content going away reports hidden without waiting for the probe.
    panel.show();
    rig.settle();
    ASSERT_TRUE(rig.state->levelMonitor()->isPopoverVisible());
    // The exchange nulls the pointer before the destructor runs, so a panel callback during or
    // after the deletion finds no view. The hidden state checked next therefore comes from the
    // view's own teardown and not from the callback.
    delete std::exchange(view, nullptr);
    EXPECT_FALSE(rig.state->levelMonitor()->isPopoverVisible());
    panel.hide();
}

// Counts the paint events each widget under a root receives.
class PaintCounter final : public QObject {
public:
    // Filters go on the widgets that exist at this moment. The root itself and widgets created
    // later are not counted.
    explicit PaintCounter(QWidget& root)
    {
        for (QWidget* w : root.findChildren<QWidget*>())
            w->installEventFilter(this);
    }
    // Holds plain pointers, so the widgets must still be alive when the counts are read and named.
    std::map<QWidget*, int> paints;

protected:
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (e->type() == QEvent::Paint)
            ++paints[static_cast<QWidget*>(o)];
        // False lets the event go on to the widget, so counting does not suppress the painting.
        return false;
    }
};

// While the popover is open its redraws come 10 and 30 times a second; on a
// state that does not change they repaint the meters and their readouts
// alone, and the controls around keep their pixels.
TEST(StatusPopover, RedrawsOfAnUnchangedStateRepaintOnlyTheMeters)
{
    PopoverViewRig rig;
    rig.harness.runUntilIdle();
    rig.feedMeters();
    rig.view->show();
    // No panel hosts the view in this test, so the visibility change is reported by hand; the
    // matching false at the end undoes it.
    rig.view->popoverVisibilityChanged(true);
    rig.settle();
    QWidget* meter = rig.find<QWidget>("popover.meter");
    ASSERT_NE(meter, nullptr);
    // Besides the meter and its children, its ancestors are allowed, because painting a child can
    // make Qt paint the parents behind it. The readouts are recognised by their name prefix.
    const auto drawsTheMeters = [&](QWidget* w) {
        return w == meter || meter->isAncestorOf(w) || w->isAncestorOf(meter)
            || w->objectName().startsWith("popover.readout.");
    };
    // Installed after settling, so the first full paint of the popover is not counted.
    PaintCounter counter(*rig.view);
    // The timers' turns, without waiting for them.
    auto* fast = rig.view->findChild<QTimer*>("popover.timer.fast");
    auto* frames = rig.view->findChild<QTimer*>("popover.timer.meter");
    ASSERT_TRUE(fast && frames);
    for (int frame = 0; frame < 10; ++frame) {
        // Frames 0, 3, 6 and 9 fire the fast timer and the other six the meter timer, close to the
        // 1 to 3 ratio of their rates. Emitting the signal by name runs the connected slots at
        // once, and the assert fails if the name is not found.
        ASSERT_TRUE(QMetaObject::invokeMethod(frame % 3 ? frames : fast, "timeout"));
        QCoreApplication::processEvents();
    }
    int meterPaints = 0;
    for (const auto& [w, n] : counter.paints) {
        if (drawsTheMeters(w))
            meterPaints += n;
        else
            ADD_FAILURE() << w->metaObject()->className() << " " << w->objectName().toStdString() << " in "
                          << w->parentWidget()->metaObject()->className() << " "
                          << w->parentWidget()->objectName().toStdString() << " repainted " << n << " times";
    }
    // Without this the test would pass when nothing was painted at all.
    EXPECT_GT(meterPaints, 0);
    rig.view->popoverVisibilityChanged(false);
    rig.view->hide();
}

TEST(InputDeviceSelect, MenuPinsRefreshesAndTheLabelFollows)
{
    PopoverViewRig rig;
    // Added after the view was built, so neither device is in the list until a refresh asks for
    // it.
    rig.world.addDevice({.uid = "LB_UID", .name = "Studio loopback", .inputBuffers = {2}});
    rig.world.addDevice({.uid = "USB_UID", .name = "USB Microphone", .inputBuffers = {1}});
    auto* select = rig.find<InputDeviceSelect>("popover.inputDevice");
    auto* menu = select->findChild<QMenu*>("popover.inputDevice.menu");
    const auto texts = [&] {
        // Rebuilds first, so the texts reflect the current state and the actions used by index
        // afterwards are the current ones. A tick in the result stands for an action with an icon.
        select->rebuildMenu();
        QStringList out;
        for (QAction* a : menu->actions())
            out << (a->isSeparator() ? "---" : a->text() + (a->icon().isNull() ? "" : " ✓"));
        return out;
    };
    EXPECT_EQ(texts(), (QStringList{"By tier list (Auto) ✓", "---", "MacBook Pro Microphone", "---", "Refresh devices"}));
    // Refresh devices: the new microphone is listed, the loop-back device never.
    menu->actions().back()->trigger();
    EXPECT_EQ(texts(), (QStringList{"By tier list (Auto) ✓", "---", "MacBook Pro Microphone", "USB Microphone", "---",
                           "Refresh devices"}));
    // Index 3 in the list just checked: 0 is the tier list, 1 a separator, 2 the built-in
    // microphone and 3 the USB one.
    menu->actions()[3]->trigger();
    rig.settle();
    EXPECT_EQ(rig.state->micSelectionMode(), AppState::MicSelectionMode::pinned("USB_UID"));
    EXPECT_EQ(texts(), (QStringList{"By tier list (Auto)", "---", "MacBook Pro Microphone", "USB Microphone ✓", "---",
                           "Refresh devices"}));
    EXPECT_EQ(select->labelLook().symbol, "pin.fill");
    EXPECT_EQ(select->labelLook().name, "USB Microphone");
    // The open menu, in the popover's scheme.
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        Theme::apply(rig.view.get(), scheme);
        // Rebuilt after the theme change, so the entries are made for the new scheme before the
        // grab.
        select->rebuildMenu();
        // popup() returns at once, while exec() would block the test until the menu closed.
        menu->popup(QPoint(0, 0));
        QCoreApplication::processEvents();
        const QImage image = menu->grab().toImage();
        image.save(QString(HUSHCASTER_SCREENSHOT_DIR) + "/input-device-menu-"
            + (scheme == ColorScheme::dark ? "dark" : "light") + ".png");
        menu->hide();
    }

    // The label in the popover's row width: pinned to a device that is
    // gone, and choosing by tier list.
    QWidget rows;
    // With 14 pixels of margin on each side, 340 leaves 312 for the label.
    rows.setFixedWidth(340);
    auto* layout = new QVBoxLayout(&rows);
    layout->setContentsMargins(14, 8, 14, 8);
    layout->setSpacing(8);
    rig.state->setMicSelectionMode(AppState::MicSelectionMode::pinned("Gone_UID"));
    auto* pinned = new InputDeviceSelect(rig.state);
    // Adding to the layout hands the widget to rows, which deletes it.
    layout->addWidget(pinned);
    EXPECT_TRUE(pinned->labelLook().warning);
    EXPECT_EQ(pinned->labelLook().name, "Pinned device");
    // A second rig gives the second label its own AppState, so a pinned and a tier list label can
    // be shown together in one picture.
    PopoverRig other(false);
    other.state->setInputDevices({{1, "MacBook Pro Microphone", "BuiltInMic_UID"}});
    other.state->setSelectedInputUID(std::string("BuiltInMic_UID"));
    auto* tierList = new InputDeviceSelect(other.state);
    layout->addWidget(tierList);
    EXPECT_EQ(tierList->labelLook().symbol, "mic");
    rows.show();
    rows.adjustSize();
    for (auto scheme : {ColorScheme::light, ColorScheme::dark})
        screenshot(rows, "input-device-select", scheme);
}

// Uses the same banners at two widths: at 340 each text must be whole, at 180 each must be cut
// while the height stays at one line.
TEST(PopoverBanners, LongTextsEndInAnEllipsisInsteadOfWrapping)
{
    PopoverRig rig(false);
    rig.state->setVpioFallbackActive(true);
    rig.state->setTelephonyCallActive(true);
    QWidget box;
    auto* layout = new QVBoxLayout(&box);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(8);
    std::vector<BannerView*> views;
    // With the fallback, the call and a version all present, this yields the three banners. Each
    // view is given to the layout, so box owns it and the vector only refers to it.
    for (const auto& look : popoverBanners(*rig.state, std::string("1.4.2"))) {
        views.push_back(new BannerView(look));
        layout->addWidget(views.back());
    }
    box.setFixedWidth(340);
    box.show();
    box.adjustSize();
    for (auto scheme : {ColorScheme::light, ColorScheme::dark})
        screenshot(box, "popover-banners", scheme);
    for (auto* v : views)
        EXPECT_EQ(v->shownText(), text(v->look().text));
    box.setFixedWidth(180);
    box.adjustSize();
    for (auto* v : views) {
        EXPECT_EQ(v->height(), 26);
        EXPECT_TRUE(v->shownText().endsWith(QString::fromUtf8("…"))) << v->shownText().toStdString();
    }
    // Only the update banner reacts to clicks.
    int taps = 0;
    // Every banner gets a handler and every one is clicked, so the count of 1 shows that the
    // banner itself decides whether a click is a tap.
    for (auto* v : views)
        v->onTap = [&] { ++taps; };
    for (auto* v : views)
        QTest::mouseClick(v, Qt::LeftButton);
    EXPECT_EQ(taps, 1);
}

// A long version (a pre-release with its build) is cut inside the update
// banner: "Update available" stays whole beside it, and nothing runs past
// the banner's edge; the tooltip names the version whole.
TEST(PopoverBanners, ALongVersionIsCutInsideTheBanner)
{
    PopoverViewRig rig;
    const std::string version = "1.5.0-beta.3+build.20261213.0f3c9a7e2b41d5c8";
    rig.announceUpdate(version);
    rig.view->show();
    rig.settle();
    auto* banner = rig.find<BannerView>("popover.banner.update");
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(banner->toolTip().toStdString(), "Open Settings → About to install Hushcaster " + version + ".");
    // Reads the computed layout, not pixels. The version must be cut at its end and keep its
    // start, while the text beside it stays whole and the two rectangles do not run into each
    // other.
    const auto fits = [](const BannerView& b) {
        const auto laid = b.textLayout();
        EXPECT_EQ(laid.text, "Update available");
        EXPECT_TRUE(laid.trailing.startsWith("v1.5.0-beta") && laid.trailing.endsWith(QString::fromUtf8("…")))
            << laid.trailing.toStdString();
        EXPECT_GT(laid.textRect.left(), 0);
        EXPECT_LE(laid.textRect.right(), laid.trailingRect.left()) << "the version runs into the text";
        EXPECT_LE(laid.trailingRect.right(), b.width());
    };
    fits(*banner);
    // Focused from the keyboard, the banner keeps focus when the banners are
    // rebuilt (another one comes).
    banner->setFocus(Qt::TabFocusReason);
    rig.state->setVpioFallbackActive(true);
    rig.settle();
    // Looked up again because the rebuild may have replaced the widget, and the old pointer must
    // not be used after it.
    banner = rig.find<BannerView>("popover.banner.update");
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(rig.view->focusWidget(), banner);
    fits(*banner);
    for (auto scheme : {ColorScheme::light, ColorScheme::dark})
        screenshot(*rig.view, "popover-long-version", scheme);
    // At a narrow width the two share the room, each cut.
    BannerView narrow(banner->look());
    // At 150 pixels there is no room for the whole text even with the version cut, so both must
    // end in an ellipsis and still not overlap.
    narrow.resize(150, 26);
    const auto laid = narrow.textLayout();
    EXPECT_TRUE(laid.text.endsWith(QString::fromUtf8("…"))) << laid.text.toStdString();
    EXPECT_TRUE(laid.trailing.endsWith(QString::fromUtf8("…"))) << laid.trailing.toStdString();
    EXPECT_LE(laid.textRect.right(), laid.trailingRect.left());
    EXPECT_LE(laid.trailingRect.right(), narrow.width());
    // The update found no more: the banner goes, and the microphone menu
    // above it takes focus.
    platform::Updater dummy({.logSink = std::make_shared<platform::CapturingLogSink>()}, rig.defaults,
        rig.harness.background(), rig.harness.scheduler(), nullptr);
    // Run while the banner has focus, so its removal forces the view to choose a new focus widget
    // instead of leaving none.
    rig.updater->updaterDidNotFindUpdate(dummy);
    rig.harness.runUntilIdle();
    rig.settle();
    EXPECT_EQ(rig.find<BannerView>("popover.banner.update"), nullptr);
    EXPECT_EQ(rig.view->focusWidget(), rig.find<QWidget>("popover.inputDevice"));
    rig.view->hide();
}

// Walks one label through idle, running, error and muted. The first symbol is set by the
// constructor; the later ones need events processed before the item follows.
TEST(MenuBarLabel, TheItemShowsTheStateSymbolRedWhileMuted)
{
    PopoverRig rig(false);
    WindowStatusItem item;
    MenuBarLabelView label(rig.state, item, ColorScheme::light);
    EXPECT_EQ(item.symbolName(), "waveform");
    rig.state->setStatus(AppState::Status::running());
    rig.state->setProcessingActivationMode(AppState::ProcessingActivationMode::alwaysOn);
    QCoreApplication::processEvents();
    EXPECT_EQ(item.symbolName(), "waveform.badge.mic");
    rig.state->setStatus(AppState::Status::error("x"));
    QCoreApplication::processEvents();
    EXPECT_EQ(item.symbolName(), "waveform.badge.exclamationmark");
    rig.state->setIsMuted(true);
    QCoreApplication::processEvents();
    // The error status is still set at this point, so the pause symbol also shows that muting
    // takes precedence over an error.
    EXPECT_EQ(item.symbolName(), "pause.circle.fill");

    // The four symbols as the menu bar shows them, at 22 points.
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        const Theme theme = Theme::forScheme(scheme);
        QWidget strip;
        // Four cells of 34 plus 10 make 146 pixels. The symbols start at x = 6, 40, 74 and 108, so
        // the last, 22 wide, ends at 130. The height of 34 leaves 6 above and below.
        strip.setFixedSize(4 * 34 + 10, 34);
        QImage image(strip.size(), QImage::Format_ARGB32);
        image.fill(theme.windowBackground);
        QPainter p(&image);
        int x = 6;
        for (const char* name : {"waveform", "waveform.badge.mic", "waveform.badge.exclamationmark", "pause.circle.fill"}) {
            const QColor tint = std::string_view(name) == "pause.circle.fill" ? theme.systemRed : theme.primaryLabel;
            p.drawPixmap(x, 6, SymbolCatalog::pixmap(name, 22, tint));
            x += 34;
        }
        // Painting is finished before the image is written out.
        p.end();
        // QImage::save() does not create missing directories and would only return false.
        QDir().mkpath(HUSHCASTER_SCREENSHOT_DIR);
        image.save(QString(HUSHCASTER_SCREENSHOT_DIR) + "/menubar-label-"
            + (scheme == ColorScheme::dark ? "dark" : "light") + ".png");
    }
}

} // namespace
} // namespace hushcaster
