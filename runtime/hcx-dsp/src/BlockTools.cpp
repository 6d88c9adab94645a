/*
 * Averages a block's channels into a mono buffer, blends a mono signal into each channel, and
 * replaces NaN and infinite samples by zero. The loops find sample i of a channel at its pointer
 * plus i * stride, so planar and interleaved blocks take the same path.
 */
#include "hcx/dsp/BlockTools.h"

#include <stdexcept>

namespace hcx::block_tools {

void downmix(const PlanarBlock& block, MonoBlock mono)
{
    if (mono.size() != block.frames())
        throw std::invalid_argument("downmix: mono length differs from the block's frames");
    if (block.channels() == 0)
        throw std::invalid_argument("downmix: the block has no channel");
    const std::size_t stride = block.stride();
    const float* first = block.channel(0);
    for (std::size_t i = 0; i < mono.size(); ++i)
        mono[i] = first[i * stride];
    // Channel 0 was assigned rather than added, so mono may hold anything on entry.
    for (std::uint16_t c = 1; c < block.channels(); ++c) {
        const float* channel = block.channel(c);
        for (std::size_t i = 0; i < mono.size(); ++i)
            mono[i] += channel[i * stride];
    }
    if (block.channels() > 1) {
        const float scale = 1.0f / static_cast<float>(block.channels());
        for (float& v : mono)
            v *= scale;
    }
}

void crossfade(std::span<const float> mono, const PlanarBlock& block, float x)
{
    // A weight of 0 returns before the length check, so mismatched lengths throw only for a
    // nonzero x.
    if (x == 0.0f)
        return;
    if (mono.size() != block.frames())
        throw std::invalid_argument("crossfade: mono length differs from the block's frames");
    // With x = 0.25, a mono sample of 1.0 and a channel sample of 0.2 give 0.25 + 0.15 = 0.40.
    const float keep = 1.0f - x;
    const std::size_t stride = block.stride();
    for (std::uint16_t c = 0; c < block.channels(); ++c) {
        float* channel = block.channel(c);
        for (std::size_t i = 0; i < mono.size(); ++i)
            channel[i * stride] = x * mono[i] + keep * channel[i * stride];
    }
}

void zero_non_finite(const PlanarBlock& block)
{
    const std::size_t stride = block.stride();
    for (std::uint16_t c = 0; c < block.channels(); ++c) {
        float* channel = block.channel(c);
        for (std::size_t i = 0; i < block.frames(); ++i) {
            const float x = channel[i * stride];
            // x - x is 0 for every finite x and NaN for NaN and both infinities.
            channel[i * stride] = x - x == 0.0f ? x : 0.0f;
        }
    }
}

} // namespace hcx::block_tools
