/*
 * Builds the settings window as data: describing a pane reads the current state and returns
 * blocks, rows and controls whose callbacks write changes back. A layout is a snapshot, so it has
 * to be described again before a change shows; the window model and the About model signal that
 * through callbacks of their own. Pickers carry their choices as strings, which the callbacks turn
 * back into typed values. Several callbacks hold a bare pointer to their model, so a layout must
 * not be used after that model is gone. Longer jobs started from the About pane hold it weakly
 * instead and may outlive it.
 */
#include "hushcaster/ui/SettingsPanes.h"

#include "hushcaster/controller/DeviceNames.h"
#include "hushcaster/diagnostics/AppLinks.h"
#include "hushcaster/engine/AudioDevices.h"
#include "hushcaster/ui/InputDeviceMenu.h"

#include "platform/foundation/UUID.h"

#include <algorithm>
#include <system_error>

namespace hushcaster {

namespace {

// An exception_ptr cannot be inspected directly, so it is rethrown here and caught by type. The
// pointer must not be null, because rethrowing a null one is undefined; both callers pass
// std::current_exception() from inside a handler.
std::string errorText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        // Reached for thrown values that do not derive from std::exception, such as an int, which
        // carry no message to show.
        return "Unknown error.";
    }
}

// Takes the callback before the enabled flag, the reverse of the struct's order, so that the flag
// can default to true. The callback may be empty for a switch that is only shown, as "Show in menu
// bar" does.
SwitchControl toggle(bool on, std::function<void(bool)> onChange, bool enabled = true)
{
    return SwitchControl{on, enabled, std::move(onChange)};
}

} // namespace

// ---- the window ---------------------------------------------------------------------

SettingsModel::SettingsModel(NotificationCenter& center)
    : token_(center.addObserver(kOpenSettingsSectionNotification,
          [this](const std::any& object) { handleOpenSection(object); }))
{
}

void SettingsModel::select(SettingsSection section)
{
    // Choosing the current section again ends here, so onSectionChanged fires for real changes
    // only.
    if (section == section_)
        return;
    // Stored before the callback runs, so a listener that reads the section back gets the new one.
    section_ = section;
    if (onSectionChanged)
        onSectionChanged();
}

void SettingsModel::handleOpenSection(const std::any& object)
{
    // The pointer form of any_cast gives null for a payload of another type instead of throwing,
    // so such a notification is ignored.
    if (const auto* section = std::any_cast<SettingsSection>(&object))
        select(*section);
}

// The order of the tests is the order of the notes: start warning, echo recovery, driver update.
// Several can apply at once, and the result is empty when none does.
std::vector<std::string> SettingsModel::statusNotes(const AppState& state)
{
    std::vector<std::string> notes;
    if (state.pipelineStartWarning())
        notes.push_back(*state.pipelineStartWarning());
    if (state.vpioRecoveryPaused())
        notes.emplace_back(kEchoRecoveryNote);
    if (state.driverUpdateMessage())
        notes.push_back(*state.driverUpdateMessage());
    return notes;
}

// ---- General --------------------------------------------------------------------------

void GeneralPaneModel::setLaunchAtLogin(bool enabled)
{
    // A failure is kept as text rather than passed on to the switch's callback, and describe()
    // prints it under the Startup group. A later success resets it, so the red line goes away the
    // next time the pane is described.
    try {
        state_->applyLaunchAtLogin(enabled);
        loginError_.reset();
    } catch (const std::exception& e) {
        loginError_ = std::string("Couldn't update Login Items: ") + e.what();
    }
}

PaneLayout GeneralPaneModel::describe()
{
    // Most callbacks below capture this copy and so do not depend on the pane model. The launch
    // switch captures the model itself, because setLaunchAtLogin() also has to record an error
    // there.
    auto s = state_;
    PaneLayout pane;
    pane.blocks.push_back(HeaderContent{"General", "How Hushcaster behaves on your Mac."});
    pane.blocks.push_back(GroupContent{"Startup",
        {
            {{}, "Launch at login", "Start Hushcaster automatically when you sign in.", false,
                {toggle(s->launchAtLogin(), [this](bool on) { setLaunchAtLogin(on); })}},
            {{}, "Start denoising on launch", "Pick up where you left off.", true,
                {toggle(s->startOnLaunch(), [s](bool on) { s->setStartOnLaunch(on); })}},
        }});
    if (loginError_)
        pane.blocks.push_back(TextContent{*loginError_, TextContent::Style::caption, SettingsColor::red, 0, 12});
    // The raw value serves as the option's key and also as the picker's current value further
    // down, so the two must come from the same rawValue() for the right segment to be marked.
    std::vector<PickerOption> themes;
    for (auto a : kAllAppearances)
        themes.push_back({a == AppStateAppearance::system ? "Auto (system)"
                              : a == AppStateAppearance::light ? "Light"
                                                               : "Dark",
            std::string(rawValue(a))});
    // The menu bar switch is fixed: drawn on, disabled and without a callback, since hiding the
    // icon while the Dock is off would leave no way into the app.
    pane.blocks.push_back(GroupContent{"Appearance",
        {
            {{}, "Show in menu bar", "Status icon near the clock. Required — this is the only UI when Dock is hidden.",
                false, {toggle(true, {}, false)}},
            {{}, "Show in Dock", "Off keeps it menu-bar only.", false,
                {toggle(s->showInDock(), [s](bool on) { s->setShowInDock(on); })}},
            {{}, "Theme", "Auto follows the system; Light / Dark locks the app.", true,
                {PickerControl{PickerControl::Style::segmented, themes, std::string(rawValue(s->appearance())), 220,
                    true, [s](const std::string& v) {
                        // A string that matches no appearance gives an empty result, and the
                        // setting stays as it was.
                        if (auto a = fromRawValue<AppStateAppearance>(v))
                            s->setAppearance(*a);
                    }}}},
        }});
    pane.blocks.push_back(GroupContent{"Notifications",
        {{{}, "Alert on engine errors", "Only when something needs your attention.", true,
            {toggle(s->notifyOnErrors(), [s](bool on) { s->setNotifyOnErrors(on); })}}}});
    return pane;
}

// ---- Permissions ----------------------------------------------------------------------

PermissionsPaneModel::PermissionsPaneModel(std::shared_ptr<AppState> state,
    const platform::CaptureAuthorization& authorization, std::function<void()> openPrivacySettings)
    : state_(std::move(state)), authorization_(authorization), openPrivacySettings_(std::move(openPrivacySettings))
{
}

PermissionStatus PermissionsPaneModel::micStatusFor(platform::AVAuthorizationStatus status)
{
    using S = platform::AVAuthorizationStatus;
    // There is no default branch, so a compiler can warn when an enumerator is added and not
    // handled. A value outside the listed ones drops through to unknown.
    switch (status) {
    // Restricted shares the result of denied: in both cases the app has no microphone access, and
    // the pane does not tell the reasons apart.
    case S::restricted:
    case S::denied: return PermissionStatus::denied;
    case S::notDetermined: return PermissionStatus::pending;
    case S::authorized: return PermissionStatus::granted;
    }
    return PermissionStatus::unknown;
}

// Updates both pills, not just the microphone one. The driver counts as present when the name of
// an output device contains "Hushcaster" in any letter case. The device list is read as it stands
// in the state, so a driver installed since the last device refresh is not noticed by this method
// alone.
void PermissionsPaneModel::refreshMicStatus()
{
    micStatus_ = micStatusFor(authorization_.authorizationStatus());
    const auto& outputs = state_->outputDevices();
    const bool present = std::any_of(outputs.begin(), outputs.end(),
        [](const AppState::Device& d) { return caseInsensitiveContains(d.name, "Hushcaster"); });
    driverStatus_ = present ? PermissionStatus::granted : PermissionStatus::denied;
}

void PermissionsPaneModel::refreshDriverStatus()
{
    // Has to come first: refreshMicStatus() judges the driver by the output devices held in the
    // state, and would otherwise repeat its answer from the old list.
    InputDeviceMenu::refreshDevices(*state_);
    refreshMicStatus();
}

PaneLayout PermissionsPaneModel::describe()
{
    PaneLayout pane;
    pane.blocks.push_back(
        HeaderContent{"Permissions", "Everything Hushcaster needs from your Mac. Nothing leaves your device."});
    // Copied so that the button does not depend on the model, and tested before the call because
    // invoking an empty std::function throws.
    auto open = openPrivacySettings_;
    pane.blocks.push_back(GroupContent{"Required",
        {
            {"mic", "Microphone access", "Read raw mic audio to denoise it.", false,
                {PillControl{micStatus_}, ButtonControl{"Open System Settings", false, true, [open] {
                                              if (open)
                                                  open();
                                          }}}},
            {"speaker.wave.2", "Hushcaster virtual audio driver", "Route clean audio to Zoom, Discord, OBS…", true,
                {PillControl{driverStatus_},
                    ButtonControl{"Refresh", false, true, [this] { refreshDriverStatus(); }}}},
        }});
    pane.blocks.push_back(TextContent{std::string(kPrivacyNote), TextContent::Style::privacy, SettingsColor::textTertiary});
    return pane;
}

// ---- Microphones ----------------------------------------------------------------------

std::set<std::string> MicrophonesSectionModel::connectedDeviceUIDs() const
{
    // Loopback devices are left out, so a tier entry with the uid of one is shown by groups() as
    // disconnected even while the device is there.
    std::set<std::string> out;
    for (const auto& d : state_->inputDevices())
        if (!AppState::isVirtualLoopbackDevice(d))
            out.insert(d.uid);
    return out;
}

// Lists the inputs that could still be ranked, in the order the state holds them. With inputs A, B
// and a loopback device, and B already in the tier list, the result is just A. Matching goes by
// uid, so two devices of the same name stay distinct.
std::vector<AppState::Device> MicrophonesSectionModel::availableDevices() const
{
    std::vector<AppState::Device> out;
    const auto& tiers = state_->micTierList();
    for (const auto& d : state_->inputDevices()) {
        if (AppState::isVirtualLoopbackDevice(d))
            continue;
        if (std::any_of(tiers.begin(), tiers.end(), [&](const auto& e) { return e.uid == d.uid; }))
            continue;
        out.push_back(d);
    }
    return out;
}

bool MicrophonesSectionModel::isPinnedSelection() const
{
    return state_->micSelectionMode().isPinned();
}

void MicrophonesSectionModel::setPinnedSelection(bool pinned)
{
    // Going back to the tier list needs no device, so this direction works even when nothing is
    // selected.
    if (!pinned) {
        state_->setMicSelectionMode(AppState::MicSelectionMode::tierList());
        return;
    }
    // Pinning needs a concrete uid. Without a selected input the mode stays unchanged, and
    // groups() disables the picker in that same situation.
    if (auto uid = state_->selectedInputUID())
        state_->setMicSelectionMode(AppState::MicSelectionMode::pinned(*uid));
}

// Labels count from 1 while the stored indexes count from 0. For n = 4 the result is Automatic,
// Input 1 to Input 4, then Inputs 1–2 and 3–4, seven options in all. For n = 0 only Automatic
// remains.
std::vector<std::pair<std::string, InputChannelSelection>> MicrophonesSectionModel::channelOptions(int n)
{
    std::vector<std::pair<std::string, InputChannelSelection>> out{{"Automatic", InputChannelSelection::automatic()}};
    for (int i = 0; i < n; ++i)
        out.emplace_back("Input " + std::to_string(i + 1), InputChannelSelection::mono(i));
    // Steps by two so that pairs do not overlap, and stops before n - 1 so that the second channel
    // of a pair exists. With n = 3 only i = 0 passes, giving Inputs 1–2, and the third channel is
    // offered as a single input only.
    for (int i = 0; i < n - 1; i += 2)
        out.emplace_back("Inputs " + std::to_string(i + 1) + "\u2013" + std::to_string(i + 2),
            InputChannelSelection::stereoPair(i));
    return out;
}

// Produces the picker key for a selection. The callback in groups() finds the chosen option by
// comparing these strings, so they must differ between options: "Input 3" is "mono:2" and "Inputs
// 3–4" is "stereoPair:2", told apart by the prefix alone.
std::string MicrophonesSectionModel::optionValue(const InputChannelSelection& selection)
{
    switch (selection.kind()) {
    case InputChannelSelection::Kind::automatic: return "automatic";
    case InputChannelSelection::Kind::mono: return "mono:" + std::to_string(selection.index());
    case InputChannelSelection::Kind::stereoPair: return "stereoPair:" + std::to_string(selection.index());
    }
    return "automatic";
}

void MicrophonesSectionModel::moveTierEntry(std::size_t index, int by)
{
    // A copy is edited and handed back through the setter, so the state sees one complete new list
    // rather than changes made in place.
    auto list = state_->micTierList();
    // Computed as a signed number so that moving entry 0 up gives -1, which the next test rejects,
    // instead of wrapping round to a huge index.
    const long target = long(index) + by;
    // The arrow buttons are disabled at the ends, but their callbacks keep the index from the time
    // the layout was built. The list may have become shorter since, so both positions are checked
    // against its present size.
    if (index >= list.size() || target < 0 || target >= long(list.size()))
        return;
    // Exchanges the two entries, which for the steps of -1 and +1 used by the buttons is a move by
    // one place: index 2 of A, B, C moved up gives A, C, B. A larger step would exchange distant
    // entries, not shift those between them.
    std::swap(list[index], list[std::size_t(target)]);
    state_->setMicTierList(std::move(list));
}

// Works by uid rather than index, so a button from an older layout still removes the entry it was
// drawn for. A uid that is no longer listed changes nothing, though the setter is still called.
void MicrophonesSectionModel::removeTierEntry(const std::string& uid)
{
    auto list = state_->micTierList();
    std::erase_if(list, [&](const auto& e) { return e.uid == uid; });
    state_->setMicTierList(std::move(list));
}

void MicrophonesSectionModel::addTierEntry(const AppState::Device& device)
{
    auto list = state_->micTierList();
    // Keeps uids unique in the tier list, for instance when "Add" is pressed again on a layout
    // that has not been rebuilt yet.
    if (std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.uid == device.uid; }))
        return;
    // New entries go last, at the lowest rank. The name is stored with the uid because the row
    // must still be labelled when the device is not connected.
    list.push_back({device.uid, device.name});
    state_->setMicTierList(std::move(list));
}

std::vector<GroupContent> MicrophonesSectionModel::groups()
{
    auto s = state_;
    std::vector<GroupContent> out;
    const bool pinned = isPinnedSelection();

    // The picker's enabled flag amounts to "an input is selected or the mode is already pinned".
    // With neither there is no uid to pin. An existing pin keeps the control usable even without a
    // selected input, so that the user can go back to the tier list.
    RowContent mode{pinned ? "pin.fill" : "list.number", "Mode",
        pinned ? "Locked to " + s->captureMicDisplayName() + "."
               : std::string("Capture the highest-ranked connected mic from your tier list."),
        true,
        {PickerControl{PickerControl::Style::segmented, {{"Tier list", "false"}, {"Pinned", "true"}},
            std::string(pinned ? "true" : "false"), 160, !(!s->selectedInputUID() && !pinned),
            [this](const std::string& v) { setPinnedSelection(v == "true"); }}}};
    out.push_back(GroupContent{"Microphone selection", {mode}});

    const int channels = s->captureChannelCount();
    // With fewer than two channels there is nothing to choose between, and the whole group is left
    // out.
    if (channels >= 2) {
        // While voice processing is to be used, the picker still shows the stored selection but is
        // disabled, and the row's text says why.
        const bool vp = s->shouldUseVoiceProcessing();
        // The options start empty and are filled in by the loop below. The channel count is
        // captured by value, so the callback rebuilds the same list that was offered, even if the
        // device has changed in the meantime.
        PickerControl picker{PickerControl::Style::popUp, {}, optionValue(s->inputChannelSelection()), 180, !vp,
            [s, channels](const std::string& v) {
                // Looks the string up among the offered options instead of parsing it, so a value
                // outside that list sets nothing.
                for (const auto& [label, value] : channelOptions(channels))
                    if (optionValue(value) == v)
                        s->setInputChannelSelection(value);
            }};
        for (const auto& [label, value] : channelOptions(channels))
            picker.options.push_back({label, optionValue(value)});
        out.push_back(GroupContent{"Interface channels",
            {{{}, "Capture channels",
                vp ? "Echo processing mixes the device to mono. Choose Echo Off to select individual inputs."
                   : "Choose the input connected to your microphone. Wide interfaces default to input 1.",
                true, {picker}}}});
    }

    GroupContent tiers{"Tier list", {}};
    const auto& list = s->micTierList();
    // Collected once before the loop, which then needs just a set lookup for each entry.
    const auto connected = connectedDeviceUIDs();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& entry = list[i];
        const bool isConnected = connected.contains(entry.uid);
        // Ranks are shown from 1, so index 0 reads "1." and has its up arrow disabled, while the
        // last entry has its down arrow disabled. A disconnected entry stays in place, dimmed to
        // 0.55, and can still be moved or removed. The remove button copies the uid, since the
        // entry itself may be gone by the time it is pressed.
        RowContent row{"mic", std::to_string(i + 1) + ".  " + entry.name,
            isConnected ? std::nullopt : std::optional<std::string>("Disconnected — kept in your list."),
            i + 1 == list.size(),
            {IconButtonControl{"chevron.up", i == 0, SettingsColor::textPrimary, [this, i] { moveTierEntry(i, -1); }},
                IconButtonControl{"chevron.down", i + 1 == list.size(), SettingsColor::textPrimary,
                    [this, i] { moveTierEntry(i, +1); }},
                IconButtonControl{"xmark", false, SettingsColor::red, [this, uid = entry.uid] { removeTierEntry(uid); }}},
            6, isConnected ? 1.0 : 0.55};
        tiers.rows.push_back(std::move(row));
    }
    // A placeholder row keeps the group from appearing blank and points to the devices listed
    // after it.
    if (list.empty())
        tiers.rows.push_back({{}, "No mics ranked yet", "Add microphones below to build your preferred order.", true, {}});
    out.push_back(std::move(tiers));

    const auto available = availableDevices();
    if (!available.empty()) {
        GroupContent group{"Available devices", {}};
        // Each button takes its own copy of the device, because the local vector is destroyed when
        // this method returns, long before a press.
        for (std::size_t i = 0; i < available.size(); ++i)
            group.rows.push_back({"mic", available[i].name, std::nullopt, i + 1 == available.size(),
                {ButtonControl{"Add", false, true, [this, d = available[i]] { addTierEntry(d); }}}});
        out.push_back(std::move(group));
    }
    return out;
}

// ---- Audio ----------------------------------------------------------------------------

std::vector<PickerOption> AudioPaneModel::outputOptions(const std::vector<AppState::Device>& outputs)
{
    std::vector<PickerOption> out;
    // Only loopback devices qualify, since other apps must be able to pick the route up as a
    // microphone. Ordinary speakers and headphones are skipped.
    for (const auto& d : outputs)
        if (AppState::isVirtualLoopbackDevice(d))
            out.push_back({d.name, d.uid});
    // Without a loopback device the picker gets one placeholder with an empty value. describe()
    // also passes an empty string when no output is selected, so the placeholder then appears as
    // the current choice.
    if (out.empty())
        out.push_back({std::string(kInstallDriverOption), ""});
    return out;
}

void AudioPaneModel::selectOutput(const std::string& value)
{
    // The empty string stands for "no device" in the picker and is turned into nullopt here, so
    // that the state does not receive an empty uid.
    state_->selectOutputDevice(value.empty() ? std::nullopt : std::optional<std::string>(value));
}

PaneLayout AudioPaneModel::describe()
{
    auto s = state_;
    PaneLayout pane;
    pane.blocks.push_back(HeaderContent{"Audio", "Microphones, routing, engines and processing."});
    pane.blocks.push_back(EmbeddedContent{std::string(kVoiceTestPanel), 18});
    // The groups come back by value and can be moved into the pane. Their callbacks point at
    // microphones_, which belongs to this model, so they depend on its lifetime too.
    for (auto& g : microphones_.groups())
        pane.blocks.push_back(std::move(g));

    pane.blocks.push_back(GroupContent{"Routing",
        {{"speaker.wave.2", "Route to", "Pick this as input in Zoom / Discord.", true,
            {PickerControl{PickerControl::Style::popUp, outputOptions(s->outputDevices()),
                s->selectedOutputUID().value_or(""), 240, true,
                [this](const std::string& v) { selectOutput(v); }}}}}});

    // This picker and the two after it follow one pattern: raw values as keys, the current raw
    // value as the selection, and fromRawValue() in the callback, where an unrecognised string
    // leaves the setting alone.
    PickerControl engine{PickerControl::Style::popUp,
        {{"Noise Suppression", std::string(rawValue(AppStateEngine::neural))},
            {"Off (passthrough)", std::string(rawValue(AppStateEngine::off))}},
        std::string(rawValue(s->selectedEngine())), 240, true, [s](const std::string& v) {
            if (auto e = fromRawValue<AppStateEngine>(v))
                s->setSelectedEngine(*e);
        }};
    PickerControl activation{PickerControl::Style::segmented,
        {{"Always On", std::string(rawValue(AppStateProcessingActivationMode::alwaysOn))},
            {"Automatic", std::string(rawValue(AppStateProcessingActivationMode::automatic))}},
        std::string(rawValue(s->processingActivationMode())), 240, true, [s](const std::string& v) {
            if (auto m = fromRawValue<AppStateProcessingActivationMode>(v))
                s->setProcessingActivationMode(*m);
        }};
    PickerControl echo{PickerControl::Style::segmented,
        {{"Off", std::string(rawValue(AppStateAECMode::off))},
            {"On", std::string(rawValue(AppStateAECMode::voiceProcessing))},
            {"Auto", std::string(rawValue(AppStateAECMode::automatic))}},
        std::string(rawValue(s->selectedAEC())), 200, true, [s](const std::string& v) {
            if (auto m = fromRawValue<AppStateAECMode>(v))
                s->setSelectedAEC(*m);
        }};
    pane.blocks.push_back(GroupContent{"Processing",
        {
            {"cpu", "Denoiser engine", "Neural noise suppression, fully offline on this Mac.", false, {engine}},
            {"bolt.badge.clock", "Neural processing",
                "Automatic bypasses only the neural denoiser when no app uses the virtual mic. Audio stays ready.",
                false, {activation}},
            {"waveform.path.ecg", "Echo cancellation", "Auto = on when output goes to speakers, off in headphones.",
                true, {echo}},
        }});
    // Copied into the button and checked there, so a pane set up without a restart action still
    // shows the row and a press does nothing.
    auto restart = restartAudio_;
    pane.blocks.push_back(GroupContent{"Troubleshooting",
        {{"arrow.clockwise", "Restart virtual mic", "Reload the Hushcaster microphone if it's missing in Zoom or Discord.",
            true, {ButtonControl{"Restart", false, true, [restart] {
                if (restart)
                    restart();
            }}}}}});
    return pane;
}

// ---- AirPods --------------------------------------------------------------------------

bool AirPodsPaneModel::isBluetoothRouteActive()
{
    // The default output is tried first and the default input second; one Bluetooth device on
    // either side is enough. The transport is queried only when a default device exists.
    if (auto out = AudioDevices::defaultOutputDeviceID(); out && AppState::isBluetooth(out))
        return true;
    if (auto in = AudioDevices::defaultInputDeviceID(); in && AppState::isBluetooth(in))
        return true;
    return false;
}

PaneLayout AirPodsPaneModel::describe()
{
    auto s = state_;
    // Read once so that the status text and the pill below cannot disagree within one layout.
    const bool active = isBluetoothRouteActive();
    PaneLayout pane;
    pane.blocks.push_back(HeaderContent{"AirPods", "Toggle your mic mute with an AirPods gesture."});
    pane.blocks.push_back(GroupContent{"Gesture control",
        {{"hand.tap", "Mute with AirPods gesture",
            "Double-tap the stem (or squeeze on AirPods Pro) to mute / unmute the mic.", true,
            {toggle(s->airpodsMuteControlEnabled(), [s](bool on) { s->setAirpodsMuteControlEnabled(on); })}}}});
    pane.blocks.push_back(GroupContent{"Status",
        {{"airpods", "AirPods", active ? "Connected and active." : "Not the active audio device right now.", true,
            {PillControl{active ? PermissionStatus::granted : PermissionStatus::unknown}}}}});
    pane.blocks.push_back(TextContent{
        "While this is on and AirPods are active, Hushcaster becomes the system Now-Playing app, so the play/pause "
        "gesture toggles your mic instead of pausing music. It releases control automatically when AirPods "
        "disconnect. The ⌘⇧M shortcut also toggles mute.",
        TextContent::Style::callout, SettingsColor::textSecondary, 12, 0, 4});
    return pane;
}

// ---- About ----------------------------------------------------------------------------

std::shared_ptr<AboutPaneModel> AboutPaneModel::make(std::shared_ptr<AppState> state, AboutServices services)
{
    // The object needs a shared_ptr owner, because reveal() and the diagnostics jobs rely on
    // weak_from_this(), which is empty without one. Using new here rather than make_shared also
    // works with a constructor that is not public.
    return std::shared_ptr<AboutPaneModel>(new AboutPaneModel(std::move(state), std::move(services)));
}

AboutPaneModel::AboutPaneModel(std::shared_ptr<AppState> state, AboutServices services)
    : state_(std::move(state)), services_(std::move(services))
{
}

std::string AboutPaneModel::shortVersion(const platform::Bundle& bundle)
{
    if (auto v = bundle.string("CFBundleShortVersionString"))
        return *v;
    return "0.0.0";
}

// Turns the support link into the text of the contact button by cutting the seven characters of
// "mailto:". A link without that prefix is returned whole.
std::string AboutPaneModel::supportAddress()
{
    std::string mail = AppLinks::supportMail();
    constexpr std::string_view scheme = "mailto:";
    return mail.starts_with(scheme) ? mail.substr(scheme.size()) : mail;
}

// Tells the owner to describe the pane again. Callers set diagBusy_ and diagFlash_ first, since a
// listener may read them during the call.
void AboutPaneModel::changed()
{
    if (onChange)
        onChange();
}

void AboutPaneModel::quit()
{
    if (services_.quit)
        services_.quit();
}

void AboutPaneModel::reopenOnboarding()
{
    openWindowAndActivate(services_.router, WindowID::onboarding);
}

void AboutPaneModel::checkForUpdates()
{
    if (services_.updater)
        services_.updater->checkForUpdates();
}

// Asks the file manager to show the file and falls back to printing its path in the pane. The
// message is built up front because the answer may arrive later, when the string_view argument
// need not be valid any more. The model is held weakly for the same reason: an answer after the
// pane is gone is dropped.
void AboutPaneModel::reveal(const std::filesystem::path& file, std::string_view what)
{
    // Without a file manager the user can still reach the file by its path.
    auto unanswered = [weak = weak_from_this(), text = "No file manager opened. " + std::string(what) + " "
                              + file.string()](bool answered) {
        // On success the pane is left as it is, including a message from an earlier action.
        if (answered)
            return;
        if (auto self = weak.lock()) {
            self->diagFlash_ = text;
            self->changed();
        }
    };
    // With no such service the callback is invoked directly with false, so the user gets the same
    // path message. It is moved from only in the other branch and is therefore still intact here.
    if (services_.revealInFileViewer)
        services_.revealInFileViewer(file, std::move(unanswered));
    else
        unanswered(false);
}

void AboutPaneModel::revealAcknowledgements()
{
    if (!services_.resource)
        return;
    if (auto file = services_.resource("Acknowledgements", "txt"))
        reveal(*file, "The acknowledgements are at");
}

// Copies the bundled script to a temporary folder, makes the copy executable and shows that copy,
// leaving the one in the bundle untouched. A missing service or resource ends the action silently,
// while a failed step leaves its reason in diagFlash_.
void AboutPaneModel::revealUninstaller()
{
    namespace fs = std::filesystem;
    if (!services_.resource)
        return;
    auto script = services_.resource("uninstall", "command");
    if (!script)
        return;
    // A temporary folder that cannot be had (TMPDIR naming a missing one)
    // is said in the pane like a copy that fails.
    fs::path folder;
    try {
        folder = services_.temporaryDirectory();
    } catch (const std::exception& e) {
        diagFlash_ = e.what();
        changed();
        return;
    }
    // A fresh name is needed for each request because copy_file, called without an overwrite
    // option, fails when the destination exists. A second press would otherwise run into the copy
    // left by the first.
    const fs::path destination = folder / ("Hushcaster-Uninstall-" + platform::newUUIDString() + ".command");
    std::error_code error;
    // The error_code overloads report failure without throwing. Permissions are touched only after
    // a successful copy and write to the same variable, so the single check below covers both
    // steps. The mode is replaced rather than extended, leaving read, write and execute for the
    // owner and nothing for others.
    fs::copy_file(*script, destination, error);
    if (!error)
        fs::permissions(destination, fs::perms::owner_all, fs::perm_options::replace, error);
    if (error) {
        diagFlash_ = std::system_error(error).code().message();
        changed();
        return;
    }
    reveal(destination, "The uninstaller is at");
}

void AboutPaneModel::contactSupport()
{
    const std::string url = AppLinks::supportMail();
    // The 7 is the length of "mailto:", so a link that has the scheme but no address after it is
    // ignored, as is one with another scheme.
    if (!url.starts_with("mailto:") || url.size() == 7)
        return;
    if (services_.openURL)
        services_.openURL(url);
}

void AboutPaneModel::exportDiagnostics()
{
    // The flag is shared with uploadDiagnostics(), so an export and an upload cannot overlap. The
    // buttons are disabled while it is set, but a press on a layout not yet rebuilt still has to
    // be stopped here.
    if (diagBusy_)
        return;
    diagBusy_ = true;
    changed();
    // The task keeps only a weak pointer, so closing the pane does not wait for the export, and a
    // finished job finds either a live model or nothing to update.
    std::weak_ptr<AboutPaneModel> weak = weak_from_this();
    // Taken by reference, outside the weak pointer's protection: the jobs object must outlive the
    // running task.
    DiagnosticsJobs& jobs = services_.diagnostics;
    platform::spawn(services_.main, services_.scheduler, [weak, &jobs]() -> platform::Task<void> {
        // Stays empty when the export returns false without throwing. In that case the previous
        // message is kept and only the busy flag is cleared.
        std::optional<std::string> flash;
        try {
            if (co_await jobs.exportArchive(false))
                flash = "Saved locally. Nothing was uploaded.";
        } catch (...) {
            flash = "Export failed: " + errorText(std::current_exception());
        }
        if (auto self = weak.lock()) {
            if (flash)
                self->diagFlash_ = flash;
            // Reached after success, a false result and a thrown error alike, because the handler
            // above catches everything. If a path skipped it, all three diagnostics buttons would
            // stay disabled.
            self->diagBusy_ = false;
            self->changed();
        }
    });
}

void AboutPaneModel::uploadDiagnostics(bool recentOnly)
{
    if (diagBusy_)
        return;
    diagBusy_ = true;
    // Unlike the export, an upload announces itself at once, and each outcome below replaces this
    // text, so "Uploading…" does not linger after the job ends.
    diagFlash_ = "Uploading…";
    changed();
    std::weak_ptr<AboutPaneModel> weak = weak_from_this();
    DiagnosticsJobs& jobs = services_.diagnostics;
    platform::spawn(services_.main, services_.scheduler, [weak, &jobs, recentOnly]() -> platform::Task<void> {
        std::string flash;
        try {
            auto id = co_await jobs.upload(recentOnly);
            // A missing id and an empty one are treated alike, so the message does not end in a
            // blank reference.
            flash = id && !id->empty() ? "Uploaded. Reference id: " + *id : std::string("Uploaded. Thanks!");
        } catch (...) {
            flash = "Upload failed: " + errorText(std::current_exception());
        }
        if (auto self = weak.lock()) {
            self->diagFlash_ = flash;
            self->diagBusy_ = false;
            self->changed();
        }
    });
}

PaneLayout AboutPaneModel::describe()
{
    PaneLayout pane;
    pane.blocks.push_back(HeaderContent{"About & Support", std::nullopt});
    pane.blocks.push_back(IdentityCardContent{"Hushcaster",
        "Version " + services_.shortVersion + " (beta) · arm64 · macOS 14+", "Quit Hushcaster", [this] { quit(); }});
    pane.blocks.push_back(GroupContent{"Getting started",
        {{"sparkles", "Show onboarding",
            "Walk through the welcome flow again — useful after an update or when explaining the app to someone.", true,
            {ButtonControl{"Show", true, true, [this] { reopenOnboarding(); }}}}}});
    // May be null. The switch is then drawn off and the check button disabled. The switch's
    // callback holds its own copy and tests it again, so it works without the pane model.
    auto updater = services_.updater;
    pane.blocks.push_back(GroupContent{"Updates",
        {
            {"clock.arrow.circlepath", "Check automatically", "Periodically look for new versions in the background.",
                false, {toggle(updater && updater->automaticallyChecksForUpdates(), [updater](bool on) {
                    if (updater)
                        updater->setAutomaticallyChecksForUpdates(on);
                })}},
            {"arrow.down.circle", "Check for updates", "Check right now without waiting for the next scheduled tick.",
                true,
                {ButtonControl{"Check now", true, updater && updater->canCheckForUpdates(),
                    [this] { checkForUpdates(); }}}},
        }});
    // What "Check now" came to, under its row: the update framework shows
    // no windows of its own here.
    if (updater && updater->userCheckResult()) {
        const auto& result = *updater->userCheckResult();
        pane.blocks.push_back(TextContent{result.text, TextContent::Style::caption,
            result.failed ? SettingsColor::red : SettingsColor::textSecondary, 0, 12});
    }
    pane.blocks.push_back(GroupContent{"Open-source acknowledgements",
        {{"doc.text", std::string(kAcknowledgementsTitle),
            "Read the licence notices of the open-source components that ship with Hushcaster.", true,
            {ButtonControl{"View", false, true, [this] { revealAcknowledgements(); }}}}}});
    pane.blocks.push_back(GroupContent{"Uninstall",
        {{"trash", "Remove Hushcaster",
            "Shows the removal script in your file manager. Quit Hushcaster, then run it: it removes the app, the "
            "driver and the helper daemon. Your settings stay unless you choose to remove them.",
            true, {ButtonControl{"Show uninstaller", false, true, [this] { revealUninstaller(); }}}}}});
    pane.blocks.push_back(GroupContent{"Need help?",
        {{"envelope", "Contact support", "Drop us a line — we read every email.", true,
            {ButtonControl{supportAddress(), false, true, [this] { contactSupport(); }}}}}});
    // The three buttons read the same busy flag, so starting one job disables them all once the
    // pane is described again.
    pane.blocks.push_back(GroupContent{"Diagnostics",
        {
            {"square.and.arrow.down", "Save diagnostics locally", "Exports a ZIP archive of the logs for support.",
                false, {ButtonControl{"Export", false, !diagBusy_, [this] { exportDiagnostics(); }}}},
            {"doc.zipper", "Send full logs",
                "Bundles bounded general and critical logs and uploads them to our server for analysis.", false,
                {ButtonControl{"Send", true, !diagBusy_, [this] { uploadDiagnostics(false); }}}},
            {"clock.badge", "Send last 5 minutes",
                "Just the recent slice — useful when you can reproduce a problem on demand.", true,
                {ButtonControl{"Send", false, !diagBusy_, [this] { uploadDiagnostics(true); }}}},
        }});
    pane.blocks.push_back(TextContent{std::string(kNotice), TextContent::Style::small, SettingsColor::textTertiary, 6});
    // One line serves several actions: it shows the latest message from the diagnostics jobs, the
    // uninstaller steps or a file that could not be revealed.
    if (diagFlash_)
        pane.blocks.push_back(TextContent{*diagFlash_, TextContent::Style::small, SettingsColor::textSecondary, 6});
    pane.blocks.push_back(TextContent{std::string(kFooter), TextContent::Style::small, SettingsColor::textTertiary, 8});
    return pane;
}

} // namespace hushcaster
