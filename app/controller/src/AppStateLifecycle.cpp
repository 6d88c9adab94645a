// Start-up after the settings and devices are loaded, the bootstrap of the
// first pipeline, and shutdown at application termination.

#include "hushcaster/controller/AppState.h"

#include "hushcaster/controller/AirPodsMuteControl.h"
#include "hushcaster/controller/HotkeyManager.h"

#include <chrono>

namespace hushcaster {

using namespace std::chrono_literals;
using platform::Task;

namespace {

// A CoreAudio listener on the system object, delivered on the main queue;
// each call hands its work to a new main-actor task, so a device event is
// handled after the main actor's current work.
platform::AudioObjectPropertyListenerBlock addSystemListener(platform::AudioObjectPropertySelector selector,
    std::weak_ptr<AppState> weak, platform::Executor& main, platform::Scheduler& scheduler, void (AppState::*handler)())
{
    auto block = platform::makePropertyListenerBlock(
        [weak, &main, &scheduler, handler](platform::UInt32, const platform::AudioObjectPropertyAddress*) {
            platform::spawn(main, scheduler, [weak, handler]() -> Task<void> {
                if (auto self = weak.lock())
                    ((*self).*handler)();
                co_return;
            });
        });
    const platform::AudioObjectPropertyAddress address{
        selector, platform::kAudioObjectPropertyScopeGlobal, platform::kAudioObjectPropertyElementMain};
    platform::AudioObjectAddPropertyListenerBlock(platform::kAudioObjectSystemObject, &address, main, block);
    return block;
}

} // namespace

void AppState::listenToSystemDevices()
{
    auto& main = services_.main;
    for (auto [selector, block] : {std::pair{platform::kAudioHardwarePropertyDefaultOutputDevice, &defaultOutputListener_},
             std::pair{platform::kAudioHardwarePropertyDevices, &deviceListListener_}}) {
        if (*block) {
            // Gone already after a restart; removed so a restart that kept it
            // does not deliver twice.
            const platform::AudioObjectPropertyAddress address{
                selector, platform::kAudioObjectPropertyScopeGlobal, platform::kAudioObjectPropertyElementMain};
            platform::AudioObjectRemovePropertyListenerBlock(platform::kAudioObjectSystemObject, &address, main, *block);
        }
    }
    const std::weak_ptr<AppState> weak = weak_from_this();
    defaultOutputListener_ = addSystemListener(platform::kAudioHardwarePropertyDefaultOutputDevice, weak, main,
        services_.scheduler, &AppState::handleDefaultOutputChange);
    deviceListListener_ = addSystemListener(
        platform::kAudioHardwarePropertyDevices, weak, main, services_.scheduler, &AppState::handleDeviceListChange);
}

void AppState::installObserversAndMonitors()
{
    auto& main = services_.main;
    auto& scheduler = services_.scheduler;
    const std::weak_ptr<AppState> weak = weak_from_this();

    terminationObserver_ = services_.applicationNotifications.addObserver(
        platform::NSApplicationWillTerminateNotification, main, [weak] {
            if (auto self = weak.lock())
                self->handleTermination();
        });

    // The popover's meters need the microphone while they are shown.
    levelMonitor_->setVisibilityObserver([weak] {
        if (auto self = weak.lock())
            self->applyEngineResidency();
    });

    virtualMicDemandMonitor_ = VirtualMicDemandMonitor::create(
        [weak](Demand demand) {
            if (auto self = weak.lock())
                self->handleVirtualMicDemand(demand);
        },
        {main, scheduler, services_.log, services_.demandSourceQueue});
    virtualMicDemandMonitor_->start(selectedOutputUID_);

    hotkeyManager_->install(shared_from_this());

    airpodsMuteControl_->setAppState(shared_from_this());
    applyAirPodsMuteControl();

    // The registrations' statuses are not checked: without the HAL nothing
    // would be delivered either way. A restart of the audio server keeps
    // only its own listeners.
    listenToSystemDevices();
    serviceRestartListener_ = addSystemListener(platform::kAudioHardwarePropertyServiceRestarted, weak, main,
        scheduler, &AppState::handleAudioServiceRestart);

    sleepWakeObservers_.push_back(
        services_.workspaceNotifications.addObserver(platform::NSWorkspaceWillSleepNotification, main, [weak] {
            if (auto self = weak.lock())
                self->handleWillSleep();
        }));
    sleepWakeObservers_.push_back(
        services_.workspaceNotifications.addObserver(platform::NSWorkspaceDidWakeNotification, main, [weak] {
            if (auto self = weak.lock())
                self->handleDidWake();
        }));

    telephonyMonitor_ = TelephonyCallMonitor::create({main, scheduler, services_.log, services_.osLog});
    telephonyMonitor_->start([weak](bool active) {
        if (auto self = weak.lock())
            self->handleTelephonyChange(active);
    });

    // The first build waits until the application has finished launching;
    // the task keeps the state alive until then.
    platform::spawn(main, scheduler, [self = shared_from_this()] { return self->bootstrap(); });

    diagFlushTimer_ = scheduler.every(30s, main, [weak, &main, &scheduler] {
        platform::spawn(main, scheduler, [weak]() -> Task<void> {
            if (auto self = weak.lock())
                self->flushDiagnostics();
            co_return;
        });
    });
}

Task<void> AppState::bootstrap()
{
    co_await platform::sleepFor(400ms); // a cancelled sleep changes nothing: the steps run either way
    resolveCaptureMic();
    reconfigurePipeline(false);
    enforceDefaultInput();
}

void AppState::handleTermination()
{
    if (!isConfigured_)
        return;
    isConfigured_ = false;
    ++generation_; // a build in flight finds itself stale and does not commit
    if (reconfigureTask_) {
        reconfigureTask_.cancel();
        reconfigureTask_ = {};
    }
    if (pipelineBuildTask_) {
        pipelineBuildTask_.cancel();
        pipelineBuildTask_ = {};
    }
    if (virtualMicDemandMonitor_) {
        virtualMicDemandMonitor_->stop();
        virtualMicDemandMonitor_.reset();
    }
    if (watchdogTask_) {
        watchdogTask_.cancel();
        watchdogTask_ = {};
    }
    resetVPIOFallbackRetry();
    if (diagFlushTimer_) {
        diagFlushTimer_->cancel();
        diagFlushTimer_.reset();
    }
    if (inputEnforcer_)
        inputEnforcer_->stop();
    if (telephonyMonitor_)
        telephonyMonitor_->stop();
    if (airpodsMuteControl_->active()) {
        airpodsMuteControl_->setActive(false);
        airpodsMuteControl_->release();
    }
    hotkeyManager_->uninstall();
    if (auto engine = std::exchange(audioEngine_, nullptr))
        terminationStopTransaction_ = makeStopTransaction(std::move(engine), "application termination");
    suppressor_.reset();
    suppressorCache_.clear();
    levelMonitor_->stop();
}

} // namespace hushcaster
