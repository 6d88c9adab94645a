#pragma once

#include "hushcaster/engine/AudioEngine.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace hushcaster {

// What one pipeline generation hands to a new engine: the arguments of the
// engine's initializer.
struct PipelineEngineConfiguration {
    std::shared_ptr<NoiseSuppressor> suppressor;
    platform::AudioObjectID inputDeviceID = 0;
    std::optional<std::vector<int>> inputChannelMap; // absent with voice processing
    platform::AudioObjectID outputDeviceID = 0;
    bool useVoiceProcessing = false;
    bool muted = false;
    std::shared_ptr<VoiceTestCapture> voiceTestCapture;
};

// The controller's view of one audio engine: everything the application
// controller calls on it, so the controller can be driven by a fake engine in
// its tests. AudioEngine is the real one (asPipelineEngine).
//
// Threads: as AudioEngine's. start(), stop(), stopOutputUnit() and
// teardown() run on the controller's tasks off the main actor, one at a time
// per engine; the rest is for the main actor. The words and counters are
// shared with the real-time threads (see AudioEngine).
class PipelineEngine {
public:
    using MetricsSnapshot = AudioEngine::MetricsSnapshot;

    virtual ~PipelineEngine() = default;

    // ---- residency
    // To running. Throws AudioEngineError or AudioEngineResidencyTeardownError.
    virtual void start() = 0;
    // To stopped; false on an error (the engine logged it).
    virtual bool stop() = 0;
    // Running to prepared-but-parked and back (AudioEngine::park, resume).
    // Throw as start() does.
    virtual void park() = 0;
    virtual void resume() = 0;
    // Stops the output unit only; the Audio Unit status (0: stopped).
    virtual platform::OSStatus stopOutputUnit() = 0;
    virtual AudioEngineTeardownProof teardown(bool outputFirst) = 0;
    virtual AudioEngineResidency residency() const = 0;
    virtual bool requiresExternalRetirement() const = 0;
    // The retirement records the proof of a teardown it ran itself: a complete
    // proof leaves the engine stopped and free to go, an incomplete one marks
    // it as requiring external retirement.
    virtual void recordExternalTeardown(AudioEngineTeardownProof proof) = 0;

    // ---- words the controller writes
    // 1: the output plays silence.
    virtual RTAtomicWord& muteState() = 0;
    // The demand gate's word (1: the neural stage runs) when the engine's
    // suppressor is demand-gated; null otherwise.
    virtual RTAtomicWord* demandGate() = 0;

    // ---- configuration
    virtual bool useVoiceProcessing() const = 0;
    virtual bool vpioBoundViaCurrentDevice() const = 0;

    // ---- metrics and counters (unsigned, as the controller compares them)
    virtual MetricsSnapshot flushMetrics() = 0;
    virtual std::uint64_t inputCallbackCount() const = 0;
    virtual std::uint64_t inputHealthyCallbackCount() const = 0;
    virtual std::uint64_t inputRenderErrCount() const = 0;
    virtual std::uint64_t inputProcessErrCount() const = 0;
    virtual platform::OSStatus lastRenderErrStatus() const = 0;
    virtual std::int32_t lastProcessErrCode() const = 0;
    virtual std::uint64_t outputCallbackCount() const = 0;
    virtual std::uint64_t outputHealthyCallbackCount() const = 0;
    virtual std::uint64_t outputBufferErrCount() const = 0;
    virtual std::int32_t lastOutputErrCode() const = 0;
    // The level meters: mean squares of the last input and output callbacks.
    virtual float currentInputMeanSquare() const = 0;
    virtual float currentOutputMeanSquare() const = 0;
    // The whole path's latency as it stands (AudioEngine::pathLatency).
    virtual std::optional<AudioEngine::PathLatency> pathLatency() const = 0;
    // Main actor: reads the devices' latencies again
    // (AudioEngine::refreshDeviceLatencies).
    virtual void refreshDeviceLatencies() { }
};

// Makes one engine per pipeline generation. Touches no hardware.
using PipelineEngineFactory = std::function<std::shared_ptr<PipelineEngine>(PipelineEngineConfiguration)>;

// The real engine seen by the controller; the result owns the engine.
std::shared_ptr<PipelineEngine> asPipelineEngine(std::shared_ptr<AudioEngine> engine);

// Makes AudioEngines with these services.
PipelineEngineFactory audioEngineFactory(AudioEngineServices services);

} // namespace hushcaster
