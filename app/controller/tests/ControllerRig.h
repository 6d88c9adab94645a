#pragma once

// AppState on virtual time in a stepped audio world, with recording doubles
// for every system service and fake engines.

#include "hushcaster/controller/AppState.h"
#include "hushcaster/controller/AppStateSettings.h"
#include "hushcaster/controller/testing/FakeNeuralSuppressor.h"
#include "hushcaster/monitors/testing/ManualSerialExecutor.h"
#include "hushcaster/controller/testing/FakePipelineEngine.h"

#include "platform/audio/AudioWorld.h"
#include "platform/dispatch/Harness.h"
#include "platform/foundation/UnifiedLog.h"
#include "platform/foundation/testing/RecordingUserDefaults.h"
#include "platform/servicemanagement/testing/RecordingAppService.h"
#include "platform/system/testing/RecordingApplication.h"
#include "platform/system/testing/RecordingHotKeyRegistry.h"
#include "platform/system/testing/RecordingNotificationCenter.h"
#include "platform/system/testing/RecordingRemoteCommandCenter.h"
#include "platform/system/testing/ScriptedCaptureAuthorization.h"
#include "platform/system/HotKeys.h"
#include "platform/system/MediaRemote.h"
#include "platform/system/NotificationCenter.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace hushcaster {

// Reaches the controller's internal slots (engines, the voice-test capture),
// so the observers that act on them can be tested without building a
// pipeline.
class AppStateTestAccess {
public:
    static void setEngines(AppState& state, std::shared_ptr<PipelineEngine> active,
        std::shared_ptr<PipelineEngine> pending = nullptr, std::shared_ptr<PipelineEngine> abandoning = nullptr)
    {
        state.audioEngine_ = std::move(active);
        state.pendingAudioEngine_ = std::move(pending);
        state.abandoningAudioEngine_ = std::move(abandoning);
    }
    static void startVoiceTestRecording(AppState& state, std::shared_ptr<VoiceTestCapture> capture)
    {
        state.voiceTestCapture_ = std::move(capture);
        state.setIsVoiceTestRecording(true);
    }
    static const std::shared_ptr<VoiceTestCapture>& voiceTestCapture(const AppState& state)
    {
        return state.voiceTestCapture_;
    }
};

inline void PrintTo(const AppStateStatus& status, std::ostream* os)
{
    static constexpr const char* kNames[] = {"error", "idle", "requestingPermission", "starting", "running"};
    *os << kNames[static_cast<int>(status.kind())];
    if (status.isError())
        *os << "(\"" << status.message() << "\")";
}

namespace testing {

// An executor standing in for threads of their own: its work runs on a
// manual executor of the harness, unless the test holds it, which parks the
// work as a hung thread would until released.
class HoldableExecutor final : public platform::Executor {
public:
    explicit HoldableExecutor(platform::ManualExecutor& target) : target_(target) {}
    void post(Work fn) override
    {
        std::lock_guard lock(mutex_);
        if (held_)
            parked_.push_back(std::move(fn));
        else
            target_.post(std::move(fn));
    }
    bool isCurrent() const override { return target_.isCurrent(); }
    void hold()
    {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    // Lets the parked work run (at the harness's next run) and what follows.
    void release()
    {
        std::lock_guard lock(mutex_);
        held_ = false;
        for (auto& fn : parked_)
            target_.post(std::move(fn));
        parked_.clear();
    }
    // Lets only the oldest parked item run; the executor stays held.
    void releaseOne()
    {
        std::lock_guard lock(mutex_);
        if (parked_.empty())
            return;
        target_.post(std::move(parked_.front()));
        parked_.erase(parked_.begin());
    }
    std::size_t parked() const
    {
        std::lock_guard lock(mutex_);
        return parked_.size();
    }

private:
    platform::ManualExecutor& target_;
    mutable std::mutex mutex_;
    bool held_ = false;
    std::vector<Work> parked_;
};

struct LogLine {
    DiagLogger::Level level;
    std::string category;
    std::string message;
    bool critical;
    friend bool operator==(const LogLine&, const LogLine&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const LogLine& l)
{
    return os << "[" << l.category << "] [" << DiagLogger::levelText(l.level) << "] " << l.message
              << (l.critical ? " (critical)" : "");
}

inline platform::UserDefaults::Value jsonData(std::string_view json)
{
    return platform::UserDefaults::dataFromString(json);
}

struct ControllerRig {
    ControllerRig()
    {
        application.set(&app);
        harness.addExecutor(demandQueueExecutor);
        harness.addExecutor(blockingRunner);
        harness.addExecutor(teardownRunner);
    }
    // What the state's end left to do (cancelled sleeps waking, tasks
    // finding the state gone) runs, so no task is left half done.
    // The start-up bootstrap holds the state until it has run (0.4 s), and
    // the probes and debounces that hold it weakly sleep up to 3 s: time
    // passes until they are done.
    ~ControllerRig()
    {
        blocking.release();
        teardown.release();
        harness.runFor(std::chrono::seconds(5));
        harness.runUntilIdle();
    }

    // clocks: the harness's unless given.
    AppStateServices services(const platform::Clocks* clocks = nullptr)
    {
        return {harness.main(), harness.scheduler(), clocks ? *clocks : harness.clocks(), defaults, notifications, loginItem,
            application, authorization,
            [this](DiagLogger::Level level, std::string_view category, std::string_view message, bool critical) {
                lines.push_back({level, std::string(category), std::string(message), critical});
                writesBeforeLine.push_back(defaults.journal().size());
            },
            osLog, engines.factory(), harness.background(), blocking, teardown, [this] { return modelPath; },
            [this](std::string path, int channels) { return loadNeural(std::move(path), channels); }, hotKeys,
            remoteCommands, nowPlaying, applicationNotifications, workspaceNotifications, demandQueue};
    }

    // The model load: on the blocking threads (hold them to keep it going),
    // honouring the build's cancellation like the real one.
    platform::Task<std::shared_ptr<NoiseSuppressor>> loadNeural(std::string path, int channels)
    {
        const platform::CurrentTask task = co_await platform::thisTask();
        platform::Executor& home = task.executor();
        co_await platform::onExecutor(blocking);
        loadedModels.push_back(path);
        co_await platform::onExecutor(home);
        task.checkCancellation();
        if (neuralLoadError)
            throw *neuralLoadError;
        co_return std::make_shared<FakeNeuralSuppressor>(channels, neuralDelaySamples);
    }

    // Constructs the state as the application does, on the main executor.
    std::shared_ptr<AppState> make(bool runtimeEnabled = true)
    {
        std::shared_ptr<AppState> state;
        harness.main().post([&] { state = AppState::make(runtimeEnabled, services()); });
        harness.runUntilIdle();
        return state;
    }

    // Runs fn on the main executor now, then everything it queued.
    template <class F>
    void onMain(F fn)
    {
        harness.main().post(std::move(fn));
        harness.runUntilIdle();
    }

    // Runs only fn on the main executor: its synchronous effects, with the
    // work it queued (a reconfiguration, say) left waiting.
    template <class F>
    void onMainOnly(F fn)
    {
        harness.main().post(std::move(fn));
        harness.main().runOne();
    }

    std::vector<std::string> messages(std::string_view category = {}) const
    {
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (category.empty() || l.category == category)
                out.push_back(l.message);
        return out;
    }
    std::vector<std::string> reconfigureLines() const
    {
        std::vector<std::string> out;
        for (const auto& m : messages("Pipeline"))
            if (m.starts_with("reconfigurePipeline"))
                out.push_back(m);
        return out;
    }

    platform::AudioObjectID addInput(const std::string& uid, const std::string& name, platform::UInt32 channels = 1,
        platform::UInt32 transport = platform::kAudioDeviceTransportTypeBuiltIn)
    {
        return world.addDevice({.uid = uid, .name = name, .inputBuffers = {channels}, .transportType = transport});
    }
    platform::AudioObjectID addOutput(const std::string& uid, const std::string& name,
        platform::UInt32 transport = platform::kAudioDeviceTransportTypeBuiltIn)
    {
        return world.addDevice({.uid = uid, .name = name, .outputBuffers = {2}, .transportType = transport});
    }
    // The product's virtual microphone with its loop-back output.
    platform::AudioObjectID addVirtualMic()
    {
        return world.addDevice({.uid = "Hushcaster_UID",
            .name = "Hushcaster",
            .inputBuffers = {1},
            .outputBuffers = {1},
            .transportType = platform::kAudioDeviceTransportTypeVirtual,
            .loopback = true});
    }

    platform::Harness harness;
    platform::ManualExecutor blockingRunner;
    platform::ManualExecutor teardownRunner;
    HoldableExecutor blocking{blockingRunner};
    HoldableExecutor teardown{teardownRunner};
    std::optional<std::string> modelPath = std::string("/Applications/Hushcaster.app/Contents/Resources/core.hcx");
    std::optional<NoiseSuppressorError> neuralLoadError;
    int neuralDelaySamples = 480; // 10 ms
    std::vector<std::string> loadedModels;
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
    platform::testing::RecordingHotKeyRegistry hotKeys;
    platform::testing::RecordingRemoteCommandCenter remoteCommands;
    platform::MPNowPlayingInfoCenter nowPlaying;
    platform::NotificationCenter applicationNotifications;
    platform::NotificationCenter workspaceNotifications;
    platform::ManualExecutor demandQueueExecutor;
    std::shared_ptr<ManualSerialExecutor> demandQueue = std::make_shared<ManualSerialExecutor>(demandQueueExecutor);
    std::vector<LogLine> lines;
    // For each line: how many user-defaults writes had happened before it.
    std::vector<std::size_t> writesBeforeLine;
};

} // namespace testing
} // namespace hushcaster
