/*
 * Times one mono block of 480 samples at 48 kHz through two suppressors: the demand gate around a
 * nearly free stage, and the neural suppressor loaded from a model file written for the run. Both
 * loops copy the same tone into the block before each call, since process works on writable
 * planes, so the measured time includes that small copy.
 */
#include "hushcaster/engine/DemandGatedSuppressor.h"
#include "hushcaster/engine/NeuralSuppressor.h"

#include "modelwriter/ModelWriter.h"
#include "platform/dispatch/Harness.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <vector>

namespace {

using namespace hushcaster;

// A wrapped stage that costs next to nothing, so the wrapper's own work shows.
class Scale final : public NoiseSuppressor {
public:
    explicit Scale(int delay) : delay_(delay) { }
    double sampleRate() const override { return 48000; }
    int channelCount() const override { return 1; }
    int optimalFrameCount() const override { return 480; }
    NoiseSuppressorFrameMode frameMode() const override { return NoiseSuppressorFrameMode::chunkedVariable; }
    // Only reported: process below adds no delay of its own. With 1440 the wrapper is told of
    // three 480-sample blocks, or 30 ms.
    int outputDelaySamples() const override { return delay_; }
    std::int32_t process(float* const* planes, int, int frames) override
    {
        // Halves in place, which is why the callers refill the block: after about 125 passes a 0.3
        // peak would sink into denormal floats and distort the timing.
        for (int i = 0; i < frames; ++i)
            planes[0][i] *= 0.5f;
        return 0;
    }
    void reset() override { }

private:
    int delay_;
};

std::vector<float> tone(std::size_t n)
{
    std::vector<float> x(n);
    // A step of 0.0576 radians per sample is about 440 Hz at 48 kHz.
    for (std::size_t i = 0; i < n; ++i)
        x[i] = 0.3f * std::sin(0.0576f * float(i));
    return x;
}

// Arg: gate open (1) or closed (0); the wrapped latency is 1440 samples.
void BM_DemandGatedBlock(benchmark::State& state)
{
    DemandGatedSuppressor gated(std::make_shared<Scale>(1440), state.range(0) != 0);
    const std::vector<float> input = tone(480);
    std::vector<float> block(480);
    float* planes[] = {block.data()};
    for (auto _ : state) {
        std::copy(input.begin(), input.end(), block.begin());
        benchmark::DoNotOptimize(gated.process(planes, 1, 480));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 480);
}
BENCHMARK(BM_DemandGatedBlock)->Arg(0)->Arg(1);

// One 10 ms block through the bridge and runtime with the identity model.
void BM_NeuralBlock(benchmark::State& state)
{
    // The process id keeps benchmark processes running side by side from overwriting each other's
    // model.
    const auto path = std::filesystem::temp_directory_path() / ("bench-core-" + std::to_string(::getpid()) + ".hcx");
    const auto bytes = hcx::modelwriter::writeModel(hcx::modelwriter::ModelSpec{});
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before load opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    platform::Harness h;
    // The coroutine uses path and h by reference, so both must outlive it; here they last until
    // the function returns.
    auto task = platform::spawn(h.main(), h.scheduler(), [&]() -> platform::Task<std::shared_ptr<NeuralSuppressor>> {
        co_return co_await NeuralSuppressor::load(path.string(), 1, h.background());
    });
    // Drives the harness until the load has nothing left to run; the result is taken only after
    // that.
    h.runUntilIdle();
    auto neural = task.get();
    std::filesystem::remove(path);

    const std::vector<float> input = tone(480);
    std::vector<float> block(480);
    float* planes[] = {block.data()};
    for (auto _ : state) {
        std::copy(input.begin(), input.end(), block.begin());
        benchmark::DoNotOptimize(neural->process(planes, 1, 480));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 480);
}
BENCHMARK(BM_NeuralBlock);

} // namespace
