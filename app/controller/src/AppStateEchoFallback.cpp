// Echo cancellation: the voice-processing health probe, the fallback to the
// plain input unit with retries after 10, 30 and 120 seconds, and the
// 30-second metrics flush with its stuck-silence test.

#include "hushcaster/controller/AppState.h"

#include "hushcaster/controller/MetricsFlush.h"

#include "AppStateShared.h"

#include <array>
#include <chrono>

namespace hushcaster {

using namespace std::chrono_literals;
using platform::Task;

using controller_detail::secondsBetween;

namespace {

// The index is vpioRetryAttempts_, so the length must agree with the limit tested in
// scheduleVPIOFallbackRetry.
constexpr std::array<double, 3> kRetryDelaysSeconds{10, 30, 120};
constexpr int kProbeAttempts = 5;
constexpr std::uint64_t kProbeMinHealthyCallbacks = 10;

} // namespace

std::optional<std::uint32_t> AppState::defaultOutputTransportType() const
{
    const auto output = AudioDevices::defaultOutputDeviceID();
    if (!output)
        return std::nullopt;
    const platform::AudioObjectPropertyAddress address{platform::kAudioDevicePropertyTransportType,
        platform::kAudioObjectPropertyScopeGlobal, platform::kAudioObjectPropertyElementMain};
    std::uint32_t transport = 0;
    platform::UInt32 size = sizeof transport;
    if (platform::AudioObjectGetPropertyData(*output, &address, 0, nullptr, &size, &transport) != platform::noErr)
        return std::nullopt;
    return transport;
}

// Each call makes one delayed check and, if audio was paused, calls itself with the next attempt
// number and fresh baselines. The generation ties the check to one pipeline run: if generation_
// has changed by the time it wakes, the check ends without touching the newer run.
void AppState::probeVPIOHealth(std::uint64_t generation, int attempt)
{
    // Both baselines are taken before the wait, so the later differences cover only the probe's
    // own interval. A healthy count going from 100 to 108 gives 8, which is below the minimum of
    // 10.
    const std::uint64_t healthyBaseline = audioEngine_ ? audioEngine_->inputHealthyCallbackCount() : 0;
    const std::uint64_t outputBaseline = audioEngine_ ? audioEngine_->outputCallbackCount() : 0;
    platform::spawn(services_.main, services_.scheduler,
        [weak = weak_from_this(), generation, attempt, healthyBaseline, outputBaseline]() -> Task<void> {
            if (!co_await platform::sleepFor(3s))
                co_return;
            // The weak reference is locked only after the sleep, so a waiting probe does not keep
            // the AppState alive. Everything is checked again here because the engine or the
            // status may have changed meanwhile.
            auto self = weak.lock();
            if (!self || self->generation_ != generation || !self->audioEngine_
                || self->status_ != Status::running())
                co_return;
            auto& engine = *self->audioEngine_;
            const auto snapshot = engine.flushMetrics();
            // The flush emptied the engine's counters: what they held is
            // said here, or the run's account would miss it.
            if (snapshot.inputFrames != 0 || snapshot.outputFrames != 0)
                self->logMetrics(snapshot, kProbeMetrics);
            const std::uint64_t healthy = engine.inputHealthyCallbackCount() - healthyBaseline;
            const auto now = self->services_.clocks.wall();
            // Missing input proves nothing while output is not advancing either, during system
            // sleep, or within ten seconds of waking. This test has to come before the failure
            // tests, or such a pause would trigger the fallback.
            const bool paused = engine.outputCallbackCount() == outputBaseline || self->isSystemSleeping_
                || (self->lastWakeAt_ && secondsBetween(*self->lastWakeAt_, now) < 10);
            if (paused) {
                // Attempt 4 still schedules attempt 5, and a pause found on attempt 5 ends the
                // probe with voice processing left in place.
                if (attempt >= kProbeAttempts) {
                    self->log(DiagLogger::Level::critical, "Pipeline",
                        "VPIO probe inconclusive after " + std::to_string(kProbeAttempts)
                            + " attempts \u2014 leaving VPIO up (watchdog covers a genuinely dead unit)",
                        true);
                    co_return;
                }
                self->log(DiagLogger::Level::critical, "Pipeline",
                    "VPIO probe deferred \u2014 global audio pause (attempt " + std::to_string(attempt) + "/"
                        + std::to_string(kProbeAttempts) + ", healthy=" + std::to_string(healthy)
                        + ", sleeping=" + (self->isSystemSleeping_ ? "true" : "false") + ")",
                    true);
                self->probeVPIOHealth(generation, attempt + 1);
                co_return;
            }
            std::string cause;
            // The peak is judged only when enough frames arrived to make it meaningful. With fewer
            // frames the decision falls to the callback count, and if neither test fails the probe
            // ends without rescheduling.
            if (snapshot.inputFrames >= MetricsFlushConstants::kStuckSilenceMinInputFrames
                && snapshot.rawInputPeak < MetricsFlushConstants::kStuckSilencePeak)
                cause = "(near-)silent input (rawPeak=" + shortestFloatText(snapshot.rawInputPeak) + ")";
            else if (healthy < kProbeMinHealthyCallbacks)
                cause = "input callbacks not delivering (healthy=" + std::to_string(healthy) + " in 3 s)";
            else
                co_return;
            self->log(DiagLogger::Level::critical, "Pipeline",
                "VPIO health check failed after 3 sec: " + cause
                    + " \u2014 device likely held by another app or VPIO stuck; falling back to non-VPIO for this "
                      "session",
                true);
            self->fallBackFromVoiceProcessing();
        });
}

void AppState::fallBackFromVoiceProcessing()
{
    // The flag has to be set first: shouldUseVoiceProcessing passes it to the rule, and
    // scheduleVPIOFallbackRetry drops the retry when it is clear.
    setVpioFallbackActive(true);
    reconfigurePipeline(false);
    scheduleVPIOFallbackRetry();
}

void AppState::scheduleVPIOFallbackRetry()
{
    // At most one retry is kept pending, so a new schedule replaces the old one and restarts its
    // delay.
    if (vpioFallbackRetryTask_)
        vpioFallbackRetryTask_.cancel();
    if (!vpioFallbackActive_) {
        vpioFallbackRetryTask_ = {};
        return;
    }
    // Attempts 0, 1 and 2 select the three delays, and 3 pauses recovery. The unsigned cast sends
    // a negative count to this branch too, which keeps the array index in range.
    if (static_cast<unsigned>(vpioRetryAttempts_) > 2) {
        setVpioRecoveryPaused(true);
        log(DiagLogger::Level::critical, "Pipeline",
            "VPIO retries exhausted; retaining working fallback until route or Echo changes", true);
        return;
    }
    const auto delay = std::chrono::duration_cast<platform::Duration>(
        std::chrono::duration<double>(kRetryDelaysSeconds[static_cast<std::size_t>(vpioRetryAttempts_)]));
    vpioFallbackRetryTask_
        = platform::spawn(services_.main, services_.scheduler, [weak = weak_from_this(), delay]() -> Task<void> {
              if (!co_await platform::sleepFor(delay))
                  co_return;
              if (auto self = weak.lock())
                  self->runVPIOFallbackRetry();
          });
}

void AppState::runVPIOFallbackRetry()
{
    if (vpioFallbackRetryTask_ && vpioFallbackRetryTask_.isCancelled())
        return;
    // The handle is dropped because it refers to the task now running; otherwise rescheduling
    // below would cancel the very task that is executing.
    vpioFallbackRetryTask_ = {};
    const auto transport = defaultOutputTransportType();
    if (!isConfigured_ || !vpioFallbackActive_)
        return;
    // The echo setting or the route no longer calls for voice processing.
    if (!voiceProcessingRule(selectedAEC_, false, transport))
        return;
    if (isSystemSleeping_ || status_ != Status::running() || virtualMicDemand_ != Demand::inactive) {
        // Not now: a rebuild would cut a call application's audio. Same
        // attempt, same delay.
        scheduleVPIOFallbackRetry();
        return;
    }
    // The count rises only when a retry really goes ahead, so postponed ones do not use up the
    // three attempts.
    ++vpioRetryAttempts_;
    log(DiagLogger::Level::critical, "Pipeline", "VPIO fallback retry attempt=" + std::to_string(vpioRetryAttempts_),
        true);
    // Stamping the time holds off the stuck-silence fallback in flushDiagnostics for a while, and
    // clearing the streak keeps silence counted earlier from weighing against the new attempt.
    lastVPIORecoveryAt_ = services_.clocks.wall();
    vpioStuckFlushCount_ = 0;
    setVpioFallbackActive(false);
    reconfigurePipeline(false);
}

// The retry state is reset before the flag is cleared, and the rebuild is debounced instead of
// immediate. Without an active fallback the call does nothing.
void AppState::clearStaleVPIOFallback(const std::string& reason)
{
    if (!vpioFallbackActive_)
        return;
    resetVPIOFallbackRetry();
    log(DiagLogger::Level::critical, "Pipeline",
        reason + ": clearing stale vpioFallbackActive \u2014 giving VPIO a fresh attempt", true);
    setVpioFallbackActive(false);
    scheduleDebouncedReconfigure();
}

void AppState::flushDiagnostics()
{
    if (!audioEngine_ || isSystemSleeping_)
        return; // the engine keeps accumulating
    const auto engine = audioEngine_;
    const auto s = engine->flushMetrics();
    // An empty flush leaves the stuck streak and the remembered callback count as they were, so it
    // neither adds to the streak nor breaks it.
    if (s.inputFrames == 0 && s.outputFrames == 0)
        return;
    const std::uint64_t outputCallbacks = engine->outputCallbackCount();
    // The exchange stores the new count for the next flush and returns the old one, which shows
    // whether output ran in between.
    const std::uint64_t previousOutputCallbacks = std::exchange(lastFlushOutputCallbackCount_, outputCallbacks);
    // Near-silence counts as stuck only with enough input frames, voice processing in use, the
    // microphone unmuted and output advancing. This keeps a muted microphone or a general audio
    // pause from looking like a failed unit.
    const bool stuck = s.inputFrames >= MetricsFlushConstants::kStuckSilenceMinInputFrames
        && shouldUseVoiceProcessing() && !isMuted_ && outputCallbacks != previousOutputCallbacks
        && s.rawInputPeak < MetricsFlushConstants::kStuckSilencePeak;
    // The streak must be unbroken: stuck, stuck, normal, stuck gives 1, 2, 0, 1.
    vpioStuckFlushCount_ = stuck ? vpioStuckFlushCount_ + 1 : 0;
    logMetrics(s, kPeriodicMetrics, stuck);

    const auto now = services_.clocks.wall();
    // If the streak is long enough but the last recovery is too recent or the pipeline is not
    // running, the streak is kept, so a later flush can still trigger the fallback.
    if (vpioStuckFlushCount_ >= MetricsFlushConstants::kStuckFlushesBeforeFallback
        && (!lastVPIORecoveryAt_
            || secondsBetween(*lastVPIORecoveryAt_, now) > MetricsFlushConstants::kSecondsBetweenRecoveries)
        && status_ == Status::running()) {
        log(DiagLogger::Level::critical, "Pipeline",
            "VPIO stuck-silence detected (" + std::to_string(vpioStuckFlushCount_)
                + " consecutive zero-peak ticks) \u2192 falling back to passthrough for this session",
            true);
        lastVPIORecoveryAt_ = now;
        vpioStuckFlushCount_ = 0;
        fallBackFromVoiceProcessing();
    }
}

} // namespace hushcaster
