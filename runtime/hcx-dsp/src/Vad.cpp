/*
 * Decides hop by hop whether speech is present. hop_update() copies the signal to aux, gates the
 * copy, compares its energy with the threshold and hands the result to decide(), which applies the
 * minimum speech length and the hold. The gate keeps its envelope and gain between blocks, and
 * refresh() discards the history when a change would make it misleading.
 */
#include "hcx/dsp/Vad.h"

#include "hcx/dsp/Duration.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace hcx {
namespace {

constexpr float kPi = 3.14159274f;
constexpr float kRelativeTolerance = 0x1p-18f;

std::uint64_t window_for(std::uint64_t hold_hops)
{
    const std::uint64_t doubled = hold_hops > std::numeric_limits<std::uint64_t>::max() / 2
        ? std::numeric_limits<std::uint64_t>::max()
        : 2 * hold_hops;
    return std::min(doubled, Vad::kMaxWindow);
}

} // namespace

std::uint64_t seconds_to_hops(float seconds, std::uint32_t rate, std::uint64_t hop)
{
    const float d = Duration::from_secs_f32(seconds).as_secs_f32();
    return round_to_u64(d * static_cast<float>(rate) / static_cast<float>(hop));
}

void VadGate::set_sample_rate(std::uint32_t rate)
{
    sample_rate = static_cast<float>(rate);
    // The step crosses the full 0 to 1 range in the given time: 10 ms at 48000 Hz is 480 samples,
    // so each moves the position by 1/480.
    release_step = 1.0f / (release_ms * 0.001f * sample_rate);
    attack_step = 1.0f / (attack_ms * 0.001f * sample_rate);
    ms_per_sample = 1000.0f / sample_rate;
    decay = (open_threshold_db - close_threshold_db) / (sample_rate * 0.013333334f);
    clear_state();
}

void VadGate::clear_state()
{
    gain_position = 0.0f;
    envelope = 0.0f;
    hold_timer_ms = 0.0f;
    open = false;
}

void VadGate::process(std::span<float> samples)
{
    auto hold = [this] {
        hold_timer_ms = hold_timer_ms + ms_per_sample;
        if (hold_timer_ms > hold_ms)
            gain_position = std::max(gain_position - release_step, 0.0f);
    };
    auto attack = [this] { gain_position = std::min(gain_position + attack_step, 1.0f); };
    // The timer restarts before hold() runs, so the closing sample already counts towards the hold
    // time.
    auto close = [this, &hold] {
        open = false;
        hold_timer_ms = 0.0f;
        hold();
    };
    for (float& x : samples) {
        const float a = std::fabs(x);
        // fmax ignores a NaN operand.
        envelope = std::fmax(envelope, a) - decay;
        if (a > open_threshold && !open) {
            open = true;
            if (envelope >= close_threshold)
                attack();
            else
                close();
        } else if (open && envelope < close_threshold) {
            close();
        } else if (!open) {
            hold();
        } else {
            attack();
        }
        // A raised cosine turns the linear position into a smooth gain: 0 gives 0, 0.5 gives 0.5
        // and 1 gives 1.
        x = x * 0.5f * (1.0f - std::cos(kPi * gain_position));
    }
}

void Vad::refresh(const VadParameters& parameters)
{
    const std::uint64_t length = window_for(seconds_to_hops(parameters.speech_hold_duration, sample_rate, hop));
    // decide() counts flags over the whole array, so marks left beyond a shortened window would
    // never expire; clearing removes them.
    if (length != window_len) {
        window_len = length;
        half_window = std::max<std::uint64_t>(window_len / 2, 1);
        clear_history();
    }
    const std::uint64_t minimum = seconds_to_hops(parameters.minimum_speech_duration, sample_rate, hop);
    // The run of speech hops means the same under a new minimum, so the history is kept.
    if (minimum != min_speech_hops)
        min_speech_hops = minimum;
    // Higher sensitivity lowers the threshold: 2 gives 0.01.
    const float t = std::pow(10.0f, -parameters.sensitivity);
    if (std::fabs(t - threshold) > std::max(std::fabs(threshold), std::fabs(t)) * kRelativeTolerance) {
        threshold = t;
        clear_history();
    }
}

void Vad::hop_update(std::span<const float> wet, std::span<float> aux, VadGate& gate,
                     std::atomic<bool>& speech_detected)
{
    const std::size_t n = std::min(wet.size(), aux.size());
    std::copy_n(wet.begin(), n, aux.begin());
    gate.process(aux.first(n));
    float energy = 0.0f;
    // The energy is a sum, not a mean, so it grows with the block length for the same loudness.
    for (float v : aux)
        energy = energy + v * v;
    decide(energy > threshold);
    // A reader that loads with acquire order also sees what this thread wrote before the store.
    speech_detected.store(decision, std::memory_order_release);
}

// A speech hop is judged by the length of its run alone, a silent hop by the flags in the window
// alone. With a minimum of 3, two speech hops yield false and the third true.
void Vad::decide(bool speech_now)
{
    position = window_len > 0 ? (position + 1) % window_len : 0;
    window[position] = speech_now;
    if (speech_now) {
        if (consecutive < std::numeric_limits<std::uint64_t>::max())
            ++consecutive;
        decision = consecutive >= min_speech_hops;
    } else {
        consecutive = 0;
        const auto flags = static_cast<std::uint64_t>(std::count(window.begin(), window.end(), true));
        decision = flags >= half_window;
    }
}

// The decision itself keeps its last value until the next decide().
void Vad::clear_history()
{
    window.fill(false);
    position = 0;
    consecutive = 0;
}

} // namespace hcx
