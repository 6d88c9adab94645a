/*
 * Moves an audio engine between stopped, prepared and parked, and running, and tears down its
 * input and output units. The engine's start, park, resume and stop name a target residency; the
 * controller turns it into an ordered list of operations and hands each one back to
 * performOperation, which checks the order against the started and attempted flags. In those lists
 * output starts before input and stops after it. Teardown returns a proof covering both units, and
 * buffers are released only once it is complete. The stop deadline gate and stop tasks at the end
 * run an output stop and then a full stop asynchronously.
 */
#include "hushcaster/engine/AudioEngineResidency.h"

#include "hushcaster/engine/AudioDevices.h"
#include "hushcaster/engine/AudioEngine.h"

#include "Precondition.h"

#include "platform/audio/AudioUnits.h"

namespace hushcaster {

using namespace platform;

using Operation = AudioEngineResidencyOperation;
using Residency = AudioEngineResidency;

std::string_view rawValue(AudioEngineResidency residency)
{
    switch (residency) {
    case Residency::stopped:
        return "stopped";
    case Residency::preparedParked:
        return "preparedParked";
    case Residency::running:
        return "running";
    }
    return "";
}

// Compares against rawValue instead of keeping a second table, so both directions share one
// spelling. The match is exact, so "Running" gives nullopt, and a new residency can be parsed only
// once it is added to this list.
std::optional<AudioEngineResidency> audioEngineResidency(std::string_view raw)
{
    for (Residency r : {Residency::stopped, Residency::preparedParked, Residency::running})
        if (rawValue(r) == raw)
            return r;
    return std::nullopt;
}

std::string_view rawValue(AudioEngineResidencyOperation operation)
{
    switch (operation) {
    case Operation::prepare:
        return "prepare";
    case Operation::startOutput:
        return "startOutput";
    case Operation::startInput:
        return "startInput";
    case Operation::stopInput:
        return "stopInput";
    case Operation::stopOutput:
        return "stopOutput";
    case Operation::resetBoundary:
        return "resetBoundary";
    }
    return "";
}

// ---- residency controller -----------------------------------------------------------

AudioEngineResidency AudioEngineResidencyController::teardown()
{
    // Passing false stops the input before the output. If the proof is incomplete, residency_
    // keeps its old value and the flag makes transition refuse further work until
    // recordExternalTeardown receives a complete proof.
    const AudioEngineTeardownProof proof = adapter_.engine->teardown(false);
    if (!proof.complete()) {
        requiresExternalRetirement_ = true;
        throw AudioEngineResidencyTeardownError(proof);
    }
    residency_ = Residency::stopped;
    requiresExternalRetirement_ = false;
    return Residency::stopped;
}

// Returns the residency actually reached, which may not be the target: a voice-processing engine
// that holds the default input ends up stopped when asked to park. Asking for the current
// residency does nothing, so repeated stops are harmless to the units.
AudioEngineResidency AudioEngineResidencyController::transition(AudioEngineResidency target)
{
    precondition(!requiresExternalRetirement_, "no transition once the engine requires external retirement");
    AudioEngine& engine = *adapter_.engine;
    if (target == residency_)
        return residency_;
    // A voice-processing engine bound through the default input never stays
    // parked: that would hold the system default input for nothing.
    auto holdsDefaultInput = [&] { return engine.useVoiceProcessing_ && !engine.vpioBoundViaCurrentDevice_; };
    // Stopping takes the same path from parked and from running. With this case and the equal case
    // gone, the switch below has only parked and running left as targets.
    if (target == Residency::stopped)
        return teardown();
    switch (residency_) {
    case Residency::stopped:
        if (target == Residency::preparedParked) {
            try {
                engine.performOperation(Operation::prepare);
            } catch (...) {
                // A prepare that threw may have got part of the way, so the engine counts as
                // neither stopped nor parked, and further transitions are refused.
                requiresExternalRetirement_ = true;
                throw;
            }
            if (holdsDefaultInput())
                return teardown();
            residency_ = Residency::preparedParked;
            return residency_;
        }
        // The reset sits between prepare and the first start because performOperation accepts it
        // only while neither unit runs. Output comes first because startInput requires a started
        // output.
        return perform({Operation::prepare, Operation::resetBoundary, Operation::startOutput, Operation::startInput}, target);
    case Residency::preparedParked:
        // Units are already prepared here, so only the reset and the two starts remain. The reset
        // runs again even though parking ended with one.
        return perform({Operation::resetBoundary, Operation::startOutput, Operation::startInput}, target);
    case Residency::running:
        if (holdsDefaultInput())
            return teardown();
        // The mirror image of starting: stopOutput requires a stopped input, and resetBoundary
        // requires both stopped. The units themselves are kept, which is what lets a later resume
        // skip prepare.
        return perform({Operation::stopInput, Operation::stopOutput, Operation::resetBoundary}, target);
    }
    return residency_;
}

// Runs the operations in order and changes residency_ only after the last one succeeds. If
// startInput throws after startOutput succeeded, residency_ still holds the old value while the
// output runs, so the flag, not residency_, tells that the state is no longer dependable.
AudioEngineResidency AudioEngineResidencyController::perform(const std::vector<AudioEngineResidencyOperation>& operations,
    AudioEngineResidency target)
{
    try {
        for (Operation operation : operations)
            adapter_.engine->performOperation(operation);
    } catch (...) {
        requiresExternalRetirement_ = true;
        throw;
    }
    residency_ = target;
    return residency_;
}

// Brings the controller into line with a teardown that did not go through transition. A complete
// proof is also the way out of the external retirement state; an incomplete one enters it and
// leaves residency_ as it was.
void AudioEngineResidencyController::recordExternalTeardown(AudioEngineTeardownProof proof)
{
    if (proof.complete()) {
        residency_ = Residency::stopped;
        requiresExternalRetirement_ = false;
    } else {
        requiresExternalRetirement_ = true;
    }
}

// ---- engine operations ---------------------------------------------------------------

AudioEngineResidencyController& AudioEngine::residencyController()
{
    // Created on first use. The engine owns the controller, and the adapter points back at this
    // engine, so the engine must stay at the same address for as long as the controller exists.
    if (!residencyController_)
        residencyController_ = std::make_unique<AudioEngineResidencyController>(AudioEngineResidencyAdapter{this});
    return *residencyController_;
}

// Carries out one step for the controller. Each start or stop checks order first, then that the
// unit exists, and updates the started flag only after the system call succeeds, so a throw leaves
// that flag telling the last confirmed state.
void AudioEngine::performOperation(AudioEngineResidencyOperation operation)
{
    auto failed = [](OSStatus status, const char* step) {
        return AudioEngineError(AudioEngineError::deviceAssignmentFailed{status, step});
    };
    auto unavailable = [](const char* step) { return AudioEngineError(AudioEngineError::audioUnitUnavailable{step}); };
    switch (operation) {
    case Operation::prepare:
        prepare();
        return;
    case Operation::startOutput: {
        precondition(!inputIOStarted_ && !outputIOStarted_ && !outputStartAttempted_, "startOutput out of order");
        if (outputUnit_ == nullptr)
            throw unavailable("start output");
        // A fresh start cancels the mark left by an earlier output-only stop; otherwise, a failed
        // start would look already stopped to stopOutputUnit and disposeUnits.
        outputStoppedForOutputFirstTeardown_ = false;
        // Set before the call so that a start that fails still counts as possibly running. Then
        // outputIOStarted_ is false but outputStartAttempted_ is true, and disposeUnits still
        // issues a stop.
        outputStartAttempted_ = true;
        if (const OSStatus status = AudioOutputUnitStart(outputUnit_); status != noErr)
            throw failed(status, "AudioOutputUnitStart(output)");
        outputIOStarted_ = true;
        return;
    }
    case Operation::startInput: {
        precondition(outputIOStarted_ && !inputIOStarted_ && !inputStartAttempted_, "startInput out of order");
        if (inputUnit_ == nullptr)
            throw unavailable("start input");
        // As with the output, the attempt is recorded first so that teardown stops the input even
        // when this start returns an error.
        inputStartAttempted_ = true;
        if (const OSStatus status = AudioOutputUnitStart(inputUnit_); status != noErr)
            throw failed(status, "AudioOutputUnitStart(input)");
        inputIOStarted_ = true;
        return;
    }
    case Operation::stopInput: {
        precondition(inputIOStarted_ && outputIOStarted_, "stopInput out of order");
        if (inputUnit_ == nullptr)
            throw unavailable("stop input");
        if (const OSStatus status = AudioOutputUnitStop(inputUnit_); status != noErr)
            throw failed(status, "AudioOutputUnitStop(input)");
        inputIOStarted_ = false;
        // Clearing the attempt as well is needed for resuming, since startInput refuses to run
        // while an earlier attempt is still recorded.
        inputStartAttempted_ = false;
        return;
    }
    case Operation::stopOutput: {
        precondition(!inputIOStarted_ && outputIOStarted_, "stopOutput out of order");
        if (outputUnit_ == nullptr)
            throw unavailable("stop output");
        if (const OSStatus status = AudioOutputUnitStop(outputUnit_); status != noErr)
            throw failed(status, "AudioOutputUnitStop(output)");
        outputIOStarted_ = false;
        outputStartAttempted_ = false;
        return;
    }
    case Operation::resetBoundary:
        precondition(!inputIOStarted_ && !outputIOStarted_, "resetBoundary while a unit runs");
        resetBoundary();
        return;
    }
}

// Returns buffers, latency tracking, stamps and counters to their starting values so that a new
// run does not measure against the previous one. Many of these are plain fields, so both units
// must be stopped first; performOperation checks that before calling. The ring buffer and
// reblocker may be absent, but suppressor_ must be set.
void AudioEngine::resetBoundary()
{
    if (ringBuffer_)
        ringBuffer_->reset();
    if (inputReblocker_)
        inputReblocker_->clear();
    cushionWarmedUp_ = false;
    outputReadLatency_.set(0);
    inputProductionOrigin_.store(kNoOrigin);
    inputStamps_.reset();
    outputStamps_.reset();
    inputBlockWindow_.reset();
    // The block floor and the published block size restart from the size found at preparation, not
    // from zero or from what the last run observed.
    inputBlockFloor_ = preparedInputBlockFrames_;
    lastInputCallbackFrames_ = 0;
    unconfirmedGapFrames_ = 0;
    outputMissedFrames_.set(0);
    lastOutputStampNanos_ = 0;
    lastOutputStampFrames_ = 0;
    unconfirmedOutputMoveFrames_ = 0;
    outputMissedSeen_ = 0;
    outputMissedTaken_ = 0;
    outputLetGoFrames_.set(0);
    outputLetGoDone_ = 0;
    inputBlockFrames_.set(preparedInputBlockFrames_);
    inputLateWindow_.reset();
    inputLateFrames_.set(0);
    lateAllowanceWindow_.reset();
    lateAllowanceFrames_.set(0);
    inputStoredFrames_ = 0;
    outputConsumedFrames_ = 0;
    suppressor_->reset();
    resetMetrics();
}

// Accepts a stopped or a parked engine. A stopped one must hold no units, because its transition
// begins with prepare.
void AudioEngine::start()
{
    AudioEngineResidencyController& controller = residencyController();
    precondition(controller.residency() != Residency::running, "start() on a running engine");
    precondition(controller.residency() != Residency::stopped || (inputUnit_ == nullptr && outputUnit_ == nullptr),
        "start() of a stopped engine that still holds units");
    const std::string inputName = AudioDevices::stringProperty(inputDeviceID_, kAudioObjectPropertyName).value_or("(unknown)");
    const std::string outputName = AudioDevices::stringProperty(outputDeviceID_, kAudioObjectPropertyName).value_or("(unknown)");
    osInfo("start(): input id=" + std::to_string(inputDeviceID_) + " name=" + inputName + ", output id="
        + std::to_string(outputDeviceID_) + " name=" + outputName);
    // Whole rates are printed with one decimal and others with the six that to_string gives: 48000
    // becomes "48000.0" and 44100.5 becomes "44100.500000".
    std::string rate = std::to_string(std::int64_t(sampleRate_));
    if (double(std::int64_t(sampleRate_)) == sampleRate_)
        rate += ".0";
    else
        rate = std::to_string(sampleRate_);
    diag("AudioEngine.start input='" + inputName + "' output='" + outputName
        + "' vpio=" + (useVoiceProcessing_ ? "true agc=off" : "false") + " sr=" + rate);
    controller.transition(Residency::running);
    osInfo("pipeline running");
    diag("AudioEngine running");
}

void AudioEngine::park()
{
    residencyController().transition(Residency::preparedParked);
    osInfo("pipeline parked");
}

void AudioEngine::resume()
{
    precondition(residencyController().residency() == Residency::preparedParked, "resume() of an engine not parked");
    residencyController().transition(Residency::running);
    osInfo("pipeline resumed");
}

// Turns a teardown failure into false plus a log line, where the other entry points let exceptions
// reach the caller. A true result means the controller reached stopped.
bool AudioEngine::stop()
{
    try {
        return residencyController().transition(Residency::stopped) == Residency::stopped;
    } catch (const std::exception& error) {
        osError(std::string("stop transition failed: ") + error.what());
        return false;
    }
}

// Silences the output alone, ahead of the rest of the teardown. On success the mark it sets makes
// a second call, and the stop step of disposeUnits, skip the unit. On failure the flags stay as
// they were, so another call tries again.
OSStatus AudioEngine::stopOutputUnit()
{
    if (outputUnit_ != nullptr && (outputIOStarted_ || (outputStartAttempted_ && !outputStoppedForOutputFirstTeardown_))) {
        const OSStatus status = AudioOutputUnitStop(outputUnit_);
        if (status == noErr) {
            outputIOStarted_ = false;
            outputStartAttempted_ = false;
            outputStoppedForOutputFirstTeardown_ = true;
        }
        return status;
    }
    // With no unit, or none that needs stopping, this counts as success and still sets the mark.
    // The mark alone makes nothingToTearDown false, so a following teardown does its full work.
    outputIOStarted_ = false;
    outputStartAttempted_ = false;
    outputStoppedForOutputFirstTeardown_ = true;
    return noErr;
}

// Units are not the only thing to undo: a replaced default input or a buffer size override must
// still be restored when both units are null, so each of them counts here.
bool AudioEngine::nothingToTearDown() const
{
    return inputUnit_ == nullptr && outputUnit_ == nullptr && !inputIOStarted_ && !outputIOStarted_ && !ringBuffer_
        && !inputScratch_ && !inputReblocker_ && !priorDefaultInputDeviceID_ && !offlineDump_ && bufferFrameOverrides_.empty()
        && !outputStoppedForOutputFirstTeardown_;
}

// Returns a complete proof at once when there is nothing to undo, so it can be called repeatedly.
// The argument chooses which unit is stopped first.
AudioEngineTeardownProof AudioEngine::teardown(bool outputFirst)
{
    if (nothingToTearDown())
        return {true, true};
    const AudioEngineTeardownProof proof = disposeUnits(outputFirst);
    const auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    // Return before the metrics and the dump are touched: a unit not proven quiet may still be
    // running callbacks that use them. A later call can try again.
    if (!proof.complete()) {
        osError("teardown incomplete; retaining callback-reachable state outputSilenced=" + flag(proof.outputSilenced)
            + " inputQuiesced=" + flag(proof.inputQuiesced));
        diag("AudioEngine teardown incomplete; callback-reachable state retained outputSilenced=" + flag(proof.outputSilenced)
            + " inputQuiesced=" + flag(proof.inputQuiesced));
        return proof;
    }
    resetMetrics();
    if (offlineDump_) {
        // An empty string from flush means success. The dump is dropped in either case, so a
        // failed write is logged and not retried.
        if (const std::string error = offlineDump_->flush(); error.empty())
            diag("HUSHCASTER_DIAGNOSTIC_DUMP flushed " + std::to_string(offlineDump_->idx()) + " frames → "
                + offlineDump_->dir().string());
        else
            diag("HUSHCASTER_DIAGNOSTIC_DUMP not written: " + error);
        offlineDump_.reset();
    }
    osInfo("stopped");
    diag("AudioEngine stopped");
    return proof;
}

// Stops, uninitializes and disposes both units, going on past failures, and releases shared state
// only if each unit is proven quiet by at least one successful call.
AudioEngineTeardownProof AudioEngine::disposeUnits(bool outputFirst)
{
    const bool outputNeedsStop
        = outputUnit_ != nullptr && (outputIOStarted_ || (outputStartAttempted_ && !outputStoppedForOutputFirstTeardown_));
    const bool inputNeedsStop = inputUnit_ != nullptr && (inputIOStarted_ || inputStartAttempted_);
    // A unit that needs no stop starts out proven. One that does becomes proven if any of its
    // three calls succeeds: when stop fails but uninitialize returns noErr, the proof still holds.
    AudioEngineTeardownProof proof{!outputNeedsStop, !inputNeedsStop};

    auto bestEffort = [&](OSStatus status, const char* step) {
        if (status == noErr)
            return true;
        osError(std::string(step) + " failed during best-effort dispose: " + std::to_string(status));
        diag(std::string(step) + " failed during best-effort dispose status=" + std::to_string(status));
        return false;
    };
    auto stopOutput = [&] {
        if (outputNeedsStop && bestEffort(AudioOutputUnitStop(outputUnit_), "AudioOutputUnitStop(output)"))
            proof.outputSilenced = true;
    };
    auto stopInput = [&] {
        if (inputNeedsStop && bestEffort(AudioOutputUnitStop(inputUnit_), "AudioOutputUnitStop(input)"))
            proof.inputQuiesced = true;
    };
    if (outputFirst) {
        stopOutput();
        stopInput();
    } else {
        stopInput();
        stopOutput();
    }
    if (inputUnit_ != nullptr && bestEffort(AudioUnitUninitialize(inputUnit_), "AudioUnitUninitialize(input)"))
        proof.inputQuiesced = true;
    if (outputUnit_ != nullptr && bestEffort(AudioUnitUninitialize(outputUnit_), "AudioUnitUninitialize(output)"))
        proof.outputSilenced = true;
    if (inputUnit_ != nullptr && bestEffort(AudioComponentInstanceDispose(inputUnit_), "AudioComponentInstanceDispose(input)")) {
        proof.inputQuiesced = true;
        // Clearing the pointer on success keeps a later attempt, made because the other unit
        // failed, from touching a disposed instance.
        inputUnit_ = nullptr;
        inputIOStarted_ = false;
        inputStartAttempted_ = false;
    }
    if (outputUnit_ != nullptr
        && bestEffort(AudioComponentInstanceDispose(outputUnit_), "AudioComponentInstanceDispose(output)")) {
        proof.outputSilenced = true;
        outputUnit_ = nullptr;
        outputIOStarted_ = false;
        outputStartAttempted_ = false;
        outputStoppedForOutputFirstTeardown_ = false;
    }
    // The buffers below may be in use by a callback until both units are quiet, so an incomplete
    // proof must leave before they are freed.
    if (!proof.complete())
        return proof;

    restoreBufferFrameOverrides();
    // The default input is restored only if a previous one was recorded, and the record is cleared
    // so that it is not restored twice.
    if (priorDefaultInputDeviceID_) {
        osInfo(services_.halRegistry->restoreDefaultInput(halOwnershipToken_));
        priorDefaultInputDeviceID_.reset();
    }
    inputUnit_ = nullptr;
    outputUnit_ = nullptr;
    ringBuffer_.reset();
    inputScratch_.reset();
    inputReblocker_.reset();
    inputMaximumFramesPerSlice_ = 0;
    outputMaximumFramesPerSlice_ = 0;
    inputIOStarted_ = outputIOStarted_ = false;
    inputStartAttempted_ = outputStartAttempted_ = false;
    outputStoppedForOutputFirstTeardown_ = false;
    return proof;
}

// ---- stop deadline gate and stop tasks ---------------------------------------------------

bool AudioEngineStopDeadlineGate::resolve(AudioEngineStopDeadlineOutcome outcome)
{
    // Only the first outcome is kept; later calls return false and change nothing. The waiter is
    // moved out under the lock but resumed after it is released, so the code it resumes can call
    // back into the gate without deadlocking.
    std::optional<Continuation<AudioEngineStopDeadlineOutcome>> waiter;
    {
        std::lock_guard guard(lock_);
        if (outcome_)
            return false;
        outcome_ = outcome;
        waiter.swap(waiter_);
    }
    if (waiter)
        waiter->resume(outcome);
    return true;
}

Task<AudioEngineStopDeadlineOutcome> AudioEngineStopDeadlineGate::wait()
{
    co_return co_await withContinuation<AudioEngineStopDeadlineOutcome>(
        [this](Continuation<AudioEngineStopDeadlineOutcome> continuation) {
            std::unique_lock guard(lock_);
            // Covers a resolve that came before the wait: the stored outcome is delivered at once,
            // again with the lock released. Checking and registering under one lock leaves no gap
            // in which an outcome could be missed.
            if (outcome_) {
                const auto outcome = *outcome_;
                guard.unlock();
                continuation.resume(outcome);
                return;
            }
            // Only one waiter can be pending. Once the gate is resolved, further waits are fine,
            // since they return above.
            precondition(!waiter_, "a second waiter on a stop deadline gate");
            waiter_.emplace(std::move(continuation));
        });
}

std::optional<AudioEngineStopDeadlineOutcome> AudioEngineStopDeadlineGate::outcome() const
{
    std::lock_guard guard(lock_);
    return outcome_;
}

// Starts both tasks at once, but the full stop first awaits the output stop, so they run one after
// the other on their own executors.
AudioEngineStopTasks AudioEngineStopTasks::make(Executor& userInitiated, Executor& utility, Scheduler& scheduler,
    OutputStop outputStop, FullStop fullStop)
{
    AudioEngineStopTasks tasks;
    tasks.deadlineGate = std::make_shared<AudioEngineStopDeadlineGate>();
    tasks.outputStopTask = spawn(userInitiated, scheduler, [outputStop = std::move(outputStop)]() -> Task<OSStatus> {
        co_return co_await outputStop();
    });
    tasks.fullStopTask = spawn(utility, scheduler,
        [outputStopTask = tasks.outputStopTask, gate = tasks.deadlineGate,
            fullStop = std::move(fullStop)]() -> Task<AudioEngineTeardownProof> {
            // The status is passed on unchecked, so the full stop runs even if stopping the output
            // failed. The gate resolves only after the full stop is done, and has no effect if
            // another outcome got there first.
            const OSStatus status = co_await outputStopTask.result();
            const AudioEngineTeardownProof proof = co_await fullStop(status);
            gate->resolve(AudioEngineStopDeadlineOutcome::completed);
            co_return proof;
        });
    return tasks;
}

} // namespace hushcaster
