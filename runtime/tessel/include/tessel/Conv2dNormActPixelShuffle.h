#pragma once

#include "tessel/BatchNorm2d.h"
#include "tessel/Conv2d.h"

#include <optional>

namespace tessel {

struct PixelShuffleConfig {
    std::uint64_t kernel_h = 1;
    std::uint64_t kernel_w = 1;
    std::uint64_t in_channels = 0;
    std::uint64_t out_channels = 0; // c, channels after the shuffle
    std::uint64_t upscale = 2;      // r
    bool separable = false;
    std::optional<Activation> activation;
};

// The upsampling block of the ERB decoder: padding (always applied), conv,
// optional pointwise conv, optional batch norm, optional activation (absent,
// ReLU or SiLU), then a pixel shuffle trading channels for a finer last axis:
// out[b, j, t, f * r + i] = conv[b, i * c + j, t, f].
struct Conv2dNormActPixelShuffle {
    Padding2d padding;
    std::optional<BatchNorm2d> norm;
    std::optional<Conv2d> pointwise;
    std::uint64_t upscale = 1;
    std::uint64_t out_channels = 0;
    Conv2d conv;
    std::optional<Activation> activation;

    // The decoder's block: padding left (kw - 1) / 2, right the rest, top
    // kh - 1, bottom 0; a dense in -> r c conv, or when separable a depthwise
    // in -> in conv plus a pointwise in -> r c conv (weights mandatory); batch
    // norm over r c channels when the params carry it.
    static Conv2dNormActPixelShuffle make(const PixelShuffleConfig& config, const Conv2dNormActParams& params);

    // x: [B, Cin, T, F]; consumed. Result [B, c, T', F' r] in the HeapArena.
    Tensor forward(Arena& arena, Tensor x) const;
};

} // namespace tessel
