/*
 * Describes samples in planar, interleaved or sequential layout without copying them, so the
 * memory, and for planar the pointer array too, must outlive the block. OwnedPlanarBlock holds
 * zeroed storage of its own.
 */
#include "hcx/dsp/PlanarBlock.h"

namespace hcx {

PlanarBlock PlanarBlock::planar(float* const* pointers, std::uint16_t channels, std::uint64_t frames)
{
    PlanarBlock b;
    b.pointers_ = pointers;
    b.channels_ = channels;
    b.frames_ = frames;
    return b;
}

PlanarBlock PlanarBlock::interleaved(float* samples, std::uint16_t channels, std::uint64_t frames)
{
    PlanarBlock b;
    b.base_ = samples;
    b.channel_stride_ = 1;
    b.frame_stride_ = channels;
    b.channels_ = channels;
    b.frames_ = frames;
    return b;
}

PlanarBlock PlanarBlock::sequential(float* samples, std::uint16_t channels, std::uint64_t frames)
{
    PlanarBlock b;
    b.base_ = samples;
    // For 2 channels of 480 frames, channel 1 starts at sample 480; interleaved, it starts at
    // sample 1.
    b.channel_stride_ = frames;
    b.frame_stride_ = 1;
    b.channels_ = channels;
    b.frames_ = frames;
    return b;
}

OwnedPlanarBlock::OwnedPlanarBlock(std::uint16_t channels, std::uint64_t frames)
    : samples_(static_cast<std::size_t>(channels) * frames, 0.0f)
    , channels_(channels)
    , frames_(frames)
{
}

} // namespace hcx
