#pragma once

#include "hushcaster/controller/AppState.h"
#include "hushcaster/ui/Navigation.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hushcaster {

// The colours the popover's views paint with, by role: the brand colours and
// the system's semantic ones. The widgets resolve a role in their window's
// theme.
enum class ColorRole {
    clear,
    textPrimary,
    textSecondary,
    textTertiary,
    accent,
    accentDeep,
    accentFaint,
    warning,
    warningDeep,
    warningFaint,
    systemOrange,
    systemRed,
    mutedRed, // sRGB (0.77, 0.23, 0.23): the muted chip's text
    primaryLabel,
    controlBackground,
};

// A colour role at an opacity.
struct Tint {
    ColorRole role = ColorRole::clear;
    double opacity = 1;
    friend bool operator==(const Tint&, const Tint&) = default;
};

// ---- the status line -----------------------------------------------------------------

struct StatusLine {
    std::string text;
    ColorRole color;
    friend bool operator==(const StatusLine&, const StatusLine&) = default;
};
// The caption above the title. In the running state the waiting-for-an-app
// case is tested before the active one; an error's message is never shown.
StatusLine statusLine(const AppState& state);

// ---- chips and controls ---------------------------------------------------------------

// What one chip (engine, echo, mute) draws. Shadows have radius 6, 2 points
// down; clear means none.
struct ChipLook {
    std::string_view symbol;
    std::string label;
    Tint foreground;
    Tint fill;
    Tint border;
    Tint shadow;
    std::string tooltip; // empty: none
    bool on = false;     // what the chip switches is on (active engine, echo on, muted, locked)
    friend bool operator==(const ChipLook&, const ChipLook&) = default;
};
ChipLook engineChipLook(AppState::Engine engine, bool active);
ChipLook aecChipLook(AppState::AECMode mode);
ChipLook muteChipLook(bool muted);
// "Off", "On", "Auto".
std::string_view echoModeName(AppState::AECMode mode);
// off → voiceProcessing → auto → off.
AppState::AECMode nextEchoMode(AppState::AECMode mode);

// The lock button (28 × 28; its shadow has radius 5, 2 points down).
ChipLook lockButtonLook(bool active);

// The echo pill under the meters.
struct PillLook {
    std::string dot;  // "●" lit, "○" otherwise
    ColorRole dotColor;
    bool background;  // primary label at 0.07 while echo is requested
    std::string tooltip;
    friend bool operator==(const PillLook&, const PillLook&) = default;
};
PillLook vpioPillLook(bool enabled, bool on, AppState::AECMode mode);

// The value of a level read-out: never below -80, no decimals ("-0" keeps
// its sign).
std::string dbReadoutValue(float db);

// ---- banners --------------------------------------------------------------------------

enum class BannerKind { update, echoFallback, call };
struct BannerLook {
    BannerKind kind;
    std::string_view symbol;
    std::string text;
    std::string trailing; // "v1.2" for the update banner; empty otherwise
    std::string tooltip;
    bool clickable;
};
// The banners to show, in their order (update, echo fallback, call). The
// update banner's copies of the version (its trailing text and its tooltip)
// hold at most its first 64 characters, then "…".
std::vector<BannerLook> popoverBanners(const AppState& state, const std::optional<std::string>& availableUpdate);

// ---- the footer -----------------------------------------------------------------------

// The name of the device the pipeline plays into, or "no output".
std::string footerOutputName(const AppState& state);

// ---- the actions ----------------------------------------------------------------------

// What the popover's controls do. Each assigns an AppState property (whose
// observer stores and reconfigures) or opens a window; none touches audio.
// Threads: main actor.
class PopoverActions {
public:
    PopoverActions(std::shared_ptr<AppState> state, WindowRouter& router, NotificationCenter& center);

    void selectNeuralEngine();
    void selectPassthroughEngine();
    void cycleEchoMode();
    void toggleMute();
    void toggleLock();
    void setDenoising(bool value);
    // Opens the settings window and brings the application forward.
    void openSettings();
    // The same, then asks the (now built) window for its About section.
    void openSettingsForUpdate();
    // The probe's report and the content's disappearance: both reach the
    // level monitor, which acts only on changes.
    void popoverVisibilityChanged(bool visible);
    void popoverDisappeared();
    bool isPopoverVisible() const { return isPopoverVisible_; }

    AppState& state() { return *state_; }

private:
    std::shared_ptr<AppState> state_;
    WindowRouter& router_;
    NotificationCenter& center_;
    bool isPopoverVisible_ = false;
};

} // namespace hushcaster
