#pragma once
// Per-processor usage statistics shared by the processor's block path (the
// writer), its TelemetryHandle and its telemetry session (the reader).
//
// Threads: the block path writes from the caller's audio thread;
// hcx_processor_initialize writes the configuration fields; the instrument
// callbacks read (and swap some fields back to zero) on the metric reader's
// thread. Every field is a lock-free atomic, so no side ever blocks.
// RT safe: every helper below is wait-free except the two f64 sums, which use
// a relaxed compare-and-swap loop (lock-free, no allocation, no system call).

#include <atomic>
#include <bit>
#include <cstdint>

namespace hcx {

struct TelemetryStats {
    std::atomic<std::uint64_t> processed_ms{0};             // release store of a recomputed total
    std::atomic<std::uint64_t> sample_rate{0};              // Hz, set by initialize
    std::atomic<std::uint64_t> channels{0};                 // set by initialize
    std::atomic<std::uint64_t> frame_size{0};               // frames per channel per block
    std::atomic<std::uint64_t> output_delay{0};             // samples
    std::atomic<std::uint64_t> process_duration_sum_ns{0};  // cumulative, never reset
    std::atomic<std::uint64_t> process_calls{0};            // cumulative, never reset
    std::atomic<std::uint64_t> process_duration_max_ns{0};  // swapped to 0 per collection
    std::atomic<std::uint64_t> realtime_violations{0};
    std::atomic<std::uint64_t> vad_speech_ms{0};
    std::atomic<std::uint64_t> input_clipping_samples{0};
    std::atomic<std::uint64_t> output_clipping_samples{0};
    std::atomic<std::uint64_t> snr_signal_energy{0};        // f64 bits, swapped to 0.0 per collection
    std::atomic<std::uint64_t> snr_noise_energy{0};         // f64 bits, swapped to 0.0 per collection
    std::atomic<std::uint32_t> enhancement_level{0};        // f32 bits
    std::atomic<bool> vad_created{false};
    std::atomic<bool> bypass{false};
    // Set (release) by the session once its instruments are registered, never
    // cleared. The block path reads it with acquire and does its timing,
    // clipping, signal-to-noise and speech accounting only while it is true.
    std::atomic<bool> collection_enabled{false};

    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
    static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
    static_assert(std::atomic<bool>::is_always_lock_free);
};

// Adds `value` to a double kept as bits in a 64-bit atomic (relaxed CAS loop).
inline void atomic_add_f64(std::atomic<std::uint64_t>& cell, double value) noexcept {
    std::uint64_t old_bits = cell.load(std::memory_order_relaxed);
    while (!cell.compare_exchange_weak(old_bits,
                                       std::bit_cast<std::uint64_t>(std::bit_cast<double>(old_bits) + value),
                                       std::memory_order_relaxed, std::memory_order_relaxed)) {
    }
}

// Swaps a double kept as bits for 0.0 and returns the old value.
inline double atomic_take_f64(std::atomic<std::uint64_t>& cell) noexcept {
    return std::bit_cast<double>(cell.exchange(std::bit_cast<std::uint64_t>(0.0), std::memory_order_relaxed));
}

// Raises `cell` to `value` when `value` is larger (relaxed unsigned maximum).
inline void atomic_fetch_max(std::atomic<std::uint64_t>& cell, std::uint64_t value) noexcept {
    std::uint64_t old_value = cell.load(std::memory_order_relaxed);
    while (old_value < value &&
           !cell.compare_exchange_weak(old_value, value, std::memory_order_relaxed, std::memory_order_relaxed)) {
    }
}

inline void store_f32(std::atomic<std::uint32_t>& cell, float value) noexcept {
    cell.store(std::bit_cast<std::uint32_t>(value), std::memory_order_relaxed);
}

inline float load_f32(const std::atomic<std::uint32_t>& cell) noexcept {
    return std::bit_cast<float>(cell.load(std::memory_order_relaxed));
}

}  // namespace hcx
