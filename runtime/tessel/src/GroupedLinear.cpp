#include "tessel/GroupedLinear.h"

#include "tessel/Error.h"

#include <string>

namespace tessel {

GroupedLinear GroupedLinear::make(const GroupedLinearConfig& config, const GroupedLinearParams& params)
{
    require(config.groups >= 1 && config.groups <= 8, "GroupedLinear needs 1 to 8 groups");
    GroupedLinear layer;
    layer.groups = config.groups;
    layer.in_per_group = config.input_size / config.groups;
    const std::uint64_t out = config.hidden_size / config.groups;
    for (std::uint64_t g = 0; g < config.groups; ++g) {
        require(params.layers[g].has_value(), "Params should exist");
        layer.group_layers[g] = Linear::make(*params.layers[g], layer.in_per_group, out);
    }
    return layer;
}

Tensor GroupedLinear::forward(Arena& arena, Tensor x) const
{
    const std::uint64_t n = x.ndim();
    if (n != 2 && n != 3) {
        throw Error(std::to_string(n) + "-dimensional inputs are not supported");
    }
    require(groups * in_per_group <= x.dim(n - 1), "GroupedLinear input has fewer features than its groups read");
    std::array<Tensor, 8> results;
    std::array<const Tensor*, 8> joined{};
    for (std::uint64_t g = 0; g < groups; ++g) {
        const auto start = static_cast<std::int64_t>(g * in_per_group);
        const auto end = static_cast<std::int64_t>((g + 1) * in_per_group);
        Tensor part = n == 2 ? x.view({{0, kEnd}, {start, end}}) : x.view({{0, kEnd}, {0, kEnd}, {start, end}});
        results[g] = group_layers[g].forward(std::move(part), arena);
        joined[g] = &results[g];
    }
    Tensor out = Tensor::concat_last(std::span<const Tensor* const>(joined.data(), groups), arena);
    for (std::uint64_t g = 0; g < groups; ++g) {
        results[g].drop();
    }
    x.drop();
    return out;
}

} // namespace tessel
