#include "hcx/runner/NetworkRunner.h"

#include "hcxmodel/LoadedModel.h"
#include "modelwriter/ModelWriter.h"
#include "tessel/Arena.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace hcx {
namespace {

using modelwriter::AlignedBuffer;
using modelwriter::ModelSpec;

// A model decoded from writer-made bytes; the buffer lives as long as the
// fixture's model.
struct TestModel {
    explicit TestModel(const ModelSpec& modelSpec) : buffer(modelwriter::writeModel(modelSpec))
    {
        auto file = ModelFile::decode(buffer.data(), buffer.size());
        EXPECT_TRUE(file);
        model = LoadedModel::borrowed(buffer.data(), buffer.size(), std::move(file).value());
    }
    AlignedBuffer buffer;
    std::shared_ptr<const LoadedModel> model;
};

ModelSpec spec_with_arenas(std::uint64_t bump, std::uint64_t stack, std::uint64_t heap)
{
    ModelSpec modelSpec;
    modelSpec.bump_arena_size = bump;
    modelSpec.stack_arena_size = stack;
    modelSpec.heap_arena_size = heap;
    return modelSpec;
}

std::vector<Complex> ramp_frame(std::uint64_t bins, float scale)
{
    std::vector<Complex> frame(bins);
    for (std::uint64_t k = 0; k < bins; ++k)
        frame[k] = {scale * float(k) + 0.5f, -scale * float(k)};
    return frame;
}

// A small network that uses all three regions the way the real ones do: a
// recurrent state from the bump region on its first frame, a stack
// temporary, heap outputs. Its output is newest + oldest history frame plus
// a running sum kept in the state; its voice probability is 0.25.
class ArenaNetwork final : public Network {
public:
    explicit ArenaNetwork(std::uint64_t bins) : bins_(bins) {}
    Kind kind() const override { return Kind::DeepFilterNet; }
    std::uint64_t history_frames() const override { return 2; }
    Output forward(tessel::Arena& arena, tessel::Tensor input) override
    {
        if (!state_)
            state_ = arena.bump.alloc_zeroed(2 * bins_);
        tessel::Tensor sum = arena.stack.alloc({2, bins_});
        for (std::uint64_t c = 0; c < 2; ++c)
            for (std::uint64_t b = 0; b < bins_; ++b)
                sum.at({c, b}) = input.at({0, c, b, 0}) + input.at({0, c, b, 1});
        Output result;
        result.out = arena.heap.alloc_tensor({1, 2, bins_, 1});
        for (std::uint64_t c = 0; c < 2; ++c) {
            for (std::uint64_t b = 0; b < bins_; ++b) {
                float& s = state_[c * bins_ + b];
                s += sum.at({c, b});
                result.out.at({0, c, b, 0}) = s;
            }
        }
        result.second = arena.heap.alloc_tensor({1});
        result.second->data()[0] = 0.25f;
        return result;
    }
    void reset() override
    {
        if (state_)
            std::memset(state_, 0, 2 * bins_ * sizeof(float));
    }

private:
    std::uint64_t bins_;
    float* state_ = nullptr;
};

TEST(NetworkRunner, IdentityLeavesFramesUntouchedWithoutAnyArena)
{
    // Declared arenas are not allocated for a network that never uses them.
    TestModel model(spec_with_arenas(16 << 20, 16 << 20, 32 << 20));
    auto built = NetworkRunner::create(model.model);
    ASSERT_TRUE(built) << built.error().message;
    NetworkRunner& runner = *built.value();
    EXPECT_EQ(runner.kind(), Network::Kind::Identity);
    EXPECT_EQ(runner.model_id(), "identity");
    EXPECT_EQ(runner.config().hop_size, 480u);
    EXPECT_EQ(runner.bins(), 481u);
    EXPECT_EQ(runner.frames(), 0u);
    EXPECT_EQ(runner.arena().buffer_size(), 1u);

    auto frame = ramp_frame(runner.bins(), 1.0f);
    const auto before = frame;
    EXPECT_FALSE(runner.process_frame(frame));
    runner.reset();
    EXPECT_FALSE(runner.process_frame(frame));
    EXPECT_EQ(std::memcmp(frame.data(), before.data(), frame.size() * sizeof(Complex)), 0);
}

TEST(NetworkRunner, NetworksThatCannotBeBuiltAreRefusedWithTheReason)
{
    // A model naming a network whose parameters are missing is refused at
    // construction with a reason, never half built.
    TestModel model(spec_with_arenas(0, 0, 0));
    ModelFile file = model.model->file();
    file.definition.network.kind = ModelNetwork::Kind::FastEnhancer;
    auto loaded = LoadedModel::borrowed(model.buffer.data(), model.buffer.size(), std::move(file));
    auto built = NetworkRunner::create(loaded);
    ASSERT_FALSE(built);
    EXPECT_NE(built.error().message.find("FastEnhancer"), std::string::npos);
}

// Exactly what ArenaNetwork needs with 481 bins: bump 2 x 481 floats; stack
// 2 x 481 floats; heap the output (3848 bytes, padded to 3904) and one float.
constexpr std::uint64_t kBump = 3848, kStack = 3848, kHeap = 3904 + 4;

TEST(NetworkRunner, ArenaSizesTooSmallForTheNetworkAreRefusedAtConstruction)
{
    struct Case {
        const char* name;
        std::uint64_t bump, stack, heap;
        bool builds;
    };
    const Case cases[] = {
        {"exact sizes", kBump, kStack, kHeap, true},
        {"generous sizes", 1 << 16, 1 << 16, 1 << 16, true},
        {"bump one byte short", kBump - 1, kStack, kHeap, false},
        {"stack one byte short", kBump, kStack - 1, kHeap, false},
        {"heap one byte short", kBump, kStack, kHeap - 1, false},
        {"all zero", 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestModel model(spec_with_arenas(c.bump, c.stack, c.heap));
        auto built = NetworkRunner::create(model.model, std::make_unique<ArenaNetwork>(481));
        ASSERT_EQ(bool(built), c.builds) << (built ? "" : built.error().message);
        if (!built)
            continue;
        // Frames after the trial frame fit the same regions, and every
        // stack slot and heap block is free again after each.
        NetworkRunner& runner = *built.value();
        for (int i = 0; i < 3; ++i) {
            auto frame = ramp_frame(481, float(i));
            EXPECT_EQ(runner.process_frame(frame), 0.25f);
            EXPECT_EQ(runner.arena().stack.used(), 0u);
            EXPECT_EQ(runner.arena().heap.used(), 0u);
        }
    }
}

TEST(NetworkRunner, HistoryShiftsAndResetReplaysFromScratch)
{
    TestModel model(spec_with_arenas(kBump, kStack, kHeap));
    auto built = NetworkRunner::create(model.model, std::make_unique<ArenaNetwork>(481));
    ASSERT_TRUE(built);
    NetworkRunner& runner = *built.value();
    EXPECT_EQ(runner.frames(), 2u);

    auto run = [&] {
        std::vector<std::vector<Complex>> outputs;
        for (int i = 1; i <= 3; ++i) {
            auto frame = ramp_frame(481, float(i));
            runner.process_frame(frame);
            outputs.push_back(frame);
        }
        return outputs;
    };
    // The construction-time trial frame left no trace: the first run starts
    // from zero history and zero state, like the run after reset.
    const auto first = run();
    // Frame 1: state = f1 (oldest slot zero); frame 2: f1 + (f2 + f1).
    const auto f1 = ramp_frame(481, 1.0f);
    const auto f2 = ramp_frame(481, 2.0f);
    for (std::uint64_t k = 0; k < 481; ++k) {
        EXPECT_EQ(first[0][k].re, f1[k].re);
        EXPECT_EQ(first[1][k].re, f1[k].re + (f1[k].re + f2[k].re));
        EXPECT_EQ(first[1][k].im, f1[k].im + (f1[k].im + f2[k].im));
    }
    runner.reset();
    const auto second = run();
    for (std::size_t i = 0; i < first.size(); ++i)
        EXPECT_EQ(std::memcmp(first[i].data(), second[i].data(), 481 * sizeof(Complex)), 0) << "frame " << i;
}

} // namespace
} // namespace hcx
