// Both enhancement networks inside the processor: synthetic models of each
// kind (random weights, exact arena sizes, written by the model writer) go
// through the C interface at 48 kHz and come out as the NumPy reference's
// enhanced signal, hop after hop with the recurrent state carried along; the
// runner reports the reference's voice probability; no hop allocates.

#include "AllocationGuard.h"
#include "ProcessorTestSupport.h"

#include "arenasizer/ArenaSizer.h"
#include "hcx/runner/NetworkRunner.h"
#include "hcxmodel/LoadedModel.h"
#include "networkfixtures/NetworkFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>

namespace hcx {
namespace {

using networkfixtures::NetworkCase;

struct Loaded {
    tessel::testing::ReferenceCase c;
    modelwriter::AlignedBuffer model;
};

const Loaded& load(const NetworkCase& nc)
{
    static std::map<std::string, std::unique_ptr<Loaded>> cache;
    auto& slot = cache[nc.name];
    if (!slot) {
        auto c = networkfixtures::loadCase(nc);
        auto bytes = networkfixtures::modelFromCase(c, nc.kind, nc.name);
        slot = std::make_unique<Loaded>(Loaded{std::move(c), modelwriter::AlignedBuffer(bytes)});
    }
    return *slot;
}

constexpr std::size_t kHop = 480;

ModelPtr openModel(const Loaded& l)
{
    HcxModel* raw = nullptr;
    EXPECT_EQ(hcx_model_create_from_buffer(&raw, l.model.data(), l.model.size()), 0u);
    return ModelPtr(raw);
}

// A processor of the model at 48 kHz, mono, in fixed blocks of one hop.
ProcessorPtr openProcessor(HcxModel* model)
{
    HcxProcessor* raw = nullptr;
    EXPECT_EQ(hcx_processor_create(&raw, model), 0u);
    ProcessorPtr processor(raw);
    if (processor) {
        EXPECT_EQ(hcx_processor_initialize(processor.get(), 48000, 1, kHop, false), 0u);
    }
    return processor;
}

class NetworkProcessing : public ::testing::TestWithParam<NetworkCase> {};

// Mono 48 kHz audio in blocks of one hop through hcx_processor_process_
// interleaved: after the ring latency the output is the reference's wet
// signal (level 1, no smart mixer: all wet), and no call allocates.
TEST_P(NetworkProcessing, EnhancesThroughTheCInterfaceAsTheReferenceDoes)
{
    const Loaded& l = load(GetParam());
    const ModelPtr model = openModel(l);
    ASSERT_TRUE(model);
    const ProcessorPtr processor = openProcessor(model.get());
    ASSERT_TRUE(processor);

    const auto& audio = l.c.array("audio").values;
    const auto& expect = l.c.array("expect_audio").values;
    ASSERT_GE(audio.size() / kHop, 100u);
    // The wet path adds the transform's n - h and the model's delay hops on
    // top of the rings; the dry side is not mixed in at level 1.
    const std::size_t delay_hops = GetParam().kind == "deep_filter_net" ? l.c.cfg("df_lookahead") + 1 : 1;
    const std::size_t latency = testing::output_delay(processor.get()) - (960 + delay_hops * kHop - kHop);

    std::vector<float> out(audio.size());
    std::size_t allocations = 0;
    {
        testing::AllocationGuard guard;
        for (std::size_t at = 0; at + kHop <= audio.size(); at += kHop) {
            std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(at), kHop, out.begin() + static_cast<std::ptrdiff_t>(at));
            ASSERT_EQ(hcx_processor_process_interleaved(processor.get(), out.data() + at, 1, kHop), 0u);
        }
        allocations = guard.allocations();
    }
    EXPECT_EQ(allocations, 0u);

    for (std::size_t hop = 0; (hop + 1) * kHop + latency <= out.size(); ++hop) {
        SCOPED_TRACE("hop " + std::to_string(hop));
        float scale = 0.0f;
        for (std::size_t i = 0; i < kHop; ++i) {
            scale = std::max(scale, std::fabs(expect[hop * kHop + i]));
        }
        const float tolerance = 5e-4f * std::max(scale, 1e-3f);
        std::size_t bad = 0;
        for (std::size_t i = 0; i < kHop; ++i) {
            const float got = out[latency + hop * kHop + i];
            const float want = expect[hop * kHop + i];
            if (!(std::fabs(got - want) <= tolerance) && bad++ < 3) {
                ADD_FAILURE() << "sample " << i << ": got " << got << ", want " << want;
            }
        }
        ASSERT_EQ(bad, 0u);
    }
}

// A NaN or infinite input sample is silence to the processor: the stream
// that carries them comes out exactly as the one with zeros in their place,
// so nothing non-finite reaches the network's recurrent state (one NaN kept
// a FastEnhancer's output NaN until a reset).
TEST_P(NetworkProcessing, NonFiniteInputSamplesAreSilence)
{
    const Loaded& l = load(GetParam());
    const ModelPtr model = openModel(l);
    ASSERT_TRUE(model);
    auto run = [&](std::vector<float> audio) {
        const ProcessorPtr processor = openProcessor(model.get());
        for (std::size_t at = 0; at + kHop <= audio.size(); at += kHop)
            EXPECT_EQ(hcx_processor_process_interleaved(processor.get(), audio.data() + at, 1, kHop), 0u);
        return audio;
    };
    const auto& audio = l.c.array("audio").values;
    const std::size_t length = std::min<std::size_t>(audio.size() / kHop, 40) * kHop;
    std::vector<float> clean(audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(length));
    std::vector<float> hostile = clean;
    const std::pair<std::size_t, float> bad[] = {{1000, std::numeric_limits<float>::quiet_NaN()},
                                                 {5003, std::numeric_limits<float>::infinity()},
                                                 {9100, -std::numeric_limits<float>::infinity()}};
    for (const auto& [at, value] : bad) {
        clean[at] = 0.0f;
        hostile[at] = value;
    }
    const auto want = run(clean);
    const auto got = run(hostile);
    for (std::size_t i = 0; i < length; ++i) {
        ASSERT_TRUE(std::isfinite(got[i])) << "sample " << i;
        ASSERT_EQ(got[i], want[i]) << "sample " << i;
    }
}

// Processors made from one model share its packed recurrent weights but
// each keeps its own state: two of them fed different audio hop by hop, in
// turn, give exactly what each gives alone.
TEST_P(NetworkProcessing, ProcessorsOfOneModelKeepTheirOwnStates)
{
    const Loaded& l = load(GetParam());
    const ModelPtr model = openModel(l);
    ASSERT_TRUE(model);
    auto make = [&] { return openProcessor(model.get()); };
    const auto& audio = l.c.array("audio").values;
    const std::size_t length = std::min<std::size_t>(audio.size() / kHop, 30) * kHop;
    const std::vector<float> a(audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(length));
    std::vector<float> b(length);
    for (std::size_t i = 0; i < length; ++i) {
        b[i] = -0.5f * a[length - 1 - i];
    }
    auto alone = [&](std::vector<float> x) {
        auto processor = make();
        for (std::size_t at = 0; at < length; at += kHop)
            EXPECT_EQ(hcx_processor_process_interleaved(processor.get(), x.data() + at, 1, kHop), 0u);
        return x;
    };
    const auto want_a = alone(a);
    const auto want_b = alone(b);
    auto first = make();
    auto second = make();
    std::vector<float> got_a = a, got_b = b;
    for (std::size_t at = 0; at < length; at += kHop) {
        ASSERT_EQ(hcx_processor_process_interleaved(first.get(), got_a.data() + at, 1, kHop), 0u);
        ASSERT_EQ(hcx_processor_process_interleaved(second.get(), got_b.data() + at, 1, kHop), 0u);
    }
    for (std::size_t i = 0; i < length; ++i) {
        ASSERT_EQ(got_a[i], want_a[i]) << "sample " << i;
        ASSERT_EQ(got_b[i], want_b[i]) << "sample " << i;
    }
}

// The runner the processor builds reports the network's voice probability
// per frame: the reference's for a DeepFilterNet with a voice decoder,
// none for the others.
TEST_P(NetworkProcessing, RunnerReportsTheVoiceProbabilityOfTheReference)
{
    const Loaded& l = load(GetParam());
    auto file = ModelFile::decode(l.model.data(), l.model.size());
    ASSERT_TRUE(file);
    auto built = NetworkRunner::create(LoadedModel::borrowed(l.model.data(), l.model.size(), std::move(file).value()));
    ASSERT_TRUE(built) << built.error().message;
    auto& runner = *built.value();
    EXPECT_EQ(runner.kind(), GetParam().kind == "deep_filter_net" ? Network::Kind::DeepFilterNet
                                                                   : Network::Kind::FastEnhancer);
    const auto& frames = l.c.array("frames");
    const std::uint64_t bins = frames.dims[2];
    const bool has_vad = l.c.has("expect_vad");
    std::vector<Complex> frame(bins);
    for (std::uint64_t i = 0; i < 100; ++i) {
        const float* f = frames.values.data() + i * 2 * bins;
        for (std::uint64_t k = 0; k < bins; ++k) {
            frame[k] = {f[k], f[bins + k]};
        }
        const auto p = runner.process_frame(frame);
        if (has_vad) {
            ASSERT_TRUE(p.has_value());
            ASSERT_NEAR(*p, l.c.array("expect_vad").values[i], 1e-4f) << "frame " << i;
        } else {
            ASSERT_FALSE(p.has_value());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, NetworkProcessing, ::testing::ValuesIn(networkfixtures::networkCases()),
                         [](const auto& info) { return info.param.name; });

// A model whose declared arenas are one byte short of what its network uses,
// or whose network does not match its transform size, is refused at
// processor creation with the invalid-model code: nothing throws through the
// C interface and nothing runs short on the audio thread.
TEST(NetworkProcessing, ModelsWhoseNetworkCannotRunAreRefusedAtCreation)
{
    const NetworkCase nc{"fast_enhancer", "fe_one_frame"};
    const Loaded& l = load(nc);
    auto file = ModelFile::decode(l.model.data(), l.model.size());
    ASSERT_TRUE(file);
    const auto& d = file.value().definition;
    std::vector<std::uint8_t> bytes(l.model.data(), l.model.data() + l.model.size());
    struct Case {
        const char* name;
        std::vector<std::uint8_t> model;
    };
    const std::vector<Case> cases = {
        {"stack one byte short",
         arenasizer::withArenaSizes(bytes, {d.bump_arena_size, d.stack_arena_size - 1, d.heap_arena_size})},
        {"heap one byte short",
         arenasizer::withArenaSizes(bytes, {d.bump_arena_size, d.stack_arena_size, d.heap_arena_size - 1})},
        {"bump one byte short",
         arenasizer::withArenaSizes(bytes, {d.bump_arena_size - 1, d.stack_arena_size, d.heap_arena_size})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        modelwriter::AlignedBuffer buffer(c.model);
        HcxModel* raw_model = nullptr;
        ASSERT_EQ(hcx_model_create_from_buffer(&raw_model, buffer.data(), buffer.size()), 0u);
        ModelPtr model(raw_model);
        HcxProcessor* raw = nullptr;
        EXPECT_EQ(hcx_processor_create(&raw, model.get()), HCX_ERROR_CODE_MODEL_INVALID);
        EXPECT_EQ(raw, nullptr);
    }
}

} // namespace
} // namespace hcx
