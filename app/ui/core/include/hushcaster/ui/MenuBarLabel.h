#pragma once

#include "hushcaster/controller/AppState.h"
#include "hushcaster/ui/Navigation.h"

#include <string>
#include <string_view>
#include <vector>

namespace hushcaster {

// The menu-bar item's label: one symbol that sums up mute, error and
// processing, red while muted; and the window the first showing opens.
// Threads: main actor.
namespace MenuBarLabel {

// First match wins: muted, error, running with active noise suppression,
// anything else.
std::string_view symbolName(const AppState& state);
// The tint is red while muted (true) and the primary label colour otherwise.
inline bool tintedRed(const AppState& state) { return state.isMuted(); }

inline constexpr std::string_view kOpenSettingsFlag = "--uitest-open-settings";
inline constexpr std::string_view kOpenOnboardingFlag = "--uitest-open-onboarding";

// Opens at most one window (settings when asked for, else onboarding when
// asked for or not yet completed), then activates the application; opens
// nothing and leaves the application in the background otherwise.
void openInitialWindow(const std::vector<std::string>& arguments, const AppState& state, WindowRouter& router);

} // namespace MenuBarLabel
} // namespace hushcaster
