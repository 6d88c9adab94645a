// Every layer and block against the NumPy reference (tools/reference), on
// random weights and inputs: |engine - reference| <= 1e-4 * max(1, |reference|).
// After each case every stack slot and heap block is free again.
#include "ReferenceCases.h"

#include "tessel/ComplexSpectrogramFilter.h"
#include "tessel/Conv2dNormAct.h"
#include "tessel/Conv2dNormActPixelShuffle.h"
#include "tessel/GroupedLinear.h"
#include "tessel/Gru.h"
#include "tessel/Linear.h"
#include "tessel/SqueezedGru.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace tessel {
namespace {

using testing::Array;
using testing::ReferenceCase;

// |got - want| <= 1e-4 * max(1, |want|) for every element, and equal extents.
void expect_close(const Tensor& got, const Array& want, const std::string& what)
{
    // A fatal failure leaves only this function, so a wrong shape skips the element loop, which
    // would otherwise read past got's data when want holds more values, while the calling test
    // carries on.
    ASSERT_EQ(std::vector<std::uint64_t>(got.shape().begin(), got.shape().end()), want.dims) << what;
    // The loop walks data() with one running index in the order of want.values, which is only
    // meaningful when got has no gaps or swapped strides.
    ASSERT_TRUE(got.is_contiguous()) << what;
    for (std::size_t i = 0; i < want.values.size(); ++i) {
        const float w = want.values[i];
        const float g = got.data()[i];
        // The bound is relative above 1 and absolute below it: for w = 250 the error may reach
        // 0.025, for w = 0.003 it may reach 1e-4. A NaN result fails too, since no comparison with
        // NaN is true.
        ASSERT_LE(std::fabs(g - w), 1e-4f * std::max(1.0f, std::fabs(w))) << what << " element " << i;
    }
}

// Maps a case's activation number to the config's optional: any negative number means no
// activation.
std::optional<Activation> activation_of(std::int64_t index)
{
    if (index < 0) {
        return std::nullopt;
    }
    // The cast checks no range, so the number in the case must be the enumerator's own value.
    return static_cast<Activation>(index);
}

// Runs the callback once for each listed case of one kind, with a new arena each time so that
// nothing left by one case can affect the next. A failed assertion inside expect_close does not
// stop the loop; the remaining cases still run.
void for_each_case(const std::string& kind, const std::function<void(const ReferenceCase&, Arena&)>& run)
{
    const std::string dir = ReferenceCase::directory();
    ASSERT_FALSE(dir.empty()) << "TESSEL_REFERENCE_DIR is not set";
    // Counts the cases that matched, so that a misspelled kind or an empty directory fails below
    // instead of passing with nothing compared.
    int seen = 0;
    for (const auto& [k, name] : ReferenceCase::list(dir)) {
        if (k != kind) {
            continue;
        }
        SCOPED_TRACE(kind + "." + name);
        ++seen;
        const ReferenceCase c = ReferenceCase::load(dir + "/" + kind + "." + name + ".bin");
        auto arena = Arena::create(1 << 16, 1 << 20, 1 << 20);
        run(c, *arena);
        // The callback has returned by now, so its local tensors are destroyed and must have given
        // back their memory. The bump region is not checked here.
        EXPECT_EQ(arena->stack.top(), 0u);
        EXPECT_EQ(arena->stack.used(), 0u);
        EXPECT_EQ(arena->heap.used(), 0u);
    }
    EXPECT_GT(seen, 0) << "no " << kind << " cases in " << dir;
}

// Gives the weight as in x out whichever way the case stores it. The transposed view keeps w's
// data pointer after the local w is gone, so it relies on the values belonging to the case, and on
// the case outliving the view.
Tensor weight_of(const ReferenceCase& c, const std::string& key, bool transposed)
{
    Tensor w = c.tensor(key);
    if (!transposed) {
        return w;
    }
    // Stored [out, in]; read as in x out through strides, without a copy.
    const std::uint64_t out = w.dim(0), in = w.dim(1);
    // The last two strides swap the axes: with out = 2 and in = 3 they are 1 and 3, so element (2,
    // 1) of the view is at 2 * 1 + 1 * 3 = 5, the same place as stored element [1][2].
    return Tensor::borrowed(w.data(), w.len(), 2, {1, 1, in, out}, {in * out, in * out, 1, in});
}

TEST(LayerReferenceTest, Linear)
{
    for_each_case("linear", [](const ReferenceCase& c, Arena& arena) {
        LinearParams p{weight_of(c, "weight", c.cfg("transposed") != 0), c.optional_tensor("bias")};
        const Linear layer = Linear::make(p, c.cfg("in"), c.cfg("out"));
        Tensor y = layer.forward(c.tensor("x"), arena);
        expect_close(y, c.array("expect"), "output");
    });
}

TEST(LayerReferenceTest, Conv2dDenseGroupedDepthwiseAndBatches)
{
    for_each_case("conv2d", [](const ReferenceCase& c, Arena& arena) {
        Tensor weight = c.tensor("weight");
        Tensor bias = c.tensor("bias");
        Conv2d conv;
        // The layer holds addresses, not tensors, so weight and bias must stay alive and in place
        // until forward has returned.
        conv.weight = &weight;
        conv.bias = &bias;
        conv.in_channels = c.cfg("in");
        conv.out_channels = c.cfg("out");
        conv.groups = c.cfg("groups");
        conv.kind = static_cast<ConvKind>(c.cfg("kind"));
        conv.kernel_h = c.cfg("kernel_h");
        conv.kernel_w = c.cfg("kernel_w");
        conv.stride_h = c.cfg("stride_h");
        conv.stride_w = c.cfg("stride_w");
        conv.pad_h = c.cfg("pad_h");
        conv.pad_w = c.cfg("pad_w");
        conv.dilation_h = c.cfg("dilation_h");
        conv.dilation_w = c.cfg("dilation_w");
        // Called once every field is set and before the first forward, so that it sees the
        // complete configuration.
        conv.validate();
        // The input goes through a heap copy, as in the networks, so the
        // consumed input's block is freed by the layer.
        Tensor x = c.tensor("x");
        Tensor input = arena.heap.alloc_tensor(x.shape());
        input.copy_from(x);
        Tensor y = conv.forward(std::move(input), arena);
        expect_close(y, c.array("expect"), "output");
    });
}

// Builds the parameters from the keys a case contains; the convolution block and pixel shuffle
// tests share it. Parts without a key keep their default state.
Conv2dNormActParams block_params(const ReferenceCase& c)
{
    Conv2dNormActParams p;
    p.conv = Conv2dParams{c.tensor("weight"), c.optional_tensor("bias")};
    if (c.has("pw_weight")) {
        p.pointwise = Conv2dParams{c.tensor("pw_weight"), c.optional_tensor("pw_bias")};
    }
    // The presence of bn_weight stands for the whole normalisation: the other three tensors are
    // then read as required, not optional.
    if (c.has("bn_weight")) {
        p.norm = BatchNorm2dParams{c.tensor("bn_weight"), c.tensor("bn_bias"), c.tensor("bn_mean"), c.tensor("bn_var")};
    }
    return p;
}

TEST(LayerReferenceTest, Conv2dNormActBlocks)
{
    for_each_case("conv_norm_act", [](const ReferenceCase& c, Arena& arena) {
        const Conv2dNormActParams p = block_params(c);
        Conv2dNormActConfig cfg;
        cfg.kernel_h = c.cfg("kernel_h");
        cfg.kernel_w = c.cfg("kernel_w");
        cfg.in_channels = c.cfg("in_channels");
        cfg.out_channels = c.cfg("out_channels");
        cfg.lookahead = c.cfg("lookahead");
        cfg.stride_w = c.cfg("stride_w");
        cfg.dilation_w = c.cfg("dilation_w");
        // Read as signed because a negative number is how a case says that the block has no
        // activation.
        cfg.activation = activation_of(c.cfg_signed("activation"));
        cfg.same_pad_w = c.cfg("same_pad_w") != 0;
        cfg.causal_pad_h = c.cfg("causal_pad_h") != 0;
        cfg.separable = c.cfg("separable") != 0;
        cfg.norm = c.cfg("norm") != 0;
        const Conv2dNormAct block = Conv2dNormAct::make(cfg, p);
        Tensor x = c.tensor("x");
        Tensor input = arena.heap.alloc_tensor(x.shape());
        input.copy_from(x);
        Tensor y = block.forward(std::move(input), arena);
        expect_close(y, c.array("expect"), "output");
    });
}

// Reads keys such as l0.w_ih and l1.b_hh, one set per layer. Entries are assigned by index without
// growing p.layers, so the layer count must fit in it.
GruParams gru_params(const ReferenceCase& c, std::uint64_t layers)
{
    GruParams p;
    p.count = layers;
    for (std::uint64_t l = 0; l < layers; ++l) {
        const std::string k = "l" + std::to_string(l) + ".";
        p.layers[l] = GruLayerParams{c.tensor(k + "w_ih"), c.tensor(k + "w_hh"), c.optional_tensor(k + "b_ih"),
                                     c.optional_tensor(k + "b_hh")};
    }
    return p;
}

TEST(LayerReferenceTest, GruKeepsStateAcrossFrames)
{
    for_each_case("gru", [](const ReferenceCase& c, Arena& arena) {
        const std::uint64_t layers = c.cfg("layers");
        const GruParams p = gru_params(c, layers);
        // Layer 0 answers for all layers, and the flag is set only when it has both the input and
        // the hidden bias.
        const bool both_biases = c.has("l0.b_ih") && c.has("l0.b_hh");
        const Gru gru = Gru::make({c.cfg("input"), c.cfg("hidden"), layers, c.cfg("batch_first") != 0, both_biases}, p);
        // Empty for the first frame, so the layer starts without a given state; afterwards it
        // carries each frame's returned state into the next call.
        std::optional<Tensor> state;
        for (std::uint64_t f = 0; f < c.cfg("frames"); ++f) {
            SCOPED_TRACE(f);
            auto [y, h] = gru.forward(arena, c.tensor("x" + std::to_string(f)), std::move(state));
            expect_close(y, c.array("expect" + std::to_string(f)), "output");
            expect_close(h, c.array("expect_state" + std::to_string(f)), "state");
            // The returned state has to be a view that owns no memory, and it is this view that
            // the next frame passes back in.
            EXPECT_EQ(h.storage(), TensorStorage::Borrowed);
            state = std::move(h);
        }
    });
}

// The prefix comes without the group number: "in" with group 1 reads in1.weight and, if present,
// in1.bias. As with the GRU layers, the group count must fit in p.layers.
GroupedLinearParams grouped_params(const ReferenceCase& c, const std::string& prefix, std::uint64_t groups)
{
    GroupedLinearParams p;
    p.count = groups;
    for (std::uint64_t g = 0; g < groups; ++g) {
        const std::string k = prefix + std::to_string(g) + ".";
        p.layers[g] = LinearParams{c.tensor(k + "weight"), c.optional_tensor(k + "bias")};
    }
    return p;
}

TEST(LayerReferenceTest, GroupedLinear)
{
    for_each_case("grouped_linear", [](const ReferenceCase& c, Arena& arena) {
        const GroupedLinearParams p = grouped_params(c, "g", c.cfg("groups"));
        const GroupedLinear layer = GroupedLinear::make({c.cfg("in"), c.cfg("hidden"), c.cfg("groups")}, p);
        Tensor y = layer.forward(arena, c.tensor("x"));
        expect_close(y, c.array("expect"), "output");
    });
}

TEST(LayerReferenceTest, SqueezedGruAcrossFramesAndAfterReset)
{
    for_each_case("squeezed_gru", [](const ReferenceCase& c, Arena& arena) {
        const std::uint64_t groups = c.cfg("groups");
        SqueezedGruParams p;
        p.input_linear = grouped_params(c, "in", groups);
        p.gru = gru_params(c, c.cfg("layers"));
        // The output setting is both switch and size: 0 means no output layer and leaves
        // output_linear at its default, any other value is the output width given to the config
        // below.
        if (c.cfg("output") != 0) {
            p.output_linear = grouped_params(c, "out", groups);
        }
        SqueezedGruConfig cfg;
        cfg.output_layer = c.cfg("output") != 0;
        cfg.output_size = c.cfg("output");
        cfg.num_layers = c.cfg("layers");
        cfg.groups = groups;
        cfg.batch_first = true;
        cfg.relu = c.cfg("relu") != 0;
        cfg.input_size = c.cfg("input");
        cfg.hidden_size = c.cfg("hidden");
        // Not const, unlike the other layers here: the state lives inside the layer between calls,
        // so the frames must be fed in order to one and the same object.
        SqueezedGru layer = SqueezedGru::make(cfg, p);
        for (std::uint64_t f = 0; f < c.cfg("frames"); ++f) {
            SCOPED_TRACE(f);
            Tensor y = layer.forward(arena, c.tensor("x" + std::to_string(f)));
            expect_close(y, c.array("expect" + std::to_string(f)), "output");
        }
        // Taken after the frames have run, when the layer has already allocated its state, so any
        // growth seen later comes from the reset or the call after it.
        const std::uint64_t bump_used = arena.bump.used();
        layer.reset();
        Tensor again = layer.forward(arena, c.tensor("x0"));
        // The first input must give the first output again; state surviving the reset would carry
        // the earlier frames into this result.
        expect_close(again, c.array("expect0"), "output after reset");
        EXPECT_EQ(arena.bump.used(), bump_used); // the state is reused, not re-allocated
    });
}

TEST(LayerReferenceTest, PixelShuffleBlocks)
{
    for_each_case("pixel_shuffle", [](const ReferenceCase& c, Arena& arena) {
        const Conv2dNormActParams p = block_params(c);
        PixelShuffleConfig cfg;
        cfg.kernel_h = c.cfg("kernel_h");
        cfg.kernel_w = c.cfg("kernel_w");
        cfg.in_channels = c.cfg("in");
        cfg.out_channels = c.cfg("channels");
        cfg.upscale = c.cfg("upscale");
        cfg.separable = c.cfg("separable") != 0;
        cfg.activation = activation_of(c.cfg_signed("activation"));
        const Conv2dNormActPixelShuffle block = Conv2dNormActPixelShuffle::make(cfg, p);
        // The input is passed straight from the case, without the heap copy that the convolution
        // tests make, so the heap check after this case covers only what the block itself
        // allocates.
        Tensor y = block.forward(arena, c.tensor("x"));
        expect_close(y, c.array("expect"), "output");
    });
}

TEST(LayerReferenceTest, ComplexSpectrogramFilter)
{
    for_each_case("complex_filter", [](const ReferenceCase& c, Arena& arena) {
        // The filter is a static function with no parameters object or state, so both operands
        // come from the case and the result depends on this one call.
        Tensor y = ComplexSpectrogramFilter::forward(arena, c.tensor("x"), c.tensor("w"));
        expect_close(y, c.array("expect"), "output");
    });
}

} // namespace
} // namespace tessel
