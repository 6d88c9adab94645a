/*
 * Delays audio by a fixed number of frames with one ring per channel. Each ring is primed with
 * latency zeros, so a push followed by a pop of equal length returns samples from that many frames
 * earlier. DelayLine does both on one block in place, so the push has to come first.
 */
#include "hcx/dsp/LocalRingBuffer.h"

#include "hcx/dsp/DelayLine.h"

#include <algorithm>
#include <stdexcept>

namespace hcx {
namespace {

constexpr float kZero = 0.0f;

} // namespace

void LocalRingBuffer::allocate(std::uint16_t channels, std::uint64_t capacity, std::uint64_t latency)
{
    if (latency >= capacity)
        throw std::invalid_argument("assertion failed: latency < frame_capacity");
    if (channels == 0)
        throw std::invalid_argument("a ring set needs at least one channel");
    rings_.clear();
    rings_.reserve(channels);
    for (std::uint16_t c = 0; c < channels; ++c)
        rings_.emplace_back(capacity);
    latency_ = latency;
    reset();
}

void LocalRingBuffer::reset()
{
    for (SampleRing& ring : rings_) {
        ring.clear();
        // Stride 0 reads the same zero latency_ times, so no buffer of zeros is needed.
        ring.push(&kZero, latency_, 0);
    }
}

bool LocalRingBuffer::push_block(const PlanarBlock& block)
{
    const std::size_t count = std::min<std::size_t>(rings_.size(), block.channels());
    bool all = true;
    // The &= does not short-circuit: after one ring refuses, the remaining channels are still
    // pushed.
    for (std::size_t c = 0; c < count; ++c)
        all &= rings_[c].push(block.channel(static_cast<std::uint16_t>(c)), block.frames(), block.stride());
    return all;
}

bool LocalRingBuffer::pop_block(const PlanarBlock& block)
{
    const std::size_t count = std::min<std::size_t>(rings_.size(), block.channels());
    bool all = true;
    for (std::size_t c = 0; c < count; ++c)
        all &= rings_[c].pop(block.channel(static_cast<std::uint16_t>(c)), block.frames(), block.stride());
    return all;
}

void DelayLine::process(const PlanarBlock& block)
{
    if (!rb_.push_block(block))
        throw std::logic_error("assertion failed: self.rb.push_block(block)");
    if (!rb_.pop_block(block))
        throw std::logic_error("assertion failed: self.rb.pop_block(block)");
}

} // namespace hcx
