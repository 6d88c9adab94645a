/*
 * Blends dry into wet at a level-dependent ratio, then scales the result by a gain that glides
 * between 0 and 1 on the voice decision. refresh() should precede process() whenever the level
 * changes, since it sets both the ratio and the threshold that process() reads. The gain and the
 * decision history carry over from block to block.
 */
#include "hcx/dsp/SmoothMixer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace hcx {

SmoothMixer::SmoothMixer(Duration smoothing_time, Duration minimum_speech_duration, Duration hold_duration,
                         std::uint64_t hop, std::uint32_t sample_rate, float level, float low_clip,
                         float threshold_max, float max_dry_wet_ratio)
{
    const float rate = static_cast<float>(sample_rate);
    const float hop_samples = static_cast<float>(hop);
    const std::uint64_t hold_hops = round_to_u64(hold_duration.as_secs_f32() * rate / hop_samples);
    // The window spans twice the hold: a hold of 3 hops gives a window of 6 and a half of 3, so
    // after 6 speech hops the decision survives 3 silent ones. Comparing before doubling avoids
    // overflow.
    vad.window_len = hold_hops > Vad::kMaxWindow / 2 ? Vad::kMaxWindow : 2 * hold_hops;
    vad.half_window = std::max<std::uint64_t>(vad.window_len / 2, 1);
    vad.min_speech_hops = round_to_u64(minimum_speech_duration.as_secs_f32() * rate / hop_samples);
    vad.hop = hop;
    vad.sample_rate = sample_rate;
    // fmax ignores a NaN operand.
    vad.threshold = std::fmax(low_clip, std::sqrt(level) * threshold_max);
    ramp_length = round_to_i32(smoothing_time.as_secs_f32() * rate);
    // After ramp_length steps, 1% of the distance to the target is left, which process() closes
    // with its last step.
    smoothing_coefficient = std::pow(0.01f, 1.0f / static_cast<float>(ramp_length));
    dry_wet_ratio = level * max_dry_wet_ratio;
    max_dry_wet = max_dry_wet_ratio;
    vad_threshold_low_clip = low_clip;
    vad_threshold_max = threshold_max;
}

void SmoothMixer::refresh(float level)
{
    dry_wet_ratio = max_dry_wet * level;
    const float t = std::fmax(vad_threshold_low_clip, vad_threshold_max * std::sqrt(level));
    // A new threshold wipes the speech history, so differences of rounding size are ignored to
    // keep a running hold alive.
    if (std::fabs(t - vad.threshold) > std::fmax(std::fabs(vad.threshold), std::fabs(t)) * 0x1p-18f) {
        vad.threshold = t;
        vad.clear_history();
    }
}

void SmoothMixer::process(std::span<const float> dry, std::span<float> wet, float voice_probability)
{
    vad.decide(voice_probability > vad.threshold);
    gain_target = vad.decision ? 1.0f : 0.0f;
    ramp_remaining = ramp_length;

    const float dry_weight = 1.0f - dry_wet_ratio;
    const std::size_t n = std::min(dry.size(), wet.size());
    for (std::size_t i = 0; i < n; ++i)
        wet[i] = wet[i] * dry_wet_ratio + dry[i] * dry_weight;

    // A smoothing time under half a sample has no ramp to run: the gain
    // switches at once rather than never moving.
    if (ramp_length <= 0)
        gain = gain_target;
    const float c = smoothing_coefficient;
    const float pull = gain_target * (1.0f - c);
    for (float& sample : wet) {
        if (ramp_remaining >= 1) {
            --ramp_remaining;
            // The countdown restarts with each block, so a block shorter than ramp_length ends
            // partway and the next one continues from that gain.
            gain = ramp_remaining == 0 ? gain_target : gain * c + pull;
        }
        sample = sample * gain;
    }
}

void SmoothMixer::reset()
{
    vad.clear_history();
    gain = 0.0f;
    gain_target = 0.0f;
    ramp_remaining = 0;
}

Duration frames_to_duration(std::uint64_t n, std::uint32_t sample_rate, std::uint64_t hop)
{
    // Half the span counts, matching a window twice as long as its hold: 10 hops of 480 at 48000
    // Hz give 2400 samples, or 0.05 s.
    const std::uint64_t samples = (n * hop) >> 1;
    return Duration::from_secs_f32(static_cast<float>(samples) / static_cast<float>(sample_rate));
}

} // namespace hcx
