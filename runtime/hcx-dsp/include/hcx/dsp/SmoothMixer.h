#pragma once

#include "hcx/dsp/Duration.h"
#include "hcx/dsp/Vad.h"

#include <cstdint>
#include <span>

namespace hcx {

// The smart dry/wet mixer of models with smart-mixer settings. Per model hop
// it blends the wet mono hop with the delayed dry mono hop by the enhancement
// level, then applies a gain that ramps towards 1 while the model's voice
// probability says speech and towards 0 while it does not. The speech
// decision is a Vad record of its own, fed with the probability; it is never
// published.
// Threads: one thread at a time. The constructor is plain arithmetic (no
// allocation); refresh(), process() and reset() are RT safe.
class SmoothMixer {
public:
    // Durations must be finite and not negative; hop >= 1, rate >= 1.
    SmoothMixer(Duration smoothing_time, Duration minimum_speech_duration, Duration hold_duration,
                std::uint64_t hop, std::uint32_t sample_rate, float level, float vad_threshold_low_clip,
                float vad_threshold_max, float max_dry_wet);

    // Re-derives dry_wet_ratio and the speech threshold from the current
    // enhancement level; a threshold that moves by more than a relative 2^-18
    // clears the decision history. Run before every process().
    void refresh(float level);
    // One hop: decides on `voice_probability` (strictly above the threshold;
    // NaN is no speech), blends `wet` with `dry`, then ramps and applies the
    // gain to `wet` in place.
    void process(std::span<const float> dry, std::span<float> wet, float voice_probability);
    // Clears the decision history and zeroes gain, gain_target and
    // ramp_remaining; keeps vad.decision and the settings.
    void reset();

    Vad vad;
    float gain = 0.0f;
    float gain_target = 0.0f;
    float smoothing_coefficient = 0.0f; // per-sample pole, 0.01^(1/ramp_length)
    std::int32_t ramp_remaining = 0;
    std::int32_t ramp_length = 0; // smoothing time in samples
    float dry_wet_ratio = 0.0f; // weight of the wet signal
    float max_dry_wet = 0.0f;
    float vad_threshold_low_clip = 0.0f;
    float vad_threshold_max = 0.0f;
};

// The duration of n/2 hops: (n * hop) >> 1 samples as float, divided by the
// rate in single precision, to whole nanoseconds (ties to even).
Duration frames_to_duration(std::uint64_t n, std::uint32_t sample_rate, std::uint64_t hop);

} // namespace hcx
