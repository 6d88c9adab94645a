/*
 * Runs the simulated audio world in real time and checks what depends on threads: that device
 * cycles do not allocate, and that no callback runs once a unit has been stopped. The first test
 * sends a tone from a capture unit through a lock-free ring to a playback unit, while a control
 * thread keeps changing device settings. The second stops short-lived units at varying moments and
 * counts callbacks that outlast the stop. Callbacks report through atomic counters, which the test
 * thread reads and asserts on.
 */
#include "UnitTestSupport.h"

#include "platform/audio/testing/AllocationWatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

// Allocations counted on threads other than the test's and its control
// thread: the device IO threads are the only others, so any count there is
// an allocation in the per-cycle path.
namespace {
// Must be assigned before the watch starts, because the filter below compares against it from
// whatever thread allocates.
std::thread::id testThread;
// Each thread has its own copy, false by default. The control thread sets its copy, and the device
// threads keep false, so they are the ones counted.
thread_local bool controlThread = false;

bool onAnIOThread() { return !controlThread && std::this_thread::get_id() != testThread; }
} // namespace

namespace platform {
namespace {

using namespace platform::testing;
using namespace std::chrono_literals;

// Single producer (capture callback), single consumer (playback callback).
class FrameRing {
public:
    // Both indices grow without being wrapped, and only buffer access takes the remainder. With
    // write at 65540 and read at 65530 the ring holds 10 samples, in slots 65530 to 65535 and then
    // 0 to 3. The power of two keeps slots continuous even if an index overflows.
    static constexpr std::size_t kCapacity = 1 << 16;
    std::size_t write(const float* data, std::size_t n)
    {
        // The producer is the only one to change this index, so a relaxed load is enough. The
        // acquire on the other index pairs with the consumer's release, so slots are reused only
        // after they have been read.
        const std::size_t w = write_.load(std::memory_order_relaxed);
        const std::size_t r = read_.load(std::memory_order_acquire);
        // Samples that do not fit are dropped, and the return value says how many were kept. With
        // 65400 samples waiting, a write of 256 stores 136. Waiting for room would block the audio
        // thread.
        n = std::min(n, kCapacity - (w - r));
        for (std::size_t i = 0; i < n; ++i)
            buffer_[(w + i) % kCapacity] = data[i];
        // Published after the samples are stored. If the index moved first, the consumer could
        // read slots that are not filled yet.
        write_.store(w + n, std::memory_order_release);
        return n;
    }
    std::size_t read(float* data, std::size_t n)
    {
        const std::size_t r = read_.load(std::memory_order_relaxed);
        const std::size_t w = write_.load(std::memory_order_acquire);
        // Takes at most what is there and never waits. An empty ring gives 0, and filling the rest
        // is left to the caller.
        n = std::min(n, w - r);
        for (std::size_t i = 0; i < n; ++i)
            data[i] = buffer_[(r + i) % kCapacity];
        read_.store(r + n, std::memory_order_release);
        return n;
    }

private:
    std::array<float, kCapacity> buffer_{};
    std::atomic<std::size_t> write_{0};
    std::atomic<std::size_t> read_{0};
};

// Microphone → capture unit → ring → playback unit → recording output, with
// nothing allocated or locked in the callbacks.
struct Pipe {
    AudioUnit capture = nullptr;
    FrameRing ring;
    // Scratch space for one capture cycle, held here so that the callback need not allocate. A
    // cycle may therefore have at most 8192 frames.
    std::array<float, 8192> plane{};
    std::array<unsigned char, audioBufferListSize(1)> list{};
    std::atomic<long> inputCallbacks{0};
    std::atomic<long> outputCallbacks{0};
    std::atomic<long> renderFailures{0};

    static OSStatus input(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts, UInt32 bus, UInt32 n,
        AudioBufferList*)
    {
        auto* self = static_cast<Pipe*>(refCon);
        self->inputCallbacks.fetch_add(1, std::memory_order_relaxed);
        auto* abl = reinterpret_cast<AudioBufferList*>(self->list.data());
        abl->mNumberBuffers = 1;
        // Filled in again on every cycle, since the byte size depends on the frame count: 256 mono
        // float frames are 1024 bytes.
        abl->mBuffers[0] = {1, n * 4, self->plane.data()};
        // The input callback receives no samples, it only announces them, and this call fetches
        // them. A failure is counted and the cycle skipped, so stale samples do not enter the
        // ring; the test later expects a count of 0.
        if (AudioUnitRender(self->capture, flags, ts, bus, n, abl) != noErr) {
            self->renderFailures.fetch_add(1, std::memory_order_relaxed);
            return noErr;
        }
        self->ring.write(self->plane.data(), n);
        return noErr;
    }
    static OSStatus output(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 n,
        AudioBufferList* data)
    {
        auto* self = static_cast<Pipe*>(refCon);
        self->outputCallbacks.fetch_add(1, std::memory_order_relaxed);
        auto* out = static_cast<float*>(data->mBuffers[0].mData);
        const std::size_t got = self->ring.read(out, n);
        // The two devices run on separate clocks, so the ring can run short. If 480 frames are
        // wanted and 256 are there, the last 224 are set to silence and do not keep whatever the
        // buffer held.
        std::fill(out + got, out + n, 0.0f);
        return noErr;
    }
};

// Sets up one direction per unit: bus 1 carries input and bus 0 output, and the unused one is
// switched off. Directions, device, format and callback are all set before the unit is
// initialized. The pipe is passed by address and must outlive the unit.
AudioUnit makeUnit(Pipe& pipe, AudioObjectID device, bool capture)
{
    AudioUnit unit = newUnit(kAudioUnitSubType_HALOutput);
    EXPECT_EQ(setUnit(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, UInt32(capture ? 1 : 0)), noErr);
    EXPECT_EQ(setUnit(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, UInt32(capture ? 0 : 1)), noErr);
    EXPECT_EQ(setUnit(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, device), noErr);
    if (capture) {
        EXPECT_EQ(setUnit(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, floatFormat(48000, 1, false)), noErr);
        EXPECT_EQ(setUnit(unit, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0, AURenderCallbackStruct{&Pipe::input, &pipe}), noErr);
        // The input callback renders from this unit, so it has to be stored before the unit is
        // started.
        pipe.capture = unit;
    } else {
        EXPECT_EQ(setUnit(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, floatFormat(48000, 1, true)), noErr);
        EXPECT_EQ(setUnit(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, AURenderCallbackStruct{&Pipe::output, &pipe}), noErr);
    }
    EXPECT_EQ(AudioUnitInitialize(unit), noErr);
    return unit;
}

TEST(RealTimeWorld, RunsDevicesOnTheirOwnThreadsWithoutAllocatingAndStopsCleanly)
{
    // Set before the world exists, and so before any device thread could run the filter.
    testThread = std::this_thread::get_id();
    AudioWorld world(AudioWorldMode::RealTime);
    ScopedCurrentAudioWorld current(world);
    auto sink = std::make_shared<MemorySink>(48000 * 4, 2, 48000);
    const AudioObjectID mic = world.addDevice({.uid = "mic", .name = "Mic", .ratePPM = 300, .bufferFrameSize = 256,
        .inputBuffers = {1}, .source = std::make_shared<ToneSource>(440.0, 48000.0, 0.5f)});
    const AudioObjectID out = world.addDevice({.uid = "out", .name = "Out", .bufferFrameSize = 480, .outputBuffers = {2}, .sink = sink});
    const AudioObjectID spare = world.addDevice({.uid = "spare", .name = "Spare", .inputBuffers = {1}, .outputBuffers = {2}});

    // On the heap because of its size: the ring alone holds 65536 floats, 256 KiB.
    auto pipe = std::make_unique<Pipe>();
    AudioUnit in = makeUnit(*pipe, mic, true);
    AudioUnit play = makeUnit(*pipe, out, false);
    // Playback starts first, so the ring already has a consumer when capture begins to fill it.
    // Until then playback outputs silence.
    ASSERT_EQ(AudioOutputUnitStart(play), noErr);
    ASSERT_EQ(AudioOutputUnitStart(in), noErr);

    // Control-thread traffic while the IO threads run.
    std::atomic<bool> churning{true};
    std::thread control([&] {
        // Has to come first in this thread, or allocations made by the calls below would count as
        // coming from a device thread.
        controlThread = true;
        for (int i = 0; churning.load(); ++i) {
            // Even and odd rounds use different values, so the settings keep changing. The buffer
            // size is changed on the spare device, so the cycle lengths of the two measured
            // devices stay fixed.
            world.setDefaultInputDevice(i % 2 ? mic : spare);
            world.setBufferFrameSize(spare, i % 2 ? 256 : 512);
            readU32(mic, kAudioDevicePropertyBufferFrameSize);
            std::this_thread::sleep_for(1ms);
        }
    });

    // Lets both units get going before counting starts, so allocations made while starting up are
    // not held against the cycles.
    std::this_thread::sleep_for(300ms);
    std::optional<testing::AllocationWatch> watch;
    watch.emplace(&onAnIOThread);
    std::this_thread::sleep_for(2500ms);
    const long foreignAllocations = watch->allocations();
    // The count is read before the watch ends, and the watch ends before the control thread is
    // joined, so the shutdown is not measured.
    watch.reset();
    churning.store(false);
    control.join();
    EXPECT_EQ(foreignAllocations, 0) << "an IO cycle allocated";

    EXPECT_EQ(pipe->renderFailures.load(), 0);
    EXPECT_GT(pipe->inputCallbacks.load(), 450); // 2.8 s of 256-frame cycles is ~525
    // At 480 frames a cycle, 2.8 s gives about 280 callbacks. Both limits stay below the ideal
    // number to leave room for scheduling delays.
    EXPECT_GT(pipe->outputCallbacks.load(), 240);
    const auto recorded = sink->recorded();
    ASSERT_GT(recorded.frames(), 48000u);
    float peak = 0;
    for (float s : recorded.samples)
        peak = std::max(peak, std::abs(s));
    // The tone has an amplitude of 0.5, so the same peak in the recording shows that the signal
    // passed through the whole chain with its level unchanged.
    EXPECT_NEAR(peak, 0.5f, 0.01f);

    // Once stop and dispose return, no callback runs any more.
    ASSERT_EQ(AudioOutputUnitStop(in), noErr);
    ASSERT_EQ(AudioComponentInstanceDispose(play), noErr);
    // Read after both calls have returned. The wait that follows spans several cycles of either
    // device, so a thread still calling back would raise one of the counters.
    const long inputs = pipe->inputCallbacks.load();
    const long outputs = pipe->outputCallbacks.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pipe->inputCallbacks.load(), inputs);
    EXPECT_EQ(pipe->outputCallbacks.load(), outputs);
    ASSERT_EQ(AudioComponentInstanceDispose(in), noErr);
    // Stopping does not free a unit, so the capture unit needs its own dispose before the count
    // can reach 0.
    EXPECT_EQ(world.liveUnitCount(), 0u);
    world.removeDevice(spare);
}

} // namespace
} // namespace platform

namespace platform {
namespace {

// Stops race the IO threads: whatever the timing, once stop, uninitialize
// or dispose has returned the unit's callback never runs again.
struct Probe {
    AudioUnit unit = nullptr;
    std::atomic<bool> retired{false};
    std::atomic<long> callbacks{0};
    std::atomic<long> lateCallbacks{0};

    static OSStatus callback(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32, AudioBufferList*)
    {
        auto* self = static_cast<Probe*>(refCon);
        self->callbacks.fetch_add(1, std::memory_order_relaxed);
        // A callback with some work in it, so that stops land inside one.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(150);
        // Spins instead of sleeping so that the thread stays busy inside the callback for the full
        // time.
        while (std::chrono::steady_clock::now() < until) {
        }
        // Checked after the work, not before it, so a callback that was already running when the
        // stop returned is caught as well. The acquire pairs with the release store in the test.
        if (self->retired.load(std::memory_order_acquire))
            self->lateCallbacks.fetch_add(1, std::memory_order_relaxed);
        return noErr;
    }
};

TEST(RealTimeWorld, NoCallbackAfterStopReturnsUnderRacingStops)
{
    using namespace std::chrono_literals;
    Probe left; // outlives the world: its unit is still running when the world goes
    AudioWorld world(AudioWorldMode::RealTime);
    ScopedCurrentAudioWorld current(world);
    const AudioObjectID mic = world.addDevice({.uid = "mic", .name = "Mic", .bufferFrameSize = 32, .inputBuffers = {1}});
    const AudioObjectID out = world.addDevice({.uid = "out", .name = "Out", .bufferFrameSize = 48, .outputBuffers = {2}});
    // The units below never choose a device themselves, so both defaults are set before the first
    // one is created.
    world.setDefaultInputDevice(mic);
    world.setDefaultOutputDevice(out);

    long total = 0;
    long late = 0;
    // The three remainders vary unit kind, way of stopping and delay independently. Their
    // combinations repeat after 66 rounds, so 150 rounds go through each at least twice, with
    // delays from 0 to 2000 microseconds.
    for (int i = 0; i < 150; ++i) {
        Probe probe;
        const bool capture = i % 2 == 0;
        AudioUnit unit = platform::testing::newUnit(capture ? kAudioUnitSubType_VoiceProcessingIO : kAudioUnitSubType_HALOutput);
        probe.unit = unit;
        const AURenderCallbackStruct callback{&Probe::callback, &probe};
        if (capture)
            platform::testing::setUnit(unit, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0, callback);
        else
            platform::testing::setUnit(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, callback);
        ASSERT_EQ(AudioUnitInitialize(unit), noErr);
        ASSERT_EQ(AudioOutputUnitStart(unit), noErr);
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 11)));
        switch (i % 3) {
        case 0: ASSERT_EQ(AudioOutputUnitStop(unit), noErr); break;
        case 1: ASSERT_EQ(AudioUnitUninitialize(unit), noErr); break;
        default: ASSERT_EQ(AudioComponentInstanceDispose(unit), noErr); unit = nullptr; break;
        }
        // Set only after the stopping call has returned, so callbacks that finished while it was
        // still waiting are not counted as late.
        probe.retired.store(true, std::memory_order_release);
        std::this_thread::sleep_for(1ms);
        // Stopped or uninitialized units still have to be disposed, and before the probe goes out
        // of scope, because their callback holds its address. In the dispose case the pointer was
        // cleared, which prevents a second dispose.
        if (unit) {
            ASSERT_EQ(AudioComponentInstanceDispose(unit), noErr);
        }
        total += probe.callbacks.load();
        late += probe.lateCallbacks.load();
    }
    EXPECT_EQ(late, 0);
    // Without callbacks the check for late ones would pass trivially. Rounds with no delay may
    // contribute none, so the limit applies to the sum.
    EXPECT_GT(total, 150) << "the units must actually have run";

    // A world destroyed with a unit still running stops its threads first.
    AudioUnit running = platform::testing::newUnit(kAudioUnitSubType_HALOutput);
    platform::testing::setUnit(running, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, AURenderCallbackStruct{&Probe::callback, &left});
    ASSERT_EQ(AudioUnitInitialize(running), noErr);
    ASSERT_EQ(AudioOutputUnitStart(running), noErr);
    // Gives the unit time to run, then leaves it running on purpose. At the end of the scope the
    // world is destroyed before the probe, so callbacks have a valid target until the threads have
    // stopped.
    std::this_thread::sleep_for(5ms);
}

} // namespace
} // namespace platform
