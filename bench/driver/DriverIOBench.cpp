/*
 * Times the audio driver's IO calls as a host makes them: mixing output in, reading input back,
 * and asking for the zero time stamp. Every benchmark builds its own LoadedDriver, which loads the
 * bundle, starts IO and sets the volume before the timed loop begins. What is written to the
 * output stream is what the input stream reads back, so the read benchmarks write first.
 */
#include "platform/audio/plugin/PlugInHost.h"
#include "platform/audio/plugin/PlugInSystem.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using namespace platform;

// These must equal the object ids the driver itself uses, since they are passed to it unchecked by
// any lookup.
constexpr AudioObjectID kDevice = 3;
constexpr AudioObjectID kInputStream = 4;
constexpr AudioObjectID kOutputStream = 7;

// The driver loaded by a host, IO running on its device.
struct LoadedDriver {
    // The checks run in order and stop at the first failure. If one throws, the destructor does
    // not run, so stopIO is called only after IO has started.
    LoadedDriver()
    {
        if (!host.load(HUSHCASTER_DRIVER_BUNDLE).empty() || host.initialize() != noErr
            || host.startIO(kDevice, 1) != noErr)
            throw std::runtime_error("the driver did not load");
        const Float32 half = 0.5f;
        const AudioObjectPropertyAddress volume{fourcc("lcsv"), kAudioObjectPropertyScopeGlobal, 0};
        (*host.driver())->SetPropertyData(host.driver(), 5, 0, &volume, 0, nullptr, sizeof half, &half);
    }
    ~LoadedDriver() { host.stopIO(kDevice, 1); }

    // Runs one IO operation for client 1. The frame count is the buffer's size, so the buffer
    // holds one Float32 per frame.
    OSStatus io(AudioObjectID stream, UInt32 operation, Float64 current, Float64 input, Float64 output,
        std::vector<Float32>& buffer)
    {
        AudioServerPlugInIOCycleInfo cycle{};
        cycle.mCurrentTime.mSampleTime = current;
        cycle.mInputTime.mSampleTime = input;
        cycle.mOutputTime.mSampleTime = output;
        return (*host.driver())->DoIOOperation(host.driver(), kDevice, stream, 1, operation, UInt32(buffer.size()),
            &cycle, buffer.data(), nullptr);
    }

    // Must stay above host, which is constructed from it and has to be destroyed first.
    HostStorage storage;
    PlugInHost host{storage};
};

// Writes that cross the end of the ring every few blocks.
void BM_WriteMix(benchmark::State& state)
{
    LoadedDriver driver;
    std::vector<Float32> block(std::size_t(state.range(0)), 0.25f);
    Float64 time = 0;
    for (auto _ : state) {
        driver.io(kOutputStream, kAudioServerPlugInIOOperationWriteMix, time, 0, time + block.size(), block);
        // A step of exactly one block would keep these power-of-two blocks aligned with the
        // 65536-frame ring. With 4096 frames and the extra one, the fifteenth write runs from
        // 61454 to 65550 and crosses the end.
        time += Float64(block.size()) + 1; // drifts across the ring's end
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteMix)->RangeMultiplier(4)->Range(64, 4096);

// Reads of written audio, with the gain applied.
void BM_ReadInput(benchmark::State& state)
{
    LoadedDriver driver;
    std::vector<Float32> ring(65536, 0.5f), block(std::size_t(state.range(0)));
    // Fills all 65536 frames once, so the reads below find written audio.
    driver.io(kOutputStream, kAudioServerPlugInIOOperationWriteMix, 0, 0, 0, ring);
    Float64 time = 0;
    for (auto _ : state) {
        driver.io(kInputStream, kAudioServerPlugInIOOperationReadInput, time, time, 0, block);
        // Starts over before a read could leave the written range: with 4096 frames the last read
        // begins at 57344, then time returns to 0.
        time = time + Float64(block.size()) >= 65536 - Float64(block.size()) ? 0 : time + Float64(block.size());
        benchmark::DoNotOptimize(block.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadInput)->RangeMultiplier(4)->Range(64, 4096);

// The worst cycle: the first silent read after a write wipes all 256 KiB.
void BM_SilentReadWipingTheRing(benchmark::State& state)
{
    LoadedDriver driver;
    std::vector<Float32> one(1, 0.5f), block(std::size_t(state.range(0)));
    for (auto _ : state) {
        // Writing a single frame makes the ring dirty again; without it only the first iteration
        // would have anything to wipe. The read at 70000 lies beyond that frame and beyond one
        // ring length.
        driver.io(kOutputStream, kAudioServerPlugInIOOperationWriteMix, 0, 0, 0, one);
        driver.io(kInputStream, kAudioServerPlugInIOOperationReadInput, 70000, 70000, 0, block);
        benchmark::DoNotOptimize(block.data());
    }
}
BENCHMARK(BM_SilentReadWipingTheRing)->Arg(64)->Arg(512)->Arg(4096);

// Calls the driver's function directly, without going through io, while the IO started by
// LoadedDriver is running.
void BM_GetZeroTimeStamp(benchmark::State& state)
{
    LoadedDriver driver;
    Float64 sampleTime;
    UInt64 hostTime, seed;
    for (auto _ : state) {
        (*driver.host.driver())->GetZeroTimeStamp(driver.host.driver(), kDevice, 1, &sampleTime, &hostTime, &seed);
        benchmark::DoNotOptimize(sampleTime);
    }
}
BENCHMARK(BM_GetZeroTimeStamp);

} // namespace
