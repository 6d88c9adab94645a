#pragma once

#include "tessel/BatchNorm2d.h"
#include "tessel/Conv2d.h"

#include <optional>

namespace tessel {

struct Conv2dNormActConfig {
    std::uint64_t kernel_h = 1;
    std::uint64_t kernel_w = 1;
    std::uint64_t in_channels = 0;
    std::uint64_t out_channels = 0;
    std::uint64_t lookahead = 0;
    std::uint64_t stride_w = 1;
    std::uint64_t dilation_w = 1;
    std::optional<Activation> activation;
    bool same_pad_w = false;
    bool causal_pad_h = false;
    bool separable = false;
    bool norm = false;
};

// Padding, convolution, optional pointwise 1x1 convolution, optional batch
// normalisation and an activation, as one block.
struct Conv2dNormAct {
    std::optional<Padding2d> padding;
    Conv2d conv;
    std::optional<Conv2d> pointwise;
    std::optional<BatchNorm2d> norm;
    std::optional<Activation> activation;

    // Throws Error with "Conv2dNormAct is configured with a separable layer but
    // no weights were provided" / "... with a norm layer ..." when weights are
    // missing, and when the configuration or weight shapes are unusable
    // (zero kernel, stride or channels, lookahead not below kernel_h).
    static Conv2dNormAct make(const Conv2dNormActConfig& config, const Conv2dNormActParams& params);

    // x: 3-D or 4-D, consumed. Result in the HeapArena.
    Tensor forward(Tensor x, Arena& arena) const;
};

std::uint64_t gcd(std::uint64_t a, std::uint64_t b);

} // namespace tessel
