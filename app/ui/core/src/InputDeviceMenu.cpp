/*
 * Turns the app state into the microphone menu's label and rows, and carries a chosen row back
 * into the state. items() builds a new list on each call, and choose() dispatches on the row's
 * kind to return to the tier list, pin a device or refresh.
 */
#include "hushcaster/ui/InputDeviceMenu.h"

namespace hushcaster::InputDeviceMenu {

Label label(const AppState& state)
{
    const bool pinned = state.micSelectionMode().isPinned();
    const bool missing = state.isPinnedMicMissing();
    return {pinned ? "pin.fill" : "mic", pinned ? ColorRole::accent : ColorRole::textSecondary,
        state.captureMicDisplayName(), missing ? ColorRole::textTertiary : ColorRole::textPrimary, missing};
}

std::vector<Item> items(const AppState& state)
{
    const auto& mode = state.micSelectionMode();
    std::vector<Item> list;
    list.push_back({Item::Kind::tierList, "By tier list (Auto)", !mode.isPinned(), true, {}});
    list.push_back({Item::Kind::divider, {}, false, false, {}});
    if (state.inputDevices().empty())
        list.push_back({Item::Kind::noDevices, "No input devices", false, false, {}});
    for (const auto& device : state.inputDevices()) {
        if (AppState::isVirtualLoopbackDevice(device))
            continue;
        // Compared by UID, so of two devices with the same name only the pinned one is marked.
        list.push_back({Item::Kind::device, device.name, mode.pinnedUID() == device.uid, true, device});
    }
    list.push_back({Item::Kind::divider, {}, false, false, {}});
    list.push_back({Item::Kind::refresh, "Refresh devices", false, true, {}});
    return list;
}

void selectTierListMode(AppState& state) { state.setMicSelectionMode(AppState::MicSelectionMode::tierList()); }

void pinDevice(AppState& state, const AppState::Device& device)
{
    state.setMicSelectionMode(AppState::MicSelectionMode::pinned(device.uid));
}

// Does nothing while the runtime is disabled. The default input is enforced last, after both
// device lists have been refreshed. The onboarding scenes use this same function for their own
// refresh.
void refreshDevices(AppState& state)
{
    if (!state.runtimeEnabled())
        return;
    state.refreshOutputDevices();
    state.refreshInputDevices();
    state.enforceDefaultInput();
}

void choose(AppState& state, const Item& item)
{
    switch (item.kind) {
    case Item::Kind::tierList:
        selectTierListMode(state);
        break;
    case Item::Kind::device:
        // The device is optional, so a device row without one is ignored instead of being
        // dereferenced.
        if (item.device)
            pinDevice(state, *item.device);
        break;
    case Item::Kind::refresh:
        refreshDevices(state);
        break;
    // Listed by name instead of under a default label, so a compiler can warn when a new kind is
    // not handled.
    case Item::Kind::divider:
    case Item::Kind::noDevices:
        break;
    }
}

} // namespace hushcaster::InputDeviceMenu
