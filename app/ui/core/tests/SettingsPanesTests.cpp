/*
 * Checks the settings window's pane models without drawing anything. A typical test builds a rig
 * with a simulated audio world and an AppState, lets a model describe itself as groups, rows and
 * controls, and then calls the callbacks those controls carry. Results are read back from
 * AppState, from the stored defaults or from a fresh description, because one taken earlier keeps
 * its old values. The diagnostics tests hand the About pane either scripted jobs, which finish as
 * the harness steps its time, or jobs on a LogUploader, whose end is found by polling on the main
 * actor.
 */
#include "SettingsRig.h"

#include "UploaderRig.h"

#include "platform/foundation/testing/LoopbackHttpServer.h"

#include <gmock/gmock.h>

#include <fstream>

namespace hushcaster {
namespace {

using namespace hushcaster::testing;
using ::testing::ElementsAre;
using platform::AVAuthorizationStatus;

// Keeps the order of the rows, so that ElementsAre on the result checks their sequence as well as
// their presence.
std::vector<std::string> rowTitles(const GroupContent& g)
{
    std::vector<std::string> out;
    for (const auto& r : g.rows)
        out.push_back(r.title);
    return out;
}

std::vector<std::string> groupTitles(const PaneLayout& pane)
{
    std::vector<std::string> out;
    for (const auto* g : pane.groups())
        out.push_back(g->title);
    return out;
}

// Labels are what the user reads; the strings that onSelect takes are separate, as "dark" is for
// the label "Dark".
std::vector<std::string> optionLabels(const PickerControl& picker)
{
    std::vector<std::string> out;
    for (const auto& o : picker.options)
        out.push_back(o.label);
    return out;
}

// ---- the window -----------------------------------------------------------------------

TEST(SettingsWindowModel, FollowsTheOpenSectionNotificationOnlyForASection)
{
    NotificationCenter center;
    int changes = 0;
    {
        // The inner scope ends the model's life before the last post while the center lives on, so
        // a subscription left behind would call into a destroyed model.
        SettingsModel model(center);
        model.onSectionChanged = [&] { ++changes; };
        EXPECT_EQ(model.section(), SettingsSection::general);
        // An empty any, a string and an int: the section moves only for an any that holds the enum
        // type itself, so even the text "about" leaves General shown. The checks follow each post
        // directly, so they also need the delivery to happen inside post().
        for (std::any object : {std::any{}, std::any(std::string("about")), std::any(3)}) {
            center.post(kOpenSettingsSectionNotification, object);
            EXPECT_EQ(model.section(), SettingsSection::general);
        }
        center.post(kOpenSettingsSectionNotification, SettingsSection::about);
        EXPECT_EQ(model.section(), SettingsSection::about);
        center.post(kOpenSettingsSectionNotification, SettingsSection::about); // already shown: nothing
        EXPECT_EQ(changes, 1);
    }
    // The model is gone: a post reaches nobody, and a new model starts on General.
    center.post(kOpenSettingsSectionNotification, SettingsSection::audio);
    SettingsModel again(center);
    EXPECT_EQ(again.section(), SettingsSection::general);
}

TEST(SettingsWindowModel, StatusNotesStandInTheirOrder)
{
    SettingsRig rig;
    auto state = rig.make(false);
    EXPECT_TRUE(SettingsModel::statusNotes(*state).empty());
    // The setters run in the reverse of the expected order, so a list built by order of arrival
    // would fail the check below.
    state->setDriverUpdateMessage("Updating the driver…");
    state->setVpioRecoveryPaused(true);
    state->setPipelineStartWarning("Audio is taking longer than expected to start.");
    EXPECT_THAT(SettingsModel::statusNotes(*state),
        ElementsAre("Audio is taking longer than expected to start.", std::string(SettingsModel::kEchoRecoveryNote),
            "Updating the driver…"));
    // Clearing the pause drops its own note and leaves the other two, hence a size of 2.
    state->setVpioRecoveryPaused(false);
    EXPECT_EQ(SettingsModel::statusNotes(*state).size(), 2u);
}

// ---- General --------------------------------------------------------------------------

TEST(GeneralPane, RowsAndWhatTheyWrite)
{
    SettingsRig rig;
    auto state = rig.make();
    GeneralPaneModel model(state);
    auto pane = model.describe();
    EXPECT_EQ(std::get<HeaderContent>(pane.blocks[0]).title, "General");
    EXPECT_THAT(groupTitles(pane), ElementsAre("Startup", "Appearance", "Notifications"));
    EXPECT_THAT(rowTitles(*pane.group("Appearance")), ElementsAre("Show in menu bar", "Show in Dock", "Theme"));
    // Shown as on but disabled: the row tells the user that the menu bar item is there without
    // letting them switch it off.
    const auto& menuBar = control<SwitchControl>(*pane.row("Show in menu bar"));
    EXPECT_TRUE(menuBar.on);
    EXPECT_FALSE(menuBar.enabled);
    // The last flag marks the bottom row of a group. Theme is the third of three rows and has it,
    // while Show in Dock, the second, has not.
    EXPECT_TRUE(pane.row("Theme")->last);
    EXPECT_FALSE(pane.row("Show in Dock")->last);
    const auto& theme = control<PickerControl>(*pane.row("Theme"));
    EXPECT_THAT(optionLabels(theme), ElementsAre("Auto (system)", "Light", "Dark"));
    EXPECT_EQ(theme.width, 220);

    // The four callbacks come from a description made before any write, so each must work on its
    // own and not depend on the pane being described again in between.
    rig.onMain([&] {
        theme.onSelect("dark");
        control<SwitchControl>(*pane.row("Show in Dock")).onChange(true);
        control<SwitchControl>(*pane.row("Alert on engine errors")).onChange(false);
        control<SwitchControl>(*pane.row("Start denoising on launch")).onChange(false);
    });
    EXPECT_EQ(state->appearance(), AppStateAppearance::dark);
    EXPECT_TRUE(state->showInDock());
    // The Dock switch reaches beyond the stored setting: the application's activation policy has
    // to become regular in the same step.
    EXPECT_EQ(rig.app.activationPolicy(), platform::ActivationPolicy::regular);
    EXPECT_FALSE(state->notifyOnErrors());
    EXPECT_FALSE(state->startOnLaunch());
    // Described anew, because the earlier description still holds the theme that was selected
    // before the write.
    pane = model.describe();
    EXPECT_EQ(control<PickerControl>(*pane.row("Theme")).selected, "dark");
}

TEST(GeneralPane, LaunchAtLoginShowsTheStateAndTheLastFailure)
{
    // One click on "Launch at login" with a scripted outcome, and what the pane must show
    // afterwards.
    struct Case {
        const char* name;
        bool runtime;
        // The failure text that the login item reports when asked to register; with none set, the
        // registration goes through.
        std::optional<std::string> registerError;
        // The status the login item takes on after a registration that does not fail. With
        // requiresApproval the call succeeds and yet the switch stays off, without an error line.
        platform::SMAppServiceStatus afterRegister;
        std::optional<bool> shownOn; // none: as before the click
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"succeeds", true, {}, platform::SMAppServiceStatus::enabled, true, {}},
        {"waits for approval", true, {}, platform::SMAppServiceStatus::requiresApproval, false, {}},
        {"fails", true, "Operation not permitted", platform::SMAppServiceStatus::enabled, std::nullopt,
            "Couldn't update Login Items: Operation not permitted"},
        {"passive", false, {}, platform::SMAppServiceStatus::enabled, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsRig rig;
        auto state = rig.make(c.runtime);
        rig.loginItem.registerError = c.registerError;
        rig.loginItem.statusAfterRegister = c.afterRegister;
        // Emptied before the call that turns the setting off, so that in the passive case the
        // empty list at the end shows that neither turning it off nor turning it on reached the
        // login item.
        rig.loginItem.calls.clear();
        rig.onMain([&] { state->applyLaunchAtLogin(false); });
        GeneralPaneModel model(state);
        // Read before the click, since the failing case has no fixed value to expect: a refused
        // registration must leave the switch as it was here.
        const bool before = control<SwitchControl>(*model.describe().row("Launch at login")).on;
        rig.onMain([&] { control<SwitchControl>(*model.describe().row("Launch at login")).onChange(true); });
        auto pane = model.describe();
        EXPECT_EQ(control<SwitchControl>(*pane.row("Launch at login")).on, c.shownOn.value_or(before));
        EXPECT_EQ(model.loginError(), c.error);
        // A red text block in the pane counts as the error line. The comparison works in both
        // directions, so the cases without an error also show that no red text appears.
        const bool errorShown = std::any_of(pane.blocks.begin(), pane.blocks.end(), [](const BlockContent& b) {
            const auto* t = std::get_if<TextContent>(&b);
            return t && t->color == SettingsColor::red;
        });
        EXPECT_EQ(errorShown, c.error.has_value());
        if (!c.runtime) {
            EXPECT_TRUE(rig.loginItem.calls.empty());
        }
    }
}

TEST(GeneralPane, ASuccessClearsTheLoginError)
{
    SettingsRig rig;
    auto state = rig.make();
    GeneralPaneModel model(state);
    // Two failures in a row come first, to show that the newer message replaces the older one; the
    // success after them has to empty the line.
    rig.loginItem.registerError = "first";
    rig.onMain([&] { model.setLaunchAtLogin(true); });
    rig.loginItem.registerError = "second";
    rig.onMain([&] { model.setLaunchAtLogin(true); });
    EXPECT_EQ(model.loginError(), "Couldn't update Login Items: second");
    rig.loginItem.registerError.reset();
    rig.onMain([&] { model.setLaunchAtLogin(true); });
    EXPECT_EQ(model.loginError(), std::nullopt);
    // A new pane starts without it.
    EXPECT_EQ(GeneralPaneModel(state).loginError(), std::nullopt);
}

// ---- Permissions ----------------------------------------------------------------------

TEST(PermissionsPane, MapsTheAuthorizationAndFindsTheDriverByName)
{
    // The last entry casts 7, which is none of the four statuses named above it, so the mapping
    // needs an answer for values it does not know: unknown, not denied.
    const std::pair<AVAuthorizationStatus, PermissionStatus> mapping[] = {
        {AVAuthorizationStatus::restricted, PermissionStatus::denied},
        {AVAuthorizationStatus::denied, PermissionStatus::denied},
        {AVAuthorizationStatus::notDetermined, PermissionStatus::pending},
        {AVAuthorizationStatus::authorized, PermissionStatus::granted},
        {static_cast<AVAuthorizationStatus>(7), PermissionStatus::unknown},
    };
    for (auto [in, out] : mapping)
        EXPECT_EQ(PermissionsPaneModel::micStatusFor(in), out);

    SettingsRig rig;
    auto state = rig.make();
    rig.authorization.status = AVAuthorizationStatus::notDetermined;
    int opened = 0;
    PermissionsPaneModel model(state, rig.authorization, [&] { ++opened; });
    auto pane = model.describe();
    EXPECT_EQ(control<PillControl>(*pane.row("Microphone access")).status, PermissionStatus::pending);
    // Pending here means that nobody has looked yet: no refresh has run, and the one further down
    // turns the driver's status into denied.
    EXPECT_EQ(control<PillControl>(*pane.row("Hushcaster virtual audio driver")).status, PermissionStatus::pending);
    // Index 1 is the second control at the right of the row: the pill stands at 0 and the button
    // follows it.
    control<ButtonControl>(*pane.row("Microphone access"), 1).action();
    EXPECT_EQ(opened, 1);

    // One call serves both rows: refreshMicStatus reads the authorization and also looks for the
    // driver, which it reports as denied when no output carries the name.
    model.refreshMicStatus(); // no output devices at all
    EXPECT_EQ(model.micStatus(), PermissionStatus::pending);
    EXPECT_EQ(model.driverStatus(), PermissionStatus::denied);

    // A newly installed driver shows only once AppState lists the outputs again.
    rig.addOutput("HC", "HUSHCASTER", platform::kAudioDeviceTransportTypeVirtual);
    // The new output is named in capitals, so the search by name must ignore case. The next
    // refresh takes up the changed authorization at once, while the driver is still sought in the
    // list AppState made before the device came.
    rig.authorization.status = AVAuthorizationStatus::authorized;
    model.refreshMicStatus();
    EXPECT_EQ(model.driverStatus(), PermissionStatus::denied);
    EXPECT_EQ(model.micStatus(), PermissionStatus::granted);
    // The row's own button makes AppState list its outputs again, which is the step that the plain
    // refresh above leaves out.
    rig.onMain([&] { control<ButtonControl>(*model.describe().row("Hushcaster virtual audio driver"), 1).action(); });
    EXPECT_EQ(model.driverStatus(), PermissionStatus::granted);
    EXPECT_EQ(pillLabel(PermissionStatus::pending), "Not set");
    EXPECT_EQ(pillLabel(PermissionStatus::unknown), "Unknown");
}

TEST(PermissionsPane, RefreshInThePassiveModeListsNothing)
{
    SettingsRig rig;
    auto state = rig.make(false);
    rig.addOutput("HC", "Hushcaster", platform::kAudioDeviceTransportTypeVirtual);
    PermissionsPaneModel model(state, rig.authorization, {});
    // The device is present in the world, but a passive state must not list it. The model
    // therefore has nothing to search and answers denied, although a running application would
    // find the driver.
    rig.onMain([&] { model.refreshDriverStatus(); });
    EXPECT_TRUE(state->outputDevices().empty());
    EXPECT_EQ(model.driverStatus(), PermissionStatus::denied);
}

// ---- Audio ----------------------------------------------------------------------------

TEST(AudioPane, OffersOnlyVirtualOutputs)
{
    using D = AppState::Device;
    // The outputs that AppState would list, and the labels the route picker must then offer, in
    // the same order.
    struct Case {
        const char* name;
        std::vector<D> outputs;
        std::vector<std::string> labels;
    };
    // The entries give an id, a name and a uid but no transport type, so virtual outputs have to
    // be recognised from these. Of the four outputs in the last case the built-in one is dropped
    // and three remain; where nothing remains, a single hint to install the driver takes their
    // place.
    const Case cases[] = {
        {"none", {}, {"Install Hushcaster driver"}},
        {"only physical", {{1, "MacBook Speakers", "spk"}, {2, "USB Headphones", "usb"}}, {"Install Hushcaster driver"}},
        {"physical and virtual",
            {{1, "Built-in Output", "spk"}, {2, "Hushcaster", "HC"}, {3, "loopback audio", "LB"},
                {4, "VB-Cable", "VB"}},
            {"Hushcaster", "loopback audio", "VB-Cable"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> labels;
        for (const auto& o : AudioPaneModel::outputOptions(c.outputs))
            labels.push_back(o.label);
        EXPECT_EQ(labels, c.labels);
    }
    EXPECT_EQ(AudioPaneModel::outputOptions({})[0].value, "");
}

TEST(AudioPane, PickersShowAndWriteAppState)
{
    SettingsRig rig;
    // Both outputs are added before make(), so AppState can list them as it starts. The picker
    // then shows "HC" as selected without a click, and the built-in output is not offered.
    rig.addOutput("spk", "Built-in Output");
    rig.addOutput("HC", "Hushcaster", platform::kAudioDeviceTransportTypeVirtual);
    auto state = rig.make();
    int restarts = 0;
    AudioPaneModel model(state, [&] { ++restarts; });
    auto pane = model.describe();
    EXPECT_EQ(std::get<HeaderContent>(pane.blocks[0]).subtitle, "Microphones, routing, engines and processing.");
    EXPECT_EQ(std::get<EmbeddedContent>(pane.blocks[1]).spaceBelow, 18);
    // There is no input device in this test, so nothing is captured and the "Interface channels"
    // group, which would follow the first one, is missing.
    EXPECT_THAT(groupTitles(pane),
        ElementsAre("Microphone selection", "Tier list", "Routing", "Processing", "Troubleshooting"));
    const auto& route = control<PickerControl>(*pane.row("Route to"));
    EXPECT_THAT(optionLabels(route), ElementsAre("Hushcaster"));
    EXPECT_EQ(route.selected, "HC");
    EXPECT_THAT(optionLabels(control<PickerControl>(*pane.row("Denoiser engine"))),
        ElementsAre("Noise Suppression", "Off (passthrough)"));
    const auto& activation = control<PickerControl>(*pane.row("Neural processing"));
    EXPECT_EQ(activation.style, PickerControl::Style::segmented);
    EXPECT_EQ(activation.width, 240);
    const auto& echo = control<PickerControl>(*pane.row("Echo cancellation"));
    EXPECT_THAT(optionLabels(echo), ElementsAre("Off", "On", "Auto"));
    EXPECT_EQ(echo.selected, "auto");
    EXPECT_EQ(echo.width, 200);

    // The checks stand inside the same onMain call as the click, so they see the state directly
    // after it, before other work on the main actor can run.
    rig.onMain([&] {
        route.onSelect(""); // the hint or nothing: no device
        EXPECT_EQ(state->selectedOutputUID(), std::nullopt);
        // No output selected: nothing shows as current.
        EXPECT_EQ(control<PickerControl>(*model.describe().row("Route to")).selected, "");
    });
    // These controls still come from the first description; picking a route in between must not
    // make their callbacks stale.
    rig.onMain([&] {
        echo.onSelect("voiceProcessing");
        activation.onSelect("alwaysOn");
        control<PickerControl>(*pane.row("Denoiser engine")).onSelect("off");
        control<ButtonControl>(*pane.row("Restart virtual mic")).action();
    });
    EXPECT_EQ(state->selectedAEC(), AppStateAECMode::voiceProcessing);
    EXPECT_EQ(state->processingActivationMode(), AppStateProcessingActivationMode::alwaysOn);
    EXPECT_EQ(state->selectedEngine(), AppStateEngine::off);
    EXPECT_EQ(restarts, 1);
    // The choice is stored as the same text that the picker uses for its option, so a renamed
    // option value would no longer match settings already saved.
    EXPECT_EQ(rig.defaults.string("Hushcaster.SelectedAECMode"), "voiceProcessing");
}

// ---- AirPods --------------------------------------------------------------------------

TEST(AirPodsPane, StatusFollowsTheBluetoothRoute)
{
    using platform::UInt32;
    constexpr UInt32 blue = platform::kAudioDeviceTransportTypeBluetooth;
    constexpr UInt32 blea = platform::kAudioDeviceTransportTypeBluetoothLE;
    constexpr UInt32 usb = platform::kAudioDeviceTransportTypeUSB;
    constexpr UInt32 wired = platform::kAudioDeviceTransportTypeBuiltIn;
    // The default devices' transports and whether the pane should call the AirPods active. An
    // output or input of none leaves the world without that default device.
    struct Case {
        const char* name;
        std::optional<UInt32> output, input;
        bool failTransportRead;
        bool active;
    };
    // Bluetooth on one side is enough, classic or low energy. The last case has it on both sides
    // and still counts as inactive, because the transport cannot be read.
    const Case cases[] = {
        {"Bluetooth output only", blue, wired, false, true},
        {"Bluetooth LE input only", wired, blea, false, true},
        {"wired and USB", wired, usb, false, false},
        {"no defaults", {}, {}, false, false},
        {"transport unreadable", blue, blue, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsRig rig;
        if (c.output)
            rig.world.setDefaultOutputDevice(rig.addOutput("out", "Output", *c.output));
        if (c.input)
            rig.world.setDefaultInputDevice(rig.addInput("in", "Input", 1, *c.input));
        auto state = rig.make(false);
        // Injected after make(), so that the devices are set up normally and the transport reads
        // made from here on, for the model, are the ones that fail.
        if (c.failTransportRead)
            rig.world.injectHalFault({.selector = platform::kAudioDevicePropertyTransportType});
        AirPodsPaneModel model(state);
        auto pane = model.describe();
        const auto& row = *pane.row("AirPods");
        EXPECT_EQ(row.subtitle, c.active ? "Connected and active." : "Not the active audio device right now.");
        EXPECT_EQ(control<PillControl>(row).status, c.active ? PermissionStatus::granted : PermissionStatus::unknown);
        rig.world.clearFaults();
    }
}

TEST(AirPodsPane, TheSwitchWritesTheSetting)
{
    SettingsRig rig;
    auto state = rig.make();
    AirPodsPaneModel model(state);
    // The switch is described as on only after the write; the two checks after it compare a new
    // description and the stored value with AppState.
    rig.onMain([&] { control<SwitchControl>(*model.describe().row("Mute with AirPods gesture")).onChange(true); });
    EXPECT_TRUE(state->airpodsMuteControlEnabled());
    EXPECT_TRUE(control<SwitchControl>(*model.describe().row("Mute with AirPods gesture")).on);
    EXPECT_EQ(rig.defaults.boolean("Hushcaster.AirPodsMuteControl"), true);
}

// ---- Microphones ----------------------------------------------------------------------

TEST(MicrophonesSection, ChannelOptions)
{
    // A device with n channels gives one automatic entry, n single inputs and a pair for each two
    // full channels. Five channels make 1 + 5 + 2 = 8 options, and the odd fifth input belongs to
    // no pair.
    const std::pair<int, std::vector<std::string>> cases[] = {
        {0, {"Automatic"}},
        {1, {"Automatic", "Input 1"}},
        {2, {"Automatic", "Input 1", "Input 2", "Inputs 1\u20132"}},
        {5, {"Automatic", "Input 1", "Input 2", "Input 3", "Input 4", "Input 5", "Inputs 1\u20132", "Inputs 3\u20134"}},
    };
    for (const auto& [n, labels] : cases) {
        std::vector<std::string> got;
        for (const auto& o : MicrophonesSectionModel::channelOptions(n))
            got.push_back(o.first);
        EXPECT_EQ(got, labels) << n << " channels";
    }
    // The pairs follow the single inputs, so the last option for five channels is "Inputs 3–4",
    // which is stored as stereoPair(2).
    EXPECT_EQ(MicrophonesSectionModel::channelOptions(5).back().second, InputChannelSelection::stereoPair(2));
}

// A rig with four inputs: a USB interface with four channels, a built-in microphone, and two more,
// "LOOPBACK Audio" and "Hushcaster", that the section must not offer as microphones. The devices
// are added before make(), so that AppState finds them when it starts.
struct MicRig : SettingsRig {
    MicRig()
    {
        addInput("usb", "USB Interface", 4, platform::kAudioDeviceTransportTypeUSB);
        addInput("bi", "Built-in Microphone");
        addInput("lb", "LOOPBACK Audio");
        addInput("HC", "Hushcaster");
        addOutput("HCout", "Hushcaster", platform::kAudioDeviceTransportTypeVirtual);
        world.setDefaultOutputDevice(*world.deviceID("HCout"));
        make();
    }
    MicrophonesSectionModel model() { return MicrophonesSectionModel(state); }
};

TEST(MicrophonesSection, GroupsFollowTheDevicesAndTheTierList)
{
    MicRig rig;
    auto model = rig.model();
    auto groups = model.groups();
    ASSERT_EQ(groups.size(), 3u); // nothing captured: no channel group
    EXPECT_EQ(groups[1].title, "Tier list");
    EXPECT_THAT(rowTitles(groups[1]), ElementsAre("No mics ranked yet"));
    EXPECT_TRUE(groups[1].rows[0].right.empty());
    // The USB interface was added first and yet comes second, so the rows do not follow the order
    // of adding. The loopback and Hushcaster inputs are left out, since ranking them would capture
    // the application's own or another program's output.
    EXPECT_THAT(rowTitles(groups[2]), ElementsAre("Built-in Microphone", "USB Interface"));
    // Nothing is captured and the mode is the tier list: the mode picker is off.
    EXPECT_FALSE(control<PickerControl>(groups[0].rows[0]).enabled);

    rig.onMain([&] {
        control<ButtonControl>(groups[2].rows[1]).action(); // add USB Interface
        control<ButtonControl>(groups[2].rows[1]).action(); // a second click before the redraw
    });
    // Two clicks, one entry: adding a microphone that is already ranked changes nothing. The entry
    // is also captured at once, which brings in the channel group at index 1 and moves the groups
    // after it up by one.
    ASSERT_EQ(rig.state->micTierList().size(), 1u);
    EXPECT_EQ(rig.state->selectedInputUID(), "usb");
    groups = model.groups();
    ASSERT_EQ(groups.size(), 4u);
    EXPECT_EQ(groups[1].title, "Interface channels");
    EXPECT_THAT(rowTitles(groups[2]), ElementsAre("1.  USB Interface"));
    // A ranked microphone leaves the group of those that can be added, so the built-in one,
    // formerly first of two rows, is now also the last.
    EXPECT_THAT(rowTitles(groups[3]), ElementsAre("Built-in Microphone"));
    EXPECT_TRUE(groups[3].rows[0].last);
    EXPECT_TRUE(control<PickerControl>(groups[0].rows[0]).enabled);
}

// The mode picker is off only while nothing is captured on the tier list:
// pinned to a microphone that went away, the user can still go back.
TEST(MicrophonesSection, TheModePickerStaysOnWhilePinnedToAMissingMicrophone)
{
    MicRig rig;
    auto model = rig.model();
    rig.onMain([&] { rig.state->setMicTierList({{"usb", "USB Interface"}}); });
    // The mode picker's values are the strings "true" for pinned and "false" for the tier list.
    // Pinning takes the microphone that is captured at that moment, here the USB interface.
    rig.onMain([&] { control<PickerControl>(model.groups()[0].rows[0]).onSelect("true"); });
    ASSERT_EQ(rig.state->micSelectionMode(), AppState::MicSelectionMode::pinned("usb"));
    // The Hushcaster input stays in the world, and still nothing is captured afterwards: it must
    // not be taken as a fallback, even when it is the last input left.
    for (const char* uid : {"usb", "bi", "lb"})
        rig.world.removeDevice(*rig.world.deviceID(uid));
    rig.refresh();
    rig.onMain([&] { rig.state->resolveCaptureMic(); });
    ASSERT_EQ(rig.state->selectedInputUID(), std::nullopt);
    ASSERT_TRUE(rig.state->micSelectionMode().isPinned());
    // Copied, so that the row and its callback outlive the description they come from and can
    // still be clicked below.
    const auto mode = model.groups()[0].rows[0];
    EXPECT_TRUE(control<PickerControl>(mode).enabled);
    rig.onMain([&] { control<PickerControl>(mode).onSelect("false"); });
    EXPECT_FALSE(rig.state->micSelectionMode().isPinned());
}

TEST(MicrophonesSection, TierListEditing)
{
    MicRig rig;
    auto model = rig.model();
    rig.onMain([&] {
        rig.state->setMicTierList({{"usb", "USB Interface"}, {"gone", "Old Headset"}, {"bi", "Built-in Microphone"}});
    });
    // The tier list is at index 2 here because the USB interface is captured and its channel group
    // stands before it.
    auto tiers = model.groups()[2];
    ASSERT_EQ(tiers.title, "Tier list");
    EXPECT_THAT(rowTitles(tiers), ElementsAre("1.  USB Interface", "2.  Old Headset", "3.  Built-in Microphone"));
    // First up and last down are disabled; remove never is.
    EXPECT_TRUE(control<IconButtonControl>(tiers.rows[0], 0).disabled);
    // The icon buttons of a tier row are, by index, 0 for up, 1 for down and 2 for remove.
    EXPECT_FALSE(control<IconButtonControl>(tiers.rows[0], 1).disabled);
    EXPECT_TRUE(control<IconButtonControl>(tiers.rows[2], 1).disabled);
    EXPECT_FALSE(control<IconButtonControl>(tiers.rows[2], 2).disabled);
    EXPECT_EQ(control<IconButtonControl>(tiers.rows[2], 2).tint, SettingsColor::red);
    // The unplugged entry keeps its place, says so and is dimmed.
    EXPECT_EQ(tiers.rows[1].subtitle, "Disconnected — kept in your list.");
    // The unplugged entry is dimmed at its controls but keeps its number, so the built-in
    // microphone stays third and does not move up to second.
    EXPECT_DOUBLE_EQ(tiers.rows[1].rightOpacity, 0.55);
    EXPECT_EQ(tiers.rows[0].subtitle, std::nullopt);
    EXPECT_TRUE(tiers.rows[2].last);

    rig.onMain([&] {
        // With three entries, moving index 0 up gives -1 and moving index 2 down gives 3. Both
        // targets lie outside the list, so the order has to stay as it is.
        model.moveTierEntry(0, -1); // nothing
        model.moveTierEntry(2, +1); // nothing
        // The move swaps the entry with its neighbour above, even though that one is disconnected:
        // usb, gone, bi becomes usb, bi, gone.
        control<IconButtonControl>(tiers.rows[2], 0).action(); // Built-in up
    });
    std::vector<std::string> uids;
    for (const auto& e : rig.state->micTierList())
        uids.push_back(e.uid);
    EXPECT_THAT(uids, ElementsAre("usb", "bi", "gone"));
    rig.onMain([&] {
        // The list can be set with the same uid twice. Removal goes by uid and not by position, so
        // both "bi" entries disappear in one call and the USB interface alone remains.
        rig.state->setMicTierList({{"bi", "Built-in Microphone"}, {"usb", "USB Interface"}, {"bi", "Built-in Microphone"}});
        model.removeTierEntry("bi");
    });
    EXPECT_EQ(rig.state->micTierList(), (std::vector<AppState::MicTierEntry>{{"usb", "USB Interface"}}));
    // The stored bytes are compared exactly: compact JSON without spaces, with the name before the
    // uid in each entry. A change of key order or spacing would fail here.
    EXPECT_EQ(rig.defaults.data("Hushcaster.MicTierList"),
        platform::UserDefaults::dataFromString(R"([{"name":"USB Interface","uid":"usb"}])"));
}

TEST(MicrophonesSection, PinningAndChannelChoice)
{
    MicRig rig;
    auto model = rig.model();
    rig.onMain([&] { rig.state->setMicTierList({{"usb", "USB Interface"}}); });
    // The ranked interface is captured with its four inputs, and this count decides which options
    // the channel picker offers below.
    ASSERT_EQ(rig.state->captureChannelCount(), 4);

    rig.onMain([&] { control<PickerControl>(model.groups()[0].rows[0]).onSelect("true"); });
    EXPECT_EQ(rig.state->micSelectionMode(), AppState::MicSelectionMode::pinned("usb"));
    auto mode = model.groups()[0].rows[0];
    EXPECT_EQ(mode.icon, "pin.fill");
    EXPECT_EQ(mode.subtitle, "Locked to USB Interface.");
    rig.onMain([&] { control<PickerControl>(mode).onSelect("false"); });
    EXPECT_EQ(model.groups()[0].rows[0].icon, "list.number");
    EXPECT_EQ(model.groups()[0].rows[0].subtitle, "Capture the highest-ranked connected mic from your tier list.");

    // Echo off: the channel picker is free.
    rig.onMain([&] { rig.state->setSelectedAEC(AppStateAECMode::off); });
    auto channels = model.groups()[1].rows[0];
    auto picker = control<PickerControl>(channels);
    EXPECT_TRUE(picker.enabled);
    EXPECT_EQ(channels.subtitle, "Choose the input connected to your microphone. Wide interfaces default to input 1.");
    EXPECT_EQ(picker.selected, "automatic");
    // Four channels give one automatic entry, four single inputs and two pairs, so 1 + 4 + 2 = 7.
    EXPECT_EQ(picker.options.size(), 7u);
    // The picker knows its options as text, so "stereoPair:2" has to be turned into the selection
    // and, when the pane is described again, back into the same text. If the two directions
    // differed, the picker would show no current option.
    rig.onMain([&] { picker.onSelect("stereoPair:2"); });
    EXPECT_EQ(rig.state->inputChannelSelection(), InputChannelSelection::stereoPair(2));
    EXPECT_EQ(control<PickerControl>(model.groups()[1].rows[0]).selected, "stereoPair:2");

    // Echo on: disabled, still showing the stored choice, and saying why.
    rig.onMain([&] { rig.state->setSelectedAEC(AppStateAECMode::voiceProcessing); });
    channels = model.groups()[1].rows[0];
    EXPECT_FALSE(control<PickerControl>(channels).enabled);
    EXPECT_EQ(control<PickerControl>(channels).selected, "stereoPair:2");
    EXPECT_EQ(channels.subtitle,
        "Echo processing mixes the device to mono. Choose Echo Off to select individual inputs.");
}

// ---- About ----------------------------------------------------------------------------

// Diagnostics jobs whose outcome a test scripts; each job waits until the
// test lets it finish.
struct ScriptedJobs final : DiagnosticsJobs {
    platform::Task<bool> exportArchive(bool lastFiveMinutes) override
    {
        // Recorded ahead of the wait, so that a test can see which job was asked for while it is
        // still running.
        calls.push_back(lastFiveMinutes ? "export recent" : "export full");
        // One second of the harness's time; the tests step two seconds when they want the job to
        // be over.
        co_await platform::sleepFor(std::chrono::seconds(1));
        // A set error takes precedence over the saved flag, as it does over the id in the upload.
        if (error)
            throw *error;
        co_return saved;
    }
    platform::Task<std::optional<std::string>> upload(bool lastFiveMinutes) override
    {
        calls.push_back(lastFiveMinutes ? "upload recent" : "upload full");
        co_await platform::sleepFor(std::chrono::seconds(1));
        if (error)
            throw *error;
        co_return id;
    }
    std::vector<std::string> calls;
    // False stands for a save that the user cancelled, which is not an error.
    bool saved = true;
    std::optional<std::string> id;
    std::optional<LogUploader::UploadError> error;
};

struct AboutRig : SettingsRig {
    // Records openings and activations in one list, so that their order can be checked. It drops
    // dismissals and reports each window as closed.
    struct NoWindows final : WindowRouter {
        void openWindow(std::string_view id) override { calls.push_back("open " + std::string(id)); }
        void dismissWindow(std::string_view) override {}
        bool isOpen(std::string_view) const override { return false; }
        void activate() override { calls.push_back("activate"); }
        std::vector<std::string> calls;
    };
    AboutRig() { make(false); }
    // The callbacks hold the rig through this, so the rig must outlive the pane. The resource
    // lookup is handed over here and has to be set before this call; tmp, tmpFailure and
    // fileManagerAnswers are read each time a callback runs, so a test may change them on a living
    // pane.
    std::shared_ptr<AboutPaneModel> about(DiagnosticsJobs& jobs)
    {
        return AboutPaneModel::make(state,
            {harness.main(), harness.scheduler(), jobs, UpdaterCoordinator::makePassive(harness.main()), router,
                [this] { ++quits; }, resources,
                [this] {
                    if (tmpFailure)
                        throw std::runtime_error(*tmpFailure);
                    return tmp;
                },
                [this](const std::filesystem::path& p, std::function<void(bool)> answered) {
                    // The path is noted before the answer is given, so revealed also lists
                    // attempts that the file manager refused. The answer arrives within the call,
                    // and a test can read the status line straight away.
                    revealed.push_back(p);
                    answered(fileManagerAnswers);
                },
                [this](std::string_view url) {
                    opened.emplace_back(url);
                    return true;
                },
                "1.4.2"});
    }
    NoWindows router;
    int quits = 0;
    std::function<std::optional<std::filesystem::path>(std::string_view, std::string_view)> resources =
        [](std::string_view, std::string_view) { return std::nullopt; };
    std::filesystem::path tmp;
    std::optional<std::string> tmpFailure; // the temporary folder cannot be had
    std::vector<std::filesystem::path> revealed;
    bool fileManagerAnswers = true;
    std::vector<std::string> opened;
};

// Gives one flag for each Diagnostics row, in order. The pane must contain that group, since the
// result of the search is used without a check.
std::vector<bool> diagnosticsEnabled(const PaneLayout& pane)
{
    std::vector<bool> out;
    for (const auto& r : pane.group("Diagnostics")->rows)
        out.push_back(control<ButtonControl>(r).enabled);
    return out;
}

TEST(AboutPane, FlashTexts)
{
    using E = LogUploader::UploadError;
    // What the scripted job is given and the line the pane shows when it has ended. The saved flag
    // matters to an export only and the id to an upload only; an error applies to both.
    struct Case {
        const char* name;
        bool upload;
        bool saved;
        std::optional<std::string> id;
        std::optional<E> error;
        std::optional<std::string> flash;
    };
    const Case cases[] = {
        {"saved", false, true, {}, {}, "Saved locally. Nothing was uploaded."},
        {"cancelled keeps the old line", false, false, {}, {}, "Uploaded. Reference id: earlier"},
        {"export fails", false, true, {}, E::zipFailed(), "Export failed: Couldn't build the log archive."},
        {"uploaded with an id", true, true, "R-42", {}, "Uploaded. Reference id: R-42"},
        {"uploaded with an empty id", true, true, "", {}, "Uploaded. Thanks!"},
        {"uploaded without an id", true, true, {}, {}, "Uploaded. Thanks!"},
        {"server", true, true, {}, E::server(503, "busy"), "Upload failed: Server returned 503: busy"},
        {"network", true, true, {}, E::network("Couldn't connect to server"),
            "Upload failed: Couldn't connect to server"},
        {"no archive", true, true, {}, E::zipFailed(), "Upload failed: Couldn't build the log archive."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AboutRig rig;
        ScriptedJobs jobs;
        auto about = rig.about(jobs);
        // An earlier line, which a cancelled save leaves as it is.
        jobs.id = "earlier";
        rig.onMain([&] { about->uploadDiagnostics(false); });
        // Two seconds cover the job's wait of one, so it is over before the outcome fields change
        // below. A job still waiting would pick up the values meant for the next one.
        rig.harness.runFor(std::chrono::seconds(2));
        ASSERT_EQ(about->diagFlash(), std::optional<std::string>("Uploaded. Reference id: earlier"));
        jobs.calls.clear();
        jobs.saved = c.saved;
        jobs.id = c.id;
        jobs.error = c.error;

        rig.onMain([&] {
            if (c.upload)
                about->uploadDiagnostics(true);
            else
                about->exportDiagnostics();
        });
        // The pane is busy as soon as the call has been made, while the job is still waiting and
        // has no outcome yet.
        EXPECT_TRUE(about->diagBusy());
        // An upload replaces the line at once, whereas an export leaves the earlier one in place
        // until it has a result. That is why a cancelled save can end with the old line untouched.
        EXPECT_EQ(about->diagFlash(), c.upload ? "Uploading…" : "Uploaded. Reference id: earlier");
        rig.harness.runFor(std::chrono::seconds(2));
        EXPECT_FALSE(about->diagBusy());
        EXPECT_EQ(about->diagFlash(), c.flash);
        // The upload was started with true and asks for the recent logs; the export takes no
        // argument and asks for the full set.
        EXPECT_THAT(jobs.calls, ElementsAre(c.upload ? "upload recent" : "export full"));
    }
}

TEST(AboutPane, OneJobAtATime)
{
    AboutRig rig;
    ScriptedJobs jobs;
    auto about = rig.about(jobs);
    auto pane = about->describe();
    EXPECT_THAT(diagnosticsEnabled(pane), ElementsAre(true, true, true));
    // The three clicks use buttons described while the pane was idle and enabled. Disabling the
    // rows cannot stop the second and third, so the model itself has to refuse a job while one is
    // running.
    rig.onMain([&] {
        control<ButtonControl>(*pane.row("Send full logs")).action();
        control<ButtonControl>(*pane.row("Send full logs")).action();
        control<ButtonControl>(*pane.row("Save diagnostics locally")).action();
    });
    EXPECT_THAT(jobs.calls, ElementsAre("upload full"));
    EXPECT_THAT(diagnosticsEnabled(about->describe()), ElementsAre(false, false, false));
    rig.harness.runFor(std::chrono::seconds(2));
    EXPECT_THAT(diagnosticsEnabled(about->describe()), ElementsAre(true, true, true));

    // A pane that goes while its job runs: the job ends without it.
    rig.onMain([&] { about->uploadDiagnostics(false); });
    std::weak_ptr<AboutPaneModel> weak = about;
    about.reset();
    // The job is still in its wait at this point, so the pane can be gone only if the running job
    // does not keep it alive.
    EXPECT_TRUE(weak.expired());
    // Lets the job finish while the jobs object and the rig still exist; its completion then has
    // to cope with a pane that is no longer there.
    rig.harness.runFor(std::chrono::seconds(2));
}

TEST(AboutPane, RowsAndOutsideActions)
{
    AboutRig rig;
    ScriptedJobs jobs;
    auto about = rig.about(jobs);
    auto pane = about->describe();
    EXPECT_THAT(groupTitles(pane), ElementsAre("Getting started", "Updates", "Open-source acknowledgements",
                                       "Uninstall", "Need help?", "Diagnostics"));
    const auto& card = std::get<IdentityCardContent>(pane.blocks[1]);
    // The version number is the text passed as the last service in AboutRig, and the pane puts the
    // remaining words around it.
    EXPECT_EQ(card.versionLine, "Version 1.4.2 (beta) · arm64 · macOS 14+");
    // Passive: no controller, so "Check now" is off and does nothing.
    EXPECT_FALSE(control<ButtonControl>(*pane.row("Check for updates")).enabled);
    rig.onMain([&] {
        card.quit();
        control<ButtonControl>(*pane.row("Show onboarding")).action();
        control<ButtonControl>(*pane.row("Contact support")).action();
        control<ButtonControl>(*pane.row("Check for updates")).action();
        control<ButtonControl>(*pane.row(AboutPaneModel::kAcknowledgementsTitle)).action(); // no document: nothing
        control<ButtonControl>(*pane.row("Remove Hushcaster")).action();                    // no script: nothing
    });
    EXPECT_EQ(rig.quits, 1);
    // The window is opened first and the application activated after it, and ElementsAre holds the
    // pane to that order.
    EXPECT_THAT(rig.router.calls, ElementsAre("open onboarding", "activate"));
    ASSERT_EQ(rig.opened.size(), 1u);
    EXPECT_EQ(rig.opened[0], "mailto:" + AboutPaneModel::supportAddress());
    EXPECT_EQ(control<ButtonControl>(*pane.row("Contact support")).title, AboutPaneModel::supportAddress());
    // Neither the missing document nor the missing script may reach the file manager or leave a
    // status line behind.
    EXPECT_TRUE(rig.revealed.empty());
    EXPECT_EQ(about->diagFlash(), std::nullopt);

    // A missing key and a value that is not a string both give "0.0.0"; the number 3 is not turned
    // into text.
    EXPECT_EQ(AboutPaneModel::shortVersion(platform::Bundle("x", {})), "0.0.0");
    EXPECT_EQ(AboutPaneModel::shortVersion(platform::Bundle("x", {{"CFBundleShortVersionString", std::int64_t(3)}})), "0.0.0");
    EXPECT_EQ(AboutPaneModel::shortVersion(
                  platform::Bundle("x", {{"CFBundleShortVersionString", std::string("2.1")}})),
        "2.1");
}

TEST(AboutPane, ViewShowsTheAcknowledgements)
{
    AboutRig rig;
    ScriptedJobs jobs;
    const std::filesystem::path notices = "/app/resources/Acknowledgements.txt";
    rig.resources = [&](std::string_view name, std::string_view ext) -> std::optional<std::filesystem::path> {
        if (name == "Acknowledgements" && ext == "txt")
            return notices;
        return std::nullopt;
    };
    auto about = rig.about(jobs);
    const auto pane = about->describe();
    const auto& view = control<ButtonControl>(*pane.row(AboutPaneModel::kAcknowledgementsTitle));
    EXPECT_EQ(view.title, "View");
    rig.onMain([&] { view.action(); });
    // The pane passes on the path exactly as the lookup returned it. The file manager accepts it,
    // so no status line is needed.
    EXPECT_THAT(rig.revealed, ElementsAre(notices));
    EXPECT_EQ(about->diagFlash(), std::nullopt);
}

// "Check now" answers under its row: the failure in red, anything else in
// the secondary colour.
TEST(AboutPane, CheckNowAnswersUnderItsRow)
{
    AboutRig rig;
    ScriptedJobs jobs;
    // The process id in the name keeps test runs that share a temporary folder from reading each
    // other's feed.
    const auto feed = std::filesystem::path(::testing::TempDir())
        / ("hushcaster-about-feed-" + std::to_string(::getpid()) + ".json");
    // The first check has to fail on a missing file, so a leftover of the same name is removed
    // beforehand.
    std::filesystem::remove(feed);
    // Unlike the passive updater that AboutRig::about passes in, this one can check, with a feed
    // read from a local file. It gets the harness's actors, so the check advances only as the
    // harness runs.
    auto updater = UpdaterCoordinator::make({rig.harness.main(), rig.harness.background(), rig.harness.scheduler(),
        rig.defaults, nullptr,
        platform::Bundle("zip.Vellik.Hushcaster",
            {{"CFBundleVersion", std::string("42")}, {"SUFeedURL", "file://" + feed.string()}}),
        std::make_shared<platform::CapturingLogSink>()});
    // The callbacks this test does not need are left empty, so it must not press rows that would
    // use them, such as those for support or the uninstaller.
    auto about = AboutPaneModel::make(rig.state,
        {rig.harness.main(), rig.harness.scheduler(), jobs, updater, rig.router, {}, {}, {}, {}, {}, "1.4.2"});
    // The line right after the Updates group, if any.
    auto lineAfterUpdates = [&]() -> std::optional<TextContent> {
        const auto pane = about->describe();
        // Written as i + 1 < size, so that blocks[i + 1] stays in range when the group is the last
        // block and nothing underflows for an empty pane.
        for (std::size_t i = 0; i + 1 < pane.blocks.size(); ++i)
            if (const auto* g = std::get_if<GroupContent>(&pane.blocks[i]); g && g->title == "Updates")
                if (const auto* t = std::get_if<TextContent>(&pane.blocks[i + 1]))
                    return *t;
        return std::nullopt;
    };
    rig.harness.runUntilIdle();
    EXPECT_EQ(lineAfterUpdates(), std::nullopt);
    rig.onMain([&] { control<ButtonControl>(*about->describe().row("Check for updates")).action(); });
    // The answer arrives through work queued on the harness, so the line is read once nothing is
    // left to run.
    rig.harness.runUntilIdle();
    auto line = lineAfterUpdates();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, "The update check failed: the file cannot be opened.");
    EXPECT_EQ(line->color, SettingsColor::red);

    // The temporary stream is destroyed at the end of the statement, which closes the file before
    // the check reads it. An empty list of items is a valid feed that offers nothing newer.
    std::ofstream(feed) << R"({"items":[]})";
    rig.onMain([&] { control<ButtonControl>(*about->describe().row("Check for updates")).action(); });
    rig.harness.runUntilIdle();
    line = lineAfterUpdates();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, "Hushcaster is up to date.");
    EXPECT_EQ(line->color, SettingsColor::textSecondary);
    std::filesystem::remove(feed);
}

// With no file manager to show a file, the status line says where it is,
// for the acknowledgements and for the uninstaller's copy.
TEST(AboutPane, WithoutAFileManagerTheStatusLineNamesTheFile)
{
    namespace fs = std::filesystem;
    test::ScratchFolder scratch;
    AboutRig rig;
    ScriptedJobs jobs;
    const fs::path notices = scratch / "Acknowledgements.txt";
    const fs::path script = scratch / "uninstall.command";
    std::ofstream(notices) << "notices\n";
    std::ofstream(script) << "#!/bin/sh\n";
    rig.tmp = scratch.path();
    rig.resources = [&](std::string_view name, std::string_view ext) -> std::optional<fs::path> {
        if (name == "Acknowledgements" && ext == "txt")
            return notices;
        if (name == "uninstall" && ext == "command")
            return script;
        return std::nullopt;
    };
    // The reveal is still attempted and recorded, but the answer is now no, which is what makes
    // the pane name the path.
    rig.fileManagerAnswers = false;
    auto about = rig.about(jobs);
    int changes = 0;
    about->onChange = [&] { ++changes; };
    const auto pane = about->describe();
    rig.onMain([&] { control<ButtonControl>(*pane.row(AboutPaneModel::kAcknowledgementsTitle)).action(); });
    EXPECT_EQ(about->diagFlash(), "No file manager opened. The acknowledgements are at " + notices.string());
    EXPECT_EQ(changes, 1);
    rig.onMain([&] { control<ButtonControl>(*pane.row("Remove Hushcaster")).action(); });
    // The first path is the acknowledgements file, the second the uninstaller's copy. The copy's
    // name is generated, so the expected line has to be built from what was recorded.
    ASSERT_EQ(rig.revealed.size(), 2u);
    EXPECT_EQ(about->diagFlash(), "No file manager opened. The uninstaller is at " + rig.revealed[1].string());
    EXPECT_TRUE(fs::is_regular_file(rig.revealed[1])) << "the copy stays for the user to run";
    EXPECT_EQ(changes, 2);
    const auto shown = about->describe();
    // The line must also be among the pane's blocks; diagFlash() alone would not show that the
    // user gets to see it.
    EXPECT_TRUE(std::any_of(shown.blocks.begin(), shown.blocks.end(), [&](const BlockContent& b) {
        const auto* text = std::get_if<TextContent>(&b);
        return text && text->text == *about->diagFlash();
    }));
}

TEST(AboutPane, UninstallerCopiesAreNewAndOwnerOnly)
{
    namespace fs = std::filesystem;
    test::ScratchFolder scratch;
    AboutRig rig;
    ScriptedJobs jobs;
    const fs::path script = scratch / "uninstall.command";
    std::ofstream(script) << "#!/bin/sh\necho remove\n";
    fs::create_directories(scratch / "tmp");
    rig.tmp = scratch / "tmp";
    rig.resources = [&](std::string_view name, std::string_view ext) -> std::optional<fs::path> {
        if (name == "uninstall" && ext == "command")
            return script;
        return std::nullopt;
    };
    auto about = rig.about(jobs);
    about->revealUninstaller();
    // A second reveal makes its own copy and must not reuse or overwrite the first, which the user
    // may still have open.
    about->revealUninstaller();
    ASSERT_EQ(rig.revealed.size(), 2u);
    EXPECT_NE(rig.revealed[0], rig.revealed[1]);
    for (const auto& copy : rig.revealed) {
        EXPECT_EQ(copy.parent_path(), rig.tmp);
        // The name carries a version 4 UUID in capitals: its third group starts with 4 and its
        // fourth with 8, 9, A or B.
        EXPECT_THAT(copy.filename().string(),
            ::testing::MatchesRegex("Hushcaster-Uninstall-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                    "[0-9A-F]{12}\\.command"));
        // The owner has read, write and execute, which the script needs in order to run, and group
        // and others have nothing. The mask limits the comparison to these nine bits.
        EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_all);
    }
    // A copy that cannot be made shows the error's text alone.
    rig.tmp = scratch / "missing";
    about->revealUninstaller();
    // Still two: when the copy fails, the file manager is not asked to show a file that does not
    // exist.
    EXPECT_EQ(rig.revealed.size(), 2u);
    EXPECT_EQ(about->diagFlash(), "No such file or directory");
    // No temporary folder at all: the pane says why, and the application
    // goes on.
    rig.tmpFailure = "The temporary folder /nowhere (TMPDIR) is not a folder.";
    about->revealUninstaller();
    // The lookup of the temporary folder throws here. The pane has to catch that and show its
    // text, again without a reveal.
    EXPECT_EQ(rig.revealed.size(), 2u);
    EXPECT_EQ(about->diagFlash(), "The temporary folder /nowhere (TMPDIR) is not a folder.");
}

// The upload through the application's LogUploader against a loopback
// server, as the pane shows it.
TEST(AboutPane, UploadAgainstALoopbackServer)
{
    platform::testing::LoopbackHttpServer server;
    test::UploaderRig up;
    up.uploadURL = server.url("/api/diagnostics/logs/upload");
    // Logged and flushed before the upload starts, so that the line has left the logger by the
    // time an archive is built.
    up.logger.log(DiagLogger::Level::info, "Test", "a line", false);
    up.logger.flush();
    LogUploader uploader = up.uploader();
    LogUploaderJobs jobs(uploader);

    SettingsRig rig;
    rig.make(false);
    AboutRig::NoWindows router;
    // Declared after the uploader, the jobs and the router, so that it is destroyed before them.
    // The unused callbacks are empty.
    auto about = AboutPaneModel::make(rig.state, {up.mainActor, up.scheduler, jobs, nullptr, router, {}, {}, {}, {}, {}, "1"});
    // The pane's state is read on the main actor and handed over through a promise. Waiting for it
    // also keeps the captured locals alive until the posted closure has run. There are at most
    // 3000 rounds with 10 ms between them, so it gives up after about 30 seconds.
    auto waitIdle = [&] {
        for (int i = 0; i < 3000; ++i) {
            bool busy = true;
            std::promise<void> read;
            up.mainActor.post([&] {
                busy = about->diagBusy();
                read.set_value();
            });
            read.get_future().wait();
            if (!busy)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // FAIL returns from this lambda and not from the test, so the caller still goes on to
        // compare the line.
        FAIL() << "the upload did not end";
    };
    struct Case {
        platform::testing::LoopbackHttpServer::Reply reply;
        std::string flash;
    };
    // A 200 whose body is not JSON still counts as uploaded, just without an id to show; a 500
    // puts both the status and the body into the line.
    const Case cases[] = {
        {{200, R"({"id":"abc123"})"}, "Uploaded. Reference id: abc123"},
        {{200, "not json"}, "Uploaded. Thanks!"},
        {{500, "oops"}, "Upload failed: Server returned 500: oops"},
    };
    for (const auto& c : cases) {
        server.setReply(c.reply);
        // Posted ahead of the first read in waitIdle. This relies on the actor running posts in
        // order; otherwise a read could find the pane idle before the upload had begun.
        up.mainActor.post([&] { about->uploadDiagnostics(true); });
        waitIdle();
        std::promise<std::optional<std::string>> flash;
        up.mainActor.post([&] { flash.set_value(about->diagFlash()); });
        EXPECT_EQ(flash.get_future().get(), c.flash);
    }
    ASSERT_EQ(server.requests().size(), 3u);
    // The choice of recent logs made with true has to arrive in the request itself, not just in
    // the pane.
    EXPECT_NE(server.requests()[0].body.find("last5min"), std::string::npos);
}

// The export through the application's LogUploader: the save dialog's
// answer decides the line.
TEST(AboutPane, ExportThroughTheLogUploader)
{
    test::UploaderRig up;
    up.logger.log(DiagLogger::Level::info, "Test", "a line", false);
    up.logger.flush();
    LogUploader uploader = up.uploader();
    LogUploaderJobs jobs(uploader);
    SettingsRig rig;
    rig.make(false);
    AboutRig::NoWindows router;
    auto about = AboutPaneModel::make(rig.state, {up.mainActor, up.scheduler, jobs, nullptr, router, {}, {}, {}, {}, {}, "1"});
    auto exportAndRead = [&] {
        up.mainActor.post([&] { about->exportDiagnostics(); });
        for (int i = 0; i < 3000; ++i) {
            std::promise<std::pair<bool, std::optional<std::string>>> read;
            // Both values are read in one post, so the line belongs to the same moment as the busy
            // flag.
            up.mainActor.post([&] { read.set_value({about->diagBusy(), about->diagFlash()}); });
            auto [busy, flash] = read.get_future().get();
            if (!busy)
                return flash;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // ADD_FAILURE instead of FAIL, because FAIL contains a return without a value and this
        // lambda returns one. The type is spelled out below so that both returns agree.
        ADD_FAILURE() << "the export did not end";
        return std::optional<std::string>();
    };
    const auto target = up.scratch / "saved.zip";
    // The panel's answer has to be set before the export that will ask for it.
    up.savePanel.answer(platform::ModalResponse::OK, target);
    EXPECT_EQ(exportAndRead(), "Saved locally. Nothing was uploaded.");
    EXPECT_TRUE(std::filesystem::exists(target));
    up.savePanel.answer(platform::ModalResponse::cancel);
    EXPECT_EQ(exportAndRead(), "Saved locally. Nothing was uploaded."); // cancelled: the line stays
    // The user agrees, but the folder does not exist, so writing fails after the dialog. Only the
    // start of the line is compared, since the rest is the error's own text.
    up.savePanel.answer(platform::ModalResponse::OK, up.scratch / "no-such-folder" / "saved.zip");
    auto failed = exportAndRead();
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->starts_with("Export failed: ")) << *failed;
    // One dialog for each export, including the cancelled and the failed one.
    ASSERT_EQ(up.savePanel.shown().size(), 3u);
    EXPECT_EQ(up.savePanel.shown()[0].nameFieldStringValue, "Hushcaster-diagnostics.zip");
}

} // namespace
} // namespace hushcaster
