#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace hcx {

// One channel of samples, contiguous. Views caller or processor memory.
using MonoBlock = std::span<float>;

// A view of a block of audio addressed channel by channel: `channels()`
// channels of `frames()` samples each. Sample f of channel c lives at
// channel(c)[f * stride()]. The three layouts a host hands in differ only in
// where a channel starts and in the stride:
//   planar       one pointer per channel, stride 1
//   interleaved  channel c starts at samples + c, stride = channel count
//   sequential   channel c starts at samples + c * frames, stride 1
// The view does not own the memory; it must outlive every use of the view.
// Threads: none of its own; RT safe (no allocation).
class PlanarBlock {
public:
    PlanarBlock() = default;

    // `pointers` holds `channels` pointers; the table itself must stay valid
    // while the view is used.
    static PlanarBlock planar(float* const* pointers, std::uint16_t channels, std::uint64_t frames);
    static PlanarBlock interleaved(float* samples, std::uint16_t channels, std::uint64_t frames);
    static PlanarBlock sequential(float* samples, std::uint16_t channels, std::uint64_t frames);

    std::uint16_t channels() const { return channels_; }
    std::uint64_t frames() const { return frames_; }
    std::size_t stride() const { return frame_stride_; }
    float* channel(std::uint16_t c) const
    {
        return pointers_ != nullptr ? pointers_[c] : base_ + c * channel_stride_;
    }
    float& at(std::uint16_t c, std::uint64_t f) const { return channel(c)[f * frame_stride_]; }

private:
    float* const* pointers_ = nullptr;
    float* base_ = nullptr;
    std::size_t channel_stride_ = 0;
    std::size_t frame_stride_ = 1;
    std::uint16_t channels_ = 0;
    std::uint64_t frames_ = 0;
};

// Owned storage for channels x frames samples, zero at construction, laid out
// channel after channel. Allocates in the constructor only.
class OwnedPlanarBlock {
public:
    OwnedPlanarBlock() = default;
    OwnedPlanarBlock(std::uint16_t channels, std::uint64_t frames);

    PlanarBlock view() { return PlanarBlock::sequential(samples_.data(), channels_, frames_); }
    MonoBlock channel(std::uint16_t c) { return {samples_.data() + c * frames_, frames_}; }

private:
    std::vector<float> samples_;
    std::uint16_t channels_ = 0;
    std::uint64_t frames_ = 0;
};

} // namespace hcx
