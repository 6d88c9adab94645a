/*
 * Handles one hop: it downmixes into aux, refreshes the mixer, then lets the routing gate choose
 * between a plain half crossfade and the full mixer path. Once latched, the gate stays open until
 * clear().
 */
#include "hcx/dsp/SmartMixing.h"

#include "hcx/dsp/BlockTools.h"

#include <limits>

namespace hcx {

bool RoutingPhase::admit(float voice_probability)
{
    if (!enabled || latched)
        return true;
    if (!(voice_probability > vad_threshold)) {
        hop_count = 0;
        return false;
    }
    if (hop_count < std::numeric_limits<std::uint32_t>::max())
        ++hop_count;
    // With hop_limit 3, three voiced hops in a row are refused and the fourth latches. A NaN
    // probability counts as unvoiced and restarts the run.
    if (hop_count > hop_limit) {
        latched = true;
        return true;
    }
    return false;
}

void RoutingPhase::clear()
{
    hop_count = 0;
    latched = false;
}

void smart_mix_hop(SmoothMixer& mixer, RoutingPhase& routing, const PlanarBlock& hop_block, MonoBlock wet,
                   MonoBlock aux, float level, float voice_probability)
{
    block_tools::downmix(hop_block, aux);
    mixer.refresh(level);
    if (!routing.admit(voice_probability)) {
        block_tools::crossfade(wet, hop_block, 0.5f);
        return;
    }
    mixer.process(aux, wet, voice_probability);
    block_tools::crossfade(wet, hop_block, 1.0f);
}

} // namespace hcx
