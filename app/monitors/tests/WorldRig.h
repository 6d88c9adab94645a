/*
 * Builds the simulated system that a monitor test runs against and records what the code under
 * test logs. Constructing the rig makes its world the current one, adds both devices and makes the
 * physical microphone the default input. A test then hands out `sourceQueue` and `diagLog()`, adds
 * recording clients, drives time through `harness`, and compares the collected lines. Diagnostic
 * lines land in `lines`, while `osLog` keeps its own separate records.
 */
#pragma once

// A simulated audio world on virtual time: a physical microphone, the
// virtual microphone "Hushcaster", a manual main executor and a manual
// source queue, both run by one harness.

#include "hushcaster/monitors/MonitorServices.h"
#include "hushcaster/monitors/testing/ManualSerialExecutor.h"

#include "platform/audio/AudioWorld.h"
#include "platform/dispatch/Harness.h"
#include "platform/foundation/UnifiedLog.h"

#include <string>
#include <vector>

namespace hushcaster::testing {

struct DiagLine {
    DiagLogger::Level level;
    std::string category;
    std::string message;
    bool critical;
    friend bool operator==(const DiagLine&, const DiagLine&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const DiagLine& l)
{
    return os << "[" << l.category << "] [" << DiagLogger::levelText(l.level) << "] " << l.message
              << (l.critical ? " (critical)" : "");
}

struct WorldRig {
    WorldRig()
    {
        // Registered so that driving the harness also runs the work queued through `sourceQueue`,
        // which wraps this same executor.
        harness.addExecutor(queueExecutor);
        mic = world.addDevice({.uid = "BuiltInMic_UID", .name = "MacBook Pro Microphone", .inputBuffers = {1}});
        virtualMic = world.addDevice({.uid = "Hushcaster_UID",
            .name = "Hushcaster",
            .inputBuffers = {1},
            .outputBuffers = {1},
            .transportType = platform::kAudioDeviceTransportTypeVirtual,
            .loopback = true});
        world.setDefaultInputDevice(mic);
    }

    DiagLog diagLog()
    {
        // The closure captures `this`, so the rig must stay in place and outlive every copy of the
        // returned log. The views are copied into strings because their text need not outlast the
        // call.
        return [this](DiagLogger::Level level, std::string_view category, std::string_view message, bool critical) {
            lines.push_back({level, std::string(category), std::string(message), critical});
        };
    }
    std::vector<std::string> messages(std::string_view category) const
    {
        std::vector<std::string> out;
        // Exact category match, in logging order; level and the critical flag are dropped, so
        // compare `lines` when those matter.
        for (const auto& l : lines)
            if (l.category == category)
                out.push_back(l.message);
        return out;
    }
    std::vector<std::string> osMessages() const
    {
        std::vector<std::string> out;
        for (const auto& r : osLog->records())
            out.push_back(r.message);
        return out;
    }

    // A call application recording from `device` once started.
    platform::AudioObjectID addCallApp(platform::AudioObjectID device, std::int32_t pid = 512,
        std::optional<std::string> bundle = std::string("us.zoom.xos"), std::int64_t startSeconds = 17,
        std::int32_t startMicros = 5)
    {
        return world.addRecordingClient(
            {.pid = pid, .bundleID = std::move(bundle), .startSeconds = startSeconds, .startMicroseconds = startMicros},
            device, nullptr);
    }

    platform::Harness harness;
    // Declared before `sourceQueue`, which is constructed from it.
    platform::ManualExecutor queueExecutor;
    std::shared_ptr<ManualSerialExecutor> sourceQueue = std::make_shared<ManualSerialExecutor>(queueExecutor);
    platform::AudioWorld world{platform::AudioWorldMode::Stepped};
    // Declared after `world` so that it is destroyed first, while the world it refers to still
    // exists.
    platform::ScopedCurrentAudioWorld current{world};
    std::shared_ptr<platform::CapturingLogSink> osLog = std::make_shared<platform::CapturingLogSink>();
    std::vector<DiagLine> lines;
    platform::AudioObjectID mic = 0;
    platform::AudioObjectID virtualMic = 0;
};

} // namespace hushcaster::testing
