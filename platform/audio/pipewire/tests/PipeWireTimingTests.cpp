// Timing on a private PipeWire: the streams' data thread runs real-time, and
// a capture unit's callbacks carry the graph's own capture times.
#include "PipeWireTestSupport.h"

#include "platform/audio/AudioHardware.h"
#include "platform/audio/AudioUnits.h"
#include "platform/audio/CFString.h"
#include "platform/audio/HostTime.h"
#include "platform/audio/SlowCallbackTimer.h"
#include "platform/audio/pipewire/PipeWireAudioWorld.h"
#include "platform/audio/pipewire/PipeWireStream.h"

#include <gtest/gtest.h>

#include <cmath>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <mutex>

namespace {

using namespace platform;
using namespace platform::testing;

// Whether this process may run a thread real-time at all (root, an
// RLIMIT_RTPRIO, or a capability): tried on a thread of its own.
bool realTimeAllowed()
{
    bool allowed = false;
    std::thread probe([&] {
        sched_param param{};
        param.sched_priority = 1;
        allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    });
    probe.join();
    return allowed;
}

TEST(PipeWireTiming, AStreamsCyclesRunOnARealTimeThread)
{
    if (!realTimeAllowed())
        GTEST_SKIP() << "this machine gives this process no real-time scheduling";
    std::string error;
    auto connection = PipeWireConnection::connect("hushcaster-timing-test", error);
    ASSERT_TRUE(connection) << error;
    TestMicrophone microphone(*connection, "timing-mic", "Timing Microphone");
    std::atomic<int> policy{-1};
    auto stream = PipeWireStream::create(*connection,
        {.name = "hushcaster-timing-test.capture", .capture = true, .target = "timing-mic"},
        [&](float*, std::uint32_t, const pw_time&) { policy.store(sched_getscheduler(0) & ~SCHED_RESET_ON_FORK); }, error);
    ASSERT_TRUE(stream) << error;
    ASSERT_TRUE(waitUntil([&] { return policy.load() != -1; }));
    // A busy machine would otherwise delay the thread past its cycle.
    EXPECT_TRUE(policy.load() == SCHED_FIFO || policy.load() == SCHED_RR) << "policy " << policy.load();
}

// A stream's cycle whose process function took half the cycle's period or
// more is counted, and counted as the stream's own only when its thread was
// on the processor that long: once, at the graph's quantum, the process
// function returns at once, works three quarters of the period, or sleeps
// as long (as a thread the machine holds up).
TEST(PipeWireTiming, AStreamCountsItsSlowCyclesAndThoseItWorkedThrough)
{
    enum class How { onTime, working, heldUp };
    struct Case {
        const char* name;
        How how;
        bool slow;
        bool own;
    };
    std::string error;
    auto connection = PipeWireConnection::connect("hushcaster-timing-test", error);
    ASSERT_TRUE(connection) << error;
    TestMicrophone microphone(*connection, "slow-mic", "Slow Microphone");
    for (const Case c : {Case{"on time", How::onTime, false, false}, Case{"working", How::working, true, true},
             Case{"held up", How::heldUp, true, false}}) {
        SCOPED_TRACE(c.name);
        std::atomic<int> calls{0};
        auto stream = PipeWireStream::create(*connection,
            {.name = "hushcaster-timing-test.slow", .capture = true, .target = "slow-mic"},
            [&](float*, std::uint32_t frames, const pw_time&) {
                if (calls.fetch_add(1) != 20 || c.how == How::onTime)
                    return;
                const auto nanos = std::uint64_t(frames * 0.75e9 / 48000);
                if (c.how == How::heldUp) {
                    const timespec pause{time_t(nanos / 1'000'000'000), long(nanos % 1'000'000'000)};
                    nanosleep(&pause, nullptr);
                    return;
                }
                const std::uint64_t from = threadProcessorNanos();
                while (threadProcessorNanos() - from < nanos) {
                }
            },
            error);
        ASSERT_TRUE(stream) << error;
        ASSERT_TRUE(waitUntil([&] { return calls.load() > 40; }));
        const std::int64_t slow = stream->slowCycles(), own = stream->slowCyclesOnProcessor();
        stream.reset();
        // A busy machine may hold up other cycles too, never do their work.
        if (c.slow)
            EXPECT_GE(slow, 1);
        EXPECT_EQ(own, c.own ? 1 : 0);
    }
}

// Capture callbacks' time stamps, and when each callback ran (host nanos).
struct StampRecorder {
    AudioUnit unit = nullptr;
    std::mutex mutex;
    std::vector<std::pair<std::int64_t, UInt32>> stamps; // capture time, frames
    std::vector<std::int64_t> calls;

    static OSStatus callback(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts, UInt32 bus,
        UInt32 n, AudioBufferList*)
    {
        auto* self = static_cast<StampRecorder*>(refCon);
        const auto now = std::int64_t(AudioConvertHostTimeToNanos(AudioGetCurrentHostTime()));
        float buffer[8192];
        n = std::min<UInt32>(n, 8192);
        AudioBufferList list{1, {{1, n * 4, buffer}}};
        AudioUnitRender(self->unit, flags, ts, bus, n, &list);
        std::lock_guard lock(self->mutex); // a test's recorder: not real-time
        self->stamps.emplace_back(std::int64_t(AudioConvertHostTimeToNanos(ts->mHostTime)), n);
        self->calls.push_back(now);
        return noErr;
    }
};

template <class T>
void set(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, const T& value)
{
    ASSERT_EQ(AudioUnitSetProperty(unit, id, scope, element, &value, sizeof value), noErr);
}

TEST(PipeWireTiming, CaptureCallbacksCarryTheGraphsCaptureTimes)
{
    std::string error;
    auto backend = PipeWireAudioWorld::connect("hushcaster-timing-test", error);
    ASSERT_TRUE(backend) << error;
    ScopedCurrentAudioWorld current(backend->world());
    auto connection = PipeWireConnection::connect("hushcaster-timing-devices", error);
    ASSERT_TRUE(connection) << error;
    TestMicrophone microphone(*connection, "stamp-mic", "Stamp Microphone");
    std::optional<AudioObjectID> device;
    ASSERT_TRUE(waitUntil([&] {
        device = backend->world().deviceID("stamp-mic");
        return device.has_value();
    }));

    StampRecorder recorder;
    AudioComponentDescription desc{kAudioUnitType_Output, kAudioUnitSubType_HALOutput, kAudioUnitManufacturer_Apple, 0, 0};
    AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &desc), &recorder.unit);
    set(recorder.unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, UInt32(1));
    set(recorder.unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, UInt32(0));
    set(recorder.unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, *device);
    set(recorder.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1,
        AudioStreamBasicDescription{48000, kAudioFormatLinearPCM,
            kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved, 4, 1, 4, 1, 32, 0});
    set(recorder.unit, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0,
        AURenderCallbackStruct{&StampRecorder::callback, &recorder});
    ASSERT_EQ(AudioUnitInitialize(recorder.unit), noErr);
    ASSERT_EQ(AudioOutputUnitStart(recorder.unit), noErr);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(recorder.mutex);
        return recorder.stamps.size() >= 60;
    }));
    ASSERT_EQ(AudioOutputUnitStop(recorder.unit), noErr);
    AudioComponentInstanceDispose(recorder.unit);

    // The graph's clock stamps each buffer where the previous one ended, to
    // the sample, whenever the callback itself got to run; and no buffer is
    // stamped after its callback ran. (Stamps taken from the callback's own
    // time would carry its scheduling jitter.) A busy machine may make the
    // graph lose whole cycles: the next buffer is then stamped whole buffers
    // later, still on the graph's grid.
    std::lock_guard lock(recorder.mutex);
    const auto& s = recorder.stamps;
    double worst = 0;
    std::size_t lost = 0;
    for (std::size_t i = 10; i + 1 < s.size(); ++i) {
        const double length = s[i].second * 1e9 / 48000;
        const double late = double(s[i + 1].first - s[i].first) - length;
        const double cycles = std::max(std::round(late / length), 0.0);
        lost += std::size_t(cycles);
        worst = std::max(worst, std::fabs(late - cycles * length));
    }
    EXPECT_LT(worst, 1e9 / 48000) << "nanoseconds off the graph's grid of buffers (" << lost << " cycles lost)";
    for (std::size_t i = 0; i < s.size(); ++i)
        EXPECT_LE(s[i].first, recorder.calls[i]) << "callback " << i;
}

} // namespace
