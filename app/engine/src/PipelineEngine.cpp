/*
 * Puts an AudioEngine behind the PipelineEngine interface, so that a controller can drive it
 * without depending on the concrete class. audioEngineFactory yields a function that makes an
 * engine from a configuration and wraps it through asPipelineEngine. The wrapper keeps no state
 * besides its shared pointer, so each call reads or changes the engine directly.
 */
#include "hushcaster/engine/PipelineEngine.h"

namespace hushcaster {

namespace {

// Calls go straight to the engine, apart from three differences: residency matters go to its
// residencyController, the demand gate may be absent, and the signed counters are converted to
// unsigned.
class AudioPipelineEngine final : public PipelineEngine {
public:
    explicit AudioPipelineEngine(std::shared_ptr<AudioEngine> engine) : engine_(std::move(engine)) {}

    void start() override { engine_->start(); }
    bool stop() override { return engine_->stop(); }
    void park() override { engine_->park(); }
    void resume() override { engine_->resume(); }
    platform::OSStatus stopOutputUnit() override { return engine_->stopOutputUnit(); }
    AudioEngineTeardownProof teardown(bool outputFirst) override { return engine_->teardown(outputFirst); }
    AudioEngineResidency residency() const override { return engine_->residencyController().residency(); }
    bool requiresExternalRetirement() const override
    {
        return engine_->residencyController().requiresExternalRetirement();
    }
    void recordExternalTeardown(AudioEngineTeardownProof proof) override
    {
        // Stores the proof in the same residencyController that answers residency and
        // requiresExternalRetirement; the wrapper caches none of it.
        engine_->residencyController().recordExternalTeardown(proof);
    }

    // Hands out a reference to the engine's own word rather than a copy, so writes through it act
    // on the engine. Callers must not use it after the engine is gone.
    RTAtomicWord& muteState() override { return engine_->muteState(); }
    // Null when the engine has no demand-gated suppressor, so callers have to test the pointer
    // before writing to it.
    RTAtomicWord* demandGate() override
    {
        auto* gated = engine_->demandGatedSuppressor();
        return gated ? &gated->enabled() : nullptr;
    }
    bool useVoiceProcessing() const override { return engine_->useVoiceProcessing(); }
    bool vpioBoundViaCurrentDevice() const override { return engine_->vpioBoundViaCurrentDevice(); }

    MetricsSnapshot flushMetrics() override { return engine_->flushMetrics(); }
    std::uint64_t inputCallbackCount() const override { return unsignedCount(engine_->inputCallbackCount()); }
    std::uint64_t inputHealthyCallbackCount() const override
    {
        return unsignedCount(engine_->inputHealthyCallbackCount());
    }
    std::uint64_t inputRenderErrCount() const override { return unsignedCount(engine_->inputRenderErrCount()); }
    std::uint64_t inputProcessErrCount() const override { return unsignedCount(engine_->inputProcessErrCount()); }
    platform::OSStatus lastRenderErrStatus() const override { return engine_->lastRenderErrStatus(); }
    std::int32_t lastProcessErrCode() const override { return engine_->lastProcessErrCode(); }
    std::uint64_t outputCallbackCount() const override { return unsignedCount(engine_->outputCallbackCount()); }
    std::uint64_t outputHealthyCallbackCount() const override
    {
        return unsignedCount(engine_->outputHealthyCallbackCount());
    }
    std::uint64_t outputBufferErrCount() const override { return unsignedCount(engine_->outputBufferErrCount()); }
    std::int32_t lastOutputErrCode() const override { return engine_->lastOutputErrCode(); }
    float currentInputMeanSquare() const override { return engine_->currentInputMeanSquare(); }
    float currentOutputMeanSquare() const override { return engine_->currentOutputMeanSquare(); }
    std::optional<AudioEngine::PathLatency> pathLatency() const override { return engine_->pathLatency(); }
    void refreshDeviceLatencies() override { engine_->refreshDeviceLatencies(); }

private:
    // The engine's counters only grow from 0; the controller subtracts them
    // as unsigned values.
    static std::uint64_t unsignedCount(std::int64_t count) { return static_cast<std::uint64_t>(count); }

    // Shared ownership keeps the engine alive at least as long as this wrapper. The methods use it
    // without a null check, so it must be set at construction.
    std::shared_ptr<AudioEngine> engine_;
};

} // namespace

std::shared_ptr<PipelineEngine> asPipelineEngine(std::shared_ptr<AudioEngine> engine)
{
    return std::make_shared<AudioPipelineEngine>(std::move(engine));
}

// The returned function can be called repeatedly, and each call makes a new engine.
PipelineEngineFactory audioEngineFactory(AudioEngineServices services)
{
    // The configuration arrives by value, so its suppressor, channel map and capture can be moved
    // into the engine. services is not moved in the call, because later calls need it again.
    return [services = std::move(services)](PipelineEngineConfiguration c) {
        return asPipelineEngine(AudioEngine::make(std::move(c.suppressor), c.inputDeviceID,
            std::move(c.inputChannelMap), c.outputDeviceID, c.useVoiceProcessing, c.muted,
            std::move(c.voiceTestCapture), services));
    };
}

} // namespace hushcaster
