/*
 * Runs a stack of gated recurrent layers over a sequence, one time step after another. Gru::make
 * checks the weights against the configuration and keeps pointers into the GruParams, which must
 * therefore outlive the Gru, along with a packed copy for single-row steps. Gru::forward brings
 * the input to step-first order and takes each layer through all steps before the next layer
 * starts. cell_step overwrites that layer's slice of the state, each new state is copied into the
 * output, and the finished output becomes the next layer's input.
 */
#include "tessel/Gru.h"

#include "tessel/ActivationKernels.h"
#include "tessel/Error.h"
#include "tessel/Linear.h"

#include <cmath>

namespace tessel {

namespace {

using u64 = std::uint64_t;
using i64 = std::int64_t;

// Step t of a sequence tensor with its leading extent dropped: [1, F] from a
// 2-D [S, F], [B, F] from a 3-D [S, B, F].
Tensor step_view(const Tensor& seq, u64 t)
{
    if (seq.ndim() == 2) {
        return seq.view({{static_cast<i64>(t), static_cast<i64>(t + 1)}, {0, kEnd}});
    }
    Tensor v = seq.view({{static_cast<i64>(t), static_cast<i64>(t + 1)}, {0, kEnd}, {0, kEnd}});
    // The view is still [1, B, F] here; a 2-D tensor over the same floats keeps its last two
    // extents and strides. No data is copied, which forward relies on when it writes a step of the
    // output through such a view.
    return Tensor::borrowed(v.data(), v.len(), 2, {1, 1, v.dim(1), v.dim(2)},
                            {v.dim(1) * v.stride(1), v.dim(1) * v.stride(1), v.stride(1), v.stride(2)});
}

} // namespace

Gru Gru::make(const GruConfig& config, const GruParams& params)
{
    require(config.num_layers <= 4, "GRU has more than 4 layers");
    const u64 H = config.hidden_size;
    for (u64 l = 0; l < config.num_layers; ++l) {
        require(params.layers[l].has_value(), "GruParams missing layer parameters");
        if (config.bias) {
            require(params.layers[l]->bias_ih.has_value(),
                    "GRU layer was configured with bias but no input-hidden bias was provided");
            require(params.layers[l]->bias_hh.has_value(),
                    "GRU layer was configured with bias but no hidden-hidden bias was provided");
        }
    }
    Gru gru;
    // Slots past num_layers keep their pointers when parameters are present, but are neither
    // checked nor packed; forward stops at num_layers_.
    for (u64 l = 0; l < 4; ++l) {
        const auto& p = params.layers[l];
        if (!p) {
            continue;
        }
        LayerView view{&p->weight_ih, &p->weight_hh, p->bias_ih ? &*p->bias_ih : nullptr,
                       p->bias_hh ? &*p->bias_hh : nullptr, nullptr};
        if (l < config.num_layers) {
            // The first layer reads the input features, later ones the H outputs of the layer
            // below. The 3 * H columns hold reset gate, update gate and candidate side by side:
            // with H = 2, columns 0-1, 2-3 and 4-5.
            require_matrix(p->weight_ih, l == 0 ? config.input_size : H, 3 * H, "GRU input-hidden");
            require_matrix(p->weight_hh, H, 3 * H, "GRU hidden-hidden");
            if (view.bias_ih != nullptr && view.bias_hh != nullptr) {
                require_vector(*view.bias_ih, 3 * H, false, "GRU input-hidden bias");
                require_vector(*view.bias_hh, 3 * H, false, "GRU hidden-hidden bias");
            }
            const Tensor* weights[] = {view.weight_ih, view.weight_hh};
            // A PackedLayers in the parameters hands out one packing per layer to every Gru made
            // from them; without it this Gru packs its own. The block order, input-hidden then
            // hidden-hidden, is the order of the rows in cell_step.
            view.packed = params.packed ? params.packed->get(l, weights) : PackedRows::pack(weights);
        }
        gru.layers_[l] = view;
    }
    gru.num_layers_ = config.num_layers;
    gru.input_size_ = config.input_size;
    gru.hidden_size_ = H;
    gru.batch_first_ = config.batch_first;
    return gru;
}

void Gru::cell_step(u64 H, Arena& arena, Tensor& h, const Tensor& x, const LayerView& layer)
{
    const u64 E = x.dim(0);
    Tensor gi = arena.stack.alloc_2d(E, 3 * H);
    Tensor gh = arena.stack.alloc_2d(E, 3 * H);
    // The packed kernels take one row per block and read it as adjacent floats, hence the test on
    // the column stride. Batches and strided inputs go through matmul.
    if (E == 1 && layer.packed && x.stride(1) == 1) {
        // One row: both products in one pass over the packed weights.
        const float* rows[] = {x.data(), h.data()};
        float* const out[] = {gi.data(), gh.data()};
        layer.packed->multiply(rows, out);
    } else {
        Tensor::matmul(x, *layer.weight_ih, gi);
        Tensor::matmul(h.borrow(), *layer.weight_hh, gh);
    }
    // The gates go through gi in place: pre-activations, then the
    // activation kernels over whole runs of units (the plain kernels give
    // exactly the scalar formulas; the vector ones stay within their bound).
    const ActivationKernels& act = activation_kernels();
    const bool biased = layer.bias_ih != nullptr && layer.bias_hh != nullptr;
    const float* bi = biased ? layer.bias_ih->data() : nullptr;
    const float* bh = biased ? layer.bias_hh->data() : nullptr;
    float* hd = h.data();
    for (u64 e = 0; e < E; ++e) {
        float* g = gi.data() + e * 3 * H;
        const float* q = gh.data() + e * 3 * H;
        float* he = hd + e * H;
        if (biased) {
            for (u64 j = 0; j < 2 * H; ++j) {
                g[j] = (g[j] + bi[j]) + (q[j] + bh[j]);
            }
        } else {
            for (u64 j = 0; j < 2 * H; ++j) {
                g[j] = g[j] + q[j];
            }
        }
        act.sigmoid(g, 2 * H); // r in [0, H), z in [H, 2H)
        // The reset gate scales the finished hidden product, not the state that went into it, so
        // one product gh serves both gates and the candidate. The sigmoid over g must come first,
        // since g[j] is read here as the gate.
        float* n = g + 2 * H;
        if (biased) {
            for (u64 j = 0; j < H; ++j) {
                n[j] = (n[j] + bi[2 * H + j]) + g[j] * (q[2 * H + j] + bh[2 * H + j]);
            }
        } else {
            for (u64 j = 0; j < H; ++j) {
                n[j] = n[j] + g[j] * q[2 * H + j];
            }
        }
        act.gate_tanh(n, H);
        const float* z = g + H;
        for (u64 j = 0; j < H; ++j) {
            // An update gate near 1 keeps the old state: z = 0.75, n = 1 and he = 0 give 0.25.
            // Both products were taken before the loop, so no later row needs the state
            // overwritten here.
            he[j] = (1.0f - z[j]) * n[j] + z[j] * he[j];
        }
    }
    gh.drop();
    gi.drop();
}

// A hidden state that is passed in has its buffer updated in place and comes back as the final
// state.
std::pair<Tensor, Tensor> Gru::forward(Arena& arena, Tensor x, std::optional<Tensor> hidden) const
{
    const u64 n = x.ndim();
    require(n == 2 || n == 3, "GRU takes 2-D or 3-D inputs");
    require(x.dim(n - 1) == input_size_, "GRU input features differ from the layer's");
    const u64 H = hidden_size_;
    Tensor input;
    if (n == 3 && batch_first_) {
        input = arena.stack.alloc({x.dim(1), x.dim(0), x.dim(2)});
        x.transpose_into(input);
        x.drop();
    } else {
        input = std::move(x);
    }
    const u64 S = input.dim(0);
    const u64 B = n == 2 ? 1 : input.dim(1);
    Tensor state;
    if (hidden) {
        state = std::move(*hidden);
        // The rank is not checked, only the count and the layout: the floats must run layer by
        // layer, then batch row by batch row, because each layer's slice is cut out at l * B * H.
        require(state.is_contiguous() && state.element_count() == num_layers_ * B * H && state.len() >= num_layers_ * B * H,
                "GRU hidden state has the wrong shape");
    } else {
        // The default state borrows bump memory, so the returned state is valid only as long as
        // that memory is.
        float* zeros = arena.bump.alloc_zeroed(num_layers_ * B * H);
        state = n == 2 ? Tensor::borrowed(zeros, {num_layers_, H}) : Tensor::borrowed(zeros, {num_layers_, B, H});
    }
    Tensor y = n == 2 ? arena.heap.alloc_tensor({S, H}) : arena.heap.alloc_tensor({S, B, H});
    for (u64 l = 0; l < num_layers_; ++l) {
        require(layers_[l].has_value(), "GruParams missing layer parameters");
        Tensor h_l = Tensor::borrowed(state.data() + l * B * H, {B, H});
        for (u64 t = 0; t < S; ++t) {
            Tensor x_t = step_view(input, t);
            cell_step(H, arena, h_l, x_t, *layers_[l]);
            Tensor y_t = step_view(y, t);
            y_t.copy_from(h_l);
        }
        if (l + 1 < num_layers_) {
            // The next layer writes into y again, so it reads its input from a copy. The last
            // layer needs none.
            Tensor next = y.to_contiguous(arena);
            input.drop();
            input = std::move(next);
        }
    }
    input.drop();
    if (n == 3 && batch_first_) {
        // Only input and output follow batch_first; the state keeps its layer, batch, unit order.
        Tensor swapped = arena.heap.alloc_tensor({B, S, H});
        y.transpose_into(swapped);
        y.drop();
        y = std::move(swapped);
    }
    return {std::move(y), std::move(state)};
}

} // namespace tessel
