// Following the system: default-output and device-list changes, sleep and
// wake, phone calls, and the claim of the headset mute gesture.

#include "hushcaster/controller/AppState.h"

#include "hushcaster/controller/AirPodsMuteControl.h"

#include <chrono>

namespace hushcaster {

using namespace std::chrono_literals;
using platform::Task;

namespace {
constexpr auto kCritical = DiagLogger::Level::critical;
}

// The gesture is wanted while the feature is enabled and the default output or, failing that, the
// default input is Bluetooth. Each path compares that wish with active() first, so repeated
// notifications neither claim nor release twice in a row.
void AppState::applyAirPodsMuteControl()
{
    if (!runtimeEnabled_)
        return;
    AirPodsMuteControl& control = *airpodsMuteControl_;
    if (!airpodsMuteControlEnabled_) {
        if (control.active()) {
            control.setActive(false);
            control.release();
        }
        return;
    }
    // A Bluetooth output settles the matter alone: with headphones on Bluetooth and a USB
    // microphone as default input, the gesture is still claimed. The input is consulted only when
    // this test fails.
    if (isBluetooth(AudioDevices::defaultOutputDeviceID())) {
        if (!control.active()) {
            control.setActive(true);
            control.claim();
        }
        return;
    }
    const bool wanted = isBluetooth(AudioDevices::defaultInputDeviceID());
    if (wanted == control.active())
        return;
    control.setActive(wanted);
    if (wanted)
        control.claim();
    else
        control.release();
}

void AppState::handleDefaultOutputChange()
{
    // This comes before the early return below because the mute gesture depends on the output
    // device even when echo cancellation is off.
    if (runtimeEnabled_)
        applyAirPodsMuteControl();
    if (!isConfigured_ || selectedAEC_ == AECMode::off)
        return; // without echo cancellation the output route does not matter to the pipeline
    std::string name = "(unknown)";
    const auto output = AudioDevices::defaultOutputDeviceID();
    if (!output) {
        // Forgetting the last device here means the same one coming back counts as a change. The
        // reconfiguration is still scheduled, with the name left at "(unknown)".
        lastHandledDefaultOutputID_.reset();
    } else {
        // A repeated notification for the device already handled stops here; otherwise it would
        // drop the fallback state and rebuild the pipeline for nothing.
        if (output == lastHandledDefaultOutputID_)
            return;
        lastHandledDefaultOutputID_ = output;
        name = AudioDevices::stringProperty(*output, platform::kAudioObjectPropertyName).value_or("(unknown)");
    }
    log(kCritical, "Device", "default output changed \u2192 " + name + "; reconfiguring AEC reference route", true);
    resetVPIOFallbackRetry();
    setVpioFallbackActive(false); // a new route gets a fresh echo-cancellation attempt
    scheduleDebouncedReconfigure();
}

// Each call replaces the pending one, so a burst of changes ends in one rebuild, 300 ms after the
// last. Calls at 0, 100 and 250 ms rebuild at about 550 ms. The task holds the state weakly, so a
// pending rebuild does not keep it alive.
void AppState::scheduleDebouncedReconfigure()
{
    if (deviceReconfigureDebounce_)
        deviceReconfigureDebounce_.cancel();
    deviceReconfigureDebounce_
        = platform::spawn(services_.main, services_.scheduler, [weak = weak_from_this()]() -> Task<void> {
              if (!co_await platform::sleepFor(300ms))
                  co_return;
              auto self = weak.lock();
              // Cancellation is asked for again after the sleep, since a newer call may have
              // replaced this task once the sleep had already ended.
              if (!self || (co_await platform::thisTask()).isCancelled())
                  co_return;
              self->reconfigurePipeline(false);
          });
}

void AppState::handleDeviceListChange()
{
    if (!isConfigured_)
        return;
    // A copy taken before resolveCaptureMic(), which may change the selection; the log line below
    // needs both values.
    const auto previous = selectedInputUID_;
    if (runtimeEnabled_) {
        refreshOutputDevices();
        refreshInputDevices();
        enforceDefaultInput();
    }
    resolveCaptureMic();
    if (selectedInputUID_ != previous)
        log(kCritical, "Device",
            "device-list change \u2192 capture mic " + previous.value_or("nil") + " \u2192 "
                + selectedInputUID_.value_or("nil"),
            true);
    applyAirPodsMuteControl();
    // Runs last, once the capture selection has been resolved again, so the comparison is made
    // against the current choice.
    rebuildForMovedDevices();
}

// Catches devices that are still present but now carry other ids than the ones the pipeline was
// built on. An input built as id 57 and now listed as 83 leads to a rebuild; unchanged ids do so
// only if the last start failed.
void AppState::rebuildForMovedDevices()
{
    if (!pipelineDevices_ || pipelineDevices_->generation != generation_)
        return; // the latest reconfiguration reads the list itself, or ended before building
    const auto capture = resolveRealCaptureDevice();
    const auto output = resolvePipelineOutputDevice();
    if (!capture || !output)
        return; // a device gone by its UID: the selection's observers handle it
    const PipelineDevices& built = *pipelineDevices_;
    if (capture->id != built.input || output->id != built.output)
        log(kCritical, "Device",
            "device-list change \u2192 the pipeline's devices are listed under new ids (input "
                + std::to_string(built.input) + " \u2192 " + std::to_string(capture->id) + ", output "
                + std::to_string(built.output) + " \u2192 " + std::to_string(output->id) + "); rebuilding",
            true);
    else if (built.startFailed)
        log(kCritical, "Device", "device-list change \u2192 starting the pipeline again after its failed start", true);
    else
        return;
    scheduleDebouncedReconfigure();
}

void AppState::handleAudioServiceRestart()
{
    // Done before the configuration check, so that the system listeners are registered again even
    // when there is no pipeline to rebuild.
    listenToSystemDevices();
    if (!isConfigured_)
        return;
    log(kCritical, "Device", "audio system restarted \u2014 listening again and rebuilding the pipeline", true);
    if (inputEnforcer_)
        inputEnforcer_->stop(); // its listener went with the restart; enforceDefaultInput() starts it again
    // Without this, a default-output notification carrying the same id as before the restart would
    // be dropped as a duplicate.
    lastHandledDefaultOutputID_.reset();
    handleDeviceListChange();
    // Scheduled regardless of what the list handling decided, since that rebuilds only for new ids
    // or a failed start, and ids may come back unchanged. If both schedule, the debounce merges
    // them into one.
    scheduleDebouncedReconfigure();
}

void AppState::handleWillSleep()
{
    isSystemSleeping_ = true;
    resetVPIOFallbackRetry();
    if (virtualMicDemandMonitor_)
        virtualMicDemandMonitor_->systemWillSleep();
    // The watchdog measures from this time before it may conclude that a wake notification was
    // missed and clear the sleeping flag itself. Its tick count for that check starts from zero on
    // the next line.
    lastWillSleepAt_ = services_.clocks.wall();
    sleepingLivenessTicks_ = 0;
    vpioStuckFlushCount_ = 0;
    // Nothing stops: the watchdog and the probes hold back while asleep.
    log(kCritical, "Pipeline", "system willSleep \u2014 watchdog + VPIO probes gated", true);
}

void AppState::handleDidWake()
{
    isSystemSleeping_ = false;
    if (virtualMicDemandMonitor_)
        virtualMicDemandMonitor_->systemDidWake();
    lastWakeAt_ = services_.clocks.wall();
    // Progress times and counters start afresh from now; otherwise the time spent asleep would
    // count as the age of a stalled input.
    resetWatchdogBaseline();
    vpioStuckFlushCount_ = 0;
    log(kCritical, "Pipeline", "system didWake", true);
    clearStaleVPIOFallback("didWake");
}

void AppState::handleTelephonyChange(bool active)
{
    if (telephonyCallActive_ == active)
        return;
    // The flag has to change before enforceDefaultInput() runs: both branches make that same call,
    // which pins the virtual mic again after a call but stops the enforcer during one.
    setTelephonyCallActive(active);
    if (!active) {
        log(kCritical, "Pipeline", "telephony call ended \u2014 re-pinning virtual mic as default input", true);
        enforceDefaultInput();
        return;
    }
    log(kCritical, "Pipeline", "telephony call detected \u2014 yielding default input to the real mic for the call",
        true);
    enforceDefaultInput(); // stops the enforcer, so it does not fight the yield
    yieldDefaultInputToRealMic();
}

// Moves the system's default input only if it currently is the virtual mic, so a device the user
// has chosen meanwhile is left alone.
void AppState::yieldDefaultInputToRealMic()
{
    if (!enforceMic_ || !hushcasterVirtualMicUID_)
        return;
    const auto virtualMic = AudioDevices::deviceID(*hushcasterVirtualMicUID_);
    if (!virtualMic)
        return;
    const auto defaultInput = AudioDevices::defaultInputDeviceID();
    if (!defaultInput || *defaultInput != *virtualMic)
        return; // it already points elsewhere
    const auto real = resolveRealCaptureDevice();
    // The virtual mic must not stand in for the real one: setting it again would change nothing,
    // and the call would go on recording from it.
    if (!real || real->id == *virtualMic) {
        log(kCritical, "Pipeline", "telephony yield skipped \u2014 no real capture mic resolved", true);
        return;
    }
    const platform::AudioObjectPropertyAddress address{platform::kAudioHardwarePropertyDefaultInputDevice,
        platform::kAudioObjectPropertyScopeGlobal, platform::kAudioObjectPropertyElementMain};
    const platform::AudioObjectID id = real->id;
    const platform::OSStatus status = platform::AudioObjectSetPropertyData(
        platform::kAudioObjectSystemObject, &address, 0, nullptr, sizeof id, &id);
    log(kCritical, "Device",
        "telephony yield: default input \u2192 '" + real->name + "' id=" + std::to_string(id)
            + " status=" + std::to_string(status),
        true);
}

} // namespace hushcaster
