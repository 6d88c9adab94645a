/*
 * Measures what simulated audio costs: a capture and playback cycle through audio units, a read of
 * the default input device, the slow-callback timers, and a WAV file played as a microphone. In
 * the cycle benchmark two units share one Through: the capture callback renders into its planes
 * and the playback callback interleaves those planes into the output. That benchmark moves the
 * world's time itself by calling advance, once per iteration. The units must be disposed before
 * the Through they point to goes away.
 */
#include "platform/audio/AudioHardware.h"
#include "platform/audio/AudioUnits.h"
#include "platform/audio/AudioWorld.h"
#include "platform/audio/SampleStreams.h"
#include "platform/audio/SlowCallbackTimer.h"
#include "platform/audio/Wav.h"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <memory>

namespace {

using namespace platform;

// Carries captured audio over to the playback unit. plane holds two channels one after the other,
// the first from index 0 and the second from 4096, so a cycle may have at most 4096 frames.
struct Through {
    AudioUnit capture = nullptr;
    std::array<float, 2 * 4096> plane{};
    // AudioBufferList itself declares room for a single buffer, so the two-buffer list lives in
    // raw storage of the computed size.
    std::array<unsigned char, audioBufferListSize(2)> list{};

    static OSStatus input(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts, UInt32 bus, UInt32 n,
        AudioBufferList*)
    {
        auto* self = static_cast<Through*>(refCon);
        auto* abl = reinterpret_cast<AudioBufferList*>(self->list.data());
        abl->mNumberBuffers = 2;
        // Each plane is a one-channel buffer of n 4-byte floats: 512 frames make 2048 bytes.
        abl->mBuffers[0] = {1, n * 4, self->plane.data()};
        abl->mBuffers[1] = {1, n * 4, self->plane.data() + 4096};
        // An input callback is only told that frames are ready. It has to pull them itself, with
        // the time stamp and bus it was given, and that fills plane.
        return AudioUnitRender(self->capture, flags, ts, bus, n, abl);
    }
    static OSStatus output(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 n, AudioBufferList* data)
    {
        auto* self = static_cast<Through*>(refCon);
        auto* out = static_cast<float*>(data->mBuffers[0].mData);
        // Takes the planes as the last input call left them; frame 3 goes to out[6] and out[7].
        // This needs the interleaved format that makeUnit sets for playback.
        for (UInt32 f = 0; f < n; ++f) {
            out[2 * f] = self->plane[f];
            out[2 * f + 1] = self->plane[4096 + f];
        }
        return noErr;
    }
};

// Builds and starts a HAL unit that either captures or plays. Direction, device, format and
// callback are set before AudioUnitInitialize. The caller disposes of the unit and must keep
// through alive until then, because the callback receives its address.
AudioUnit makeUnit(bool capture, AudioObjectID device, Float64 clientRate, Through& through)
{
    AudioComponentDescription desc{kAudioUnitType_Output, kAudioUnitSubType_HALOutput, kAudioUnitManufacturer_Apple, 0, 0};
    AudioUnit unit = nullptr;
    AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &desc), &unit);
    const UInt32 on = 1, off = 0;
    // On a HAL output unit, element 1 is the input side and element 0 the output side. Output is
    // on and input off by default, so a capture unit has to change both.
    AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, capture ? &on : &off, 4);
    AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, capture ? &off : &on, 4);
    AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &device, 4);
    const bool interleaved = !capture;
    // Bytes per frame in one buffer: two interleaved 4-byte floats take 8, while a non-interleaved
    // buffer holds one channel and takes 4.
    const UInt32 bytes = interleaved ? 8 : 4;
    const AudioStreamBasicDescription format{clientRate, kAudioFormatLinearPCM,
        kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | (interleaved ? 0 : kAudioFormatFlagIsNonInterleaved), bytes, 1, bytes, 2, 32, 0};
    // The client's format goes on the side of the element that faces the client: what capture
    // hands out, what playback takes in.
    AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, capture ? kAudioUnitScope_Output : kAudioUnitScope_Input,
        capture ? 1 : 0, &format, sizeof format);
    const AURenderCallbackStruct callback{capture ? &Through::input : &Through::output, &through};
    AudioUnitSetProperty(unit, capture ? kAudioOutputUnitProperty_SetInputCallback : kAudioUnitProperty_SetRenderCallback,
        capture ? kAudioUnitScope_Global : kAudioUnitScope_Input, 0, &callback, sizeof callback);
    AudioUnitInitialize(unit);
    AudioOutputUnitStart(unit);
    if (capture)
        through.capture = unit;
    return unit;
}

// One 512-frame capture cycle and one 512-frame playback cycle, stereo,
// through the units' callbacks; the second argument converts 44.1 kHz
// devices to a 48 kHz client.
void BM_SteppedCyclePair(benchmark::State& state)
{
    const bool convert = state.range(0) != 0;
    const Float64 deviceRate = convert ? 44100 : 48000;
    AudioWorld world(AudioWorldMode::Stepped);
    ScopedCurrentAudioWorld current(world);
    const AudioObjectID mic = world.addDevice({.uid = "mic", .name = "Mic", .sampleRate = deviceRate, .inputBuffers = {2},
        .source = std::make_shared<ToneSource>(440, deviceRate, 0.5f)});
    const AudioObjectID out = world.addDevice({.uid = "out", .name = "Out", .sampleRate = deviceRate, .outputBuffers = {2}});
    Through through;
    AudioUnit in = makeUnit(true, mic, 48000, through);
    AudioUnit play = makeUnit(false, out, 48000, through);
    // The cast drops the fraction, so a nanosecond is added to make each step cover at least 512
    // device frames: 10,666,666.7 becomes 10,666,667 at 48 kHz, and 11,609,977.3 becomes
    // 11,609,978 at 44.1 kHz.
    const auto period = std::chrono::nanoseconds(std::int64_t(512 * 1e9 / deviceRate) + 1);
    for (auto _ : state)
        world.advance(period);
    // Counts device frames; at 44.1 kHz, 512 of them last as long as about 557 client frames.
    state.SetItemsProcessed(state.iterations() * 512);
    // Both units hold a pointer to through, so they go before it and the world are destroyed.
    AudioComponentInstanceDispose(in);
    AudioComponentInstanceDispose(play);
}
BENCHMARK(BM_SteppedCyclePair)->Arg(0)->Arg(1);

void BM_DefaultInputRead(benchmark::State& state)
{
    AudioWorld world(AudioWorldMode::Stepped);
    ScopedCurrentAudioWorld current(world);
    world.setDefaultInputDevice(world.addDevice({.uid = "mic", .name = "Mic", .inputBuffers = {1}}));
    const AudioObjectPropertyAddress address{kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal,
        kAudioObjectPropertyElementMain};
    for (auto _ : state) {
        // size goes in as the room available and comes back as the bytes written, so it is set
        // anew for each read.
        AudioObjectID id = 0;
        UInt32 size = sizeof id;
        benchmark::DoNotOptimize(AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &id));
        benchmark::DoNotOptimize(id);
    }
}
BENCHMARK(BM_DefaultInputRead);

// The slow-callback timing around one callback on PipeWire: the stream's
// timer around its cycle and, inside it, the engine's around its callback
// (what each capture and each playback cycle of the application pays
// beside its work); the argument is how many timers nest.
void BM_SlowCallbackTimers(benchmark::State& state)
{
    RTCounter<std::int64_t> slow, own, innerSlow, innerOwn;
    const bool nested = state.range(0) == 2;
    for (auto _ : state) {
        const SlowCallbackTimer cycle(slow, own, 256, 48000);
        if (nested) {
            // This timer ends with the inner block, before cycle does, so the outer one also spans
            // its cost.
            const SlowCallbackTimer callback(innerSlow, innerOwn, 256, 48000);
            benchmark::ClobberMemory();
        }
    }
    // Looks at the outer pair of counters only. No slow cycles passes, and so does 3 slow with 2
    // own; 3 and 3 marks the run as failed.
    if (slow.load() != 0 && own.load() == slow.load())
        state.SkipWithError("the timers counted their own cost as slow");
}
BENCHMARK(BM_SlowCallbackTimers)->Arg(1)->Arg(2);

// A microphone fed from an 8 kHz WAV file on a 48 kHz device: making the
// source and playing its first 10 ms, for a file of 1 and of 10 minutes
// (the cost must not grow with the file), then a second of it played in
// 480-frame cycles.
void BM_WavSourceStart(benchmark::State& state)
{
    WavAudio file;
    file.sampleRate = 8000;
    file.samples.resize(std::size_t(state.range(0)) * 60 * 8000);
    for (std::size_t i = 0; i < file.samples.size(); ++i)
        file.samples[i] = float(i % 97) / 97.0f - 0.5f;
    std::array<float, 480> cycle{};
    for (auto _ : state) {
        state.PauseTiming(); // the file's copy is the caller's
        WavAudio copy = file;
        state.ResumeTiming();
        // Building the source, rendering 480 frames and destroying the source are all timed. Those
        // 10 ms correspond to just 80 samples of the 8 kHz file.
        WavSource source(std::move(copy), 48000, true);
        source.render(cycle.data(), 480, 1);
        benchmark::DoNotOptimize(cycle.data());
    }
}
BENCHMARK(BM_WavSourceStart)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_WavSourcePlaySecond(benchmark::State& state)
{
    WavAudio file;
    file.sampleRate = 8000;
    file.samples.resize(60 * 8000);
    for (std::size_t i = 0; i < file.samples.size(); ++i)
        file.samples[i] = float(i % 97) / 97.0f - 0.5f;
    // Built once outside the loop, so its start-up cost stays out of the measurement.
    WavSource source(file, 48000, true);
    std::array<float, 480> cycle{};
    for (auto _ : state) {
        // 100 cycles of 480 frames are 48,000 frames, one second at 48 kHz.
        for (int i = 0; i < 100; ++i)
            source.render(cycle.data(), 480, 1);
        benchmark::DoNotOptimize(cycle.data());
    }
}
BENCHMARK(BM_WavSourcePlaySecond)->Unit(benchmark::kMillisecond);

} // namespace
