#pragma once

#include "hcx/dsp/LocalRingBuffer.h"

namespace hcx {

// Delays every channel by a fixed number of samples: a ring set whose latency
// is the delay. After allocate() or reset() the first `delay` output samples
// of each channel are zeros.
// Threads: one thread at a time. process() and reset() are RT safe.
class DelayLine {
public:
    // Capacity must be at least delay + the longest block processed.
    void allocate(std::uint16_t channels, std::uint64_t capacity, std::uint64_t delay)
    {
        rb_.allocate(channels, capacity, delay);
    }
    void reset() { rb_.reset(); }
    // Replaces the block's samples by those `delay` samples earlier in each
    // channel's stream. A block that does not fit the capacity is a broken
    // invariant of the caller: throws std::logic_error with
    // "assertion failed: self.rb.push_block(block)" (or the pop_block
    // counterpart).
    void process(const PlanarBlock& block);

    std::uint64_t delay() const { return rb_.latency(); }

private:
    LocalRingBuffer rb_;
};

} // namespace hcx
