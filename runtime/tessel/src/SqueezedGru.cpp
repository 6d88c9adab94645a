/*
 * Passes a tensor through a grouped linear projection, a GRU and an optional second projection,
 * applying ReLU after each projection when configured. make derives the sizes of all layers from
 * one config, so adjoining layers agree on the hidden size. The GRU state is carried in hidden
 * from one forward call to the next until reset zeroes it.
 */
#include "tessel/SqueezedGru.h"

#include "tessel/Error.h"

#include <cstring>

namespace tessel {

SqueezedGru SqueezedGru::make(const SqueezedGruConfig& config, const SqueezedGruParams& params)
{
    SqueezedGru layer;
    layer.input_linear = GroupedLinear::make({config.input_size, config.hidden_size, config.groups}, params.input_linear);
    layer.gru = Gru::make({config.hidden_size, config.hidden_size, config.num_layers, config.batch_first, true}, params.gru);
    layer.output_layer = config.output_layer;
    if (config.output_layer) {
        require(params.output_linear.has_value(),
                "SqueezedGru is configured with an output layer but no weights were provided");
        layer.output_linear =
            GroupedLinear::make({config.hidden_size, config.output_size, config.groups}, *params.output_linear);
    }
    layer.relu = config.relu;
    return layer;
}

Tensor SqueezedGru::forward(Arena& arena, Tensor input)
{
    Tensor x = input_linear.forward(arena, std::move(input));
    if (relu) {
        x.relu();
    }
    std::optional<Tensor> state = std::move(hidden);
    // Moving from an optional leaves it engaged around an emptied tensor, so it is cleared
    // explicitly.
    hidden.reset();
    auto [y, h] = gru.forward(arena, std::move(x), std::move(state));
    hidden = std::move(h);
    if (output_layer) {
        y = output_linear->forward(arena, std::move(y));
        if (relu) {
            y.relu();
        }
    }
    return std::move(y);
}

void SqueezedGru::reset()
{
    // The state keeps its storage and shape; only its values are zeroed.
    if (hidden && hidden->len() != 0) {
        std::memset(hidden->data(), 0, 4 * hidden->len());
    }
}

} // namespace tessel
