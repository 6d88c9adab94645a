#pragma once

#include "tessel/Arena.h"
#include "tessel/Params.h"

#include <memory>

namespace tessel {

enum class ConvKind : std::uint8_t {
    Dense = 0,
    Grouped = 1,
    Depthwise = 2,
};

// What a convolution block does to each output after the bias, per output
// channel o: y = shift[o] + scale[o] * y (a batch norm folded into a scale
// and a shift), then y = max(y, 0) when relu is set. Applied as the outputs
// are stored where the kernel allows, in a pass after the product otherwise;
// the same values either way.
struct Conv2dEpilogue {
    const float* scale = nullptr;
    const float* shift = nullptr;
    bool relu = false;
};

// A 2-D convolution with groups, stride, dilation and symmetric zero padding.
// weight: [out_channels, (in_channels / groups) * kernel_h * kernel_w], column
// (c * kernel_h + i) * kernel_w + j. Output extent per axis:
// (n + 2 pad - dilation (kernel - 1) - 1) / stride + 1.
struct Conv2d {
    const Tensor* weight = nullptr;
    std::uint64_t in_channels = 0;
    std::uint64_t out_channels = 0;
    std::uint64_t groups = 1;
    std::uint64_t pad_h = 0;
    std::uint64_t pad_w = 0;
    std::uint64_t dilation_h = 1;
    std::uint64_t dilation_w = 1;
    std::uint64_t stride_h = 1;
    std::uint64_t stride_w = 1;
    std::uint64_t kernel_h = 1;
    std::uint64_t kernel_w = 1;
    const Tensor* bias = nullptr;
    ConvKind kind = ConvKind::Dense;
    // A dense layer's weight transposed when it is built, [columns,
    // out_channels] with the output channels contiguous, for the direct
    // kernel (AVX-512, output channels a multiple of 16); empty otherwise.
    // Shared by copies of the layer.
    std::shared_ptr<const float[]> weight_t;

    // Refuses (Error) settings that would divide by zero or read outside the
    // weights: zero kernel, stride, dilation, groups or channels, channels not
    // divisible by groups, a depthwise layer whose outputs are not a multiple
    // of its inputs, a weight of another shape than the configuration needs.
    void validate() const;
    // Validates, then sets weight_t up when the direct kernel can run this
    // layer. Allocates: call when the layer is built, never on the audio
    // thread. The direct kernel sums every output in the order the column
    // matrix product does, so the results are the same bit for bit.
    void prepare();

    // x: [C, H, W] or [B, C, H, W]; consumed. Result in the HeapArena, same ndim.
    Tensor forward(Tensor x, Arena& arena, const Conv2dEpilogue* post = nullptr) const;
    // x: [C, H, W]; consumed. Result [out_channels, h_out, w_out] in the HeapArena.
    Tensor forward_3d(Tensor x, std::uint64_t h_out, std::uint64_t w_out, Arena& arena,
                      const Conv2dEpilogue* post = nullptr) const;
    // The column matrix of x ([C, H, W], consumed): C * kernel_h * kernel_w rows,
    // h_out * w_out columns, in the StackArena.
    static Tensor im2col(Tensor x, std::uint64_t kernel_h, std::uint64_t kernel_w, std::uint64_t stride_h,
                         std::uint64_t stride_w, std::uint64_t pad_h, std::uint64_t pad_w, std::uint64_t dilation_h,
                         std::uint64_t dilation_w, std::uint64_t h_out, std::uint64_t w_out, Arena& arena);

    std::uint64_t out_extent(std::uint64_t n, std::uint64_t pad, std::uint64_t dilation, std::uint64_t kernel,
                             std::uint64_t stride) const;
};

} // namespace tessel
