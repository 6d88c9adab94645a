/*
 * Applies a linear layer whose input features are split into equal groups, each with its own
 * weight and optional bias. Building it creates one Linear per group along with a packed copy of
 * its weight. The forward pass uses the packed copy for a single row and a general matrix product
 * otherwise, with each group writing its own columns of one shared output.
 */
#include "tessel/GroupedLinear.h"

#include "tessel/Error.h"

#include <string>

namespace tessel {

GroupedLinear GroupedLinear::make(const GroupedLinearConfig& config, const GroupedLinearParams& params)
{
    // Zero groups would divide by zero just below, and forward reads the output width from group
    // 0.
    require(config.groups >= 1 && config.groups <= 8, "GroupedLinear needs 1 to 8 groups");
    GroupedLinear layer;
    layer.groups = config.groups;
    // Integer division: 10 inputs in 4 groups give 2 per group, and the last 2 features are not
    // read.
    layer.in_per_group = config.input_size / config.groups;
    const std::uint64_t out = config.hidden_size / config.groups;
    for (std::uint64_t g = 0; g < config.groups; ++g) {
        require(params.layers[g].has_value(), "Params should exist");
        layer.group_layers[g] = Linear::make(*params.layers[g], layer.in_per_group, out);
        const Tensor* weight[] = {layer.group_layers[g].weight};
        // Weights already packed in params are looked up by group index; otherwise they are packed
        // here.
        layer.packed[g] = params.packed ? params.packed->get(g, weight) : PackedRows::pack(weight);
    }
    return layer;
}

// Accepts [rows, features] or [a, b, features]; the latter is treated as a * b rows and keeps its
// leading axes in the output. With no rows the loop is skipped and an empty output is returned.
Tensor GroupedLinear::forward(Arena& arena, Tensor x) const
{
    const std::uint64_t n = x.ndim();
    if (n != 2 && n != 3) {
        throw Error(std::to_string(n) + "-dimensional inputs are not supported");
    }
    require(groups * in_per_group <= x.dim(n - 1), "GroupedLinear input has fewer features than its groups read");
    // Every group multiplies its slice of the input rows straight into its
    // slice of the output rows: no per-group results to join.
    Tensor contiguous;
    if (!x.is_contiguous()) {
        contiguous = x.to_contiguous(arena);
    }
    // The slices below are raw offsets into row-major data, so they need the contiguous form.
    const Tensor& source = contiguous.empty() ? x : contiguous;
    const std::uint64_t features = x.dim(n - 1);
    const std::uint64_t rows = n == 2 ? x.dim(0) : x.dim(0) * x.dim(1);
    const std::uint64_t out_group = group_layers[0].out_features;
    const std::uint64_t width = groups * out_group;
    Tensor out = n == 2 ? arena.heap.alloc_tensor({rows, width}) : arena.heap.alloc_tensor({x.dim(0), x.dim(1), width});
    for (std::uint64_t g = 0; g < groups && rows != 0; ++g) {
        const Linear& layer = group_layers[g];
        if (rows == 1 && packed[g]) {
            const float* in[] = {source.data() + g * in_per_group};
            float* const result[] = {out.data() + g * out_group};
            packed[g]->multiply(in, result);
            if (layer.bias != nullptr) {
                const float* b = layer.bias->data();
                for (std::uint64_t k = 0; k < out_group; ++k) {
                    result[0][k] = b[k] + result[0][k];
                }
            }
            continue;
        }
        // A view of this group's columns, stepping a full row of features at a time. With 8
        // features and 4 per group, group 1 starts at offset 4 and its second row at 12; the
        // output slice steps by width in the same way.
        const Tensor part = Tensor::borrowed(source.data() + g * in_per_group, rows * features - g * in_per_group, 2,
                                             {1, 1, rows, in_per_group}, {rows * features, rows * features, features, 1});
        Tensor slice = Tensor::borrowed(out.data() + g * out_group, rows * width - g * out_group, 2,
                                        {1, 1, rows, out_group}, {rows * width, rows * width, width, 1});
        Tensor::matmul(part, *layer.weight, slice);
        if (layer.bias != nullptr) {
            const float* b = layer.bias->data();
            for (std::uint64_t r = 0; r < rows; ++r) {
                float* row = slice.data() + r * width;
                for (std::uint64_t k = 0; k < out_group; ++k) {
                    row[k] = b[k] + row[k];
                }
            }
        }
    }
    // Released only now because the borrowed parts point into this storage.
    contiguous.drop();
    x.drop();
    return out;
}

} // namespace tessel
