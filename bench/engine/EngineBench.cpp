#include "hushcaster/diagnostics/DiagLogger.h"
#include "hushcaster/engine/AudioEngine.h"
#include "hushcaster/engine/AudioRingBuffer.h"

#include "platform/audio/AudioWorld.h"
#include "platform/audio/SampleStreams.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <vector>

namespace {

using namespace hushcaster;
using namespace platform;

// An engine from the microphone to the output, the suppressor passing
// samples through, with the services it needs (logs to a capturing sink).
struct BenchEngine {
    BenchEngine(AudioObjectID mic, AudioObjectID out)
        : engine(AudioEngine::make(std::make_shared<PassthroughSuppressor>(1), mic, std::nullopt, out, false, false,
              nullptr, AudioEngineServices{&logger, std::make_shared<CapturingLogSink>(), &env, &registry}))
    {
    }
    DiagLogger logger{{std::filesystem::temp_directory_path() / "hushcaster-bench-engine-logs", nullptr,
        std::make_shared<CapturingLogSink>()}};
    MapEnvironment env;
    HALOverrideOwnershipRegistry registry;
    std::shared_ptr<AudioEngine> engine;
};

// One input block written and one output buffer read, consuming F, F + 1
// (a dropped frame) or F − 1 (a repeated frame).
void BM_RingWriteRead(benchmark::State& state)
{
    const auto frames = std::int64_t(state.range(0));
    const auto consumeDelta = std::int64_t(state.range(1));
    AudioRingBuffer ring(2, 9600);
    std::vector<float> plane(std::size_t(frames + 1), 0.25f);
    const float* planes[] = {plane.data()};
    std::vector<float> out(std::size_t(frames) * 2);
    ring.write(planes, 1, 2000);
    for (auto _ : state) {
        ring.write(planes, 1, frames + consumeDelta);
        benchmark::DoNotOptimize(ring.read(out.data(), frames, frames + consumeDelta));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_RingWriteRead)->Args({480, 0})->Args({480, 1})->Args({480, -1})->Args({4096, 0});

// The output render callback of a prepared engine at 48 kHz, stereo.
void BM_OutputCallback(benchmark::State& state)
{
    const auto frames = UInt32(state.range(0));
    AudioWorld world(AudioWorldMode::Stepped);
    ScopedCurrentAudioWorld current(world);
    const AudioObjectID mic = world.addDevice({.uid = "mic", .name = "Mic", .inputBuffers = {1}});
    const AudioObjectID out = world.addDevice({.uid = "out", .name = "Out", .outputBuffers = {2}});
    BenchEngine bench(mic, out);
    auto& engine = bench.engine;
    engine->residencyController().transition(AudioEngineResidency::preparedParked);

    std::vector<float> plane(frames, 0.25f);
    const float* planes[] = {plane.data()};
    std::vector<float> buffer(std::size_t(frames) * 2);
    std::vector<unsigned char> storage(audioBufferListSize(1));
    auto* list = reinterpret_cast<AudioBufferList*>(storage.data());
    list->mNumberBuffers = 1;
    engine->ringBuffer()->write(planes, 1, 480);
    for (auto _ : state) {
        engine->ringBuffer()->write(planes, 1, frames);
        list->mBuffers[0] = {2, frames * 8, buffer.data()};
        engine->handleOutput(nullptr, list, frames);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * frames);
    engine->stop();
}
BENCHMARK(BM_OutputCallback)->Arg(480)->Arg(512)->Arg(4096);

// One graph cycle of a running engine in the stepped world (the microphone's
// capture callback and the output's render callback, each device's buffer
// the graph's quantum), the suppressor passing samples through: what the
// path's own code costs a cycle beside the model, at 256 frames (the
// quantum the path asks for on PipeWire), at one hop and at PipeWire's
// default quantum.
void BM_EngineCycle(benchmark::State& state)
{
    const auto frames = UInt32(state.range(0));
    AudioWorld world(AudioWorldMode::Stepped);
    ScopedCurrentAudioWorld current(world);
    const AudioObjectID mic = world.addDevice({.uid = "mic", .name = "Mic", .bufferFrameSize = frames, .inputBuffers = {1},
        .source = std::make_shared<SilenceSource>()});
    const AudioObjectID out
        = world.addDevice({.uid = "out", .name = "Out", .bufferFrameSize = frames, .outputBuffers = {2}});
    BenchEngine bench(mic, out);
    auto& engine = bench.engine;
    engine->start();
    const auto period = std::chrono::nanoseconds(std::int64_t(std::ceil(frames * 1e9 / 48000)));
    world.advance(std::chrono::seconds(1)); // past the cushion's warm-up
    for (auto _ : state)
        world.advance(period);
    state.SetItemsProcessed(state.iterations() * frames);
    if (engine->outputHealthyCallbackCount() == 0)
        state.SkipWithError("the engine played nothing");
    engine->stop();
}
BENCHMARK(BM_EngineCycle)->Arg(256)->Arg(480)->Arg(1024);

} // namespace
