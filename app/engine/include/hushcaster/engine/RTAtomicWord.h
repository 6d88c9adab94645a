#pragma once

#include "platform/audio/RTCounter.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace hushcaster {

// A 64-bit word shared between a real-time audio thread and control threads:
// the engine's mute word and metrics-reset generation, the demand gate, the
// voice-test capture's `enabled` and `published` counts.
//
// The word lives in its own allocation, so its address never moves while
// threads use it. Each word has one writing side; loads acquire and stores
// release, so a reader that sees a stored value also sees everything the
// writer did before the store. There is deliberately no read-modify-write.
// load() and store() are real-time safe (single lock-free instructions).
// Construct it before handing it to another thread.
class RTAtomicWord {
public:
    explicit RTAtomicWord(std::int64_t initial) : storage_(std::make_unique<std::atomic<std::int64_t>>(initial)) { }
    RTAtomicWord(const RTAtomicWord&) = delete;
    RTAtomicWord& operator=(const RTAtomicWord&) = delete;

    std::int64_t load() const noexcept { return storage_->load(std::memory_order_acquire); }
    void store(std::int64_t value) noexcept { storage_->store(value, std::memory_order_release); }

private:
    static_assert(std::atomic<std::int64_t>::is_always_lock_free);
    std::unique_ptr<std::atomic<std::int64_t>> storage_;
};

// The engine's counters and meters are the platform's real-time counters:
// one real-time thread writes each, any thread reads it.
using platform::RTCounter;

} // namespace hushcaster
