#pragma once

#include "tessel/GroupedLinear.h"
#include "tessel/Gru.h"

#include <optional>

namespace tessel {

struct SqueezedGruConfig {
    bool output_layer = false;
    std::uint64_t output_size = 0;
    std::uint64_t num_layers = 0;
    std::uint64_t groups = 1;
    bool batch_first = false;
    bool relu = false;
    std::uint64_t input_size = 0;
    std::uint64_t hidden_size = 0;
};

// A grouped linear projection into a GRU (biases required), optionally
// followed by a second grouped projection. Keeps the GRU state between calls
// in `hidden` (BumpArena memory after the first call).
struct SqueezedGru {
    bool output_layer = false;
    std::optional<GroupedLinear> output_linear;
    std::optional<Tensor> hidden;
    Gru gru;
    GroupedLinear input_linear;
    bool relu = false;

    // Throws Error with "SqueezedGru is configured with an output layer but no
    // weights were provided", and whatever the grouped layers and GRU refuse.
    static SqueezedGru make(const SqueezedGruConfig& config, const SqueezedGruParams& params);

    // input [1, T, input_size]; consumed. Result [1, T, hidden_size] or
    // [1, T, output_size] in the HeapArena.
    Tensor forward(Arena& arena, Tensor input);

    // Zeroes the stored state in place (keeps its storage).
    void reset();
};

} // namespace tessel
