#pragma once

#include "tessel/Linear.h"

#include <array>

namespace tessel {

struct GroupedLinearConfig {
    std::uint64_t input_size = 0;
    std::uint64_t hidden_size = 0;
    std::uint64_t groups = 1;
};

// A linear layer whose input features are split into equal groups, each mapped
// by its own weight; the group results are joined in group order.
struct GroupedLinear {
    std::array<Linear, 8> group_layers{};
    std::uint64_t groups = 0;
    std::uint64_t in_per_group = 0;
    // Each group's weight packed for one-row products (a streaming step):
    // the packing streams it front to back, as halves where every weight
    // is one.
    std::array<std::shared_ptr<const PackedRows>, 8> packed{};

    // Throws Error with "Params should exist" for a missing group weight, and
    // when groups is not 1 to 8 or a weight has another shape than
    // (input_size / groups) x (hidden_size / groups).
    static GroupedLinear make(const GroupedLinearConfig& config, const GroupedLinearParams& params);

    // x: [N, input] or [N, T, input]; consumed. Result in the HeapArena with
    // groups * (hidden_size / groups) features.
    Tensor forward(Arena& arena, Tensor x) const;
};

} // namespace tessel
