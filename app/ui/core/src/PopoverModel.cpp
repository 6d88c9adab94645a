/*
 * Computes what the menu bar popover shows and carries out what its controls do. The look
 * functions turn state or plain values into texts, symbols and colour roles without changing
 * anything. PopoverActions goes the other way: its methods write to AppState, open windows through
 * the router or tell the level monitor whether the popover is visible. The controls' values stay
 * in AppState, so the next look is computed from what an action wrote there.
 */
#include "hushcaster/ui/PopoverModel.h"

#include <cmath>
#include <cstdio>

namespace hushcaster {

StatusLine statusLine(const AppState& state)
{
    using Case = AppState::Status::Case;
    switch (state.status().kind()) {
    case Case::idle:
        return {"○ Idle", ColorRole::textSecondary};
    case Case::requestingPermission:
    case Case::starting:
        return {"◌ Starting", ColorRole::textSecondary};
    case Case::running:
        // Running has three readings, tested in this order: waiting for an app, neural processing
        // active, and otherwise passthrough.
        if (state.showsNeuralIdle())
            return {"◌ Ready · Waiting for app", ColorRole::textSecondary};
        if (state.showsNeuralActive())
            return {"● Clean signal", ColorRole::accentDeep};
        return {"○ Passthrough", ColorRole::textSecondary};
    case Case::error:
        // Leaves the switch for the final return, which also covers a kind that has no case here.
        break;
    }
    return {"× Error", ColorRole::systemOrange};
}

namespace {

const Tint kClear{ColorRole::clear, 1};

// Shared by the lit engine and echo chips, which differ in shadow strength. The tooltip is left
// empty and the on flag is not set here; the callers fill in what they need.
ChipLook activeLook(std::string_view symbol, std::string label, double shadowOpacity)
{
    return {symbol, std::move(label), {ColorRole::accentDeep, 1}, {ColorRole::accentFaint, 1}, {ColorRole::accent, 1},
        {ColorRole::accent, shadowOpacity}, {}};
}

ChipLook inactiveLook(std::string_view symbol, std::string label)
{
    return {symbol, std::move(label), {ColorRole::textSecondary, 1}, kClear, {ColorRole::primaryLabel, 0.15}, kClear,
        {}};
}

} // namespace

// The engine decides the symbol and label, while active decides only the colours and the on flag.
// Both engine chips can therefore come from this one function.
ChipLook engineChipLook(AppState::Engine engine, bool active)
{
    const bool neural = engine == AppState::Engine::neural;
    const std::string_view symbol = neural ? "waveform" : "circle.slash";
    std::string label = neural ? "Noise Suppression" : "Off";
    // Only one branch of the conditional runs, so the label is moved just once.
    ChipLook look = active ? activeLook(symbol, std::move(label), 0.25) : inactiveLook(symbol, std::move(label));
    look.on = active;
    return look;
}

std::string_view echoModeName(AppState::AECMode mode)
{
    switch (mode) {
    case AppState::AECMode::off:
        return "Off";
    case AppState::AECMode::voiceProcessing:
        return "On";
    case AppState::AECMode::automatic:
        break;
    }
    return "Auto";
}

// Steps Off → On → Auto → Off, so three presses come back to the start.
AppState::AECMode nextEchoMode(AppState::AECMode mode)
{
    switch (mode) {
    case AppState::AECMode::off:
        return AppState::AECMode::voiceProcessing;
    case AppState::AECMode::voiceProcessing:
        return AppState::AECMode::automatic;
    case AppState::AECMode::automatic:
        break;
    }
    return AppState::AECMode::off;
}

// On and Auto are both drawn as lit. The chip shows the chosen mode, not whether echo cancellation
// is running at the moment; vpioPillLook() takes that as a separate argument.
ChipLook aecChipLook(AppState::AECMode mode)
{
    std::string label = "Echo · " + std::string(echoModeName(mode));
    ChipLook look = mode == AppState::AECMode::off ? inactiveLook("waveform.path.ecg", std::move(label))
                                                   : activeLook("waveform.path.ecg", std::move(label), 0.22);
    switch (mode) {
    case AppState::AECMode::off:
        look.tooltip = "Echo cancellation: Off";
        break;
    case AppState::AECMode::voiceProcessing:
        look.tooltip = "Echo cancellation: Apple Voice Processing (VPIO)";
        break;
    case AppState::AECMode::automatic:
        look.tooltip = "Echo cancellation: Auto VPIO";
        break;
    }
    look.on = mode != AppState::AECMode::off;
    return look;
}

ChipLook muteChipLook(bool muted)
{
    // The muted look is spelled out because it uses red, where activeLook() uses the accent
    // colour. The unmuted one is the ordinary inactive chip.
    ChipLook look = muted ? ChipLook{"pause.circle.fill", "Muted", {ColorRole::mutedRed, 1}, {ColorRole::systemRed, 0.12},
                                {ColorRole::systemRed, 1}, {ColorRole::systemRed, 0.25}, {}}
                          : inactiveLook("mic.slash", "Mute");
    look.tooltip = "Mute the virtual mic — toggles with ⌘⇧M.";
    look.on = muted;
    return look;
}

// The label is empty in both states, so the symbol and the tooltip have to explain the button.
ChipLook lockButtonLook(bool active)
{
    if (active)
        return {"lock.fill", {}, {ColorRole::accentDeep, 1}, {ColorRole::accentFaint, 1}, {ColorRole::accent, 1},
            {ColorRole::accent, 0.22}, "Locked: Hushcaster stays as the system default microphone.", true};
    return {"lock", {}, {ColorRole::textSecondary, 1}, {ColorRole::controlBackground, 1},
        {ColorRole::primaryLabel, 0.12}, kClear, "Unlocked: macOS may switch the default mic to something else."};
}

PillLook vpioPillLook(bool enabled, bool on, AppState::AECMode mode)
{
    // The filled dot needs both flags: enabled without on gives "○" in the tertiary text colour.
    const bool lit = enabled && on;
    PillLook look{lit ? "●" : "○", lit ? ColorRole::accent : ColorRole::textTertiary, enabled, {}};
    switch (mode) {
    case AppState::AECMode::off:
        look.tooltip = "Echo cancellation is off.";
        break;
    case AppState::AECMode::voiceProcessing:
        look.tooltip = "Echo cancellation is on.";
        break;
    case AppState::AECMode::automatic:
        // Only Auto has two tooltips, as there the result depends on the detected output and not
        // on the mode alone.
        look.tooltip = on ? "Auto — speakers detected, echo cancellation active."
                          : "Auto — headphones detected, echo cancellation bypassed.";
        break;
    }
    return look;
}

std::string dbReadoutValue(float db)
{
    // NaN compares false and so reads -80 as well.
    const float shown = db > -80.0f ? db : -80.0f;
    char text[32];
    // Rounds to a whole number, so -23.6 reads "-24" and -95 reads "-80". The size limit cuts an
    // extremely large value to fit the buffer and still ends the string.
    std::snprintf(text, sizeof text, "%.0f", double(shown));
    return text;
}

namespace {

// The first maxCharacters characters of UTF-8 text, then "…" when it was
// longer: the copy the interface lays out stays small whatever it is given.
std::string cutText(const std::string& text, std::size_t maxCharacters)
{
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // In UTF-8, the bytes after a character's first have the form 10xxxxxx. Skipping them
        // counts characters instead of bytes and keeps a cut from splitting one.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue; // inside a character
        // Reached at the first byte of the character after the limit. With a limit of 2, "aéb"
        // counts a and é, then stops at b, index 3, and returns "aé…". Text of exactly the limit
        // comes back whole.
        if (characters++ == maxCharacters)
            return text.substr(0, i) + "…";
    }
    return text;
}

} // namespace

// The conditions are independent, so from none to three banners may appear, in the fixed order
// update, echo, call.
std::vector<BannerLook> popoverBanners(const AppState& state, const std::optional<std::string>& availableUpdate)
{
    std::vector<BannerLook> banners;
    if (availableUpdate) {
        // The version comes from outside this function and may have any length; both the banner's
        // text and its longer description use the shortened copy.
        const std::string version = cutText(*availableUpdate, 64);
        banners.push_back({BannerKind::update, "arrow.down.circle.fill", "Update available", "v" + version,
            "Open Settings → About to install Hushcaster " + version + ".", true});
    }
    if (state.vpioFallbackActive())
        banners.push_back({BannerKind::echoFallback, "exclamationmark.triangle.fill",
            "Echo unavailable — using passthrough", {},
            "Echo cancellation could not initialize on this system — likely another app (Discord, FaceTime) is using "
            "VoiceProcessingIO on the same mic. Switch the Echo chip to refresh.",
            false});
    if (state.telephonyCallActive())
        banners.push_back({BannerKind::call, "phone.fill", "On a call — using your real mic", {},
            "Phone/FaceTime calls sound bad through the processed virtual mic (triple voice processing), so Hushcaster "
            "hands the system input to your real mic for the duration of the call and re-pins the virtual mic when it "
            "ends.",
            false});
    return banners;
}

// Shows the device the pipeline resolves to, or a fixed text when there is none.
std::string footerOutputName(const AppState& state)
{
    if (auto device = state.resolvePipelineOutputDevice())
        return device->name;
    return "no output";
}

PopoverActions::PopoverActions(std::shared_ptr<AppState> state, WindowRouter& router, NotificationCenter& center)
    : state_(std::move(state)), router_(router), center_(center)
{
}

void PopoverActions::selectNeuralEngine() { state_->setSelectedEngine(AppState::Engine::neural); }
void PopoverActions::selectPassthroughEngine() { state_->setSelectedEngine(AppState::Engine::off); }
void PopoverActions::cycleEchoMode() { state_->setSelectedAEC(nextEchoMode(state_->selectedAEC())); }
// The toggles read the current value from the state at each press. No copy is kept here, so a
// change made elsewhere, such as by the mute shortcut, cannot leave them out of step.
void PopoverActions::toggleMute() { state_->setIsMuted(!state_->isMuted()); }
void PopoverActions::toggleLock() { state_->setEnforceMic(!state_->enforceMic()); }
void PopoverActions::setDenoising(bool value) { state_->setIsDenoising(value); }

void PopoverActions::openSettings() { openWindowAndActivate(router_, WindowID::settings); }

void PopoverActions::openSettingsForUpdate()
{
    // The router builds a closed window (and its subscription) inside
    // openWindow(), so the section posted afterwards always has a listener:
    // posting first, or before the window exists, would leave a window
    // opened from closed on General.
    openSettingsSection(router_, center_, SettingsSection::about);
}

// Keeps the local flag and the level monitor in step; change them together.
void PopoverActions::popoverVisibilityChanged(bool visible)
{
    isPopoverVisible_ = visible;
    state_->levelMonitor()->setPopoverVisible(visible);
}

// Has the same effect as popoverVisibilityChanged(false). If both are called for one closing, the
// second sets the same values again.
void PopoverActions::popoverDisappeared()
{
    isPopoverVisible_ = false;
    state_->levelMonitor()->setPopoverVisible(false);
}

} // namespace hushcaster
