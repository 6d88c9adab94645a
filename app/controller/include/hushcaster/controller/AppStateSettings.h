#pragma once

#include "hushcaster/controller/AppStateTypes.h"

#include <string_view>

namespace hushcaster::settings {

// Every user-defaults key the application controller reads or writes, in the
// standard domain of the application, with the value a typed setting takes
// when its key is absent or unusable, and in the passive mode.
//
// How a typed setting is read: a Boolean that falls back to true is read as
// an object (only a stored Boolean, or the integers 0 and 1, count); one that
// falls back to false with the boolean accessor; an enumeration by its raw
// value, compared exactly. AppState's settings loader applies these rules.
template <class T>
struct Setting {
    std::string_view key;
    T fallback;
};

inline constexpr Setting<AppStateEngine> selectedEngine{"Hushcaster.SelectedEngine", AppStateEngine::neural};
inline constexpr Setting<AppStateAECMode> selectedAECMode{"Hushcaster.SelectedAECMode", AppStateAECMode::automatic};
inline constexpr Setting<AppStateProcessingActivationMode> processingActivationMode{
    "Hushcaster.ProcessingActivationMode", AppStateProcessingActivationMode::automatic};
inline constexpr Setting<bool> startOnLaunch{"Hushcaster.StartOnLaunch", true};
inline constexpr Setting<bool> isDenoising{"Hushcaster.IsDenoising", true}; // read only when starting on launch
inline constexpr Setting<bool> showInDock{"Hushcaster.ShowInDock", false};
inline constexpr Setting<bool> notifyOnErrors{"Hushcaster.NotifyOnErrors", true};
inline constexpr Setting<bool> onboardingCompleted{"Hushcaster.OnboardingCompleted", false};
inline constexpr Setting<bool> enforceMic{"Hushcaster.EnforceMic", false};
inline constexpr Setting<bool> airPodsMuteControl{"Hushcaster.AirPodsMuteControl", false};
inline constexpr Setting<AppStateAppearance> appearance{"Hushcaster.Appearance", AppStateAppearance::system};
inline constexpr Setting<bool> didInitialLoginRegistration{"Hushcaster.DidInitialLoginRegistration", false};

// JSON data (undecodable data reads as absent) and strings.
inline constexpr std::string_view kMicTierList = "Hushcaster.MicTierList"; // []
inline constexpr std::string_view kMicSelectionMode = "Hushcaster.MicSelectionMode"; // migrated when absent
inline constexpr std::string_view kInputChannelPreferences = "Hushcaster.InputChannelPreferences"; // {}
inline constexpr std::string_view kSelectedInputDeviceUID = "Hushcaster.SelectedInputDeviceUID"; // the migration's
inline constexpr std::string_view kSelectedOutputDeviceUID = "Hushcaster.SelectedOutputDeviceUID"; // the preference

// The typed settings' keys by name.
inline constexpr std::string_view kSelectedEngine = selectedEngine.key;
inline constexpr std::string_view kSelectedAECMode = selectedAECMode.key;
inline constexpr std::string_view kProcessingActivationMode = processingActivationMode.key;
inline constexpr std::string_view kStartOnLaunch = startOnLaunch.key;
inline constexpr std::string_view kIsDenoising = isDenoising.key;
inline constexpr std::string_view kShowInDock = showInDock.key;
inline constexpr std::string_view kNotifyOnErrors = notifyOnErrors.key;
inline constexpr std::string_view kOnboardingCompleted = onboardingCompleted.key;
inline constexpr std::string_view kEnforceMic = enforceMic.key;
inline constexpr std::string_view kAirPodsMuteControl = airPodsMuteControl.key;
inline constexpr std::string_view kAppearance = appearance.key;
inline constexpr std::string_view kDidInitialLoginRegistration = didInitialLoginRegistration.key;

} // namespace hushcaster::settings
