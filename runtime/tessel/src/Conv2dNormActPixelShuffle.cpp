/*
 * Runs a convolution block that raises the frequency resolution: the convolution yields upscale *
 * out_channels channels, and forward rearranges them into out_channels channels with upscale times
 * as many bins. make fixes the layers and the padding; forward then pads, convolves, normalises,
 * activates and rearranges. Weights are held by pointer, so the params must outlive the block.
 */
#include "tessel/Conv2dNormActPixelShuffle.h"

#include "tessel/Error.h"

namespace tessel {

Conv2dNormActPixelShuffle Conv2dNormActPixelShuffle::make(const PixelShuffleConfig& config,
                                                          const Conv2dNormActParams& params)
{
    require(config.kernel_h >= 1 && config.kernel_w >= 1, "pixel-shuffle kernel extents must be at least 1");
    require(config.upscale >= 1 && config.out_channels >= 1 && config.in_channels >= 1,
            "pixel-shuffle channels and upscale must be at least 1");
    Conv2dNormActPixelShuffle block;
    // An even kernel puts the extra column on the right: kernel_w 4 pads 1 left and 2 right. In
    // time all padding goes on top, so an output frame depends on no later frame.
    block.padding.pad_left = (config.kernel_w - 1) / 2;
    block.padding.pad_right = config.kernel_w - 1 - block.padding.pad_left;
    block.padding.pad_top = config.kernel_h - 1;
    block.padding.pad_bottom = 0;
    block.upscale = config.upscale;
    block.out_channels = config.out_channels;
    const std::uint64_t conv_out = config.upscale * config.out_channels;
    Conv2d& conv = block.conv;
    conv.weight = &params.conv.weight;
    conv.bias = params.conv.bias ? &*params.conv.bias : nullptr;
    conv.in_channels = config.in_channels;
    conv.kernel_h = config.kernel_h;
    conv.kernel_w = config.kernel_w;
    if (config.separable) {
        // The depthwise pass keeps the channel count; the pointwise layer does the expansion to
        // conv_out.
        conv.out_channels = config.in_channels;
        conv.groups = config.in_channels;
        conv.kind = ConvKind::Depthwise;
        require(params.pointwise.has_value(),
                "Conv2dNormAct is configured with a separable layer but no weights were provided");
        Conv2d pw;
        pw.weight = &params.pointwise->weight;
        pw.bias = params.pointwise->bias ? &*params.pointwise->bias : nullptr;
        pw.in_channels = config.in_channels;
        pw.out_channels = conv_out;
        pw.prepare();
        block.pointwise = pw;
    } else {
        conv.out_channels = conv_out;
    }
    conv.prepare();
    // The norm exists exactly when its weights do, with no config flag. A caller that insists on
    // one must check first, as upsample_block does.
    if (params.norm) {
        block.norm = BatchNorm2d::make(*params.norm, conv_out);
    }
    if (config.activation) {
        const Activation a = *config.activation;
        // These are the two activations the switch in forward handles, so any other fails when the
        // block is built.
        require(a == Activation::ReLU || a == Activation::SiLU, "Unsupported activation");
    }
    block.activation = config.activation;
    return block;
}

Tensor Conv2dNormActPixelShuffle::forward(Arena& arena, Tensor x) const
{
    require(x.ndim() == 4, "pixel-shuffle block takes a 4-D input");
    Tensor padded = x.pad(padding, arena);
    x.drop();
    const bool relu = activation == Activation::ReLU;
    Conv2dEpilogue post;
    const bool fused = norm.has_value() && !pointwise && norm->folded != nullptr;
    if (fused) {
        post = {norm->folded.get(), norm->folded.get() + norm->num_features, relu};
    }
    Tensor y = conv.forward(std::move(padded), arena, fused ? &post : nullptr);
    if (pointwise) {
        y = pointwise->forward(std::move(y), arena);
    }
    std::optional<Activation> rest = activation;
    if (fused) {
        if (relu) {
            rest.reset();
        }
    } else if (norm && y.ndim() == 4 && y.is_contiguous()) {
        const bool relu = activation == Activation::ReLU;
        norm->forward_in_place(y, relu);
        if (relu) {
            rest.reset();
        }
    } else if (norm) {
        y = norm->forward(std::move(y), arena);
    }
    if (rest) {
        switch (*rest) {
        case Activation::ReLU: y.relu(); break;
        case Activation::SiLU: y.silu(); break;
        default: throw Error("Unsupported activation");
        }
    }
    require(y.ndim() == 4 && y.dim(1) == upscale * out_channels, "pixel-shuffle convolution gives the wrong channels");
    const std::uint64_t B = y.dim(0), T = y.dim(2), F = y.dim(3);
    Tensor t = y.permute({0, 2, 3, 1}, arena);
    y.drop();
    // With channels last, each bin's channels split into upscale runs of out_channels, and each
    // run becomes a bin. For upscale 2 and out_channels 16, channel 17 of bin 3 sits at 3 * 32 +
    // 17 = 113 = 7 * 16 + 1, so it becomes channel 1 of bin 7.
    t.set_shape({B, T, F * upscale, out_channels});
    Tensor out = t.permute_heap({0, 3, 1, 2}, arena);
    t.drop();
    return out;
}

} // namespace tessel
