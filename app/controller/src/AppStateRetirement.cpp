// Engine retirement: output first, a bounded wait for the full teardown,
// quarantine of late teardowns, and the fail-closed state.

#include "hushcaster/controller/AppState.h"
#include "hushcaster/controller/MetricsFlush.h"

#include "AppStateShared.h"

#include "platform/foundation/UUID.h"

#include <chrono>

namespace hushcaster {

using namespace std::chrono_literals;
using platform::Continuation;
using platform::OSStatus;
using platform::Task;

using controller_detail::kUnsafeRetirementText;

namespace {


const char* flag(bool value)
{
    return value ? "true" : "false";
}

} // namespace

std::shared_ptr<AppState::AudioEngineStopTransaction> AppState::makeStopTransaction(
    std::shared_ptr<PipelineEngine> engine, std::string reason)
{
    // The engine's last seconds since its previous metrics line, logged even
    // when empty: what it lost at the end of a run is said too, and a log
    // without this line shows an engine that never retired. Taken while it
    // still runs, as it leaves the controller: the stops that follow would
    // count their own silence (the teardown then clears the counters).
    // Its path latency goes first when the watchdog has not logged it as it
    // stands: a run shorter than a watchdog tick would otherwise have none.
    // The device latencies are the last ones read; a retiring engine's
    // devices are not asked again (the engine may be retired as wedged).
    if (engine) {
        logPathLatencyChange(*engine);
        logMetrics(engine->flushMetrics(), kFinalMetrics);
    }
    auto transaction = std::make_shared<AudioEngineStopTransaction>();
    transaction->id = platform::newUUIDString();
    transaction->engine = engine;
    transaction->reason = reason;
    const platform::WallTime started = services_.clocks.wall();
    // Both stops block on the hardware: threads of their own. The full stop
    // outlives this object when its teardown hangs, so it copies what it uses.
    transaction->tasks = AudioEngineStopTasks::make(
        services_.blocking, services_.teardown, services_.scheduler,
        [engine]() -> Task<OSStatus> { co_return engine->stopOutputUnit(); },
        [engine, reason, started, log = services_.log, clocks = clocksLease_](
            OSStatus) -> Task<AudioEngineTeardownProof> {
            const AudioEngineTeardownProof proof = engine->teardown(true);
            engine->recordExternalTeardown(proof);
            const auto now = clocks->wall(); // nothing when the state is gone
            const auto elapsed = now.value_or(started) - started;
            if (elapsed > 2s && log)
                log(DiagLogger::Level::critical, "Pipeline",
                    "output-first teardown reason=" + reason + " took "
                        + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) + "s",
                    true);
            co_return proof;
        });
    return transaction;
}

Task<bool> AppState::retirePipeline(std::shared_ptr<PipelineEngine> engine, std::string reason)
{
    abandoningAudioEngine_ = engine;
    auto transaction = makeStopTransaction(engine, std::move(reason));
    const bool proceed = co_await beginOutputFirstTeardown(transaction, false);
    if (proceed && abandoningAudioEngine_ == engine)
        abandoningAudioEngine_.reset();
    co_return proceed;
}

Task<bool> AppState::beginOutputFirstTeardown(std::shared_ptr<AudioEngineStopTransaction> transaction,
    bool quarantineAtOnce)
{
    const OSStatus status = co_await transaction->tasks.outputStopTask.result();
    if (status != 0) {
        pipelineLog("output stop failed status=" + std::to_string(status) + " reason=" + transaction->reason
            + "; awaiting full teardown before replacement");
        const AudioEngineTeardownProof proof = co_await transaction->tasks.fullStopTask.result();
        if (proof.complete())
            co_return true;
        co_return failClosedRetirement(transaction, proof, "full teardown after output-stop failure");
    }
    if (quarantineAtOnce) {
        suppressorCache_.clear();
        quarantineEngineStop(transaction);
        co_return co_await awaitQuarantineCapacity();
    }

    // The 2 s run from the observed output stop. The deadline sleeps on the
    // concurrent queue, which never runs blocking work, so it always fires.
    const auto gate = transaction->tasks.deadlineGate;
    auto deadline = platform::spawn(services_.background, services_.scheduler, [gate]() -> Task<void> {
        if (co_await platform::sleepFor(2s))
            gate->resolve(AudioEngineStopDeadlineOutcome::timedOut);
    });
    const AudioEngineStopDeadlineOutcome outcome = co_await gate->wait();
    deadline.cancel();
    if (outcome == AudioEngineStopDeadlineOutcome::timedOut) {
        suppressorCache_.clear();
        quarantineEngineStop(transaction);
        co_return co_await awaitQuarantineCapacity();
    }
    const AudioEngineTeardownProof proof = co_await transaction->tasks.fullStopTask.result();
    if (proof.complete())
        co_return true;
    co_return failClosedRetirement(transaction, proof, "completed bounded teardown");
}

void AppState::quarantineEngineStop(const std::shared_ptr<AudioEngineStopTransaction>& transaction)
{
    quarantinedEngineStops_[transaction->id] = transaction;
    pipelineLog("quarantined output-silent engine ticket=" + transaction->id + " reason=" + transaction->reason
        + " active=" + std::to_string(quarantinedEngineStops_.size()));
    platform::spawn(services_.main, services_.scheduler,
        [weak = weak_from_this(), transaction]() -> Task<void> {
            const AudioEngineTeardownProof proof = co_await transaction->tasks.fullStopTask.result();
            if (auto self = weak.lock())
                self->completeQuarantinedStop(transaction, proof);
        });
}

void AppState::completeQuarantinedStop(const std::shared_ptr<AudioEngineStopTransaction>& transaction,
    AudioEngineTeardownProof proof)
{
    if (!proof.complete()) {
        // The slot is never freed: the engine may still be running.
        failClosedRetirement(transaction, proof, "late quarantined teardown");
        return;
    }
    if (quarantinedEngineStops_.erase(transaction->id) == 0)
        return;
    pipelineLog("quarantined engine teardown completed ticket=" + transaction->id + " reason=" + transaction->reason
        + " remaining=" + std::to_string(quarantinedEngineStops_.size()));
    if (quarantinedEngineStops_.size() <= 1)
        for (const auto& waiter : std::exchange(quarantineCapacityWaiters_, {}))
            waiter.resume();
}

// False when the controller failed closed meanwhile: the replacement must
// not be built, and the reconfiguration chain must go on to the next request.
Task<bool> AppState::awaitQuarantineCapacity()
{
    for (;;) {
        if (!unsafeRetirementTransactions_.empty())
            co_return false;
        if (quarantinedEngineStops_.size() < 2)
            co_return true;
        pipelineLog("replacement paused by quarantine backpressure active="
            + std::to_string(quarantinedEngineStops_.size()));
        co_await platform::withContinuation<void>(
            [this](Continuation<void> waiter) { quarantineCapacityWaiters_.push_back(std::move(waiter)); });
    }
}

bool AppState::failClosedRetirement(const std::shared_ptr<AudioEngineStopTransaction>& transaction,
    AudioEngineTeardownProof proof, std::string_view context)
{
    suppressorCache_.clear();
    unsafeRetirementTransactions_[transaction->id] = transaction;
    failClosedAfterUnsafeTeardown(transaction->engine, transaction->id);
    setStatus(Status::error(kUnsafeRetirementText));
    pipelineLog(std::string(context) + " lacks safety proof ticket=" + transaction->id
        + " reason=" + transaction->reason + " outputSilenced=" + flag(proof.outputSilenced)
        + " inputQuiesced=" + flag(proof.inputQuiesced) + "; replacement blocked until process exit");
    // A replacement waiting for quarantine capacity would otherwise wait for
    // good, and every later request with it: wake them all to see the
    // closed controller.
    for (const auto& waiter : std::exchange(quarantineCapacityWaiters_, {}))
        waiter.resume();
    return false;
}

void AppState::failClosedAfterUnsafeTeardown(const std::shared_ptr<PipelineEngine>& unsafeEngine,
    const std::string& ticket)
{
    ++generation_; // wraps; every task of the old generation is now stale
    if (reconfigureTask_)
        reconfigureTask_.cancel();
    if (pipelineBuildTask_)
        pipelineBuildTask_.cancel();
    if (watchdogTask_) {
        watchdogTask_.cancel();
        watchdogTask_ = {};
    }
    std::shared_ptr<PipelineEngine> active = audioEngine_;
    if (active && active != unsafeEngine)
        active->muteState().store(1); // silence first, before anything is released
    // The stale generation no longer owns the voice test; it must not stay
    // recording for good.
    if (isVoiceTestRecording_)
        stopVoiceTestCapture();
    if (!active || active == unsafeEngine)
        return;
    audioEngine_.reset();
    suppressor_.reset();
    levelMonitor_->stop();
    setOutputDelayMs(0);
    auto shutdown = makeStopTransaction(active, "fail-closed after unsafe teardown ticket " + ticket);
    unsafePublishedShutdowns_[shutdown->id] = shutdown;
    platform::spawn(services_.main, services_.scheduler, [weak = weak_from_this(), shutdown]() -> Task<void> {
        const AudioEngineTeardownProof proof = co_await shutdown->tasks.fullStopTask.result();
        if (auto self = weak.lock())
            self->finishFailClosedActiveTeardown(shutdown, proof);
    });
}

void AppState::finishFailClosedActiveTeardown(const std::shared_ptr<AudioEngineStopTransaction>& shutdown,
    AudioEngineTeardownProof proof)
{
    if (proof.complete()) {
        unsafePublishedShutdowns_.erase(shutdown->id);
        pipelineLog("fail-closed active teardown completed ticket=" + shutdown->id);
        return;
    }
    pipelineLog("fail-closed active teardown lacks proof ticket=" + shutdown->id + " outputSilenced="
        + flag(proof.outputSilenced) + " inputQuiesced=" + flag(proof.inputQuiesced) + "; retained until process exit");
}

} // namespace hushcaster
