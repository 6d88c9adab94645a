// The real-time watchdog: every 2 seconds it reads the running engine's
// callback counters, tells a dead or wedged pipeline from harmless pauses,
// and rebuilds the pipeline when it is sure.

#include "hushcaster/controller/AppState.h"
#include "hushcaster/controller/MetricsFlush.h"

#include "AppStateShared.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

namespace hushcaster {

using platform::Task;
using C = WatchdogConstants;

using controller_detail::secondsBetween;

void AppState::startWatchdog(std::uint64_t generation)
{
    if (watchdogTask_) {
        watchdogTask_.cancel();
        watchdogTask_ = {};
    }
    resetWatchdogBaseline();
    watchdogTask_ = platform::spawn(services_.main, services_.scheduler,
        [weak = weak_from_this(), generation]() -> Task<void> {
            while (true) {
                if ((co_await platform::thisTask()).isCancelled())
                    co_return;
                co_await platform::sleepFor(C::kPeriod); // a cancelled sleep is judged by the tick
                auto self = weak.lock();
                if (!self)
                    co_return;
                const bool cancelled = (co_await platform::thisTask()).isCancelled();
                if (!cancelled && self->watchdogOwnsEngine(generation)) {
                    // The devices' latencies follow the quantum the server's
                    // graph runs at, which no notification announces: read
                    // again on every tick.
                    self->audioEngine_->refreshDeviceLatencies();
                    self->logPathLatencyChange(*self->audioEngine_);
                }
                if (!self->watchdogTick(generation, cancelled))
                    co_return;
            }
        });
}

void AppState::resetWatchdogBaseline()
{
    const auto& e = audioEngine_;
    lastWatchdogHealthyCount_ = e ? e->inputHealthyCallbackCount() : 0;
    lastWatchdogTickRawCount_ = e ? e->inputCallbackCount() : 0;
    lastWatchdogTickOutputCount_ = e ? e->outputCallbackCount() : 0;
    lastWatchdogTickOutputHealthyCount_ = e ? e->outputHealthyCallbackCount() : 0;
    const auto now = services_.clocks.wall();
    lastWatchdogProgressAt_ = now;
    lastWatchdogOutputProgressAt_ = now;
    lastWatchdogTickAt_.reset();
    ticksSinceRawAdvance_ = 0;
    ticksSinceOutputAdvance_ = 0;
    awakePauseTicks_ = 0;
    sleepingLivenessTicks_ = 0;
    lastWatchdogHoldReason_.reset();
    loggedPathLatencyFrames_.reset();
}

void AppState::logPathLatencyChange(PipelineEngine& engine)
{
    const auto latency = engine.pathLatency();
    if (!latency || !(latency->sampleRate > 0))
        return;
    // The drift correction moves it by single frames, so a line waits for a
    // larger move: half a millisecond. The line stands for the latency until
    // the next one, so the log is never further than that from the path's;
    // a whole millisecond would leave a cushion that grew by repeats and
    // stopped just short of it logged almost 1 ms low, which is the whole
    // of what a caller may measure against it.
    const std::int64_t total = latency->total();
    if (loggedPathLatencyFrames_
        && std::abs(total - *loggedPathLatencyFrames_) < std::int64_t(std::ceil(latency->sampleRate / 2000)))
        return;
    loggedPathLatencyFrames_ = total;
    log(DiagLogger::Level::info, "Audio", pathLatencyLine(*latency), false);
}

bool AppState::watchdogOwnsEngine(std::uint64_t generation) const
{
    return generation_ == generation && status_ == Status::running() && audioEngine_
        && audioEngine_->residency() == AudioEngineResidency::running;
}

bool AppState::watchdogTick(std::uint64_t generation, bool cancelled)
{
    if (cancelled || !watchdogOwnsEngine(generation))
        return false;
    const auto engine = audioEngine_;
    const auto now = services_.clocks.wall();
    const auto nowContinuous = services_.clocks.continuous();

    const std::uint64_t raw = engine->inputCallbackCount();
    const std::uint64_t healthy = engine->inputHealthyCallbackCount();
    const std::uint64_t output = engine->outputCallbackCount();
    const std::uint64_t outputHealthy = engine->outputHealthyCallbackCount();
    // The continuous clock counts sleep: a gap means the main thread or the
    // whole machine stood still, not the audio.
    const bool gap = lastWatchdogTickAt_ && nowContinuous - *lastWatchdogTickAt_ > C::kTickGap;

    const std::uint64_t previousRaw = std::exchange(lastWatchdogTickRawCount_, raw);
    const std::uint64_t previousOutput = std::exchange(lastWatchdogTickOutputCount_, output);
    const std::uint64_t previousOutputHealthy = std::exchange(lastWatchdogTickOutputHealthyCount_, outputHealthy);
    lastWatchdogTickAt_ = nowContinuous;
    const bool rawChanged = raw != previousRaw;
    const bool outputChanged = output != previousOutput;

    if (outputHealthy != previousOutputHealthy || gap || isSystemSleeping_)
        lastWatchdogOutputProgressAt_ = now;
    if (gap) {
        ticksSinceRawAdvance_ = C::kFrozenTicks;
        ticksSinceOutputAdvance_ = C::kFrozenTicks;
    } else {
        ticksSinceRawAdvance_ = rawChanged ? 0 : std::min(ticksSinceRawAdvance_ + 1, C::kTickCounterCap);
        ticksSinceOutputAdvance_ = outputChanged ? 0 : std::min(ticksSinceOutputAdvance_ + 1, C::kTickCounterCap);
    }

    // A missed did-wake: callbacks keep advancing while the flag says asleep.
    if (isSystemSleeping_) {
        const bool allStill = !rawChanged && !outputChanged && healthy == lastWatchdogHealthyCount_;
        sleepingLivenessTicks_ = (gap || allStill) ? 0 : sleepingLivenessTicks_ + 1;
        if (sleepingLivenessTicks_ >= C::kSelfHealLivenessTicks
            && (!lastWillSleepAt_ || secondsBetween(*lastWillSleepAt_, now) >= C::kSelfHealAfterWillSleepSeconds)) {
            isSystemSleeping_ = false;
            if (virtualMicDemandMonitor_)
                virtualMicDemandMonitor_->systemDidWake();
            lastWakeAt_ = now;
            sleepingLivenessTicks_ = 0;
            log(DiagLogger::Level::critical, "Pipeline",
                "watchdog self-heal: RT callbacks advancing while sleeping flag set \u2014 clearing (missed didWake)",
                true);
            clearStaleVPIOFallback("watchdog self-heal (missed didWake)");
        }
    } else {
        sleepingLivenessTicks_ = 0;
    }

    WatchdogTickInputs in;
    in.healthyChanged = healthy != lastWatchdogHealthyCount_;
    in.rawChanged = rawChanged;
    in.gap = gap;
    in.sleeping = isSystemSleeping_;
    if (lastWakeAt_)
        in.secondsSinceWake = secondsBetween(*lastWakeAt_, now);
    in.inputAgeSeconds = lastWatchdogProgressAt_ ? secondsBetween(*lastWatchdogProgressAt_, now) : 0;
    in.outputAgeSeconds = lastWatchdogOutputProgressAt_ ? secondsBetween(*lastWatchdogOutputProgressAt_, now) : 0;
    in.cooldownOver = !lastWatchdogRecoveryAt_ || secondsBetween(*lastWatchdogRecoveryAt_, now) > C::kCooldownSeconds;
    in.ticksSinceRawAdvance = ticksSinceRawAdvance_;
    in.ticksSinceOutputAdvance = ticksSinceOutputAdvance_;
    in.awakePauseTicks = awakePauseTicks_;

    const WatchdogDecision decision = decideWatchdogTick(in);
    const int pauseTicksBefore = awakePauseTicks_;
    awakePauseTicks_ = decision.awakePauseTicks;

    switch (decision.kind) {
    case WatchdogDecision::Kind::progress:
        lastWatchdogHealthyCount_ = healthy;
        lastWatchdogProgressAt_ = now;
        lastWatchdogHoldReason_.reset();
        return true;
    case WatchdogDecision::Kind::hold: {
        const WatchdogHoldReason reason = *decision.hold;
        if (reason == WatchdogHoldReason::sleeping || reason == WatchdogHoldReason::tickGap
            || reason == WatchdogHoldReason::globalPause)
            lastWatchdogProgressAt_ = now; // the input timer starts again after such a pause
        if (reason != lastWatchdogHoldReason_ && reason != WatchdogHoldReason::notFrozenLongEnough) {
            lastWatchdogHoldReason_ = reason;
            log(DiagLogger::Level::info, "Pipeline", watchdogHoldLine(reason, rawChanged, outputChanged), false);
        }
        return true;
    }
    case WatchdogDecision::Kind::verdict:
        break;
    }

    const WatchdogVerdict verdict = *decision.verdict;
    lastWatchdogRecoveryAt_ = now;
    log(DiagLogger::Level::critical, "Pipeline",
        watchdogVerdictLine(verdict, *engine, static_cast<std::int64_t>(in.outputAgeSeconds), pauseTicksBefore), true);
    if (verdict != WatchdogVerdict::outputFrozen) {
        retireWedgedInput();
        suppressorCache_.clear();
    }
    reconfigurePipeline(false);
    return false;
}

void AppState::retireWedgedInput()
{
    if (!audioEngine_)
        return;
    auto engine = std::exchange(audioEngine_, nullptr);
    suppressor_.reset();
    levelMonitor_->stop();
    setOutputDelayMs(0);
    abandoningAudioEngine_ = engine;
    // The reconfiguration awaits this stop, quarantining the engine at once.
    pendingOutputFirstStop_ = makeStopTransaction(std::move(engine), "watchdog-wedged input");
}

} // namespace hushcaster
