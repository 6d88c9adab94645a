#pragma once

#include "tessel/Arena.h"
#include "tessel/PackedRows.h"
#include "tessel/Params.h"

#include <array>
#include <memory>
#include <optional>
#include <utility>

namespace tessel {

struct GruConfig {
    std::uint64_t input_size = 0;
    std::uint64_t hidden_size = 0;
    std::uint64_t num_layers = 0;
    bool batch_first = false;
    bool bias = false;
};

// A stack of up to four GRU layers (gates reset | update | new). weight_ih of
// layer l is in_l x 3H and weight_hh is H x 3H, both read through their
// strides. The recurrent state travels through forward's argument and result.
// Both weights of each layer are also packed at load (PackedRows, once per
// parameter record and shared by the stacks built from it) so that a one-row
// step streams them in one pass.
class Gru {
public:
    struct LayerView {
        const Tensor* weight_ih = nullptr;
        const Tensor* weight_hh = nullptr;
        const Tensor* bias_ih = nullptr;
        const Tensor* bias_hh = nullptr;
        // weight_ih and weight_hh packed for one-row steps; absent, both
        // products go through the general matrix product.
        std::shared_ptr<const PackedRows> packed;
    };

    // Throws Error with "GruParams missing layer parameters", "GRU layer was
    // configured with bias but no input-hidden bias was provided" or "... no
    // hidden-hidden bias ...", and when num_layers exceeds 4 or a weight does
    // not have the shape the configuration needs.
    static Gru make(const GruConfig& config, const GruParams& params);

    // x: [S, input] (2-D), [S, B, input], or [B, S, input] when batch_first;
    // consumed. hidden: [num_layers, H] or [num_layers, B, H], contiguous, or
    // absent (a zero state is then taken once from the BumpArena). Returns the
    // output sequence (HeapArena) and the updated hidden state.
    std::pair<Tensor, Tensor> forward(Arena& arena, Tensor x, std::optional<Tensor> hidden) const;

    // One step of one layer for E rows: h [E, H] contiguous, updated in place;
    // x [E, in].
    static void cell_step(std::uint64_t H, Arena& arena, Tensor& h, const Tensor& x, const LayerView& layer);

    std::uint64_t num_layers() const { return num_layers_; }
    std::uint64_t input_size() const { return input_size_; }
    std::uint64_t hidden_size() const { return hidden_size_; }
    bool batch_first() const { return batch_first_; }

private:
    std::uint64_t num_layers_ = 0;
    std::uint64_t input_size_ = 0;
    std::uint64_t hidden_size_ = 0;
    std::array<std::optional<LayerView>, 4> layers_;
    bool batch_first_ = false;
};

} // namespace tessel
