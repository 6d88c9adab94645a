#pragma once

// What a settings pane shows, as plain values: the panes' view models build
// it and one renderer draws it, so every text, enabled state and action is
// decided (and tested) without a toolkit.

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace hushcaster {

// A permission-like state as a small capsule shows it.
enum class PermissionStatus { granted, denied, pending, unknown };

// "Granted", "Denied", "Not set", "Unknown".
std::string_view pillLabel(PermissionStatus status);

// The colours the settings views use, by role; the renderer resolves them
// for the window's scheme.
enum class SettingsColor { textPrimary, textSecondary, textTertiary, red };

struct SwitchControl {
    bool on = false;
    bool enabled = true;
    std::function<void(bool)> onChange;
};

struct PickerOption {
    std::string label;
    std::string value;
};

struct PickerControl {
    enum class Style { segmented, popUp };
    Style style = Style::popUp;
    std::vector<PickerOption> options;
    std::optional<std::string> selected; // the value shown; none (or unmatched): no option is current
    int width = 0;
    bool enabled = true;
    std::function<void(const std::string& value)> onSelect;
};

struct ButtonControl {
    std::string title;
    bool primary = false;
    bool enabled = true;
    std::function<void()> action;
};

struct PillControl {
    PermissionStatus status = PermissionStatus::unknown;
};

// A 24 × 24 square button with a symbol (the microphone tier list).
struct IconButtonControl {
    std::string symbol;
    bool disabled = false;
    SettingsColor tint = SettingsColor::textPrimary;
    std::function<void()> action;
};

using Control = std::variant<SwitchControl, PickerControl, ButtonControl, PillControl, IconButtonControl>;

struct RowContent {
    std::optional<std::string> icon; // a symbol name
    std::string title;
    std::optional<std::string> subtitle;
    bool last = false;
    std::vector<Control> right; // left to right
    int rightSpacing = 8;
    double rightOpacity = 1.0;
};

struct GroupContent {
    std::string title;
    std::vector<RowContent> rows;
};

struct HeaderContent {
    std::string title;
    std::optional<std::string> subtitle;
};

// A line of text between the groups.
struct TextContent {
    enum class Style {
        callout,        // 12 pt
        caption,        // 10 pt
        small,          // 11 pt, centred over the full width
        privacy,        // 11.5 pt beside the "lock.shield" symbol
    };
    std::string text;
    Style style = Style::callout;
    SettingsColor color = SettingsColor::textSecondary;
    int spaceAbove = 0;
    int spaceBelow = 0;
    int inset = 0; // left and right
};

// The About pane's identity card.
struct IdentityCardContent {
    std::string name;
    std::string versionLine;
    std::string quitTitle;
    std::function<void()> quit;
};

// A view another part of the application provides (the voice-test panel).
struct EmbeddedContent {
    std::string id;
    int spaceBelow = 0;
};

using BlockContent = std::variant<HeaderContent, GroupContent, TextContent, IdentityCardContent, EmbeddedContent>;

struct PaneLayout {
    std::vector<BlockContent> blocks;

    // Every group, in order.
    std::vector<const GroupContent*> groups() const;
    const GroupContent* group(std::string_view title) const;
    const RowContent* row(std::string_view title) const;
    // Texts and states of everything shown, without the actions: equal
    // signatures draw the same pane.
    std::string signature() const;
};

} // namespace hushcaster
