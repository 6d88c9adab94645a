/*
 * Applies x * weight + bias along the last axis of a 2-D to 4-D tensor, with the weight laid out
 * as input features by output features. Linear::make checks the shapes and keeps pointers into the
 * LinearParams, which must outlive the layer. Linear::forward treats the leading axes as one long
 * list of rows, does a single matrix product and then restores the axes. The two checking helpers
 * also serve the GRU.
 */
#include "tessel/Linear.h"

#include "tessel/Error.h"

#include <string>

namespace tessel {

void require_matrix(const Tensor& t, std::uint64_t rows, std::uint64_t cols, const char* what)
{
    const bool shaped = t.ndim() >= 2 && t.dim(0) == rows && t.dim(1) == cols;
    if (!shaped) {
        throw Error(std::string(what) + ": weight shape does not match the layer configuration");
    }
    // The last element addressed must lie inside the data: 3 x 4 with strides 4 and 1 ends at 2 *
    // 4 + 3 = 11, so 12 values are needed. Empty matrices are left out because rows - 1 would wrap
    // around.
    if (rows != 0 && cols != 0 && (rows - 1) * t.stride(0) + (cols - 1) * t.stride(1) >= t.len()) {
        throw Error(std::string(what) + ": weight strides reach past its data");
    }
}

void require_vector(const Tensor& t, std::uint64_t count, bool strided, const char* what)
{
    if (count == 0) {
        return;
    }
    // Without strided the values count as adjacent, which is how the bias loops index them.
    const std::uint64_t step = strided && t.ndim() > 0 ? t.stride(t.ndim() - 1) : 1;
    if ((count - 1) * step >= t.len()) {
        throw Error(std::string(what) + ": parameter vector shorter than the layer needs");
    }
}

Linear Linear::make(const LinearParams& params, std::uint64_t in_features, std::uint64_t out_features)
{
    require_matrix(params.weight, in_features, out_features, "Linear");
    if (params.bias) {
        require_vector(*params.bias, out_features, false, "Linear bias");
    }
    return Linear{&params.weight, in_features, out_features, params.bias ? &*params.bias : nullptr};
}

Tensor Linear::forward(Tensor x, Arena& arena) const
{
    const std::uint64_t n = x.ndim();
    require(n >= 2 && n <= 4, "Linear takes 2-D to 4-D inputs");
    require(x.dim(n - 1) == in_features, "Linear input features differ from the layer's");
    Tensor contiguous;
    Tensor matrix;
    std::uint64_t rows = 0;
    if (n == 2) {
        matrix = x.borrow();
        rows = x.dim(0);
    } else {
        rows = x.element_count() / (in_features == 0 ? 1 : in_features);
        // Folding the leading axes into rows needs dense data, so a strided tensor is copied
        // first. A 2-D input keeps its strides, which matmul can follow.
        if (!x.is_contiguous()) {
            contiguous = x.to_contiguous(arena);
        }
        const Tensor& source = contiguous.empty() ? x : contiguous;
        matrix = Tensor::borrowed(source.data(), {rows, in_features});
    }
    Tensor y = arena.heap.alloc_tensor({rows, out_features});
    Tensor::matmul(matrix, *weight, y);
    if (bias != nullptr && out_features != 0) {
        const float* b = bias->data();
        const std::uint64_t total = rows * out_features;
        for (std::uint64_t r = 0; r + out_features <= total; r += out_features) {
            float* row = y.data() + r;
            for (std::uint64_t k = 0; k < out_features; ++k) {
                row[k] = b[k] + row[k];
            }
        }
    }
    if (n >= 3) {
        std::array<std::uint64_t, 4> e{};
        // An input of [2, 5, 8] with 3 output features is computed as [10, 3] and returned as [2,
        // 5, 3].
        for (std::uint64_t i = 0; i + 1 < n; ++i) {
            e[i] = x.dim(i);
        }
        e[n - 1] = out_features;
        y.set_shape(std::span<const std::uint64_t>(e.data(), n));
    }
    contiguous.drop();
    x.drop();
    return y;
}

} // namespace tessel
