#pragma once

#include "hcx/dsp/PlanarBlock.h"

#include <span>

namespace hcx::block_tools {

// mono = mean of the block's channels: channel 0, plus channels 1, 2, ... in
// order, then (more than one channel) times the single-precision 1/channels.
// Requires mono.size() == block.frames() and at least one channel
// (std::invalid_argument otherwise). RT safe.
void downmix(const PlanarBlock& block, MonoBlock mono);

// Every channel c of the block becomes x * mono + (1 - x) * channel, each
// product rounded before the sum; x is not clamped. With x == 0 nothing is
// read or written. Requires mono.size() == block.frames() when x != 0
// (std::invalid_argument otherwise). RT safe.
void crossfade(std::span<const float> mono, const PlanarBlock& block, float x);

// Every sample that is NaN or infinite becomes 0.0; the others stay as they
// are. RT safe.
void zero_non_finite(const PlanarBlock& block);

} // namespace hcx::block_tools
