#pragma once

#include "hcx/dsp/PlanarBlock.h"
#include "hcx/dsp/SampleRing.h"

#include <cstdint>
#include <span>
#include <vector>

namespace hcx {

// A set of equally sized SampleRings, one per channel, that start out holding
// `latency` zero samples each.
// Threads: one thread at a time, no locks or atomics. allocate() allocates;
// everything else is RT safe.
class LocalRingBuffer {
public:
    // Replaces the rings by `channels` empty rings of `capacity` samples and
    // pushes `latency` zeros into each. Throws std::invalid_argument with
    // "assertion failed: latency < frame_capacity" when latency >= capacity,
    // and for 0 channels.
    void allocate(std::uint16_t channels, std::uint64_t capacity, std::uint64_t latency);
    // Empties every ring and pushes the latency zeros again; keeps storage.
    void reset();
    // Pushes channel c of the block into ring c, for c below both the ring
    // count and the block's channel count. Returns whether every ring took
    // all of its samples (true when there is no ring).
    bool push_block(const PlanarBlock& block);
    // Pops block.frames() samples of ring c into channel c, for the same
    // channels. Returns whether every ring held enough.
    bool pop_block(const PlanarBlock& block);
    // Samples held by ring 0 (every ring of a set holds the same count).
    // Requires at least one ring.
    std::uint64_t len() const { return rings_.front().len(); }

    std::uint64_t latency() const { return latency_; }
    std::span<SampleRing> rings() { return rings_; }

private:
    std::vector<SampleRing> rings_;
    std::uint64_t latency_ = 0;
};

} // namespace hcx
