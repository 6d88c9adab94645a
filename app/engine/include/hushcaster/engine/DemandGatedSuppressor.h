#pragma once

#include "hushcaster/engine/NoiseSuppressor.h"
#include "hushcaster/engine/RTAtomicWord.h"

#include <memory>
#include <vector>

namespace hushcaster {

// A suppressor that runs the neural suppressor it wraps only while its gate
// is open and otherwise passes the microphone through, delayed by the
// wrapped suppressor's latency, so the pipeline's latency never changes when
// the gate flips.
//
// Opening the gate (seen at the next process() call) resets the wrapped
// suppressor, withholds its output for its latency, then fades linearly from
// the raw to the processed signal over one optimal block. Closing it switches
// to the raw signal at once.
//
// Threads:
//  - enabled(): the gate word, non-zero = open. Control threads store 1 or 0;
//    the real-time side loads it once per process() and once per reset().
//  - process() and reset(): the input unit's real-time thread, or while the
//    engine's units are stopped, never at the same time. Real-time safe: all
//    buffers are made at construction.
//  - lastCallInvokedWrappedProcessor(): the real-time thread only (the engine
//    reads it right after each call to decide whether the call's time counts).
// The five values are the wrapped suppressor's, asked each time.
class DemandGatedSuppressor final : public NoiseSuppressor {
public:
    // The wrapped suppressor must have channelCount() >= 1,
    // optimalFrameCount() >= 1 and a frame mode other than variable
    // (a programming error otherwise).
    DemandGatedSuppressor(std::shared_ptr<NoiseSuppressor> wrapping, bool initiallyEnabled);
    DemandGatedSuppressor(const DemandGatedSuppressor&) = delete;
    DemandGatedSuppressor& operator=(const DemandGatedSuppressor&) = delete;

    double sampleRate() const override { return wrapped_->sampleRate(); }
    int channelCount() const override { return wrapped_->channelCount(); }
    int optimalFrameCount() const override { return wrapped_->optimalFrameCount(); }
    NoiseSuppressorFrameMode frameMode() const override { return wrapped_->frameMode(); }
    int outputDelaySamples() const override { return wrapped_->outputDelaySamples(); }
    // Accepts 1 to optimalFrameCount() frames per call (-1 otherwise).
    std::int32_t process(float* const* planes, int planeCount, int frameCount) override;
    void reset() override;

    RTAtomicWord& enabled() { return enabled_; }
    bool lastCallInvokedWrappedProcessor() const { return lastCallInvokedWrappedProcessor_; }
    const std::shared_ptr<NoiseSuppressor>& wrapped() const { return wrapped_; }

private:
    std::shared_ptr<NoiseSuppressor> wrapped_;
    RTAtomicWord enabled_;
    int channels_;
    int scratchCapacity_;
    // One buffer of scratchCapacity_ samples per channel: the undelayed input
    // handed to the wrapped suppressor.
    std::vector<float> processStorage_;
    std::vector<float*> processScratch_;
    // One circular buffer of rawDelaySamples_ samples per channel.
    std::vector<float> rawDelay_;
    int rawDelaySamples_;
    bool rtObservedEnabled_;
    int warmupFramesRemaining_;
    int crossfadeFramesRemaining_ = 0;
    int rawDelayIndex_ = 0;
    bool lastCallInvokedWrappedProcessor_ = false;
};

} // namespace hushcaster
