/*
 * Lets controller tests script an engine's outcomes and read back what was asked of it. A scripted
 * operation is recorded first and then throws or returns its outcome, so a failed call shows up in
 * the list too; success moves the residency where the operation has one to move. The factory hands
 * such engines to the code under test and keeps a share of each. Counters, meters and residency
 * are atomic, while the scripted outcomes are plain fields, to be set before another thread can
 * use them.
 */
#pragma once

#include "hushcaster/engine/PipelineEngine.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace hushcaster::testing {

// An engine for controller tests: no hardware, no threads. The test sets its
// counters, meters and the outcome of each operation; the engine records the
// operations it was asked for, in order ("start", "park", "resume", "stop", "stopOutputUnit",
// "teardown(outputFirst)", "recordExternalTeardown(complete)", "flushMetrics").
// start(), stop(), stopOutputUnit() and teardown() may be called from any
// thread.
class FakePipelineEngine final : public PipelineEngine {
public:
    // The parameter hides the member of the same name and is moved from first, so the mute word
    // has to read this->configuration. That works because configuration is declared before
    // muteState_ and is therefore initialized before it.
    explicit FakePipelineEngine(PipelineEngineConfiguration configuration = {}, bool withDemandGate = false)
        : configuration(std::move(configuration)), muteState_(this->configuration.muted ? 1 : 0)
    {
        // Without this the optional stays empty and demandGate() returns null, as for an engine
        // that has no gate.
        if (withDemandGate)
            demandGate_.emplace(0);
    }

    // ---- what the test scripts
    PipelineEngineConfiguration configuration;
    // When set, start() throws it and leaves the residency as it was. Unlike a failed park or
    // resume, it does not ask for external retirement.
    std::optional<AudioEngineError> startError;
    // When set, the operation throws it, keeps the residency and marks the engine as requiring
    // external retirement, until a complete external teardown is recorded.
    std::optional<AudioEngineError> parkError, resumeError;
    // false makes stop() report failure and leave the residency unchanged.
    bool stopResult = true;
    platform::OSStatus outputStopStatus = platform::noErr;
    // teardown() just returns this. It does not touch the residency, so a test that expects a
    // stopped engine needs stop() or recordExternalTeardown() as well.
    AudioEngineTeardownProof teardownProof{true, true};
    MetricsSnapshot metrics;
    bool vpioBound = false;
    // The mute word as the engine started (none before its start).
    std::optional<std::uint64_t> muteAtStart;
    std::atomic<std::uint64_t> inputCallbacks{0}, inputHealthyCallbacks{0}, inputRenderErrs{0}, inputProcessErrs{0};
    std::atomic<std::uint64_t> outputCallbacks{0}, outputHealthyCallbacks{0}, outputBufferErrs{0};
    std::atomic<platform::OSStatus> lastRenderErr{0};
    std::atomic<std::int32_t> lastProcessErr{0}, lastOutputErr{0};
    std::atomic<float> inputMeanSquare{0}, outputMeanSquare{0};

    std::vector<std::string> calls() const
    {
        // The caller gets a copy made under the lock, so other threads may go on recording while
        // the test reads it.
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // ---- PipelineEngine
    void start() override
    {
        record("start");
        // Taken before the scripted error is thrown, so a failed start leaves a value too. Later
        // mute changes do not alter it.
        muteAtStart = muteState_.load();
        if (startError)
            throw *startError;
        residency_ = AudioEngineResidency::running;
    }
    void park() override
    {
        record("park");
        if (parkError) {
            requiresExternalRetirement_ = true;
            throw *parkError;
        }
        residency_ = AudioEngineResidency::preparedParked;
    }
    void resume() override
    {
        record("resume");
        if (resumeError) {
            requiresExternalRetirement_ = true;
            throw *resumeError;
        }
        residency_ = AudioEngineResidency::running;
    }
    bool stop() override
    {
        record("stop");
        if (stopResult)
            residency_ = AudioEngineResidency::stopped;
        return stopResult;
    }
    platform::OSStatus stopOutputUnit() override
    {
        // Stopping the output unit alone does not count as stopping the engine, so the residency
        // stays.
        record("stopOutputUnit");
        return outputStopStatus;
    }
    AudioEngineTeardownProof teardown(bool outputFirst) override
    {
        record(std::string("teardown(") + (outputFirst ? "true" : "false") + ")");
        return teardownProof;
    }
    AudioEngineResidency residency() const override { return residency_; }
    bool requiresExternalRetirement() const override { return requiresExternalRetirement_; }
    void recordExternalTeardown(AudioEngineTeardownProof proof) override
    {
        record(std::string("recordExternalTeardown(") + (proof.complete() ? "complete" : "incomplete") + ")");
        // A complete proof settles everything: the engine counts as stopped and needs no more
        // retirement. An incomplete one keeps the residency and raises the demand, even if nothing
        // had failed before.
        if (proof.complete()) {
            residency_ = AudioEngineResidency::stopped;
            requiresExternalRetirement_ = false;
        } else {
            requiresExternalRetirement_ = true;
        }
    }
    RTAtomicWord& muteState() override { return muteState_; }
    // The pointer leads into this object, so it is good only as long as the engine lives.
    RTAtomicWord* demandGate() override { return demandGate_ ? &*demandGate_ : nullptr; }
    bool useVoiceProcessing() const override { return configuration.useVoiceProcessing; }
    bool vpioBoundViaCurrentDevice() const override { return vpioBound; }
    MetricsSnapshot flushMetrics() override
    {
        // The snapshot is not reset by the call, so two flushes in a row return the same numbers
        // unless the test changes them.
        record("flushMetrics");
        return metrics;
    }
    std::uint64_t inputCallbackCount() const override { return inputCallbacks; }
    std::uint64_t inputHealthyCallbackCount() const override { return inputHealthyCallbacks; }
    std::uint64_t inputRenderErrCount() const override { return inputRenderErrs; }
    std::uint64_t inputProcessErrCount() const override { return inputProcessErrs; }
    platform::OSStatus lastRenderErrStatus() const override { return lastRenderErr; }
    std::int32_t lastProcessErrCode() const override { return lastProcessErr; }
    std::uint64_t outputCallbackCount() const override { return outputCallbacks; }
    std::uint64_t outputHealthyCallbackCount() const override { return outputHealthyCallbacks; }
    std::uint64_t outputBufferErrCount() const override { return outputBufferErrs; }
    std::int32_t lastOutputErrCode() const override { return lastOutputErr; }
    float currentInputMeanSquare() const override { return inputMeanSquare; }
    float currentOutputMeanSquare() const override { return outputMeanSquare; }
    std::optional<AudioEngine::PathLatency> pathLatency() const override
    {
        std::lock_guard lock(mutex_);
        return latency_;
    }
    void setPathLatency(std::optional<AudioEngine::PathLatency> latency)
    {
        // Replaces the whole value, device shares included; what setDeviceLatencies() stored comes
        // in only with the next refresh.
        std::lock_guard lock(mutex_);
        latency_ = latency;
    }
    // The devices' latencies as they stand: the path latency takes them in
    // when the engine reads them again.
    void setDeviceLatencies(std::int64_t inputFrames, std::int64_t outputFrames)
    {
        std::lock_guard lock(mutex_);
        deviceLatencies_ = {inputFrames, outputFrames};
    }
    void refreshDeviceLatencies() override
    {
        std::lock_guard lock(mutex_);
        // An unset path latency stays unset. Otherwise just the two device shares change: after
        // setDeviceLatencies(10, 20) a refresh makes them 10 and 20 and keeps the engine,
        // suppressor and buffer parts.
        if (latency_) {
            latency_->inputDeviceFrames = deviceLatencies_.first;
            latency_->outputDeviceFrames = deviceLatencies_.second;
        }
    }

private:
    // calls_ grows nowhere else, so its order is the order in which callers got the lock.
    void record(std::string call)
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    // Guards calls_, latency_ and deviceLatencies_. It is mutable because const readers lock it as
    // well.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    // Written by start() and stop(), which may run on any thread while the test or the controller
    // reads it.
    std::atomic<AudioEngineResidency> residency_{AudioEngineResidency::stopped};
    std::atomic<bool> requiresExternalRetirement_{false};
    RTAtomicWord muteState_;
    std::optional<RTAtomicWord> demandGate_;
    std::optional<AudioEngine::PathLatency> latency_;
    std::pair<std::int64_t, std::int64_t> deviceLatencies_{0, 0};
};

// A factory of fake engines that keeps every engine it made.
struct FakeEngineFactory {
    bool withDemandGate = false;
    bool vpioBound = false; // the engines' vpioBoundViaCurrentDevice()
    // In the order of creation. The shared ownership lets a test inspect an engine after the
    // controller has dropped it.
    std::vector<std::shared_ptr<FakePipelineEngine>> made;

    PipelineEngineFactory factory()
    {
        // The function holds a pointer to this factory, so the factory has to outlive it and stay
        // where it is. Both flags are read anew for each engine, so a change affects the engines
        // made afterwards.
        return [this](PipelineEngineConfiguration configuration) {
            auto engine = std::make_shared<FakePipelineEngine>(std::move(configuration), withDemandGate);
            engine->vpioBound = vpioBound;
            made.push_back(engine);
            return engine;
        };
    }
};

} // namespace hushcaster::testing
