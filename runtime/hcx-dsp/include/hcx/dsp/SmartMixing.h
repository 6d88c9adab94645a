#pragma once

#include "hcx/dsp/PlanarBlock.h"
#include "hcx/dsp/SmoothMixer.h"

#include <cstdint>

namespace hcx {

// The start-up phase of smart mixing: until it latches, hops get a fixed
// 50/50 blend of delayed dry and wet. It latches on the hop on which more
// than hop_limit consecutive hops had a voice probability above
// vad_threshold; from then on every hop goes through the smart mixer until
// clear(). Disabled, every hop goes through the mixer.
// Threads: one thread at a time; RT safe.
struct RoutingPhase {
    // Counts this hop's probability. Returns true when the hop goes through
    // the smart mixer, false when it gets the 50/50 blend.
    bool admit(float voice_probability);
    // Count 0, not latched (a reset or a model-state clear).
    void clear();

    bool enabled = true;
    float vad_threshold = 0.65f;
    std::uint32_t hop_limit = 10;
    std::uint32_t hop_count = 0;
    bool latched = false;
};

// Output mixing of one model hop for a model with smart-mixer settings.
// `hop_block` holds the delayed dry signal of every channel and receives the
// result; `wet` holds the wet mono hop (left as the hop's mono output);
// `aux` is scratch of the hop's length. `level` is the raw enhancement level
// (neither multiplied nor zeroed by bypass). RT safe.
void smart_mix_hop(SmoothMixer& mixer, RoutingPhase& routing, const PlanarBlock& hop_block, MonoBlock wet,
                   MonoBlock aux, float level, float voice_probability);

} // namespace hcx
