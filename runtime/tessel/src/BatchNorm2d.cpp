/*
 * Applies batch normalisation with fixed running statistics to [B, C, H, W] tensors. make checks
 * the four parameter vectors and folds them into one scale and one shift per channel, and both
 * forward methods read only those folded values. A layer must therefore come from make, and later
 * changes to the parameters have no effect on its results.
 */
#include "tessel/BatchNorm2d.h"

#include "tessel/Error.h"
#include "tessel/Linear.h"

#include <cmath>

namespace tessel {

namespace {

// Steps by the last dimension's stride, so a vector that is a strided view is read correctly.
float element(const Tensor* t, std::uint64_t c)
{
    return t->data()[c * (t->ndim() == 0 ? 1 : t->stride(t->ndim() - 1))];
}

} // namespace

BatchNorm2d BatchNorm2d::make(const BatchNorm2dParams& params, std::uint64_t num_features)
{
    require_vector(params.weight, num_features, true, "BatchNorm2d weight");
    require_vector(params.bias, num_features, true, "BatchNorm2d bias");
    require_vector(params.running_mean, num_features, true, "BatchNorm2d running mean");
    require_vector(params.running_var, num_features, true, "BatchNorm2d running variance");
    // Keeps pointers into params rather than copies, so params must outlive their use through the
    // layer.
    BatchNorm2d bn{&params.weight, &params.bias, &params.running_mean, &params.running_var, num_features, 1e-5f, {}};
    std::shared_ptr<float[]> folded(new float[2 * num_features]);
    for (std::uint64_t c = 0; c < num_features; ++c) {
        // Rewrites (x - mean) / sqrt(var + eps) * weight + bias as shift + scale * x. Ignoring
        // eps, var 4, mean 1, weight 2 and bias 3 give scale 1 and shift 2, so x = 5 maps to 7
        // either way. eps keeps a zero variance from dividing by zero.
        const float scale = (1.0f / std::sqrt(element(bn.running_var, c) + bn.eps)) * element(bn.weight, c);
        folded[c] = scale;
        folded[num_features + c] = element(bn.bias, c) - element(bn.running_mean, c) * scale;
    }
    bn.folded = std::move(folded);
    return bn;
}

void BatchNorm2d::forward_in_place(Tensor& x, bool relu) const
{
    // Contiguity is required because each channel is walked as one run of H * W consecutive
    // elements.
    require(x.ndim() == 4 && x.dim(1) == num_features && x.is_contiguous(),
            "BatchNorm2d in place takes a contiguous [B, C, H, W] with C = num_features");
    const std::uint64_t B = x.dim(0), C = x.dim(1), HW = x.dim(2) * x.dim(3);
    for (std::uint64_t c = 0; c < C; ++c) {
        const float scale = folded[c];
        const float shift = folded[num_features + c];
        for (std::uint64_t b = 0; b < B; ++b) {
            float* o = x.data() + (b * C + c) * HW;
            if (relu) {
                for (std::uint64_t i = 0; i < HW; ++i) {
                    const float v = shift + scale * o[i];
                    // A NaN fails the comparison and becomes 0.
                    o[i] = v > 0.0f ? v : 0.0f;
                }
            } else {
                for (std::uint64_t i = 0; i < HW; ++i) {
                    o[i] = shift + scale * o[i];
                }
            }
        }
    }
}

// Unlike the in-place form, this accepts strided input and writes a contiguous result, so input
// and output occupy memory at the same time.
Tensor BatchNorm2d::forward(Tensor x, Arena& arena) const
{
    require(x.ndim() == 4 && x.dim(1) == num_features, "BatchNorm2d takes [B, C, H, W] with C = num_features");
    const std::uint64_t B = x.dim(0), C = x.dim(1), H = x.dim(2), W = x.dim(3);
    Tensor out = arena.heap.alloc_tensor({B, C, H, W});
    const Shape4& st = x.stride_slots();
    for (std::uint64_t c = 0; c < C; ++c) {
        const float scale = folded[c];
        const float shift = folded[num_features + c];
        for (std::uint64_t b = 0; b < B; ++b) {
            float* o = out.data() + (b * C + c) * H * W;
            const float* in = x.data() + b * st[0] + c * st[1];
            for (std::uint64_t h = 0; h < H; ++h) {
                for (std::uint64_t w = 0; w < W; ++w) {
                    o[h * W + w] = shift + scale * in[h * st[2] + w * st[3]];
                }
            }
        }
    }
    // Must follow the last read, since in and st both refer to x.
    x.drop();
    return out;
}

} // namespace tessel
