/*
 * Checks what the popover and the menu-bar label show for a given AppState, and what their
 * controls do to it. The display tests set state values or call the look functions directly, then
 * compare texts, colours and symbols row by row. The action tests go through PopoverActions or
 * InputDeviceMenu and read the outcome from the state's values, the journal of stored keys,
 * generation(), which grows when the pipeline is rebuilt, and the router's recorded calls. A rig
 * made with false is a passive launch, where values change but nothing is stored or rebuilt.
 */
#include "hushcaster/ui/InputDeviceMenu.h"
#include "hushcaster/ui/MenuBarLabel.h"
#include "hushcaster/ui/PopoverModel.h"

#include "PopoverRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

namespace hushcaster {
namespace {

using namespace testing;
using S = AppState::Status;
using Engine = AppState::Engine;
using AEC = AppState::AECMode;
using Activation = AppState::ProcessingActivationMode;
using Demand = AppState::Demand;
using Write = platform::testing::RecordingUserDefaults::Write;
using Strings = std::vector<std::string>;

// Every status, with the settings that decide the running cases: the status
// line's text and colour and the menu-bar symbol.
TEST(PopoverStatus, TextColourAndMenuBarSymbolPerState)
{
    struct Case {
        const char* name;
        S status;
        bool denoising;
        Engine engine;
        Activation activation;
        Demand demand;
        bool muted;
        StatusLine line;
        std::string_view symbol;
    };
    const auto secondary = ColorRole::textSecondary;
    // Demand matters only while running in automatic mode: inactive gives "Ready · Waiting for
    // app", while unknown is treated like active. In always-on mode an inactive demand still reads
    // "Clean signal". Switching denoising off or the engine to off gives "Passthrough" with the
    // plain symbol. Mute replaces the symbol, even over an error, but leaves the status line as it
    // was.
    const Case cases[] = {
        {"idle", S::idle(), true, Engine::neural, Activation::automatic, Demand::active, false, {"○ Idle", secondary},
            "waveform"},
        {"requesting permission", S::requestingPermission(), true, Engine::neural, Activation::alwaysOn,
            Demand::active, false, {"◌ Starting", secondary}, "waveform"},
        {"starting", S::starting(), true, Engine::neural, Activation::alwaysOn, Demand::active, false,
            {"◌ Starting", secondary}, "waveform"},
        {"running, automatic, nobody reading", S::running(), true, Engine::neural, Activation::automatic,
            Demand::inactive, false, {"◌ Ready · Waiting for app", secondary}, "waveform"},
        {"running, automatic, an app reading", S::running(), true, Engine::neural, Activation::automatic,
            Demand::active, false, {"● Clean signal", ColorRole::accentDeep}, "waveform.badge.mic"},
        {"running, automatic, demand unknown", S::running(), true, Engine::neural, Activation::automatic,
            Demand::unknown, false, {"● Clean signal", ColorRole::accentDeep}, "waveform.badge.mic"},
        {"running, always on, nobody reading", S::running(), true, Engine::neural, Activation::alwaysOn,
            Demand::inactive, false, {"● Clean signal", ColorRole::accentDeep}, "waveform.badge.mic"},
        {"running, denoising off", S::running(), false, Engine::neural, Activation::alwaysOn, Demand::active, false,
            {"○ Passthrough", secondary}, "waveform"},
        {"running, engine off", S::running(), true, Engine::off, Activation::alwaysOn, Demand::active, false,
            {"○ Passthrough", secondary}, "waveform"},
        {"error", S::error("The microphone could not start."), true, Engine::neural, Activation::alwaysOn,
            Demand::active, false, {"× Error", ColorRole::systemOrange}, "waveform.badge.exclamationmark"},
        {"muted while running", S::running(), true, Engine::neural, Activation::alwaysOn, Demand::active, true,
            {"● Clean signal", ColorRole::accentDeep}, "pause.circle.fill"},
        {"muted wins over an error", S::error("x"), true, Engine::neural, Activation::alwaysOn, Demand::active, true,
            {"× Error", ColorRole::systemOrange}, "pause.circle.fill"},
    };
    // Passive, so the setters below only change values and no pipeline answers with a status of
    // its own.
    PopoverRig rig(false);
    auto& s = *rig.state;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One rig serves all rows, so each row sets all six values; a value left out would carry
        // over from the row before.
        s.setStatus(c.status);
        s.setIsDenoising(c.denoising);
        s.setSelectedEngine(c.engine);
        s.setProcessingActivationMode(c.activation);
        s.setVirtualMicDemand(c.demand);
        s.setIsMuted(c.muted);
        EXPECT_EQ(statusLine(s), c.line);
        EXPECT_EQ(MenuBarLabel::symbolName(s), c.symbol);
        // The red tint follows mute alone. An unmuted error keeps the normal tint and shows itself
        // through its symbol.
        EXPECT_EQ(MenuBarLabel::tintedRed(s), c.muted);
    }
}

TEST(PopoverControls, ChipLooksPerState)
{
    struct Case {
        const char* name;
        // Filled in by calling the look function while the table is built, so the loop below only
        // compares.
        ChipLook look;
        std::string_view symbol;
        std::string label;
        Tint foreground, fill, border, shadow;
        std::string tooltip;
    };
    // A Tint is a colour role with an opacity. Active chips use accentDeep on accentFaint with an
    // accent border; their shadow is 0.25 for the engine chips and 0.22 for echo and lock.
    // Inactive chips have a clear fill and shadow and a hairline border at 0.15. The open lock
    // differs: it keeps a controlBackground fill and a fainter border at 0.12.
    const Tint clear{ColorRole::clear, 1};
    const Tint accentDeep{ColorRole::accentDeep, 1}, accentFaint{ColorRole::accentFaint, 1}, accent{ColorRole::accent, 1};
    const Tint secondary{ColorRole::textSecondary, 1}, hairline{ColorRole::primaryLabel, 0.15};
    // The same tooltip serves both mute looks, since the shortcut toggles either way.
    const std::string muteTip = "Mute the virtual mic — toggles with ⌘⇧M.";
    const Case cases[] = {
        {"neural active", engineChipLook(Engine::neural, true), "waveform", "Noise Suppression", accentDeep,
            accentFaint, accent, {ColorRole::accent, 0.25}, ""},
        {"neural inactive", engineChipLook(Engine::neural, false), "waveform", "Noise Suppression", secondary, clear,
            hairline, clear, ""},
        {"off active", engineChipLook(Engine::off, true), "circle.slash", "Off", accentDeep, accentFaint, accent,
            {ColorRole::accent, 0.25}, ""},
        {"off inactive", engineChipLook(Engine::off, false), "circle.slash", "Off", secondary, clear, hairline, clear,
            ""},
        {"echo off", aecChipLook(AEC::off), "waveform.path.ecg", "Echo · Off", secondary, clear, hairline, clear,
            "Echo cancellation: Off"},
        {"echo on", aecChipLook(AEC::voiceProcessing), "waveform.path.ecg", "Echo · On", accentDeep, accentFaint,
            accent, {ColorRole::accent, 0.22}, "Echo cancellation: Apple Voice Processing (VPIO)"},
        {"echo auto", aecChipLook(AEC::automatic), "waveform.path.ecg", "Echo · Auto", accentDeep, accentFaint, accent,
            {ColorRole::accent, 0.22}, "Echo cancellation: Auto VPIO"},
        {"muted", muteChipLook(true), "pause.circle.fill", "Muted", {ColorRole::mutedRed, 1},
            {ColorRole::systemRed, 0.12}, {ColorRole::systemRed, 1}, {ColorRole::systemRed, 0.25}, muteTip},
        {"not muted", muteChipLook(false), "mic.slash", "Mute", secondary, clear, hairline, clear, muteTip},
        {"lock engaged", lockButtonLook(true), "lock.fill", "", accentDeep, accentFaint, accent,
            {ColorRole::accent, 0.22}, "Locked: Hushcaster stays as the system default microphone."},
        {"lock open", lockButtonLook(false), "lock", "", secondary, {ColorRole::controlBackground, 1},
            {ColorRole::primaryLabel, 0.12}, clear, "Unlocked: macOS may switch the default mic to something else."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.look.symbol, c.symbol);
        EXPECT_EQ(c.look.label, c.label);
        EXPECT_EQ(c.look.foreground, c.foreground);
        EXPECT_EQ(c.look.fill, c.fill);
        EXPECT_EQ(c.look.border, c.border);
        EXPECT_EQ(c.look.shadow, c.shadow);
        EXPECT_EQ(c.look.tooltip, c.tooltip);
    }
}

TEST(PopoverControls, EchoPillFollowsTheModeAndTheDecision)
{
    struct Case {
        // The two flags are separate: enabled says echo cancellation was asked for and drives the
        // background, on says it is in use and drives the dot and its colour. The tooltip depends
        // on the mode, and in automatic mode on the second flag too.
        bool enabled, on;
        AEC mode;
        const char* dot;
        ColorRole dotColor;
        bool background;
        const char* tooltip;
    };
    const Case cases[] = {
        {false, false, AEC::off, "○", ColorRole::textTertiary, false, "Echo cancellation is off."},
        {true, true, AEC::voiceProcessing, "●", ColorRole::accent, true, "Echo cancellation is on."},
        // The fallback: requested but not in use; the sentence follows the mode.
        {true, false, AEC::voiceProcessing, "○", ColorRole::textTertiary, true, "Echo cancellation is on."},
        {true, true, AEC::automatic, "●", ColorRole::accent, true,
            "Auto — speakers detected, echo cancellation active."},
        {true, false, AEC::automatic, "○", ColorRole::textTertiary, true,
            "Auto — headphones detected, echo cancellation bypassed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tooltip);
        const auto look = vpioPillLook(c.enabled, c.on, c.mode);
        EXPECT_EQ(look.dot, c.dot);
        EXPECT_EQ(look.dotColor, c.dotColor);
        EXPECT_EQ(look.background, c.background);
        EXPECT_EQ(look.tooltip, c.tooltip);
    }
}

TEST(PopoverControls, LevelReadoutNeverBelowMinus80AndRounded)
{
    // Values round to the nearest whole number, so -42.6 gives "-43" and -42.4 gives "-42". A
    // value just below zero keeps its sign and reads "-0". There is a floor at -80 but no ceiling
    // at 0, as 6.02 gives "6". NaN fails every ordered comparison, so it needs care to end up at
    // the floor along with minus infinity.
    const std::pair<float, const char*> cases[] = {{-120.0f, "-80"}, {-80.0f, "-80"}, {-79.6f, "-80"},
        {-42.6f, "-43"}, {-42.4f, "-42"}, {-0.3f, "-0"}, {0.0f, "0"}, {3.4f, "3"}, {6.02f, "6"},
        {std::numeric_limits<float>::quiet_NaN(), "-80"}, {-std::numeric_limits<float>::infinity(), "-80"}};
    for (const auto& [db, text] : cases)
        EXPECT_EQ(dbReadoutValue(db), text) << db;
}

TEST(PopoverBanners, PresentInOrderUpdateEchoFallbackCall)
{
    PopoverRig rig(false);
    // The three low bits cover all eight combinations of banners. Mask 5, for example, sets bits 1
    // and 4, so the update banner and then the call banner are expected, with no echo banner
    // between them.
    for (int mask = 0; mask < 8; ++mask) {
        SCOPED_TRACE(mask);
        const bool update = mask & 1, fallback = mask & 2, call = mask & 4;
        // Both flags are written in every round, true or false, because the rig is shared and an
        // earlier round's banner would otherwise stay.
        rig.state->setVpioFallbackActive(fallback);
        rig.state->setTelephonyCallActive(call);
        const auto banners = popoverBanners(*rig.state, update ? std::optional<std::string>("1.4.2") : std::nullopt);
        // Built in the fixed display order, so the comparison checks the order as well as the
        // presence.
        std::vector<BannerKind> expected;
        if (update)
            expected.push_back(BannerKind::update);
        if (fallback)
            expected.push_back(BannerKind::echoFallback);
        if (call)
            expected.push_back(BannerKind::call);
        std::vector<BannerKind> kinds;
        for (const auto& b : banners)
            kinds.push_back(b.kind);
        EXPECT_EQ(kinds, expected);
    }
    rig.state->setVpioFallbackActive(true);
    rig.state->setTelephonyCallActive(true);
    const auto banners = popoverBanners(*rig.state, std::string("1.4.2"));
    // An assertion, because the lines below index all three banners.
    ASSERT_EQ(banners.size(), 3u);
    EXPECT_EQ(banners[0].symbol, "arrow.down.circle.fill");
    EXPECT_EQ(banners[0].text, "Update available");
    EXPECT_EQ(banners[0].trailing, "v1.4.2");
    EXPECT_EQ(banners[0].tooltip, "Open Settings → About to install Hushcaster 1.4.2.");
    EXPECT_TRUE(banners[0].clickable);
    EXPECT_EQ(banners[1].symbol, "exclamationmark.triangle.fill");
    EXPECT_EQ(banners[1].text, "Echo unavailable — using passthrough");
    EXPECT_EQ(banners[1].tooltip,
        "Echo cancellation could not initialize on this system — likely another app (Discord, FaceTime) is using "
        "VoiceProcessingIO on the same mic. Switch the Echo chip to refresh.");
    // Only the update banner leads somewhere; the other two just inform.
    EXPECT_FALSE(banners[1].clickable);
    EXPECT_EQ(banners[2].symbol, "phone.fill");
    EXPECT_EQ(banners[2].text, "On a call — using your real mic");
    EXPECT_EQ(banners[2].tooltip,
        "Phone/FaceTime calls sound bad through the processed virtual mic (triple voice processing), so Hushcaster "
        "hands the system input to your real mic for the duration of the call and re-pins the virtual mic when it "
        "ends.");
    EXPECT_FALSE(banners[2].clickable);
}

// The banner's copies of a long version stay small: the first 64
// characters (never half of one), then "…".
TEST(PopoverBanners, TheUpdateBannerCutsALongVersion)
{
    PopoverRig rig;
    std::string accented;
    // Each "é" takes two bytes in UTF-8, so 70 of them make 140 bytes. A cut after 64 characters
    // therefore falls at byte 128, while a cut after 64 bytes would keep only 32 characters.
    for (int i = 0; i < 70; ++i)
        accented += "é";
    struct Case {
        std::string version;
        std::string shown;
    };
    // The second row sits exactly on the limit: 64 characters are shown whole, without "…".
    const Case cases[] = {
        {std::string(1'000'000, '9'), std::string(64, '9') + "…"},
        {std::string(64, '9'), std::string(64, '9')},
        {accented, accented.substr(0, 128) + "…"},
    };
    for (const auto& c : cases) {
        // Traces the shortened text, since the first row's version is a million characters long.
        SCOPED_TRACE(c.shown);
        const auto banners = popoverBanners(*rig.state, c.version);
        ASSERT_EQ(banners.size(), 1u);
        EXPECT_EQ(banners[0].trailing, "v" + c.shown);
        EXPECT_EQ(banners[0].tooltip, "Open Settings → About to install Hushcaster " + c.shown + ".");
    }
}

TEST(PopoverFooter, NamesTheOutputTheAppPlaysIntoOrNoOutput)
{
    PopoverRig rig;
    // Start-up has already chosen the virtual device as output. The rest of the test depends on
    // starting from there.
    ASSERT_EQ(rig.state->selectedOutputUID(), std::optional<std::string>("Hushcaster_UID"));
    EXPECT_EQ(footerOutputName(*rig.state), "Hushcaster");
    // A refused choice does not fall back to the earlier output: the footer goes from "Hushcaster"
    // to "no output", and the speakers are not named.
    rig.state->selectOutputDevice(std::string("Speakers_UID")); // refused: a physical output
    EXPECT_EQ(footerOutputName(*rig.state), "no output");
}

// What each control's action does to AppState in a normal launch: the value,
// what is stored, and whether the pipeline is rebuilt.
TEST(PopoverActions, EachActionAssignsItsPropertyAndTheObserverDoesTheRest)
{
    struct Case {
        const char* name;
        // May be empty, and is then skipped; calling an empty std::function would throw.
        std::function<void(PopoverRig&)> setup;
        std::function<void(PopoverActions&)> act;
        // The exact list of keys the action stores. An empty list means the value lives in memory
        // only, as for mute.
        std::vector<std::string> writtenKeys;
        bool rebuilds;
        std::function<void(AppState&)> check;
    };
    using namespace settings;
    // Storing and rebuilding are separate effects. Choosing the value already in force still
    // writes its key but rebuilds nothing. Picking the off engine rebuilds only while denoising is
    // on, because without denoising the engine change has no effect on the running pipeline.
    const Case cases[] = {
        {"neural chip while neural", {}, [](auto& a) { a.selectNeuralEngine(); }, {std::string(kSelectedEngine)},
            false, [](AppState& s) { EXPECT_EQ(s.selectedEngine(), Engine::neural); }},
        {"off chip", {}, [](auto& a) { a.selectPassthroughEngine(); }, {std::string(kSelectedEngine)}, true,
            [](AppState& s) { EXPECT_EQ(s.selectedEngine(), Engine::off); }},
        {"off chip while not denoising", [](PopoverRig& r) { r.state->setIsDenoising(false); },
            [](auto& a) { a.selectPassthroughEngine(); }, {std::string(kSelectedEngine)}, false,
            [](AppState& s) { EXPECT_EQ(s.selectedEngine(), Engine::off); }},
        {"echo chip clears the fallback", [](PopoverRig& r) { r.state->setVpioFallbackActive(true); },
            [](auto& a) { a.cycleEchoMode(); }, {std::string(kSelectedAECMode)}, true,
            [](AppState& s) {
                // The default mode is automatic, the last in the cycle, so a single press wraps
                // round to off.
                EXPECT_EQ(s.selectedAEC(), AEC::off); // auto → off
                EXPECT_FALSE(s.vpioFallbackActive());
            }},
        {"mute chip", {}, [](auto& a) { a.toggleMute(); }, {}, false, [](AppState& s) { EXPECT_TRUE(s.isMuted()); }},
        {"mute chip twice", {},
            [](auto& a) {
                a.toggleMute();
                a.toggleMute();
            },
            {}, false, [](AppState& s) { EXPECT_FALSE(s.isMuted()); }},
        // Echo off: the lock waits for nothing (a voice-processing unit must
        // first prove it binds the microphone directly).
        {"lock button", [](PopoverRig& r) { r.state->setSelectedAEC(AEC::off); }, [](auto& a) { a.toggleLock(); }, {std::string(kEnforceMic)}, false,
            [](AppState& s) {
                EXPECT_TRUE(s.enforceMic());
                // The enforcer exists only while the lock is engaged, so its presence shows that
                // the lock acts and is not just a stored flag.
                EXPECT_NE(s.inputEnforcer(), nullptr); // keeps the virtual mic the default input
            }},
        {"lock button releases",
            [](PopoverRig& r) {
                // Echo goes off before the lock goes on, for the reason given in the row above.
                // The release then starts from an engaged lock.
                r.state->setSelectedAEC(AEC::off);
                r.state->setEnforceMic(true);
            }, [](auto& a) { a.toggleLock(); },
            {std::string(kEnforceMic)}, false,
            [](AppState& s) {
                EXPECT_FALSE(s.enforceMic());
                EXPECT_EQ(s.inputEnforcer(), nullptr);
            }},
        {"denoise switch off", {}, [](auto& a) { a.setDenoising(false); }, {std::string(kIsDenoising)}, true,
            [](AppState& s) { EXPECT_FALSE(s.isDenoising()); }},
        {"denoise switch to its own value", {}, [](auto& a) { a.setDenoising(true); }, {std::string(kIsDenoising)},
            false, [](AppState& s) { EXPECT_TRUE(s.isDenoising()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each row, so no stored key, lock or rebuild carries over.
        PopoverRig rig;
        if (c.setup)
            c.setup(rig);
        // Cleared after the setup, whose setters store keys too. Only the action's own writes
        // remain to be compared.
        rig.defaults.clearJournal();
        // Also read after the setup, since a setter there may already have rebuilt the pipeline.
        const auto generation = rig.state->generation();
        PopoverActions actions(rig.state, rig.router, rig.center);
        c.act(actions);
        EXPECT_EQ(rig.defaults.writtenKeys(), c.writtenKeys);
        // Checks only whether the generation grew, so an action may rebuild more than once without
        // failing here.
        EXPECT_EQ(rig.state->generation() > generation, c.rebuilds);
        c.check(*rig.state);
        // None of these controls may open a window or activate the app.
        EXPECT_TRUE(rig.router.calls.empty());
    }
}

TEST(PopoverActions, EchoChipCyclesOffOnAutoAndBack)
{
    PopoverRig rig;
    PopoverActions actions(rig.state, rig.router, rig.center);
    // Starting from off makes three presses a full round: on, automatic, and off again.
    rig.state->setSelectedAEC(AEC::off);
    Strings labels;
    for (int i = 0; i < 3; ++i) {
        actions.cycleEchoMode();
        labels.push_back(aecChipLook(rig.state->selectedAEC()).label);
    }
    EXPECT_EQ(labels, (Strings{"Echo · On", "Echo · Auto", "Echo · Off"}));
    EXPECT_EQ(rig.state->selectedAEC(), AEC::off);
}

TEST(PopoverActions, PassiveLaunchChangesOnlyTheValues)
{
    // The same kind of actions as in the table above, but in a passive launch.
    PopoverRig rig(false);
    PopoverActions actions(rig.state, rig.router, rig.center);
    actions.selectPassthroughEngine();
    actions.cycleEchoMode();
    actions.toggleLock();
    actions.setDenoising(false);
    EXPECT_EQ(rig.state->selectedEngine(), Engine::off);
    // One press from the automatic default gives off, as in a normal launch.
    EXPECT_EQ(rig.state->selectedAEC(), AEC::off);
    EXPECT_TRUE(rig.state->enforceMic());
    EXPECT_FALSE(rig.state->isDenoising());
    EXPECT_TRUE(rig.defaults.journal().empty());
    // Still at its initial 0: neither start-up nor the four actions rebuilt anything.
    EXPECT_EQ(rig.state->generation(), 0u);
}

TEST(PopoverActions, SettingsOpenThenActivateAndTheUpdateAsksForAbout)
{
    PopoverRig rig;
    PopoverActions actions(rig.state, rig.router, rig.center);
    actions.openSettings();
    EXPECT_EQ(rig.router.calls, (Strings{"open settings", "activate"}));
    // The router keeps adding to its list, so the first action's calls are removed before the
    // second is measured.
    rig.router.calls.clear();
    actions.openSettingsForUpdate();
    // The request for the About pane comes last, after the same two calls that openSettings()
    // makes.
    EXPECT_EQ(rig.router.calls, (Strings{"open settings", "activate", "post about"}));
}

TEST(PopoverActions, VisibilityReachesTheLevelMonitor)
{
    PopoverRig rig;
    PopoverActions actions(rig.state, rig.router, rig.center);
    // The monitor belongs to the state and is only borrowed here. Its flag is checked next to the
    // one in PopoverActions because both have to agree.
    const auto& monitor = *rig.state->levelMonitor();
    actions.popoverVisibilityChanged(true);
    EXPECT_TRUE(actions.isPopoverVisible());
    EXPECT_TRUE(monitor.isPopoverVisible());
    actions.popoverDisappeared();
    EXPECT_FALSE(actions.isPopoverVisible());
    EXPECT_FALSE(monitor.isPopoverVisible());
    // A late report of the same value from the probe changes nothing more.
    const auto logged = rig.lines.size();
    // popoverDisappeared() has already reported false, so a repeat must be dropped; an unchanged
    // line count shows that nothing more was logged.
    actions.popoverVisibilityChanged(false);
    EXPECT_EQ(rig.lines.size(), logged);
}

// ---- the input device menu ----------------------------------------------------------------

std::string describe(const std::vector<InputDeviceMenu::Item>& items)
{
    using K = InputDeviceMenu::Item::Kind;
    // Flattens a menu into one string, so a whole menu can be compared at once. Entries are joined
    // by " | ", dividers become "---", a checked item gets "✓" in front and a disabled one "
    // (disabled)" behind. A chosen USB microphone reads "✓USB Microphone", for example.
    std::string out;
    for (const auto& item : items) {
        if (!out.empty())
            out += " | ";
        if (item.kind == K::divider)
            out += "---";
        else
            out += (item.checked ? "✓" : "") + item.text + (item.enabled ? "" : " (disabled)");
    }
    return out;
}

TEST(InputDeviceMenu, ContentsForDeviceSets)
{
    using D = AppState::Device;
    struct Case {
        const char* name;
        std::vector<D> devices;
        AppState::MicSelectionMode mode;
        // Gives the label a name for a pinned device that is no longer in the device list.
        std::vector<AppState::MicTierEntry> tierList;
        std::string menu;
        std::string_view symbol;
        std::string label;
        ColorRole nameColor;
        bool warning;
    };
    const D builtIn{1, "MacBook Pro Microphone", "BuiltIn_UID"}, usb{2, "USB Microphone", "USB_UID"};
    // The virtual devices' names mix upper and lower case and put the telling word in different
    // places, so the filter has to find it regardless of either.
    const D product{3, "Hushcaster", "Hushcaster_UID"}, lowerLoopback{4, "Rogue lOOPBACK Audio", "LB_UID"};
    const D vb{5, "vb-cable Output", "VB_UID"}, joy{6, "JoyCast Virtual", "JC_UID"}, sf{7, "Soundflower (2ch)", "SF_UID"};
    using M = AppState::MicSelectionMode;
    // "No input devices" appears only when the device list itself is empty. With nothing but
    // virtual devices the middle section is blank, which leaves two dividers side by side. A
    // pinned device that is absent takes its name from the tier list, or else reads "Pinned
    // device", and shows a warning. A pinned virtual device is present, so the label names it
    // without a warning, although the menu has no row for it and so no check mark.
    const Case cases[] = {
        {"no input devices", {}, M::tierList(), {},
            "✓By tier list (Auto) | --- | No input devices (disabled) | --- | Refresh devices", "mic", "No microphone",
            ColorRole::textPrimary, false},
        {"only virtual devices", {product, lowerLoopback, vb, joy, sf}, M::tierList(), {},
            "✓By tier list (Auto) | --- | --- | Refresh devices", "mic", "No microphone", ColorRole::textPrimary, false},
        {"real and virtual, tier list", {builtIn, product, lowerLoopback, usb}, M::tierList(), {},
            "✓By tier list (Auto) | --- | MacBook Pro Microphone | USB Microphone | --- | Refresh devices", "mic",
            "MacBook Pro Microphone", ColorRole::textPrimary, false},
        {"pinned to a present device", {builtIn, product, usb}, M::pinned("USB_UID"), {},
            "By tier list (Auto) | --- | MacBook Pro Microphone | ✓USB Microphone | --- | Refresh devices", "pin.fill",
            "USB Microphone", ColorRole::textPrimary, false},
        {"pinned to an unplugged device the tier list knows", {builtIn}, M::pinned("USB_UID"),
            {{"USB_UID", "USB Microphone (tier)"}},
            "By tier list (Auto) | --- | MacBook Pro Microphone | --- | Refresh devices", "pin.fill",
            "USB Microphone (tier)", ColorRole::textTertiary, true},
        {"pinned to an unknown unplugged device", {builtIn}, M::pinned("Gone_UID"), {},
            "By tier list (Auto) | --- | MacBook Pro Microphone | --- | Refresh devices", "pin.fill", "Pinned device",
            ColorRole::textTertiary, true},
        {"pinned to a virtual device", {builtIn, lowerLoopback}, M::pinned("LB_UID"), {},
            "By tier list (Auto) | --- | MacBook Pro Microphone | --- | Refresh devices", "pin.fill",
            "Rogue lOOPBACK Audio", ColorRole::textPrimary, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A passive launch does not act on the setters, so each row's made-up devices stay as they
        // are set.
        PopoverRig rig(false);
        auto& s = *rig.state;
        s.setInputDevices(c.devices);
        s.setMicTierList(c.tierList);
        s.setMicSelectionMode(c.mode);
        // No resolving happens in a passive launch, so the test selects the first device itself.
        // In the row with only virtual devices this selects the product, and the label must still
        // say "No microphone".
        if (!c.mode.isPinned() && !c.devices.empty())
            s.setSelectedInputUID(c.devices.front().uid);
        EXPECT_EQ(describe(InputDeviceMenu::items(s)), c.menu);
        const auto label = InputDeviceMenu::label(s);
        EXPECT_EQ(label.symbol, c.symbol);
        // The symbol's colour follows the mode alone, so a pin to an unplugged device keeps the
        // accent colour while its name fades.
        EXPECT_EQ(label.symbolColor, c.mode.isPinned() ? ColorRole::accent : ColorRole::textSecondary);
        EXPECT_EQ(label.name, c.label);
        EXPECT_EQ(label.nameColor, c.nameColor);
        EXPECT_EQ(label.warning, c.warning);
    }
}

TEST(InputDeviceMenu, ChoosingPinsOrReturnsToTheTierListAndStoresTheMode)
{
    PopoverRig rig;
    auto& s = *rig.state;
    const auto items = InputDeviceMenu::items(s);
    const auto device = std::ranges::find_if(items, [](const auto& i) { return i.text == "MacBook Pro Microphone"; });
    // The iterator is dereferenced below. It points into items, which therefore has to stay alive
    // until the last use.
    ASSERT_NE(device, items.end());
    rig.defaults.clearJournal();
    // Removes the selection made at start-up, so a selected microphone afterwards can only come
    // from the choice.
    s.setSelectedInputUID(std::nullopt);
    // Clearing the selection may itself be stored, so the journal is emptied after it.
    rig.defaults.clearJournal();
    InputDeviceMenu::choose(s, *device);
    EXPECT_EQ(s.micSelectionMode(), AppState::MicSelectionMode::pinned("BuiltInMic_UID"));
    EXPECT_EQ(s.selectedInputUID(), std::optional<std::string>("BuiltInMic_UID"));
    // The order counts: the mode is stored first, then the microphone resolved from it.
    EXPECT_EQ(rig.defaults.writtenKeys(),
        (Strings{std::string(settings::kMicSelectionMode), std::string(settings::kSelectedInputDeviceUID)}));
    // The same device again: stored again, nothing resolved.
    s.setSelectedInputUID(std::nullopt);
    rig.defaults.clearJournal();
    InputDeviceMenu::choose(s, *device);
    // Only a changed mode resolves the microphone. Choosing the same pin again stores the mode and
    // leaves the selection empty.
    EXPECT_EQ(rig.defaults.writtenKeys(), Strings{std::string(settings::kMicSelectionMode)});
    EXPECT_EQ(s.selectedInputUID(), std::nullopt);
    // The first item is "By tier list (Auto)". Going there from a pin does change the mode, so the
    // microphone is resolved again.
    InputDeviceMenu::choose(s, InputDeviceMenu::items(s).front());
    EXPECT_EQ(s.micSelectionMode(), AppState::MicSelectionMode::tierList());
    EXPECT_EQ(s.selectedInputUID(), std::optional<std::string>("BuiltInMic_UID"));
}

TEST(InputDeviceMenu, RefreshRelistsOutputsThenInputsThenLocksOnlyInANormalLaunch)
{
    for (bool runtime : {true, false}) {
        SCOPED_TRACE(runtime);
        // No virtual microphone yet: the lock has nothing to keep.
        PopoverRig rig(runtime, false);
        auto& s = *rig.state;
        // Echo is off so that only the missing virtual microphone can hold the lock back.
        s.setSelectedAEC(AEC::off);
        s.setEnforceMic(true);
        // The lock is already switched on but has no enforcer in either launch, which makes the
        // final check meaningful.
        ASSERT_EQ(s.inputEnforcer(), nullptr);
        // Counts are taken before the devices are added, so the expectations below are differences
        // and do not depend on what the rig starts with.
        const auto inputsBefore = s.inputDevices().size();
        const auto outputsBefore = s.outputDevices().size();
        rig.addVirtualMic();
        rig.world.addDevice({.uid = "Phones_UID", .name = "Headphones", .outputBuffers = {2}});
        // The last item is "Refresh devices"; choosing it is the only step that may relist.
        InputDeviceMenu::choose(s, InputDeviceMenu::items(s).back());
        // The virtual microphone has both an output and an input side, and the headphones have an
        // output only. That adds two outputs and one input in a normal launch and none in a
        // passive one.
        EXPECT_EQ(s.outputDevices().size(), outputsBefore + (runtime ? 2 : 0));
        EXPECT_EQ(s.inputDevices().size(), inputsBefore + (runtime ? 1 : 0));
        // The lock engages on the microphone the input refresh just found.
        EXPECT_EQ(s.inputEnforcer() != nullptr, runtime);
    }
}

// ---- the menu-bar label's first showing ------------------------------------------------------

TEST(MenuBarLabel, FirstShowingOpensAtMostOneWindow)
{
    struct Case {
        const char* name;
        // The full argument list including the program name, as the process would receive it.
        std::vector<std::string> arguments;
        bool onboardingCompleted;
        Strings calls;
    };
    // With both flags the settings window wins and onboarding stays closed. The onboarding flag
    // opens its window even after completion, while without a flag only an unfinished onboarding
    // does. A flag with "=1" attached is a different element and is ignored.
    const Case cases[] = {
        {"both flags", {"hushcaster", "--uitest-open-onboarding", "--uitest-open-settings"}, true,
            {"open settings", "activate"}},
        {"onboarding flag", {"hushcaster", "--uitest-open-onboarding"}, true, {"open onboarding", "activate"}},
        {"first launch", {"hushcaster"}, false, {"open onboarding", "activate"}},
        {"completed, no flag", {"hushcaster"}, true, {}},
        {"flag must be a whole element", {"hushcaster", "--uitest-open-settings=1"}, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PopoverRig rig(false);
        // Set for each row before the call, since openInitialWindow() reads it from the state to
        // recognise a first launch.
        rig.state->setOnboardingCompleted(c.onboardingCompleted);
        MenuBarLabel::openInitialWindow(c.arguments, *rig.state, rig.router);
        // Every window that opens is followed by "activate"; an empty list means the app starts
        // quietly in the menu bar.
        EXPECT_EQ(rig.router.calls, c.calls);
    }
}

} // namespace
} // namespace hushcaster
