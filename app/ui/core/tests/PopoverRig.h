/*
 * Sets up an AppState for tests on top of ShellRig: the constructor fills the simulated audio
 * world, seeds the defaults, makes the state, subscribes to the settings-section notification and
 * finally empties the journal and the log lines. Router calls and posted sections land in the same
 * list, router.calls, so a test can check their order relative to each other.
 */
#pragma once

// A normal-launch AppState in a stepped audio world with the product's
// virtual microphone, a built-in microphone and speakers, plus a router and
// a notification centre that record what they are asked.

#include "hushcaster/controller/AppStateSettings.h"
#include "hushcaster/ui/Navigation.h"

#include "ShellRig.h"

#include <string>
#include <vector>

namespace hushcaster::testing {

struct RecordingRouter final : WindowRouter {
    void openWindow(std::string_view id) override { calls.push_back("open " + std::string(id)); }
    void dismissWindow(std::string_view id) override { calls.push_back("dismiss " + std::string(id)); }
    bool isOpen(std::string_view) const override { return false; }
    void activate() override { calls.push_back("activate"); }
    std::vector<std::string> calls;
};

struct PopoverRig : ShellRig {
    explicit PopoverRig(bool runtimeEnabled = true, bool withVirtualMic = true)
    {
        if (withVirtualMic)
            addVirtualMic();
        mic = world.addDevice({.uid = "BuiltInMic_UID", .name = "MacBook Pro Microphone", .inputBuffers = {1}});
        speakers = world.addDevice({.uid = "Speakers_UID", .name = "MacBook Pro Speakers", .outputBuffers = {2}});
        world.setDefaultInputDevice(mic);
        world.setDefaultOutputDevice(speakers);
        // Seeded before AppState::make, so that construction already finds the flag set.
        defaults.seed(settings::kDidInitialLoginRegistration, true);
        state = AppState::make(runtimeEnabled, appStateServices());
        sectionToken = center.addObserver(kOpenSettingsSectionNotification, [this](const std::any& object) {
            // The pointer form of any_cast gives null for another type, so a post without a
            // SettingsSection is recorded as "post ?" instead of throwing.
            const auto* section = std::any_cast<SettingsSection>(&object);
            router.calls.push_back(std::string("post ") + (section ? std::string(info(*section).rawValue) : "?"));
        });
        // These two come last, so that a test sees what is written or logged after construction
        // and not the set-up's own entries.
        defaults.clearJournal();
        lines.clear();
    }
    platform::AudioObjectID addVirtualMic()
    {
        return world.addDevice({.uid = "Hushcaster_UID",
            .name = "Hushcaster",
            .inputBuffers = {1},
            .outputBuffers = {1},
            .transportType = platform::kAudioDeviceTransportTypeVirtual,
            .loopback = true});
    }
    std::vector<std::string> pipelineLines() const
    {
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.category == "Pipeline" || l.category == "Audio")
                out.push_back(l.message);
        return out;
    }

    platform::AudioObjectID mic = 0, speakers = 0;
    std::shared_ptr<AppState> state;
    RecordingRouter router;
    NotificationCenter center;
    NotificationCenter::Token sectionToken;
};

} // namespace hushcaster::testing
