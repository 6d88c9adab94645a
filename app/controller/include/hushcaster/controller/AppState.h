#pragma once

#include "hushcaster/controller/AppStateSettings.h"
#include "hushcaster/controller/AppStateTypes.h"
#include "hushcaster/controller/ChangeSignal.h"
#include "hushcaster/controller/LevelMonitor.h"
#include "hushcaster/controller/Watchdog.h"
#include "hushcaster/engine/AudioDevices.h"
#include "hushcaster/engine/PipelineEngine.h"
#include "hushcaster/engine/VoiceTestCapture.h"
#include "hushcaster/monitors/DefaultInputEnforcer.h"
#include "hushcaster/monitors/MonitorServices.h"
#include "hushcaster/monitors/TelephonyCallMonitor.h"
#include "hushcaster/monitors/VirtualMicDemandMonitor.h"
#include "hushcaster/monitors/VirtualMicDemandReducer.h"

#include "platform/audio/AudioHardware.h"
#include "platform/dispatch/Clocks.h"
#include "platform/dispatch/Executor.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/dispatch/Task.h"
#include "platform/foundation/UnifiedLog.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/servicemanagement/SMAppService.h"
#include "platform/system/Application.h"
#include "platform/system/CaptureAuthorization.h"
#include "platform/system/HotKeys.h"
#include "platform/system/MediaRemote.h"
#include "platform/system/NotificationCenter.h"
#include "platform/system/UserNotificationCenter.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hushcaster {

class HotkeyManager;
class AirPodsMuteControl;

// What AppState needs from the system, passed in. Every reference must
// outlive the AppState.
struct AppStateServices {
    platform::Executor& main; // the main actor
    platform::Scheduler& scheduler;
    const platform::Clocks& clocks;
    platform::UserDefaults& defaults; // the standard domain
    platform::UserNotificationCenter& notificationCenter;
    platform::SMAppService& loginItem; // the main-application service
    platform::SharedApplication& application;
    platform::CaptureAuthorization& captureAuthorization;
    DiagLog log;
    std::shared_ptr<platform::LogSink> osLog; // the unified log of the monitors it creates
    PipelineEngineFactory makeEngine; // one engine per pipeline generation
    // Short detached work off the main actor (the retirement's 2-second
    // deadline): the concurrent queue at utility priority. Nothing that
    // blocks ever runs there, so its timers always get to fire.
    platform::Executor& background;
    // Blocking work, each item on a thread of its own (DedicatedThreads):
    // engine start and output stop at user-initiated priority on `blocking`,
    // the full teardown at utility priority on `teardown`, and the neural
    // suppressor's model load. The application passes the same executor
    // for both.
    platform::Executor& blocking;
    platform::Executor& teardown;
    // The path of the application's resource "core" of type "hcx", nothing
    // when the resource is missing; asked at every neural build.
    std::function<std::optional<std::string>()> modelPath;
    // Builds the neural suppressor for a model file and a channel count off
    // the main actor (on `blocking`), continuing the awaiting task on its own
    // executor; honours that task's cancellation and throws
    // platform::CancellationError or NoiseSuppressorError.
    std::function<platform::Task<std::shared_ptr<NoiseSuppressor>>(std::string modelPath, int channelCount)>
        loadNeuralSuppressor;
    // Start-up, system events and the mute inputs.
    platform::HotKeyRegistry& hotKeys; // the event manager of the global hot key
    platform::MPRemoteCommandCenter& remoteCommands;
    platform::MPNowPlayingInfoCenter& nowPlaying;
    platform::NotificationCenter& applicationNotifications; // will-terminate
    platform::NotificationCenter& workspaceNotifications; // will-sleep, did-wake
    // The demand source's queue; null: a serial queue of its own.
    std::shared_ptr<SerialExecutor> demandSourceQueue = nullptr;
};

// The one observable state of the menu-bar application: the user's settings
// and their persistence, the device lists and the chosen microphone and
// output, the status shown to the user, and what the controller needs to
// build, supervise and retire the audio pipeline.
//
// Observing: objectWillChange() fires before any published property is
// assigned, also with an equal value; the user interface re-reads the
// properties then. Published properties are read through their getter and
// assigned through their setter. A setter stores the value, then runs the
// property's observer (persist first, then, only when the value changed,
// the follow-up), whoever calls it; code that assigns a property therefore
// never runs the follow-up itself. In the passive mode (runtimeEnabled
// false) the setters only store the value (the inputDevices observer still
// runs), and nothing is read from or written to the user defaults.
//
// Threads: main actor only; every member is called there. The engines' real-
// time threads see only their own words (mute, demand gate), which this
// object stores with release ordering.
// Lifetime: held by shared_ptr (make()); tasks and deferred work hold it
// weakly. The application object must come to exist once a normal launch
// has started (the dock policy waits for it on the main queue).
class AppState : public std::enable_shared_from_this<AppState> {
public:
    using Status = AppStateStatus;
    using Engine = AppStateEngine;
    using AECMode = AppStateAECMode;
    using ProcessingActivationMode = AppStateProcessingActivationMode;
    using Appearance = AppStateAppearance;
    using MicTierEntry = AppStateMicTierEntry;
    using MicSelectionMode = AppStateMicSelectionMode;
    using Device = AudioDevices::Device;
    using Demand = VirtualMicDemandReducer::Demand;
    // Types of the pipeline's own parts.
    struct Pipeline;
    struct AudioEngineStopTransaction;
    using WatchdogHoldReason = hushcaster::WatchdogHoldReason;

    // The five name fragments of virtual loop-back devices.
    static constexpr std::array<std::string_view, 5> virtualDeviceNameMarkers{
        "Hushcaster", "JoyCast", "Loopback", "Soundflower", "VB-Cable"};
    static constexpr std::string_view kErrorNotificationTitle = "Hushcaster audio error";

    // Creates the state: defaults and sub-objects; in the normal mode
    // (runtimeEnabled) the stored settings, the device lists, the first-launch
    // login item, the login-item mirror and the dock policy; then it is
    // configured and installs the will-terminate observer, the demand monitor,
    // the hot key, the AirPods control, the two CoreAudio listeners, the sleep
    // and wake observers and the telephony monitor, starts the bootstrap (the
    // first build, 0.4 s later; it holds the state until then) and the
    // 30-second metrics timer. Never fails.
    static std::shared_ptr<AppState> make(bool runtimeEnabled, AppStateServices services);
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    ChangeSignal& objectWillChange() { return objectWillChange_; }

    // ---- published properties -------------------------------------------------------
    const Status& status() const { return status_; }
    void setStatus(Status value);
    const std::vector<Device>& outputDevices() const { return outputDevices_; }
    const std::optional<std::string>& selectedOutputUID() const { return selectedOutputUID_; }
    void setSelectedOutputUID(std::optional<std::string> value);
    const std::vector<Device>& inputDevices() const { return inputDevices_; }
    void setInputDevices(std::vector<Device> value);
    const std::optional<std::string>& selectedInputUID() const { return selectedInputUID_; }
    void setSelectedInputUID(std::optional<std::string> value);
    const std::vector<MicTierEntry>& micTierList() const { return micTierList_; }
    void setMicTierList(std::vector<MicTierEntry> value);
    const MicSelectionMode& micSelectionMode() const { return micSelectionMode_; }
    void setMicSelectionMode(MicSelectionMode value);
    double outputDelayMs() const { return outputDelayMs_; }
    void setOutputDelayMs(double value) { publish(outputDelayMs_, value); }
    Engine selectedEngine() const { return selectedEngine_; }
    void setSelectedEngine(Engine value);
    AECMode selectedAEC() const { return selectedAEC_; }
    void setSelectedAEC(AECMode value);
    ProcessingActivationMode processingActivationMode() const { return processingActivationMode_; }
    void setProcessingActivationMode(ProcessingActivationMode value);
    Demand virtualMicDemand() const { return virtualMicDemand_; }
    void setVirtualMicDemand(Demand value) { publish(virtualMicDemand_, value); }
    bool isDenoising() const { return isDenoising_; }
    void setIsDenoising(bool value);
    bool isMuted() const { return isMuted_; }
    void setIsMuted(bool value);
    bool enforceMic() const { return enforceMic_; }
    void setEnforceMic(bool value);
    bool airpodsMuteControlEnabled() const { return airpodsMuteControlEnabled_; }
    void setAirpodsMuteControlEnabled(bool value);
    bool startOnLaunch() const { return startOnLaunch_; }
    void setStartOnLaunch(bool value);
    bool showInDock() const { return showInDock_; }
    void setShowInDock(bool value);
    bool notifyOnErrors() const { return notifyOnErrors_; }
    void setNotifyOnErrors(bool value);
    Appearance appearance() const { return appearance_; }
    void setAppearance(Appearance value);
    bool launchAtLogin() const { return launchAtLogin_; }
    bool onboardingCompleted() const { return onboardingCompleted_; }
    void setOnboardingCompleted(bool value);
    bool telephonyCallActive() const { return telephonyCallActive_; }
    void setTelephonyCallActive(bool value) { publish(telephonyCallActive_, value); }
    bool vpioFallbackActive() const { return vpioFallbackActive_; }
    void setVpioFallbackActive(bool value) { publish(vpioFallbackActive_, value); }
    bool vpioRecoveryPaused() const { return vpioRecoveryPaused_; }
    void setVpioRecoveryPaused(bool value) { publish(vpioRecoveryPaused_, value); }
    const std::optional<std::string>& pipelineStartWarning() const { return pipelineStartWarning_; }
    void setPipelineStartWarning(std::optional<std::string> value) { publish(pipelineStartWarning_, std::move(value)); }
    const InputChannelPreferences& inputChannelPreferences() const { return inputChannelPreferences_; }
    bool isVoiceTestRecording() const { return isVoiceTestRecording_; }
    void setIsVoiceTestRecording(bool value) { publish(isVoiceTestRecording_, value); }
    double voiceTestSeconds() const { return voiceTestSeconds_; }
    void setVoiceTestSeconds(double value) { publish(voiceTestSeconds_, value); }
    const std::optional<VoiceTestResult>& voiceTestResult() const { return voiceTestResult_; }
    void setVoiceTestResult(std::optional<VoiceTestResult> value) { publish(voiceTestResult_, std::move(value)); }
    const std::optional<std::string>& voiceTestMessage() const { return voiceTestMessage_; }
    void setVoiceTestMessage(std::optional<std::string> value) { publish(voiceTestMessage_, std::move(value)); }
    const std::optional<std::string>& driverUpdateMessage() const { return driverUpdateMessage_; }
    // The driver update flow's status text (or none), as it reports it.
    void setDriverUpdateMessage(std::optional<std::string> value) { publish(driverUpdateMessage_, std::move(value)); }
    // The driver update flow's idle test: no virtual-microphone demand, the
    // pipeline running and no voice test recording. Reads only.
    bool isMicrophoneIdle() const
    {
        return virtualMicDemand_ == Demand::inactive && status_ == Status::running() && !isVoiceTestRecording_;
    }

    // ---- derived states -------------------------------------------------------------
    bool showsNeuralActive() const;
    bool showsNeuralIdle() const;
    bool neuralProcessingAllowed() const;
    bool neuralProcessingActive() const;

    // ---- other state ----------------------------------------------------------------
    bool runtimeEnabled() const { return runtimeEnabled_; }
    bool isConfigured() const { return isConfigured_; }
    std::uint64_t generation() const { return generation_; }
    const std::optional<std::string>& hushcasterVirtualMicUID() const { return hushcasterVirtualMicUID_; }
    const std::shared_ptr<LevelMonitor>& levelMonitor() const { return levelMonitor_; }
    const std::shared_ptr<PipelineEngine>& audioEngine() const { return audioEngine_; }
    const std::shared_ptr<PipelineEngine>& pendingAudioEngine() const { return pendingAudioEngine_; }
    const std::shared_ptr<PipelineEngine>& abandoningAudioEngine() const { return abandoningAudioEngine_; }
    int vpioRetryAttempts() const { return vpioRetryAttempts_; }
    const std::shared_ptr<DefaultInputEnforcer>& inputEnforcer() const { return inputEnforcer_; }
    // The last message shown and when, on the continuous clock (setting the
    // calendar back does not silence the next one).
    const std::optional<std::pair<std::string, platform::ContinuousTime>>& lastErrorNotification() const
    {
        return lastErrorNotification_;
    }

    // ---- settings operations ----------------------------------------------------------
    void persistMicTierList();
    void persistMicSelectionMode();
    void resetVPIOFallbackRetry();
    void applyDockVisibility();
    // Registers (true) or unregisters (false) the login item; throws the
    // service's SMAppServiceError unchanged, leaving launchAtLogin as it was.
    void applyLaunchAtLogin(bool enabled);

    // ---- error notifications ------------------------------------------------------------
    void notifyError(const std::string& message);
    // Asks for permission when needed and adds the notification; needs
    // nothing of AppState but the message.
    static platform::Task<void> postErrorNotification(platform::UserNotificationCenter& center, std::string message);

    // ---- devices and microphone selection -----------------------------------------------
    void refreshOutputDevices();
    std::optional<std::string> chooseOutputDevice(const std::vector<Device>& devices,
        const std::optional<std::string>& stored) const;
    void selectOutputDevice(std::optional<std::string> uid);
    void refreshInputDevices();
    void resolveCaptureMic();
    static bool isVirtualLoopbackDevice(const Device& device);
    static bool isRealCaptureCandidate(const Device& device) { return !isVirtualLoopbackDevice(device); }
    std::optional<Device> resolveRealCaptureDevice() const;
    std::optional<Device> resolvePipelineOutputDevice() const;
    std::string captureMicDisplayName() const;
    bool isPinnedMicMissing() const;
    int captureChannelCount() const;
    InputChannelSelection inputChannelSelection() const;
    void setInputChannelSelection(InputChannelSelection selection);
    static bool isBluetooth(std::optional<platform::AudioObjectID> deviceID);

    // ---- the pipeline: reconfiguration, build and commit, retirement ------------------
    // Opens a new pipeline generation (keepVoiceTest: a recording voice test
    // continues) and queues its reconfiguration behind the previous one;
    // returns at once. Does nothing before start-up has finished.
    void reconfigurePipeline(bool keepVoiceTest);
    static std::string suppressorCacheKey(Engine engine, int channelCount);
    std::size_t suppressorCacheSize() const { return suppressorCache_.size(); }
    bool suppressorCacheHolds(const std::string& key) const { return suppressorCache_.contains(key); }
    std::size_t quarantinedEngineStopCount() const { return quarantinedEngineStops_.size(); }
    std::size_t quarantineCapacityWaiterCount() const { return quarantineCapacityWaiters_.size(); }
    // Non-zero: the controller has failed closed until the process exits.
    std::size_t unsafeRetirementCount() const { return unsafeRetirementTransactions_.size(); }
    std::size_t unsafePublishedShutdownCount() const { return unsafePublishedShutdowns_.size(); }
    // Retires `engine` output first; true when a replacement may start now,
    // false when the retirement failed closed.
    platform::Task<bool> retirePipeline(std::shared_ptr<PipelineEngine> engine, std::string reason);

    // ---- the neural gate and virtual-mic demand ----------------------------------------
    // Also applies the engine's residency (below): whatever changes who the
    // path serves passes through here.
    void applyNeuralGate();
    void handleVirtualMicDemand(Demand demand);

    // ---- parking the path while nobody hears it -----------------------------------------
    // Someone needs the microphone: a recorder of the virtual microphone (or
    // one the monitor has not ruled out yet: demand unknown), a voice test,
    // the popover's meters, or the user's always-on choice, which keeps the
    // path warm so that a recorder hears processed audio from its first
    // block.
    bool microphoneNeeded() const;
    // Parks the running engine when nobody needs the microphone (its units
    // and the devices' IO stop: nothing wakes at the audio's rate) and starts
    // it again at once when someone does. The watchdog watches only a running
    // engine. An engine that fails either way is retired and the pipeline
    // rebuilt. Main actor.
    void applyEngineResidency();

    // ---- the voice test --------------------------------------------------------------------
    static constexpr int kVoiceTestSampleRate = 48000;
    static constexpr int kVoiceTestSeconds = 15;
    bool canStartVoiceTest() const;
    void startVoiceTest();
    void stopVoiceTestCapture();
    void discardVoiceTest();

    // ---- system events
    void enforceDefaultInput();
    void applyAirPodsMuteControl();
    bool shouldUseVoiceProcessing() const;
    static bool voiceProcessingRule(AECMode mode, bool fallbackActive, std::optional<std::uint32_t> transportType);

    // ---- start-up and shutdown ------------------------------------------------------------
    // Runs when the application will terminate (once): stops starting
    // anything, stops the monitors, timers and mute inputs, and retires the
    // running engine under a termination stop transaction nobody waits for.
    void handleTermination();
    const std::shared_ptr<HotkeyManager>& hotkeyManager() const { return hotkeyManager_; }
    const std::shared_ptr<AirPodsMuteControl>& airpodsMuteControl() const { return airpodsMuteControl_; }
    const std::shared_ptr<VirtualMicDemandMonitor>& virtualMicDemandMonitor() const { return virtualMicDemandMonitor_; }
    const std::shared_ptr<TelephonyCallMonitor>& telephonyMonitor() const { return telephonyMonitor_; }
    const std::shared_ptr<AudioEngineStopTransaction>& terminationStopTransaction() const
    {
        return terminationStopTransaction_;
    }

    // ---- system events and the telephony yield ---------------------------------------------
    void handleDefaultOutputChange();
    // One reconfiguration 0.3 s after the last request.
    void scheduleDebouncedReconfigure();
    void handleDeviceListChange();
    // The audio server restarted ('srst'): it dropped every listener and
    // renumbered the devices. Listens again, takes the device list afresh
    // and rebuilds the pipeline on the new devices.
    void handleAudioServiceRestart();
    void handleWillSleep();
    void handleDidWake();
    void handleTelephonyChange(bool active);
    // (Re)installs the default-output and device-list listeners.
    void listenToSystemDevices();
    void yieldDefaultInputToRealMic();
    bool isSystemSleeping() const { return isSystemSleeping_; }

    // ---- real-time watchdog -----------------------------------------------------------------
    // Starts the 2-second watchdog for the pipeline generation just committed.
    void startWatchdog(std::uint64_t generation);
    void resetWatchdogBaseline();
    // Logs the engine's path latency when it first has one and when it
    // changed by half a millisecond or more since.
    void logPathLatencyChange(PipelineEngine& engine);
    // One evaluation; false ends the loop. The loop logs the path latency
    // (above) before each.
    bool watchdogTick(std::uint64_t generation, bool cancelled);
    // The generation is current and its engine runs.
    bool watchdogOwnsEngine(std::uint64_t generation) const;
    void retireWedgedInput();
    bool watchdogRunning() const { return watchdogTask_ && !watchdogTask_.done(); }

    // ---- echo-cancellation fallback and retry; metrics --------------------------------------
    // Checks 3 s from now that the voice-processing pipeline of generation
    // delivers audio (attempt 1 to 5).
    void probeVPIOHealth(std::uint64_t generation, int attempt = 1);
    void scheduleVPIOFallbackRetry();
    void runVPIOFallbackRetry();
    void clearStaleVPIOFallback(const std::string& reason);
    // Abandons voice processing for now: rebuilds with the plain unit and
    // schedules a retry.
    void fallBackFromVoiceProcessing();
    // The 30-second metrics line and the stuck-silence test.
    void flushDiagnostics();
    int vpioStuckFlushCount() const { return vpioStuckFlushCount_; }

private:
    friend class AppStateTestAccess;

    AppState(bool runtimeEnabled, AppStateServices services);
    void initialize();
    void installObserversAndMonitors(); // start-up steps after isConfigured
    platform::Task<void> bootstrap();
    platform::Task<void> watchdogLoop(std::uint64_t generation);
    std::optional<std::uint32_t> defaultOutputTransportType() const;
    void loadSettings();
    void registerLoginItemOnFirstLaunch();

    // Fires objectWillChange, stores value; returns the old value.
    template <class T, class U>
    T publish(T& field, U&& value)
    {
        objectWillChange_.send();
        T old = std::move(field);
        field = std::forward<U>(value);
        return old;
    }

    // Observers, run after each assignment with the old value.
    void statusDidSet(const Status& old);
    void selectedOutputUIDDidSet(const std::optional<std::string>& old);
    void inputDevicesDidSet();
    void selectedInputUIDDidSet(const std::optional<std::string>& old);
    void micSelectionModeDidSet(const MicSelectionMode& old);

    // ---- pipeline internals (reconfiguration, build and commit)
    struct BuildInputs;
    using StatusReporter = std::function<void(Status)>;
    platform::Task<void> reconfigure(std::uint64_t generation);
    void reportStartupDeadlineExceeded(std::uint64_t generation);
    StatusReporter statusReporter(std::uint64_t generation);
    platform::Task<std::shared_ptr<Pipeline>> buildPipeline(BuildInputs inputs);
    platform::Task<void> handleBuiltPipeline(std::uint64_t generation, const BuildInputs& inputs,
        std::shared_ptr<Pipeline> pipeline);
    void cacheSuppressor(std::shared_ptr<NoiseSuppressor> suppressor, const std::string& key);
    platform::Task<void> commitStartedGeneration(std::shared_ptr<Pipeline> pipeline, std::uint64_t generation);
    // After a device-list change: a debounced rebuild when the pipeline's
    // devices are listed under other ids now, or when its start failed.
    void rebuildForMovedDevices();
    platform::Task<void> handleFailedStart(std::uint64_t generation, std::string message,
        std::shared_ptr<Pipeline> pipeline);

    // ---- retirement internals
    std::shared_ptr<AudioEngineStopTransaction> makeStopTransaction(std::shared_ptr<PipelineEngine> engine,
        std::string reason);
    platform::Task<bool> beginOutputFirstTeardown(std::shared_ptr<AudioEngineStopTransaction> transaction,
        bool quarantineAtOnce);
    void quarantineEngineStop(const std::shared_ptr<AudioEngineStopTransaction>& transaction);
    void completeQuarantinedStop(const std::shared_ptr<AudioEngineStopTransaction>& transaction,
        AudioEngineTeardownProof proof);
    platform::Task<bool> awaitQuarantineCapacity();
    bool failClosedRetirement(const std::shared_ptr<AudioEngineStopTransaction>& transaction,
        AudioEngineTeardownProof proof, std::string_view context);
    void failClosedAfterUnsafeTeardown(const std::shared_ptr<PipelineEngine>& unsafeEngine, const std::string& ticket);
    void finishFailClosedActiveTeardown(const std::shared_ptr<AudioEngineStopTransaction>& transaction,
        AudioEngineTeardownProof proof);
    void pipelineLog(const std::string& message) const;

    // ---- voice-test internals
    static platform::Task<void> finishVoiceTest(std::weak_ptr<AppState> state, std::uint64_t generation);

    void persistBool(std::string_view key, bool value);
    void persistString(std::string_view key, std::string_view value);
    void persistOptionalString(std::string_view key, const std::optional<std::string>& value);
    void persistEncoded(std::string_view key, const std::function<std::string()>& encode);
    void log(DiagLogger::Level level, std::string_view category, const std::string& message, bool critical) const;
    // One metrics line of the engine's counters, `window` its first word;
    // critical (and so at that level) as metricsFlushIsCritical says.
    void logMetrics(const PipelineEngine::MetricsSnapshot& s, std::string_view window, bool stuck = false) const;

    // The clocks as work that may outlive this object reads them (a teardown
    // that hangs past the state's end): readable until the state goes.
    class ClocksLease {
    public:
        explicit ClocksLease(const platform::Clocks& clocks) : clocks_(&clocks) {}
        std::optional<platform::WallTime> wall() const
        {
            std::lock_guard lock(mutex_);
            return clocks_ ? std::optional(clocks_->wall()) : std::nullopt;
        }
        void revoke()
        {
            std::lock_guard lock(mutex_);
            clocks_ = nullptr;
        }

    private:
        mutable std::mutex mutex_;
        const platform::Clocks* clocks_;
    };

    AppStateServices services_;
    const std::shared_ptr<ClocksLease> clocksLease_;
    ChangeSignal objectWillChange_;

    // ---- fields, in declaration order
    Status status_ = Status::idle();
    std::vector<Device> outputDevices_;
    std::optional<std::string> selectedOutputUID_;
    std::vector<Device> inputDevices_;
    std::optional<std::string> hushcasterVirtualMicUID_;
    std::optional<std::string> selectedInputUID_;
    std::vector<MicTierEntry> micTierList_;
    MicSelectionMode micSelectionMode_ = MicSelectionMode::tierList();
    double outputDelayMs_ = 0;
    Engine selectedEngine_ = settings::selectedEngine.fallback;
    AECMode selectedAEC_ = settings::selectedAECMode.fallback;
    ProcessingActivationMode processingActivationMode_ = settings::processingActivationMode.fallback;
    Demand virtualMicDemand_ = Demand::unknown;
    bool isDenoising_ = settings::isDenoising.fallback;
    bool isMuted_ = false;
    bool enforceMic_ = settings::enforceMic.fallback;
    bool airpodsMuteControlEnabled_ = settings::airPodsMuteControl.fallback;
    bool startOnLaunch_ = settings::startOnLaunch.fallback;
    bool showInDock_ = settings::showInDock.fallback;
    bool notifyOnErrors_ = settings::notifyOnErrors.fallback;
    Appearance appearance_ = settings::appearance.fallback;
    bool launchAtLogin_ = false;
    bool onboardingCompleted_ = settings::onboardingCompleted.fallback;
    std::shared_ptr<PipelineEngine> audioEngine_;
    std::shared_ptr<PipelineEngine> pendingAudioEngine_;
    std::shared_ptr<PipelineEngine> abandoningAudioEngine_;
    std::shared_ptr<NoiseSuppressor> suppressor_;
    std::map<std::string, std::shared_ptr<NoiseSuppressor>> suppressorCache_;
    std::shared_ptr<DefaultInputEnforcer> inputEnforcer_;
    std::shared_ptr<VirtualMicDemandMonitor> virtualMicDemandMonitor_;
    std::shared_ptr<TelephonyCallMonitor> telephonyMonitor_;
    bool telephonyCallActive_ = false;
    platform::AudioObjectPropertyListenerBlock defaultOutputListener_;
    platform::AudioObjectPropertyListenerBlock deviceListListener_;
    platform::AudioObjectPropertyListenerBlock serviceRestartListener_;
    std::optional<platform::AudioObjectID> lastHandledDefaultOutputID_;
    platform::TaskHandle<void> deviceReconfigureDebounce_;
    // The devices the latest reconfiguration built on, by the ids they had
    // then, and whether its start failed. A device made anew under its UID
    // (its driver or the audio server publishing it started again) comes
    // back under another id, which the pipeline built on the old one never
    // reaches.
    struct PipelineDevices {
        std::uint64_t generation = 0;
        platform::AudioObjectID input = 0, output = 0;
        bool startFailed = false;
    };
    std::optional<PipelineDevices> pipelineDevices_;
    bool isConfigured_ = false;
    const bool runtimeEnabled_;
    std::uint64_t generation_ = 0;
    platform::TaskHandle<void> reconfigureTask_;
    platform::TaskHandle<std::shared_ptr<Pipeline>> pipelineBuildTask_;
    std::shared_ptr<AudioEngineStopTransaction> pendingOutputFirstStop_;
    std::map<std::string, std::shared_ptr<AudioEngineStopTransaction>> quarantinedEngineStops_;
    std::vector<platform::Continuation<void>> quarantineCapacityWaiters_;
    std::map<std::string, std::shared_ptr<AudioEngineStopTransaction>> unsafeRetirementTransactions_;
    std::map<std::string, std::shared_ptr<AudioEngineStopTransaction>> unsafePublishedShutdowns_;
    std::shared_ptr<AudioEngineStopTransaction> terminationStopTransaction_;
    std::shared_ptr<void> terminationObserver_; // an observer token; removing it unregisters
    std::optional<std::pair<std::string, platform::ContinuousTime>> lastErrorNotification_;
    int vpioStuckFlushCount_ = 0;
    std::optional<platform::WallTime> lastVPIORecoveryAt_;
    std::uint64_t lastFlushOutputCallbackCount_ = 0;
    std::optional<platform::Cancellation> diagFlushTimer_;
    platform::TaskHandle<void> watchdogTask_;
    std::uint64_t lastWatchdogHealthyCount_ = 0;
    std::uint64_t lastWatchdogTickRawCount_ = 0;
    std::uint64_t lastWatchdogTickOutputCount_ = 0;
    std::uint64_t lastWatchdogTickOutputHealthyCount_ = 0;
    std::optional<platform::ContinuousTime> lastWatchdogTickAt_;
    std::optional<platform::WallTime> lastWatchdogProgressAt_;
    std::optional<platform::WallTime> lastWatchdogOutputProgressAt_;
    std::optional<platform::WallTime> lastWatchdogRecoveryAt_;
    int ticksSinceRawAdvance_ = 0;
    int ticksSinceOutputAdvance_ = 0;
    int awakePauseTicks_ = 0;
    std::optional<WatchdogHoldReason> lastWatchdogHoldReason_;
    // The path latency last logged for the running engine (frames).
    std::optional<std::int64_t> loggedPathLatencyFrames_;
    bool isSystemSleeping_ = false;
    std::optional<platform::WallTime> lastWakeAt_;
    std::optional<platform::WallTime> lastWillSleepAt_;
    int sleepingLivenessTicks_ = 0;
    std::vector<std::shared_ptr<void>> sleepWakeObservers_;
    const std::shared_ptr<LevelMonitor> levelMonitor_;
    const std::shared_ptr<HotkeyManager> hotkeyManager_;
    const std::shared_ptr<AirPodsMuteControl> airpodsMuteControl_;
    bool vpioFallbackActive_ = false;
    platform::TaskHandle<void> vpioFallbackRetryTask_;
    int vpioRetryAttempts_ = 0;
    bool vpioRecoveryPaused_ = false;
    std::optional<std::string> pipelineStartWarning_;
    platform::TaskHandle<void> pipelineDeadlineTask_;
    InputChannelPreferences inputChannelPreferences_;
    bool isVoiceTestRecording_ = false;
    double voiceTestSeconds_ = 0;
    std::optional<VoiceTestResult> voiceTestResult_;
    std::optional<std::string> voiceTestMessage_;
    std::shared_ptr<VoiceTestCapture> voiceTestCapture_;
    platform::TaskHandle<void> voiceTestTask_;
    std::optional<std::string> driverUpdateMessage_;
    // Settings keys whose failed encoding has been logged.
    std::set<std::string, std::less<>> unsavedSettingsReported_;
};

// The result of one build: the suppressor, the engine built for it (not yet
// started) and the latency the suppressor adds.
struct AppState::Pipeline {
    std::shared_ptr<NoiseSuppressor> suppressor;
    std::shared_ptr<PipelineEngine> engine;
    double outputDelayMs = 0;
};

// One retirement of one engine, kept until its teardown is proven. The
// transaction holds its engine; its tasks run at once.
struct AppState::AudioEngineStopTransaction {
    std::string id; // the ticket, an uppercase UUID
    std::shared_ptr<PipelineEngine> engine;
    std::string reason;
    AudioEngineStopTasks tasks;
};

} // namespace hushcaster
