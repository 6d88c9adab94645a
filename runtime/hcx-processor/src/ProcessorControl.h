#pragma once

// The two blocks of atomics a processor shares with its context handles.
// Other threads reach a processor only through these; nothing here locks.

#include <atomic>
#include <cstddef>

namespace hcx {

// Processing controls. `output_delay` and `reset_requested` use
// acquire/release; level and bypass are independent relaxed values.
struct ProcessorControl {
    std::atomic<std::size_t> output_delay{0};  // samples at the device rate
    std::atomic<float> enhancement_level{1.0f};
    std::atomic<bool> reset_requested{false};
    std::atomic<bool> bypass{false};
};

// Voice-activity parameters and decision; every field is read with acquire
// and written with release ordering.
struct VadControl {
    std::atomic<float> max_hold_duration{0.0f};  // seconds
    std::atomic<float> speech_hold_duration{0.03f};
    std::atomic<float> minimum_speech_duration{0.0f};
    std::atomic<float> sensitivity{6.0f};
    std::atomic<bool> vad_created{false};
    std::atomic<bool> speech_detected{false};
};

static_assert(std::atomic<float>::is_always_lock_free && std::atomic<std::size_t>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

} // namespace hcx
