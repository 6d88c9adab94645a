#pragma once

#include "hushcaster/engine/NoiseSuppressor.h"

#include <cstdint>

namespace hushcaster::testing {

// The neural stage of controller and shell tests: a suppressor that changes nothing,
// with the neural suppressor's slicing and a latency of its own.
class FakeNeuralSuppressor final : public NoiseSuppressor {
public:
    FakeNeuralSuppressor(int channels, int delaySamples) : channels_(channels), delay_(delaySamples) {}
    double sampleRate() const override { return 48000; }
    int channelCount() const override { return channels_; }
    int optimalFrameCount() const override { return 480; }
    NoiseSuppressorFrameMode frameMode() const override { return NoiseSuppressorFrameMode::chunkedVariable; }
    int outputDelaySamples() const override { return delay_; }
    std::int32_t process(float* const*, int, int) override { return 0; }
    void reset() override { ++resets; }
    int resets = 0;

private:
    int channels_;
    int delay_;
};

} // namespace hushcaster::testing
