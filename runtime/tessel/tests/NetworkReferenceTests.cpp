// The DeepFilterNet and FastEnhancer networks against the NumPy reference:
// each case's weights go through the model writer into a model file with
// exactly measured arenas, the file is decoded, and the network is stepped one
// frame at a time over a shifting history, as the model runner drives it.

#include "AllocationGuard.h"
#include "ReferenceCases.h"

#include "arenasizer/ArenaSizer.h"
#include "hcxmodel/ModelFile.h"
#include "modelwriter/ModelWriter.h"
#include "networkfixtures/NetworkFixture.h"
#include "networkfixtures/NetworkStepper.h"

#include "tessel/DeepFilterNet.h"
#include "tessel/Error.h"
#include "tessel/FastEnhancer.h"
#include "tessel/KernelVariant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <variant>

namespace {

using tessel::testing::ReferenceCase;

using hcx::networkfixtures::NetworkCase;

std::string network_dir()
{
    return hcx::networkfixtures::caseDirectory();
}

// A case and its model file, loaded once per test binary (the large one
// takes a moment to measure).
struct Loaded {
    ReferenceCase c;
    std::vector<std::uint8_t> model;
};

const Loaded& load(const NetworkCase& nc)
{
    static std::map<std::string, std::unique_ptr<Loaded>> cache;
    auto& slot = cache[nc.name];
    if (!slot) {
        auto c = hcx::networkfixtures::loadCase(nc);
        auto model = hcx::networkfixtures::modelFromCase(c, nc.kind, nc.name);
        slot = std::make_unique<Loaded>(Loaded{std::move(c), std::move(model)});
    }
    return *slot;
}

using Stepper = hcx::networkfixtures::NetworkStepper;

std::vector<float> input_frame(const ReferenceCase& c, std::uint64_t i)
{
    const auto& a = c.array("frames");
    const std::uint64_t n = a.dims[1] * a.dims[2];
    return {a.values.begin() + static_cast<std::ptrdiff_t>(i * n),
            a.values.begin() + static_cast<std::ptrdiff_t>((i + 1) * n)};
}

class NetworkReference : public ::testing::TestWithParam<NetworkCase> {};

// Every frame of the run, recurrent state carried along, matches the float64
// reference to single-precision accuracy relative to the frame's scale.
TEST_P(NetworkReference, MatchesTheReferenceFrameAfterFrame)
{
    const Loaded& l = load(GetParam());
    Stepper net(l.model);
    const auto& expect = l.c.array("expect");
    const std::uint64_t n = expect.dims[0];
    const std::uint64_t F = net.bins();
    ASSERT_GE(n, 100u);
    ASSERT_EQ(expect.dims[2], F);
    const bool fast = GetParam().kind == "fast_enhancer";
    for (std::uint64_t i = 0; i < n; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        auto frame = input_frame(l.c, i);
        const float vad = net.step(frame.data());
        const float* want = expect.values.data() + i * 2 * F;
        float scale = 0.0f;
        for (std::uint64_t k = 0; k < 2 * F; ++k) {
            scale = std::max(scale, std::fabs(want[k]));
        }
        const float tolerance = 2e-4f * std::max(scale, 1e-3f);
        std::uint64_t bad = 0;
        for (std::uint64_t k = 0; k < 2 * F; ++k) {
            if (!(std::fabs(frame[k] - want[k]) <= tolerance)) {
                if (bad++ < 3) {
                    ADD_FAILURE() << "value " << k << ": got " << frame[k] << ", want " << want[k];
                }
            }
        }
        ASSERT_EQ(bad, 0u);
        if (fast) {
            EXPECT_EQ(frame[F - 1], 0.0f);
            EXPECT_EQ(frame[2 * F - 1], 0.0f);
        }
        if (l.c.has("expect_vad")) {
            const float want_vad = l.c.array("expect_vad").values[i];
            ASSERT_NEAR(vad, want_vad, 1e-4f);
            ASSERT_GE(vad, 0.0f);
            ASSERT_LE(vad, 1.0f);
        } else {
            ASSERT_EQ(vad, -1.0f);
        }
    }
}

// A reset brings back the state right after construction: the same frames
// give bit-identical outputs again.
TEST_P(NetworkReference, ResetReproducesTheFirstRun)
{
    const Loaded& l = load(GetParam());
    Stepper net(l.model);
    constexpr std::uint64_t kFrames = 12;
    std::vector<std::vector<float>> first;
    std::vector<float> first_vad;
    for (std::uint64_t i = 0; i < kFrames; ++i) {
        auto frame = input_frame(l.c, i);
        first_vad.push_back(net.step(frame.data()));
        first.push_back(frame);
    }
    net.reset();
    for (std::uint64_t i = 0; i < kFrames; ++i) {
        auto frame = input_frame(l.c, i);
        EXPECT_EQ(net.step(frame.data()), first_vad[i]);
        ASSERT_EQ(frame, first[i]) << "frame " << i;
    }
}

// After the first frame has placed the recurrent states, frames take nothing
// from the general-purpose allocator, and every arena region is free again
// after each one.
TEST_P(NetworkReference, FramesAllocateNothing)
{
    const Loaded& l = load(GetParam());
    Stepper net(l.model);
    auto frame = input_frame(l.c, 0);
    net.step(frame.data());
    const std::uint64_t bump = net.arena().bump.used();
    std::size_t allocations = 0;
    {
        hcx::testing::AllocationGuard counter;
        for (std::uint64_t i = 1; i < 6; ++i) {
            net.step(frame.data());
        }
        allocations = counter.allocations();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(net.arena().bump.used(), bump);
    EXPECT_EQ(net.arena().stack.used(), 0u);
    EXPECT_EQ(net.arena().heap.used(), 0u);
}

// The declared sizes are exact: they run, and any region one byte smaller
// is refused with an engine error rather than overrun.
TEST_P(NetworkReference, DeclaredArenaSizesAreExact)
{
    const Loaded& l = load(GetParam());
    Stepper net(l.model);
    const auto& d = net.definition();
    const hcx::arenasizer::ArenaSizes exact{d.bump_arena_size, d.stack_arena_size, d.heap_arena_size};
    EXPECT_GT(exact.bump, 0u);
    EXPECT_GT(exact.stack, 0u);
    EXPECT_GT(exact.heap, 0u);
    EXPECT_NO_THROW(hcx::arenasizer::verify(net.model(), exact));
    EXPECT_EQ(hcx::arenasizer::measure(net.model()), exact);
    for (int region = 0; region < 3; ++region) {
        SCOPED_TRACE("region " + std::to_string(region));
        auto smaller = exact;
        (region == 0 ? smaller.bump : region == 1 ? smaller.stack : smaller.heap) -= 1;
        EXPECT_THROW(hcx::arenasizer::verify(net.model(), smaller), tessel::Error);
    }
}

// A model is sized once, on whatever processor exports it, and runs on every
// other: under each kernel variant this processor can run (each as a
// processor with no more than it would), the declared arenas hold, nothing
// smaller would, and the frames still match the reference.
TEST_P(NetworkReference, DeclaredArenasHoldUnderEveryKernelVariant)
{
    const Loaded& l = load(GetParam()); // sized under the widest variant
    struct Restore {
        ~Restore() { tessel::force_kernel_variant(tessel::widest_kernel_variant()); }
    } restore;
    const auto& expect = l.c.array("expect");
    for (const tessel::KernelVariant variant : tessel::kKernelVariants) {
        SCOPED_TRACE(tessel::kernel_variant_name(variant));
        if (!tessel::force_kernel_variant(variant)) {
            continue; // beyond this processor
        }
        std::unique_ptr<Stepper> net;
        ASSERT_NO_THROW(net = std::make_unique<Stepper>(l.model));
        const auto& d = net->definition();
        const hcx::arenasizer::ArenaSizes declared{d.bump_arena_size, d.stack_arena_size, d.heap_arena_size};
        EXPECT_EQ(hcx::arenasizer::measure(net->model()), declared);
        EXPECT_EQ(tessel::kernel_variant(), variant) << "the sizer puts back the variant it found";
        const std::uint64_t F = net->bins();
        for (std::uint64_t i = 0; i < 4; ++i) {
            auto frame = input_frame(l.c, i);
            net->step(frame.data());
            const float* want = expect.values.data() + i * 2 * F;
            float scale = 1e-3f;
            for (std::uint64_t k = 0; k < 2 * F; ++k) {
                scale = std::max(scale, std::fabs(want[k]));
            }
            for (std::uint64_t k = 0; k < 2 * F; ++k) {
                ASSERT_LE(std::fabs(frame[k] - want[k]), 2e-4f * scale) << "frame " << i << " value " << k;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, NetworkReference, ::testing::ValuesIn(hcx::networkfixtures::networkCases()),
                         [](const auto& info) { return info.param.name; });

// ---- construction refuses parameters the forward pass cannot run ----

struct Refusal {
    const char* name;
    const char* case_name;
    std::uint64_t bins;
    std::function<void(tessel::DeepFilterNetParams&)> dfn;
    std::function<void(tessel::FastEnhancerParams&)> fe;
    const char* message;
};

TEST(NetworkConstruction, RefusesParametersTheForwardPassCannotRun)
{
    using D = tessel::DeepFilterNetParams;
    using E = tessel::FastEnhancerParams;
    const std::vector<Refusal> table = {
        {"dfn other transform", "dfn_separable_small", 257, nullptr, nullptr, "mismatched transform sizes"},
        {"dfn params fft", "dfn_separable_small", 481, [](D& p) { p.fft_size = 512; }, nullptr,
         "mismatched transform sizes"},
        {"dfn transposed", "dfn_separable_small", 481, [](D& p) { p.upsample_conv = tessel::UpsampleConv::Transposed; },
         nullptr, "not implemented: Transposed upsampling convolution not supported yet"},
        {"dfn sigmoid taps", "dfn_separable_small", 481,
         [](D& p) { p.df_activation = tessel::Activation::Sigmoid; }, nullptr,
         "Unsupported activation Sigmoid in DfDecoder"},
        {"dfn vad without decoder", "dfn_separable_small", 481,
         [](D& p) { p.vad = tessel::VadConfig{0, 4, 1, 3, 1, 0}; }, nullptr, "Expected VAD decoder params"},
        {"dfn lookahead past order", "dfn_separable_small", 481, [](D& p) { p.df_lookahead = p.df_order; }, nullptr,
         "df_lookahead"},
        {"dfn window before history", "dfn_separable_small", 481, [](D& p) { p.input_kernel.time = 9; }, nullptr,
         "encoder window"},
        {"dfn missing separable weights", "dfn_separable_small", 481, [](D& p) { p.erb_conv1.pointwise.reset(); },
         nullptr, "Conv2dNormAct is configured with a separable layer but no weights were provided"},
        {"fe other transform", "fe_small", 257, nullptr, nullptr, "mismatched transform sizes"},
        {"fe stride 0", "fe_small", 481, nullptr, [](E& p) { p.freq_stride = 0; }, "freq_stride"},
        {"fe decoder deeper than encoder", "fe_small", 481, nullptr, [](E& p) { p.decoder_layers = 4; },
         "Iterator should have enough items in it"},
        {"fe missing encoder block", "fe_small", 481, nullptr, [](E& p) { p.encoder_block_params[1].reset(); },
         "Params should exist"},
        {"fe missing rnn block", "fe_small", 481, nullptr, [](E& p) { p.rnn_block_params[1].reset(); },
         "Item should exist"},
        {"fe history shorter than lookahead", "fe_small", 481, nullptr, [](E& p) { p.frames = 1; }, "lookahead"},
    };
    for (const auto& r : table) {
        SCOPED_TRACE(r.name);
        const bool dfn = std::string(r.case_name).rfind("dfn", 0) == 0;
        const auto c = ReferenceCase::load(network_dir() + "/" + (dfn ? "deep_filter_net." : "fast_enhancer.") +
                                           r.case_name + ".bin");
        hcx::modelwriter::DataRegion region(c.float_count() + 16 * c.array_count());
        try {
            if (dfn) {
                auto p = hcx::networkfixtures::deepFilterNetParams(c, region);
                if (r.dfn) {
                    r.dfn(p);
                }
                tessel::DeepFilterNet::make(p, r.bins);
            } else {
                auto p = hcx::networkfixtures::fastEnhancerParams(c, region);
                if (r.fe) {
                    r.fe(p);
                }
                tessel::FastEnhancer::make(p, r.bins);
            }
            ADD_FAILURE() << "built";
        } catch (const tessel::Error& e) {
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
        }
    }
}

} // namespace
