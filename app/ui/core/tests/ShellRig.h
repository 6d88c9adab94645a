#pragma once

// AppState and the shell's services on virtual time with recording doubles;
// its pipeline builds fake engines around a "model" that changes nothing.

#include "hushcaster/controller/AppState.h"
#include "hushcaster/controller/testing/FakeNeuralSuppressor.h"
#include "hushcaster/controller/testing/FakePipelineEngine.h"
#include "hushcaster/monitors/testing/ManualSerialExecutor.h"

#include "platform/audio/AudioWorld.h"
#include "platform/dispatch/Harness.h"
#include "platform/foundation/testing/RecordingUserDefaults.h"
#include "platform/system/HotKeys.h"
#include "platform/system/MediaRemote.h"
#include "platform/system/NotificationCenter.h"
#include "platform/servicemanagement/testing/RecordingAppService.h"
#include "platform/system/testing/RecordingApplication.h"
#include "platform/system/testing/RecordingNotificationCenter.h"
#include "platform/system/testing/ScriptedCaptureAuthorization.h"

#include <string>
#include <vector>

namespace hushcaster::testing {

struct LoggedLine {
    DiagLogger::Level level;
    std::string category;
    std::string message;
    bool critical;
    friend bool operator==(const LoggedLine&, const LoggedLine&) = default;
};

struct ShellRig {
    ShellRig()
    {
        application.set(&app);
        harness.addExecutor(demandQueueExecutor);
        harness.addExecutor(blockingWork);
    }
    // What the state left to do runs, so no task is left half done: the
    // start-up task holds the state for its first 0.4 s, the sleeping ones
    // (probes, retries up to 120 s) wake to find it gone.
    ~ShellRig() { harness.runFor(std::chrono::minutes(3)); }

    DiagLog log()
    {
        return [this](DiagLogger::Level level, std::string_view category, std::string_view message, bool critical) {
            lines.push_back({level, std::string(category), std::string(message), critical});
        };
    }
    AppStateServices appStateServices()
    {
        return {harness.main(), harness.scheduler(), harness.clocks(), defaults, notifications, loginItem,
            application, authorization, log(), osLog, engines.factory(), harness.background(), blockingWork,
            blockingWork, [] { return std::optional<std::string>("core.hcx"); },
            [](std::string, int channels) -> platform::Task<std::shared_ptr<NoiseSuppressor>> {
                co_return std::make_shared<FakeNeuralSuppressor>(channels, 0);
            },
            hotKeys, remoteCommands, nowPlaying, applicationNotifications, workspaceNotifications, demandQueue};
    }

    platform::Harness harness;
    // Engine starts, stops and model loads: never the pool the deadlines
    // sleep on, as in the application.
    platform::ManualExecutor blockingWork;
    platform::HotKeyRegistry hotKeys;
    platform::MPRemoteCommandCenter remoteCommands;
    platform::MPNowPlayingInfoCenter nowPlaying;
    platform::NotificationCenter applicationNotifications;
    platform::NotificationCenter workspaceNotifications;
    platform::ManualExecutor demandQueueExecutor;
    std::shared_ptr<ManualSerialExecutor> demandQueue = std::make_shared<ManualSerialExecutor>(demandQueueExecutor);
    platform::AudioWorld world{platform::AudioWorldMode::Stepped};
    platform::ScopedCurrentAudioWorld current{world};
    platform::testing::RecordingUserDefaults defaults;
    platform::testing::RecordingNotificationCenter notifications;
    platform::testing::RecordingAppService loginItem;
    platform::testing::RecordingApplication app;
    platform::SharedApplication application;
    platform::testing::ScriptedCaptureAuthorization authorization;
    std::shared_ptr<platform::CapturingLogSink> osLog = std::make_shared<platform::CapturingLogSink>();
    FakeEngineFactory engines;
    std::vector<LoggedLine> lines;
};

} // namespace hushcaster::testing
