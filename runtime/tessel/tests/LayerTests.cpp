/*
 * Builds small layers from hand-sized weights and checks three things: what construction derives
 * or refuses, what the forward passes compute, and what they take from memory. Weight tensors
 * borrow buffers that the tests own, so those buffers must outlive the layers built over them. The
 * tests follow one path: fill a parameter record, pass it with a configuration to a layer's make,
 * then run forward on an arena. Numerical results are compared either exactly, where the
 * arithmetic allows it, or with sums recomputed in double. Refusals are expected as an Error
 * exception, thrown before a result exists.
 */
#include "AllocationGuard.h"

#include "tessel/BatchNorm2d.h"
#include "tessel/ComplexSpectrogramFilter.h"
#include "tessel/Conv2dNormAct.h"
#include "tessel/Conv2dNormActPixelShuffle.h"
#include "tessel/Error.h"
#include "tessel/GroupedLinear.h"
#include "tessel/Gru.h"
#include "tessel/SqueezedGru.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace tessel {
namespace {

// Zero-filled weights of any extents, kept alive for the test.
class Weights {
public:
    // Every element is 0.5, so the tests that use these weights look at shapes, errors and memory
    // rather than at computed values. The tensor points into storage_, so this object has to
    // outlive it.
    Tensor make(std::initializer_list<std::uint64_t> extents)
    {
        std::uint64_t n = 1;
        for (auto e : extents) {
            n *= e;
        }
        // A zero extent makes the product 0, but one element is still allocated so that the tensor
        // gets a real address. Growing storage_ moves the inner vectors without moving their
        // buffers, so pointers handed out earlier stay valid.
        storage_.emplace_back(std::max<std::uint64_t>(n, 1), 0.5f);
        // The extents are passed on unchanged, so {4, 0} stays an empty shape even though one
        // float backs it.
        return Tensor::borrowed(storage_.back().data(), extents);
    }
    // Four separate buffers of c elements each; passing a c that differs from the layer's channel
    // count gives a malformed record on purpose.
    BatchNorm2dParams norm(std::uint64_t c) { return {make({c}), make({c}), make({c}), make({c})}; }

private:
    std::vector<std::vector<float>> storage_;
};

// Sets only the kernel and channel counts. Everything else keeps the defaults of
// Conv2dNormActConfig, and a test switches on just the settings it is about.
Conv2dNormActConfig config(std::uint64_t kh, std::uint64_t kw, std::uint64_t in, std::uint64_t out)
{
    Conv2dNormActConfig c;
    c.kernel_h = kh;
    c.kernel_w = kw;
    c.in_channels = in;
    c.out_channels = out;
    return c;
}

TEST(Conv2dNormActTest, PaddingAndGroupingFollowTheConfiguration)
{
    Weights w;
    struct Case {
        const char* name;
        Conv2dNormActConfig cfg;
        std::uint64_t groups;
        ConvKind kind;
        bool pointwise;
        std::uint64_t conv_pad_w;
        std::optional<Padding2d> padding;
    };
    // Takes the configuration by value and returns the edited copy, so that a table row can be
    // written as one expression.
    auto with = [](Conv2dNormActConfig c, auto&& f) {
        f(c);
        return c;
    };
    // Same padding adds kernel - 1 columns: 3 gives 1 | 1, which the convolution can apply itself,
    // while 4 gives 1 | 2, which is uneven and goes to the block's own padding. Causal padding
    // adds kernel - 1 rows on top and moves lookahead of them to the bottom: 3 rows with lookahead
    // 1 give 1 and 1. Separable groups are the greatest common divisor of the channels: 16 and 24
    // give 8, while 3 and 4 give 1, which leaves a dense convolution.
    const std::vector<Case> cases = {
        {"kernel 3 same: conv pads", with(config(1, 3, 2, 2), [](auto& c) { c.same_pad_w = true; }), 1,
         ConvKind::Dense, false, 1, std::nullopt},
        {"kernel 4 same: block pads 1 | 2", with(config(1, 4, 2, 2), [](auto& c) { c.same_pad_w = true; }), 1,
         ConvKind::Dense, false, 0, Padding2d{1, 2, 0, 0}},
        {"causal with lookahead 1", with(config(3, 1, 2, 2), [](auto& c) { c.causal_pad_h = true; c.lookahead = 1; }),
         1, ConvKind::Dense, false, 0, Padding2d{0, 0, 1, 1}},
        {"causal without lookahead", with(config(3, 1, 2, 2), [](auto& c) { c.causal_pad_h = true; }), 1,
         ConvKind::Dense, false, 0, Padding2d{0, 0, 2, 0}},
        {"separable 16 -> 16", with(config(1, 3, 16, 16), [](auto& c) { c.separable = true; }), 16,
         ConvKind::Depthwise, true, 0, std::nullopt},
        {"separable 16 -> 24", with(config(1, 3, 16, 24), [](auto& c) { c.separable = true; }), 8, ConvKind::Grouped,
         true, 0, std::nullopt},
        {"separable 1x1", with(config(1, 1, 16, 16), [](auto& c) { c.separable = true; }), 16, ConvKind::Depthwise,
         false, 0, std::nullopt},
        {"separable coprime stays dense", with(config(1, 3, 3, 4), [](auto& c) { c.separable = true; }), 1,
         ConvKind::Dense, false, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Conv2dNormActParams p;
        // Each output channel reads only its group's inputs. For 16 -> 24 with a 1x3 kernel and 8
        // groups, that is 16 / 8 * 1 * 3 = 6 weights per output.
        p.conv.weight = w.make({c.cfg.out_channels, c.cfg.in_channels / c.groups * c.cfg.kernel_h * c.cfg.kernel_w});
        // Pointwise weights are supplied in every case, including those expected to have no
        // pointwise stage, so the check below shows that the configuration decides and not the
        // presence of weights.
        p.pointwise = Conv2dParams{w.make({c.cfg.out_channels, c.cfg.out_channels}), std::nullopt};
        const Conv2dNormAct block = Conv2dNormAct::make(c.cfg, p);
        EXPECT_EQ(block.conv.groups, c.groups);
        EXPECT_EQ(block.conv.kind, c.kind);
        EXPECT_EQ(block.pointwise.has_value(), c.pointwise);
        EXPECT_EQ(block.conv.pad_w, c.conv_pad_w);
        // Holds for the causal cases too: their rows are uneven or one-sided in general, so they
        // are expected in the block's padding.
        EXPECT_EQ(block.conv.pad_h, 0u);
        // Fatal on a mismatch, because the comparisons below dereference both optionals.
        ASSERT_EQ(block.padding.has_value(), c.padding.has_value());
        if (c.padding) {
            EXPECT_EQ(block.padding->pad_left, c.padding->pad_left);
            EXPECT_EQ(block.padding->pad_right, c.padding->pad_right);
            EXPECT_EQ(block.padding->pad_top, c.padding->pad_top);
            EXPECT_EQ(block.padding->pad_bottom, c.padding->pad_bottom);
        }
    }
}

// Every malformed record or unusable setting is refused when the layer is
// built, with the engine's text, before anything reads the weights.
TEST(LayerConstructionTest, MalformedParametersAreRefusedWithTheirText)
{
    // The builders capture this by reference and run later in the loop, so it is declared before
    // the table and lives as long as the test.
    Weights w;
    struct Case {
        const char* expected; // nullptr: any Error
        // Construction is deferred so that the exception is thrown inside the loop's try block,
        // not while the table is being filled.
        std::function<void()> build;
    };
    const std::vector<Case> cases = {
        {"Conv2dNormAct is configured with a separable layer but no weights were provided",
         [&] {
             Conv2dNormActParams p;
             // The shape is right for 4 depthwise groups (4 / 4 * 1 * 3 = 3), which leaves the
             // absent pointwise weights as the only defect.
             p.conv.weight = w.make({4, 3});
             auto c = config(1, 3, 4, 4);
             c.separable = true;
             Conv2dNormAct::make(c, p);
         }},
        {"Conv2dNormAct is configured with a norm layer but no weights were provided",
         [&] {
             Conv2dNormActParams p;
             // A dense 1x3 kernel over 4 channels needs 4 * 1 * 3 = 12 columns, so the convolution
             // is well formed and only the norm record is absent.
             p.conv.weight = w.make({4, 12});
             auto c = config(1, 3, 4, 4);
             c.norm = true;
             Conv2dNormAct::make(c, p);
         }},
        {nullptr, [&] { // stride 0 would divide by zero
             Conv2dNormActParams p;
             p.conv.weight = w.make({4, 12});
             auto c = config(1, 3, 4, 4);
             c.stride_w = 0;
             Conv2dNormAct::make(c, p);
         }},
        {nullptr, [&] { // zero kernel
             Conv2dNormActParams p;
             // The width agrees with the kernel, 4 * 1 * 0 = 0, so a shape comparison alone would
             // accept this record; the zero kernel itself has to be refused.
             p.conv.weight = w.make({4, 0});
             Conv2dNormAct::make(config(1, 0, 4, 4), p);
         }},
        {nullptr, [&] { // weight narrower than the kernel needs
             Conv2dNormActParams p;
             // One column short of the 12 that the kernel reads.
             p.conv.weight = w.make({4, 11});
             Conv2dNormAct::make(config(1, 3, 4, 4), p);
         }},
        {nullptr, [&] { // lookahead not below the kernel
             Conv2dNormActParams p;
             p.conv.weight = w.make({4, 8});
             auto c = config(2, 1, 4, 4);
             c.causal_pad_h = true;
             // A kernel of 2 has one causal row to distribute. Lookahead 2 would leave 2 - 1 - 2 =
             // -1 rows on top, which would wrap around in unsigned arithmetic.
             c.lookahead = 2;
             Conv2dNormAct::make(c, p);
         }},
        {nullptr, [&] { // batch-norm vectors shorter than the channels
             Conv2dNormActParams p;
             p.conv.weight = w.make({4, 12});
             p.norm = w.norm(3);
             auto c = config(1, 3, 4, 4);
             c.norm = true;
             Conv2dNormAct::make(c, p);
         }},
        {nullptr, [&] { // groups 0
             Tensor weight = w.make({4, 4});
             Conv2d conv;
             conv.weight = &weight;
             conv.in_channels = 4;
             conv.out_channels = 4;
             conv.groups = 0;
             // The groups are set on the convolution directly, so validate() is called by hand
             // here instead of being reached through a block's make.
             conv.validate();
         }},
        {"GruParams missing layer parameters",
         [&] {
             GruParams p;
             // The configuration asks for two layers and only the first slot is filled. Its
             // weights are well formed: 3 * hidden = 6 columns for a hidden size of 2.
             p.layers[0] = GruLayerParams{w.make({2, 6}), w.make({2, 6}), std::nullopt, std::nullopt};
             Gru::make({2, 2, 2, false, false}, p);
         }},
        {"GRU layer was configured with bias but no input-hidden bias was provided",
         [&] {
             GruParams p;
             // The fifth configuration value turns bias on. Only the input-hidden bias is left
             // out, and the next case leaves out the other one, so each message is tied to its own
             // vector.
             p.layers[0] = GruLayerParams{w.make({2, 6}), w.make({2, 6}), std::nullopt, w.make({6})};
             Gru::make({2, 2, 1, false, true}, p);
         }},
        {"GRU layer was configured with bias but no hidden-hidden bias was provided",
         [&] {
             GruParams p;
             p.layers[0] = GruLayerParams{w.make({2, 6}), w.make({2, 6}), w.make({6}), std::nullopt};
             Gru::make({2, 2, 1, false, true}, p);
         }},
        {nullptr, [&] { Gru::make({2, 2, 5, false, false}, GruParams{}); }},
        {nullptr, [&] { // hidden-hidden weight of the wrong width
             GruParams p;
             // The hidden-hidden weight has 5 columns where 3 * 2 = 6 are needed; the input-hidden
             // weight is correct.
             p.layers[0] = GruLayerParams{w.make({2, 6}), w.make({2, 5}), std::nullopt, std::nullopt};
             Gru::make({2, 2, 1, false, false}, p);
         }},
        {"Params should exist",
         [&] {
             GroupedLinearParams p;
             p.layers[0] = LinearParams{w.make({2, 2}), std::nullopt};
             // Two records are present for two groups, but the second sits in slot 5 and slot 1 is
             // empty. Counting the filled slots would miss this; the groups need the leading
             // slots.
             p.layers[5] = LinearParams{w.make({2, 2}), std::nullopt};
             GroupedLinear::make({4, 4, 2}, p);
         }},
        {nullptr, [&] { GroupedLinear::make({4, 4, 0}, GroupedLinearParams{}); }},
        {nullptr, [&] { GroupedLinear::make({18, 9, 9}, GroupedLinearParams{}); }},
        {"SqueezedGru is configured with an output layer but no weights were provided",
         [&] {
             SqueezedGruParams p;
             p.input_linear.layers[0] = LinearParams{w.make({2, 2}), std::nullopt};
             // The input projection and the GRU are complete, so that construction gets as far as
             // the output layer, whose weights are the missing part.
             p.gru.layers[0] = GruLayerParams{w.make({2, 6}), w.make({2, 6}), w.make({6}), w.make({6})};
             SqueezedGruConfig c;
             c.output_layer = true;
             c.output_size = 2;
             c.num_layers = 1;
             c.input_size = 2;
             c.hidden_size = 2;
             SqueezedGru::make(c, p);
         }},
        {"Unsupported activation",
         [&] {
             Conv2dNormActParams p;
             // Each row has 2 * 3 = 6 weights, and there are 4 rows for 2 output channels because
             // pixel shuffling trades extra channels for resolution. The shape fits, so the
             // activation is what gets refused.
             p.conv.weight = w.make({4, 6});
             PixelShuffleConfig c;
             c.kernel_w = 3;
             c.in_channels = 2;
             c.out_channels = 2;
             c.activation = Activation::Tanh;
             Conv2dNormActPixelShuffle::make(c, p);
         }},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The rows have no names of their own, so a failure is reported by its index in the table.
        SCOPED_TRACE(i);
        try {
            cases[i].build();
            ADD_FAILURE() << "built a malformed layer";
        } catch (const Error& e) {
            // A null text accepts any Error. An exception of another type is not caught here and
            // fails the test.
            if (cases[i].expected != nullptr) {
                EXPECT_STREQ(e.what(), cases[i].expected);
            }
        }
    }
}

// The expected factor is 1 / sqrt(0 + 1e-5), about 316.2, applied by multiplication. The
// comparison is exact, so dividing by the square root instead could round differently. The input
// -3 is the one that can show it, since doubling a float is exact either way.
TEST(LayerForwardTest, BatchNormWithZeroVarianceTakesTheReciprocalFirst)
{
    std::vector<float> one = {1.0f}, zero = {0.0f}, x = {2.0f, -3.0f};
    BatchNorm2dParams p{Tensor::borrowed(one.data(), {1}), Tensor::borrowed(zero.data(), {1}),
                        Tensor::borrowed(zero.data(), {1}), Tensor::borrowed(zero.data(), {1})};
    const BatchNorm2d bn = BatchNorm2d::make(p, 1);
    auto arena = Arena::create(0, 0, 1024);
    Tensor y = bn.forward(Tensor::borrowed(x.data(), {1, 1, 1, 2}), *arena);
    // Computed in float and in the same order as the expected layer arithmetic; working in double
    // would change the last bits.
    const float scale = 1.0f / std::sqrt(1e-5f);
    EXPECT_EQ(y.data()[0], 0.0f + scale * 2.0f);
    EXPECT_EQ(y.data()[1], 0.0f + scale * -3.0f);
}

TEST(LayerForwardTest, InputsOfTheWrongRankOrWidthAreRefused)
{
    Weights w;
    auto arena = Arena::create(1024, 4096, 4096);
    GroupedLinearParams gp;
    gp.layers[0] = LinearParams{w.make({4, 2}), std::nullopt};
    const GroupedLinear gl = GroupedLinear::make({4, 2, 1}, gp);
    // Sixteen values are enough for each shape tried below, the largest being {1, 1, 4, 4} and {4,
    // 4}.
    std::vector<float> x(16, 1.0f);
    try {
        // The last extent is 4, as the layer wants, so the rank is the only thing wrong.
        gl.forward(*arena, Tensor::borrowed(x.data(), {1, 1, 4, 4}));
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "4-dimensional inputs are not supported");
    }
    // Three features where the layer reads four.
    EXPECT_THROW(gl.forward(*arena, Tensor::borrowed(x.data(), {2, 3})), Error);

    Conv2dNormActParams cp;
    cp.conv.weight = w.make({2, 3});
    const Conv2dNormAct conv = Conv2dNormAct::make(config(1, 3, 1, 2), cp);
    EXPECT_THROW(conv.forward(Tensor::borrowed(x.data(), {4, 4}), *arena), Error);
    EXPECT_THROW(conv.forward(Tensor::borrowed(x.data(), {1, 2, 2, 4}), *arena), Error); // 2 channels, not 1
    // Checked after all the refused calls, linear and convolution alike: a call that throws must
    // leave nothing taken from these two regions.
    EXPECT_EQ(arena->stack.used(), 0u);
    EXPECT_EQ(arena->heap.used(), 0u);
}

// A streaming step (one row) runs each group through its packed weight: one
// packing per group for the parameter record, shared by every layer built
// from it, held as halves where every weight of the group is a half. Its
// output is the one the rows of a longer input get (weights and inputs of a
// few bits: every sum exact in any order).
TEST(GroupedLinearTest, OneRowGoesThroughTheRecordsPackingOfEachGroup)
{
    const std::uint64_t in = 4, out = 3; // per group
    // The bias holds both groups back to back: the first three values belong to group 0 and the
    // last three to group 1.
    std::vector<float> halves(in * out), wider(in * out), bias{1.0f, -2.0f, 0.25f, 0.5f, 0.0f, -1.0f};
    for (std::size_t i = 0; i < halves.size(); ++i) {
        // The remainder is converted to int before the subtraction, because 0 - 3 would wrap in an
        // unsigned type. The values are quarters from -0.75 to 0.75, which a half stores exactly.
        halves[i] = static_cast<float>(static_cast<int>(i % 7) - 3) * 0.25f;
        wider[i] = static_cast<float>(static_cast<int>(i % 5) - 2) * (1.0f + 0x1p-12f); // 13 bits: no half
    }
    GroupedLinearParams p;
    p.layers[0] = LinearParams{Tensor::borrowed(halves.data(), {in, out}), Tensor::borrowed(bias.data(), {out})};
    p.layers[1] = LinearParams{Tensor::borrowed(wider.data(), {in, out}), Tensor::borrowed(bias.data() + out, {out})};
    const GroupedLinear first = GroupedLinear::make({2 * in, 2 * out, 2}, p);
    const GroupedLinear second = GroupedLinear::make({2 * in, 2 * out, 2}, p);
    for (std::uint64_t g = 0; g < 2; ++g) {
        // Fatal when absent, because the packings are dereferenced after the loop. The next check
        // compares addresses, not contents: two layers built from one record must share the same
        // packing.
        ASSERT_TRUE(first.packed[g] != nullptr);
        EXPECT_EQ(first.packed[g].get(), second.packed[g].get()) << g;
    }
    EXPECT_TRUE(first.packed[0]->half());
    EXPECT_FALSE(first.packed[1]->half());

    const std::vector<float> x{1.0f, -2.0f, 3.0f, 0.5f, 2.0f, 1.0f, -1.0f, 4.0f};
    std::vector<float> two_rows(x);
    // The second row is the first one reversed, so that its outputs differ and taking the wrong
    // row would show.
    two_rows.insert(two_rows.end(), x.rbegin(), x.rend());
    auto arena = Arena::create(4096, 4096, 4096);
    const Tensor one = first.forward(*arena, Tensor::borrowed(const_cast<float*>(x.data()), {1, 1, 2 * in}));
    const Tensor both = first.forward(*arena, Tensor::borrowed(two_rows.data(), {2, 2 * in}));
    for (std::uint64_t j = 0; j < 2 * out; ++j) {
        // Output 4 of 6 is g = 1, k = 1: it reads x[4..7] and column 1 of the second weight. For
        // output 0 the sum is 1 * -0.75 + -2 * 0 + 3 * 0.75 + 0.5 * -0.25 = 1.375, and the bias of
        // 1 makes it 2.375.
        const std::uint64_t g = j / out, k = j % out;
        double want = bias[j];
        for (std::uint64_t q = 0; q < in; ++q) {
            want += static_cast<double>(x[g * in + q]) * (g == 0 ? halves : wider)[q * out + k];
        }
        // Row 0 of the two-row result holds the same input as the single row, and the two must
        // agree to the last bit.
        EXPECT_EQ(one.data()[j], both.data()[j]) << j;
        EXPECT_NEAR(one.data()[j], want, 1e-6) << j;
    }
}

// Dense convolutions the direct kernel runs (output channels in sixteens; at
// least 128 terms per output, or fewer than 16 positions) against sums in
// double, within the bound of a float sum of that many terms: strides,
// dilations and padding in both axes, position counts that leave a partial
// tile, channel counts that leave a partial group of 64.
TEST(LayerForwardTest, DirectDenseConvolutionMatchesTheSumsItComputes)
{
    struct Case {
        // In order: input and output channels, kernel height and width, input height and width,
        // then strides, paddings and dilations, each as a height and width pair.
        std::uint64_t C, O, kh, kw, H, W, sh, sw, ph, pw, dh, dw;
    };
    const Case cases[] = {
        {64, 64, 1, 3, 1, 32, 1, 2, 0, 1, 1, 1},  // the encoder's strided block
        {64, 64, 1, 3, 1, 8, 1, 1, 0, 1, 1, 1},   // eight positions: tiles of four
        {64, 128, 1, 3, 1, 13, 1, 1, 0, 1, 1, 1}, // two groups of 64, 13 positions
        {16, 48, 3, 3, 4, 7, 2, 1, 1, 2, 1, 2},   // three sixteens, kh > 1, both paddings
        {40, 16, 2, 2, 5, 5, 1, 3, 2, 0, 2, 1},   // padding rows only, stride 3
        {128, 80, 1, 1, 2, 3, 1, 1, 0, 0, 1, 1},  // 1x1, a group of 64 and one of 16
        // Short sums over fewer positions than a vector holds: the narrowest
        // layers' pointwise convolutions, and a 1x3 of 24 terms.
        {64, 64, 1, 1, 1, 6, 1, 1, 0, 0, 1, 1},
        {64, 128, 1, 1, 1, 12, 1, 1, 0, 0, 1, 1},
        {8, 32, 1, 3, 1, 5, 1, 1, 0, 1, 1, 1},
    };
    // The seed is fixed so that failures repeat. One generator runs through all the cases, so
    // inserting or reordering a case changes the data of those after it.
    std::mt19937 rng(11);
    std::normal_distribution<float> dist;
    const double eps = std::numeric_limits<float>::epsilon();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.C << "->" << c.O << " k" << c.kh << "x" << c.kw << " " << c.H << "x"
                                        << c.W);
        // The number of terms in one output, which is also the length of a weight row: 64 * 1 * 3
        // = 192 for the first case. It sets the error bound further down.
        const std::uint64_t K = c.C * c.kh * c.kw;
        std::vector<float> w(c.O * K), b(c.O), x(c.C * c.H * c.W);
        for (auto* v : {&w, &b, &x}) {
            for (float& e : *v) {
                e = dist(rng);
            }
        }
        // The convolution keeps pointers to these two tensors, so they have to stay alive until
        // its forward pass is done.
        const Tensor weight = Tensor::borrowed(w.data(), {c.O, K});
        const Tensor bias = Tensor::borrowed(b.data(), {c.O});
        Conv2d conv;
        conv.weight = &weight;
        conv.bias = &bias;
        conv.in_channels = c.C;
        conv.out_channels = c.O;
        conv.kernel_h = c.kh;
        conv.kernel_w = c.kw;
        conv.stride_h = c.sh;
        conv.stride_w = c.sw;
        conv.pad_h = c.ph;
        conv.pad_w = c.pw;
        conv.dilation_h = c.dh;
        conv.dilation_w = c.dw;
        // Called once the shape, strides and weights are all in place; the check below looks at
        // the weight_t it leaves behind.
        conv.prepare();
        __builtin_cpu_init();
        // Only processors with both features must have weight_t. On others this check is skipped,
        // and the numerical comparison still runs.
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma")) {
            EXPECT_TRUE(conv.weight_t != nullptr);
        }
        auto arena = Arena::create(0, 1 << 20, 1 << 20);
        Tensor y = conv.forward(Tensor::borrowed(x.data(), {c.C, c.H, c.W}), *arena);
        // The usual output extent, with the integer division dropping a step that does not fit. In
        // the first case the width is (32 + 2 - 2 - 1) / 2 + 1 = 16.
        const std::uint64_t Ho = (c.H + 2 * c.ph - c.dh * (c.kh - 1) - 1) / c.sh + 1;
        const std::uint64_t Wo = (c.W + 2 * c.pw - c.dw * (c.kw - 1) - 1) / c.sw + 1;
        // Fatal, because the loops below index the result by these extents.
        ASSERT_EQ(y.element_count(), c.O * Ho * Wo);
        for (std::uint64_t o = 0; o < c.O; ++o) {
            for (std::uint64_t oh = 0; oh < Ho; ++oh) {
                for (std::uint64_t ow = 0; ow < Wo; ++ow) {
                    // The sum of absolute terms is kept beside the sum itself: when large terms
                    // cancel, the rounding error follows their size and not that of the small
                    // result.
                    double sum = 0.0, mag = 0.0;
                    for (std::uint64_t ci = 0; ci < c.C; ++ci) {
                        for (std::uint64_t i = 0; i < c.kh; ++i) {
                            for (std::uint64_t j = 0; j < c.kw; ++j) {
                                // Signed, because padding puts positions before the input. In the
                                // first case, output column 0 starts at column -1, and column 15
                                // ends at 15 * 2 + 2 - 1 = 31, the last one.
                                const auto r = static_cast<std::int64_t>(oh * c.sh + i * c.dh) -
                                               static_cast<std::int64_t>(c.ph);
                                const auto q = static_cast<std::int64_t>(ow * c.sw + j * c.dw) -
                                               static_cast<std::int64_t>(c.pw);
                                // Padding counts as zeros, so a position outside the input simply
                                // adds no term.
                                if (r < 0 || q < 0 || r >= static_cast<std::int64_t>(c.H) ||
                                    q >= static_cast<std::int64_t>(c.W)) {
                                    continue;
                                }
                                // A weight row runs over input channels, then kernel rows, then
                                // kernel columns. With 16 inputs and a 3x3 kernel, output 1,
                                // channel 2, row 1, column 0 is at 144 + (2 * 3 + 1) * 3 = 165.
                                const double t = static_cast<double>(w[o * K + (ci * c.kh + i) * c.kw + j]) *
                                                 x[(ci * c.H + static_cast<std::uint64_t>(r)) * c.W +
                                                   static_cast<std::uint64_t>(q)];
                                sum += t;
                                mag += std::fabs(t);
                            }
                        }
                    }
                    const float got = y.data()[(o * Ho + oh) * Wo + ow];
                    // With 192 terms the allowance is 384 float epsilons, about 4.6e-5 of the
                    // summed magnitudes. The constant keeps it above zero when those are tiny or
                    // all positions fall in the padding.
                    ASSERT_NEAR(got, sum + b[o], 2.0 * static_cast<double>(K) * eps * mag + 1e-6)
                        << "output " << o << " at " << oh << "," << ow;
                }
            }
        }
        y.drop();
    }
}

// One frame through every layer kind allocates nothing outside the arena.
TEST(LayerForwardTest, ForwardPassesAllocateNothing)
{
    Weights w;
    auto arena = Arena::create(4096, 1 << 16, 1 << 16);

    Conv2dNormActParams cp;
    // Separable with 4 channels on both sides gives 4 groups, so each row has 1 * 2 * 3 = 6
    // weights.
    cp.conv.weight = w.make({4, 6});
    cp.pointwise = Conv2dParams{w.make({4, 4}), w.make({4})};
    cp.norm = w.norm(4);
    auto cfg = config(2, 3, 4, 4);
    cfg.separable = true;
    cfg.norm = true;
    cfg.same_pad_w = true;
    cfg.causal_pad_h = true;
    cfg.activation = Activation::Tanh;
    const Conv2dNormAct conv = Conv2dNormAct::make(cfg, cp);

    Conv2dNormActParams dense;
    dense.conv.weight = w.make({3, 4 * 3});
    const Conv2dNormAct grouped_free = Conv2dNormAct::make(config(1, 3, 4, 3), dense);

    SqueezedGruParams sp;
    // With two groups, 4 inputs and 6 hidden units split into 2 and 3 per group. The GRU itself is
    // not grouped: its weights span all 6 units and 3 * 6 = 18 columns.
    sp.input_linear.layers[0] = LinearParams{w.make({2, 3}), w.make({3})};
    sp.input_linear.layers[1] = LinearParams{w.make({2, 3}), w.make({3})};
    for (int l = 0; l < 2; ++l) {
        sp.gru.layers[l] = GruLayerParams{w.make({6, 18}), w.make({6, 18}), w.make({18}), w.make({18})};
    }
    sp.output_linear = GroupedLinearParams{};
    // The way back takes 3 hidden units per group to 2 outputs, which makes the 4 outputs
    // configured below.
    sp.output_linear->layers[0] = LinearParams{w.make({3, 2}), std::nullopt};
    sp.output_linear->layers[1] = LinearParams{w.make({3, 2}), std::nullopt};
    SqueezedGruConfig sc;
    sc.output_layer = true;
    sc.output_size = 4;
    sc.num_layers = 2;
    sc.groups = 2;
    sc.batch_first = true;
    sc.relu = true;
    sc.input_size = 4;
    sc.hidden_size = 6;
    // Not const, unlike the other layers here, because a GRU carries its state from one frame to
    // the next.
    SqueezedGru squeezed = SqueezedGru::make(sc, sp);

    Conv2dNormActParams pp;
    pp.conv.weight = w.make({4, 3});
    pp.pointwise = Conv2dParams{w.make({4, 4}), std::nullopt};
    pp.norm = w.norm(4);
    PixelShuffleConfig pc;
    pc.kernel_w = 3;
    pc.in_channels = 4;
    pc.out_channels = 2;
    pc.separable = true;
    pc.activation = Activation::ReLU;
    const Conv2dNormActPixelShuffle shuffle = Conv2dNormActPixelShuffle::make(pc, pp);

    // The 96 values fill the largest input, {1, 4, 3, 8}; the smaller ones borrow the front of the
    // same buffer.
    std::vector<float> x(4 * 3 * 8, 0.25f);
    auto frame = [&] {
        Tensor a = conv.forward(Tensor::borrowed(x.data(), {1, 4, 3, 8}), *arena);
        // The first result is moved into the next layer, so it is not dropped here. The other
        // results are dropped before the next layer runs, which lets the arena reuse their memory.
        Tensor b = grouped_free.forward(std::move(a), *arena);
        b.drop();
        Tensor c = squeezed.forward(*arena, Tensor::borrowed(x.data(), {1, 1, 4}));
        c.drop();
        Tensor d = shuffle.forward(*arena, Tensor::borrowed(x.data(), {1, 4, 1, 6}));
        d.drop();
        Tensor e = ComplexSpectrogramFilter::forward(*arena, Tensor::borrowed(x.data(), {1, 2, 6, 3}),
                                                     Tensor::borrowed(x.data(), {1, 2, 6, 3}));
        e.drop();
    };
    frame(); // the first frame takes the GRU state from the bump region
    // Created only after the first frame, so start-up allocations are not counted. Two frames
    // follow, to cover repeated steps with the state already in place.
    hcx::testing::AllocationGuard counter;
    frame();
    frame();
    EXPECT_EQ(counter.allocations(), 0u);
    // The bump region is left out because the GRU state stays there between frames; the other two
    // must be empty once the results are dropped.
    EXPECT_EQ(arena->stack.used(), 0u);
    EXPECT_EQ(arena->heap.used(), 0u);
}

} // namespace
} // namespace tessel
