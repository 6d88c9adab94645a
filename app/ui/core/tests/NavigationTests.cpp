/*
 * Tests the settings sections and how one is opened: the section table and its lookups, the order
 * of window and notification calls, and the lifetime of observers. A recording router and plain
 * closures write down what happens, so the order can be compared as a list.
 */
#include "hushcaster/ui/Navigation.h"

#include <gtest/gtest.h>

#include <vector>

namespace hushcaster {
namespace {

TEST(Navigation, SectionsInSidebarOrderWithTheirNames)
{
    std::vector<std::string_view> raw, titles, symbols;
    for (const auto& s : kSettingsSections) {
        raw.push_back(s.rawValue);
        titles.push_back(s.title);
        symbols.push_back(s.symbol);
        // Checks the lookup in both directions, so a table row that does not match its enum value
        // fails here.
        EXPECT_EQ(settingsSection(s.rawValue), s.section);
        EXPECT_EQ(info(s.section).rawValue, s.rawValue);
    }
    EXPECT_EQ(raw, (std::vector<std::string_view>{"general", "permissions", "audio", "airpods", "about"}));
    EXPECT_EQ(titles, (std::vector<std::string_view>{"General", "Permissions", "Audio", "AirPods", "About & Support"}));
    EXPECT_EQ(symbols, (std::vector<std::string_view>{"gearshape", "lock", "waveform", "airpods", "info.circle"}));
    // The lookup is case sensitive and takes the raw value "about".
    EXPECT_EQ(settingsSection("About"), std::nullopt);
}

struct RecordingRouter final : WindowRouter {
    void openWindow(std::string_view id) override { calls.push_back("open " + std::string(id)); }
    void dismissWindow(std::string_view id) override { calls.push_back("dismiss " + std::string(id)); }
    bool isOpen(std::string_view) const override { return false; }
    void activate() override { calls.push_back("activate"); }
    std::vector<std::string> calls;
};

TEST(Navigation, OpeningASectionOpensActivatesThenPosts)
{
    RecordingRouter router;
    NotificationCenter center;
    std::vector<std::string> seen;
    // The token must be kept, since the observer is removed when it goes.
    auto token = center.addObserver(kOpenSettingsSectionNotification, [&](const std::any& object) {
        // The pointer form of any_cast gives null for another type, which is then recorded as
        // "other" instead of throwing.
        const auto* section = std::any_cast<SettingsSection>(&object);
        seen.push_back(section ? std::string(info(*section).rawValue) : "other");
        router.calls.push_back("posted");
    });
    openSettingsSection(router, center, SettingsSection::about);
    // The window is opened before the post, so the notification comes last.
    EXPECT_EQ(router.calls, (std::vector<std::string>{"open settings", "activate", "posted"}));
    EXPECT_EQ(seen, std::vector<std::string>{"about"});
    EXPECT_EQ(kOpenSettingsSectionNotification, "zip.Vellik.Hushcaster.openSettingsSection");
}

TEST(Navigation, NotificationCenterDeliversByNameUntilTheTokenGoes)
{
    NotificationCenter center;
    std::vector<int> seen;
    auto a = center.addObserver("a", [&](const std::any&) { seen.push_back(1); });
    NotificationCenter::Token b;
    b = center.addObserver("a", [&](const std::any&) {
        seen.push_back(2);
        a.reset(); // removing another observer during delivery
    });
    auto c = center.addObserver("c", [&](const std::any&) { seen.push_back(3); });
    center.post("a");
    center.post("a");
    // The first post reaches both observers and the second removes the first one, so the next post
    // adds just another 2.
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 2}));
    b.reset();
    center.post("a");
    center.post("c");
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 2, 3}));
}

TEST(Navigation, MicrophonePrivacySettingsOpenTheirAddressAndIgnoreTheResult)
{
    std::vector<std::string> opened;
    openMicrophonePrivacySettings([&](std::string_view url) {
        opened.emplace_back(url);
        return false; // the system could not open it: nothing else happens
    });
    EXPECT_EQ(opened,
        std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"});
    // An empty opener must be accepted without being called.
    openMicrophonePrivacySettings({});
}

} // namespace
} // namespace hushcaster
