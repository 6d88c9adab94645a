/*
 * Looks up settings sections, passes named notifications to observers and opens windows. An
 * observer stays registered as long as its token lives, and post() calls the matching ones
 * synchronously. openSettingsSection() opens the window before posting the section, so an observer
 * registered during opening still hears it.
 */
#include "hushcaster/ui/Navigation.h"

#include <vector>

namespace hushcaster {

const SettingsSectionInfo& info(SettingsSection section)
{
    // Uses the enum value as an index, so the table must keep the enum's order.
    return kSettingsSections[static_cast<std::size_t>(section)];
}

std::optional<SettingsSection> settingsSection(std::string_view rawValue)
{
    for (const auto& s : kSettingsSections)
        if (s.rawValue == rawValue)
            return s.section;
    return std::nullopt;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string_view name, Observer observer)
{
    const auto id = ++next_;
    observers_[id] = {std::string(name), std::make_shared<Observer>(std::move(observer))};
    std::weak_ptr<bool> alive = alive_;
    // The token holds a null pointer and exists for its deleter, which removes the observer when
    // the last copy goes; testing the token as a bool gives false. The weak alive_ lets a token
    // outlive the center without touching it.
    return std::shared_ptr<void>(nullptr, [this, id, alive](void*) {
        if (alive.lock())
            observers_.erase(id);
    });
}

void NotificationCenter::post(std::string_view name, std::any object)
{
    // Works on a snapshot, because an observer may add or remove observers and so upset a loop
    // over the map. The shared pointers keep a callback alive while it removes itself, and
    // observers added meanwhile wait for the next post.
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Observer>>> targets;
    for (const auto& [id, entry] : observers_)
        if (entry.name == name)
            targets.emplace_back(id, entry.fn);
    for (const auto& [id, fn] : targets)
        if (observers_.contains(id)) // not removed by an earlier observer
            (*fn)(object);
}

void openWindowAndActivate(WindowRouter& router, std::string_view id)
{
    router.openWindow(id);
    router.activate();
}

void openSettingsSection(WindowRouter& router, NotificationCenter& center, SettingsSection section)
{
    openWindowAndActivate(router, WindowID::settings);
    center.post(kOpenSettingsSectionNotification, section);
}

void openMicrophonePrivacySettings(const std::function<bool(std::string_view url)>& opener)
{
    if (opener)
        (void)opener(kMicrophonePrivacySettingsURL);
}

} // namespace hushcaster
