#pragma once

#include <string_view>

namespace hushcaster::settings {

// Every user-defaults key the application controller reads or writes, in the
// standard domain of the application. Defaults and fallbacks are applied in
// one place: AppState's settings loader.
inline constexpr std::string_view kSelectedEngine = "Hushcaster.SelectedEngine"; // raw value; neural
inline constexpr std::string_view kSelectedAECMode = "Hushcaster.SelectedAECMode"; // raw value; auto
inline constexpr std::string_view kProcessingActivationMode = "Hushcaster.ProcessingActivationMode"; // automatic
inline constexpr std::string_view kStartOnLaunch = "Hushcaster.StartOnLaunch"; // Boolean as object; true
inline constexpr std::string_view kIsDenoising = "Hushcaster.IsDenoising"; // Boolean as object; true
inline constexpr std::string_view kShowInDock = "Hushcaster.ShowInDock"; // boolean accessor; false
inline constexpr std::string_view kNotifyOnErrors = "Hushcaster.NotifyOnErrors"; // Boolean as object; true
inline constexpr std::string_view kOnboardingCompleted = "Hushcaster.OnboardingCompleted"; // boolean accessor
inline constexpr std::string_view kEnforceMic = "Hushcaster.EnforceMic"; // boolean accessor
inline constexpr std::string_view kAirPodsMuteControl = "Hushcaster.AirPodsMuteControl"; // boolean accessor
inline constexpr std::string_view kAppearance = "Hushcaster.Appearance"; // raw value; system
inline constexpr std::string_view kMicTierList = "Hushcaster.MicTierList"; // JSON data; []
inline constexpr std::string_view kMicSelectionMode = "Hushcaster.MicSelectionMode"; // JSON data; migrated
inline constexpr std::string_view kInputChannelPreferences = "Hushcaster.InputChannelPreferences"; // JSON data
inline constexpr std::string_view kSelectedInputDeviceUID = "Hushcaster.SelectedInputDeviceUID"; // string
inline constexpr std::string_view kSelectedOutputDeviceUID = "Hushcaster.SelectedOutputDeviceUID"; // string
inline constexpr std::string_view kDidInitialLoginRegistration = "Hushcaster.DidInitialLoginRegistration";

} // namespace hushcaster::settings
