#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hushcaster {

// The names by which the shell, the settings window and the onboarding
// window reach each other.
namespace WindowID {
inline constexpr std::string_view settings = "settings";
inline constexpr std::string_view onboarding = "onboarding";
} // namespace WindowID

// The settings sections in sidebar order.
enum class SettingsSection { general, permissions, audio, airpods, about };

struct SettingsSectionInfo {
    SettingsSection section;
    std::string_view rawValue;
    std::string_view title;
    std::string_view symbol;
};
inline constexpr std::array<SettingsSectionInfo, 5> kSettingsSections{{
    {SettingsSection::general, "general", "General", "gearshape"},
    {SettingsSection::permissions, "permissions", "Permissions", "lock"},
    {SettingsSection::audio, "audio", "Audio", "waveform"},
    {SettingsSection::airpods, "airpods", "AirPods", "airpods"},
    {SettingsSection::about, "about", "About & Support", "info.circle"},
}};
const SettingsSectionInfo& info(SettingsSection section);
std::optional<SettingsSection> settingsSection(std::string_view rawValue);

// Posted, with the SettingsSection as its object, after the settings window
// has been opened; the window selects that section.
inline constexpr std::string_view kOpenSettingsSectionNotification = "zip.Vellik.Hushcaster.openSettingsSection";
inline constexpr std::string_view kMicrophonePrivacySettingsURL =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";

// The process's in-process notification centre: named notifications with an
// object, delivered synchronously to the observers of that name in the
// order they were added. Threads: main actor.
class NotificationCenter {
public:
    using Observer = std::function<void(const std::any& object)>;
    // Removing (resetting) the token ends the observation.
    using Token = std::shared_ptr<void>;

    Token addObserver(std::string_view name, Observer observer);
    void post(std::string_view name, std::any object = {});

private:
    struct Entry {
        std::string name;
        std::shared_ptr<Observer> fn;
    };
    std::map<std::uint64_t, Entry> observers_;
    std::uint64_t next_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Opens and closes the application's single windows by identifier: opening
// an open window brings it forward instead of making a second one, and the
// window is built (with its subscriptions) before open() returns.
// Threads: main actor.
class WindowRouter {
public:
    virtual ~WindowRouter() = default;
    virtual void openWindow(std::string_view id) = 0;
    virtual void dismissWindow(std::string_view id) = 0;
    virtual bool isOpen(std::string_view id) const = 0;
    // Brings the application to the front (activate(ignoringOtherApps: true)).
    virtual void activate() = 0;
};

// Every opener: open the window, then activate the application.
void openWindowAndActivate(WindowRouter& router, std::string_view id);
// Opens settings, activates, then posts the section for the window to show.
void openSettingsSection(WindowRouter& router, NotificationCenter& center, SettingsSection section);

// Opens the system's microphone privacy settings through opener (the
// workspace's open-URL call); the result is not examined. This system has
// no such settings page: the default opener ignores the address.
void openMicrophonePrivacySettings(const std::function<bool(std::string_view url)>& opener);

} // namespace hushcaster
