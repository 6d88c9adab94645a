#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

namespace hcx {

// Peak-envelope gate with a raised-cosine gain, applied to a copy of the
// enhanced hop whose energy drives the voice-activity decision. Levels are
// linear amplitudes; times in milliseconds.
// Threads: one thread at a time; process() is RT safe.
struct VadGate {
    static constexpr float open_threshold_db = -35.0f;
    static constexpr float close_threshold_db = -40.0f;
    static constexpr float release_ms = 400.0f;
    static constexpr float attack_ms = 6.0f;
    static constexpr float hold_ms = 100.0f;
    static constexpr float open_threshold = 0.017782794f; // -35 dBFS
    static constexpr float close_threshold = 0.01f; // -40 dBFS

    // Derived values for the rate (48 kHz until the processor knows its
    // device rate); state zero.
    explicit VadGate(std::uint32_t rate = 48000) { set_sample_rate(rate); }
    // Re-derives the rate-dependent values and zeroes the state.
    void set_sample_rate(std::uint32_t rate);
    // Zeroes gain_position, envelope, hold_timer_ms and open.
    void clear_state();
    // Gates the samples in place, in order.
    void process(std::span<float> samples);

    float sample_rate = 48000.0f;
    float release_step = 0.0f; // gain-position fall per sample
    float attack_step = 0.0f; // gain-position rise per sample
    float ms_per_sample = 0.0f;
    float decay = 0.0f; // envelope fall per sample

    float gain_position = 0.0f; // in [0, 1]
    float envelope = 0.0f;
    float hold_timer_ms = 0.0f; // since the gate last closed
    bool open = false;
};

// Voice-activity parameters as seconds and a sensitivity, read by the caller
// from its shared control block (finite, not negative).
struct VadParameters {
    float speech_hold_duration = 0.03f;
    float minimum_speech_duration = 0.0f;
    float sensitivity = 6.0f;
};

// Per-hop speech decision: a window of per-hop speech flags with a hold and a
// minimum-speech rule. A loud hop is speech once it completes a run of
// min_speech_hops loud hops; a quiet hop keeps speech while at least
// half_window of the window's flags are set. The window covers twice the hold.
// Threads: one thread at a time; every member function is RT safe.
struct Vad {
    static constexpr std::uint64_t kMaxWindow = 200;

    // Converts the parameters at this record's sample_rate and hop. A window
    // length that changes, or a threshold (10^-sensitivity) that moves by more
    // than a relative 2^-18, clears the history; a new minimum speech does not.
    void refresh(const VadParameters& parameters);
    // One processed hop: copies `wet` into `aux`, gates `aux` through `gate`,
    // decides on its energy and publishes the decision (release store).
    void hop_update(std::span<const float> wet, std::span<float> aux, VadGate& gate,
                    std::atomic<bool>& speech_detected);
    // Appends one hop's flag to the window and updates `decision`.
    void decide(bool speech_now);
    // Zeroes window, position and consecutive; keeps everything else.
    void clear_history();

    std::array<bool, kMaxWindow> window{};
    std::uint64_t position = 0; // index of the newest flag
    std::uint64_t window_len = 0; // 0 .. 200
    std::uint64_t min_speech_hops = 0;
    std::uint64_t half_window = 1; // at least 1
    std::uint64_t consecutive = 0;
    std::uint64_t hop = 0;
    float threshold = 0.0f; // hop energy above which a hop is speech
    std::uint32_t sample_rate = 0;
    bool decision = false;
};

// Hops in `seconds` at the rate and hop: the seconds taken to whole
// nanoseconds and back to float, times rate / hop in single precision,
// rounded (ties away from zero, saturating).
std::uint64_t seconds_to_hops(float seconds, std::uint32_t rate, std::uint64_t hop);

} // namespace hcx
