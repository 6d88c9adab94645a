/*
 * Chooses the menu bar symbol and decides which window, if there is one, opens at launch.
 */
#include "hushcaster/ui/MenuBarLabel.h"

#include <algorithm>

namespace hushcaster::MenuBarLabel {

// The order of the tests is the priority: muted hides an error, and an error hides neural
// activity.
std::string_view symbolName(const AppState& state)
{
    if (state.isMuted())
        return "pause.circle.fill";
    if (state.status().isError())
        return "waveform.badge.exclamationmark";
    if (state.status() == AppState::Status::running() && state.showsNeuralActive())
        return "waveform.badge.mic";
    return "waveform";
}

// The settings flag wins even when onboarding is unfinished. When no window is due, the return
// skips activate() too.
void openInitialWindow(const std::vector<std::string>& arguments, const AppState& state, WindowRouter& router)
{
    const auto has = [&](std::string_view flag) { return std::ranges::find(arguments, flag) != arguments.end(); };
    if (has(kOpenSettingsFlag))
        router.openWindow(WindowID::settings);
    else if (has(kOpenOnboardingFlag) || !state.onboardingCompleted())
        router.openWindow(WindowID::onboarding);
    else
        return;
    router.activate();
}

} // namespace hushcaster::MenuBarLabel
