/*
 * Builds and runs a 2-D convolution block: optional padding, a convolution that may be grouped, an
 * optional pointwise layer, batch norm and an activation, in that order. make checks the config
 * and settles which stages exist, so forward only tests which optionals are set. The convolutions
 * keep pointers into the params given to make, so those params must outlive the block.
 */
#include "tessel/Conv2dNormAct.h"

#include "tessel/Error.h"

namespace tessel {

// Euclid's algorithm: 16 and 24 pass through (24, 16), (16, 8) and (8, 0) to give 8. A zero b
// returns a unchanged.
std::uint64_t gcd(std::uint64_t a, std::uint64_t b)
{
    while (b != 0) {
        const std::uint64_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

Conv2dNormAct Conv2dNormAct::make(const Conv2dNormActConfig& config, const Conv2dNormActParams& params)
{
    require(config.kernel_h >= 1 && config.kernel_w >= 1, "Conv2dNormAct kernel extents must be at least 1");
    require(config.stride_w >= 1 && config.dilation_w >= 1, "Conv2dNormAct stride and dilation must be at least 1");
    require(config.in_channels >= 1 && config.out_channels >= 1, "Conv2dNormAct channels must be at least 1");
    Conv2dNormAct block;
    Padding2d padding;
    std::uint64_t conv_pad_w = 0;
    // The convolution takes one pad_w for both sides, so an uneven split needs explicit padding.
    // With dilation 1, kernel_w 3 totals 2 and becomes pad_w 1; kernel_w 4 totals 3 and becomes 1
    // left, 2 right.
    if (config.same_pad_w) {
        const std::uint64_t total = config.dilation_w * (config.kernel_w - 1);
        const std::uint64_t left = total / 2;
        const std::uint64_t right = total - left;
        if (left == right) {
            conv_pad_w = left;
        } else {
            padding.pad_left = left;
            padding.pad_right = right;
        }
    }
    if (config.causal_pad_h) {
        // Keeps the unsigned subtraction below from wrapping. Kernel_h 3 with lookahead 1 pads one
        // row above and one below.
        require(config.lookahead < config.kernel_h, "Conv2dNormAct lookahead must be below kernel_h");
        padding.pad_top = config.kernel_h - 1 - config.lookahead;
        padding.pad_bottom = config.lookahead;
    }
    if (padding.pad_left != 0 || padding.pad_right != 0 || padding.pad_top != 0 || padding.pad_bottom != 0) {
        block.padding = padding;
    }
    std::uint64_t groups = 1;
    ConvKind kind = ConvKind::Dense;
    if (config.separable) {
        // 16 to 24 channels gives 8 groups. 2 to 16 gives 2, which counts as depthwise because
        // each input channel is its own group. 1 to 16 gives 1 and stays dense.
        const std::uint64_t g = gcd(config.in_channels, config.out_channels);
        if (g != 1) {
            groups = g;
            kind = g == config.in_channels ? ConvKind::Depthwise : ConvKind::Grouped;
        }
    }
    Conv2d& conv = block.conv;
    conv.weight = &params.conv.weight;
    conv.bias = params.conv.bias ? &*params.conv.bias : nullptr;
    conv.in_channels = config.in_channels;
    conv.out_channels = config.out_channels;
    conv.groups = groups;
    conv.pad_h = 0;
    conv.pad_w = conv_pad_w;
    conv.dilation_h = 1;
    conv.dilation_w = config.dilation_w;
    conv.stride_h = 1;
    conv.stride_w = config.stride_w;
    conv.kernel_h = config.kernel_h;
    conv.kernel_w = config.kernel_w;
    conv.kind = kind;
    conv.prepare();
    // Groups never see each other's channels, so a pointwise layer mixes them afterwards. A 1x1
    // kernel goes without it and needs no pointwise weights.
    if (groups != 1 && !(config.kernel_h == 1 && config.kernel_w == 1)) {
        require(params.pointwise.has_value(),
                "Conv2dNormAct is configured with a separable layer but no weights were provided");
        Conv2d pw;
        pw.weight = &params.pointwise->weight;
        pw.bias = params.pointwise->bias ? &*params.pointwise->bias : nullptr;
        pw.in_channels = config.out_channels;
        pw.out_channels = config.out_channels;
        pw.prepare();
        block.pointwise = pw;
    }
    if (config.norm) {
        require(params.norm.has_value(), "Conv2dNormAct is configured with a norm layer but no weights were provided");
        block.norm = BatchNorm2d::make(*params.norm, config.out_channels);
    }
    block.activation = config.activation;
    return block;
}

Tensor Conv2dNormAct::forward(Tensor x, Arena& arena) const
{
    // Without a pointwise layer the batch norm (and a rectifier after it)
    // goes into the convolution's output loop.
    const bool relu = activation == Activation::ReLU;
    Conv2dEpilogue post;
    const bool fused = norm.has_value() && !pointwise && norm->folded != nullptr;
    if (fused) {
        post = {norm->folded.get(), norm->folded.get() + norm->num_features, relu};
    }
    Tensor y;
    Tensor padded;
    if (padding) {
        padded = x.pad(*padding, arena);
        y = conv.forward(padded.borrow(), arena, fused ? &post : nullptr);
        padded.drop();
    } else {
        y = conv.forward(std::move(x), arena, fused ? &post : nullptr);
    }
    if (pointwise) {
        y = pointwise->forward(std::move(y), arena);
    }
    // Holds the activation still to be applied. It is cleared only where the norm step has already
    // rectified; the out-of-place norm does not, so ReLU stays pending there.
    std::optional<Activation> rest = activation;
    if (fused) {
        if (relu) {
            rest.reset();
        }
    } else if (norm && y.ndim() == 4 && y.is_contiguous()) {
        // The convolution's own fresh output: normalised (and rectified) in
        // place.
        norm->forward_in_place(y, relu);
        if (relu) {
            rest.reset();
        }
    } else if (norm) {
        y = norm->forward(std::move(y), arena);
    }
    if (rest) {
        apply(*rest, y);
    }
    x.drop();
    return y;
}

} // namespace tessel
