/*
 * Collapses the K taps of each batch and frequency row into one complex number, the sum of weight
 * times input without conjugation. Channel 0 holds real parts and channel 1 imaginary parts, and
 * the result is a heap tensor of shape [B, 2, F, 1].
 */
#include "tessel/ComplexSpectrogramFilter.h"

#include "tessel/Error.h"

#include <cstring>

namespace tessel {

Tensor ComplexSpectrogramFilter::forward(Arena& arena, Tensor x, Tensor w)
{
    require(x.ndim() == 4 && x.dim(1) >= 2, "deep filter takes [B, 2, F, K] inputs");
    const std::uint64_t B = x.dim(0), F = x.dim(2), K = x.dim(3);
    // Weights may be larger than the input; only their leading part is read.
    require(w.ndim() == 4 && w.dim(0) >= B && w.dim(1) >= 2 && w.dim(2) >= F && w.dim(3) >= K,
            "deep filter weights do not cover the input");
    Tensor out = arena.heap.alloc_tensor({B, 2, F, 1});
    std::memset(out.data(), 0, 4 * out.len());
    const Shape4& xs = x.stride_slots();
    const Shape4& ws = w.stride_slots();
    for (std::uint64_t b = 0; b < B; ++b) {
        for (std::uint64_t f = 0; f < F; ++f) {
            float re = 0.0f;
            float im = 0.0f;
            for (std::uint64_t k = 0; k < K; ++k) {
                const float xr = x.data()[b * xs[0] + f * xs[2] + k * xs[3]];
                const float xi = x.data()[b * xs[0] + xs[1] + f * xs[2] + k * xs[3]];
                const float wr = w.data()[b * ws[0] + f * ws[2] + k * ws[3]];
                const float wi = w.data()[b * ws[0] + ws[1] + f * ws[2] + k * ws[3]];
                // For x = 1 + 2i and w = 3 + 4i this adds 3 - 8 = -5 to re and 4 + 6 = 10 to im.
                re += wr * xr - wi * xi;
                im += wi * xr + wr * xi;
            }
            out.data()[(b * 2) * F + f] = re;
            out.data()[(b * 2 + 1) * F + f] = im;
        }
    }
    w.drop();
    x.drop();
    return out;
}

} // namespace tessel
