#pragma once

#include "hushcaster/controller/AppState.h"
#include "hushcaster/ui/PopoverModel.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hushcaster {

// The microphone chooser of the popover: its label and its pull-down menu,
// recomputed from AppState at every redraw, and what choosing an item does.
// Threads: main actor.
namespace InputDeviceMenu {

struct Label {
    std::string_view symbol; // "pin.fill" while pinned, "mic" otherwise
    ColorRole symbolColor;
    std::string name;
    ColorRole nameColor;
    bool warning; // the triangle of a pinned device that is missing
    friend bool operator==(const Label&, const Label&) = default;
};
Label label(const AppState& state);

struct Item {
    enum class Kind { tierList, divider, noDevices, device, refresh };
    Kind kind;
    std::string text;
    bool checked = false;
    bool enabled = true;
    std::optional<AppState::Device> device; // for Kind::device
};
// "By tier list (Auto)", a divider, "No input devices" while there are no
// input devices at all, one item per device whose name carries no virtual
// device's word, a divider, "Refresh devices".
std::vector<Item> items(const AppState& state);

void selectTierListMode(AppState& state);
void pinDevice(AppState& state, const AppState::Device& device);
// Re-lists the devices (outputs, inputs, then the default-input lock); does
// nothing in the passive launch mode. The one refresh behind every device
// button: the microphone menu, the Permissions pane, the onboarding.
void refreshDevices(AppState& state);
// Runs what an item of items() stands for.
void choose(AppState& state, const Item& item);

} // namespace InputDeviceMenu
} // namespace hushcaster
