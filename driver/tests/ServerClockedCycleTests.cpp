// A server whose cycles come from a clock of its own (PipeWire's graph) begins
// each cycle at the cycle's time: a cycle that runs late keeps its place on
// the device's time line, so the loop-back has no gap.
#include "DriverFixture.h"

#include "platform/audio/plugin/PlugInSystem.h"

#include <optional>

namespace hushcaster::driver::test {
namespace {

using namespace platform;

TEST_F(DriverTest, ACycleBegunAtItsOwnTimeKeepsItsPlaceWhenTheServerRunsItLate)
{
    ASSERT_EQ(set(kClockSource, kAudioSelectorControlPropertyCurrentItem, UInt32(0)), noErr);
    ASSERT_EQ(set(kPitch, kAudioStereoPanControlPropertyValue, 0.5f), noErr);
    PlugInSystemControl::runGlobalQueue();
    ASSERT_EQ(host->startIO(kDevice, 7), noErr);
    constexpr UInt32 kFrames = 512;
    constexpr UInt64 kTicksPerFrame = 500; // Internal Fixed at 48 kHz on the fixture's clock
    constexpr UInt64 kBuffer = kFrames * kTicksPerFrame;

    UInt64 due = hostClockNow();
    std::optional<Float64> first;
    for (int k = 0; k < 24; ++k) {
        due += kBuffer;
        // Cycle 10 runs three buffers late; the next ones catch up.
        const UInt64 ranAt = k >= 10 && k < 13 ? due + (13 - k) * kBuffer : due;
        if (ranAt > hostClockNow())
            PlugInSystemControl::advanceClock(ranAt - hostClockNow());
        IOCycleTimes times{};
        ASSERT_EQ(host->beginIOCycle(kDevice, 7, kFrames, &times, due), noErr) << "cycle " << k;
        if (!first)
            first = times.current;
        EXPECT_EQ(times.current, *first + Float64(k) * kFrames) << "cycle " << k;
    }
    ASSERT_EQ(host->stopIO(kDevice, 7), noErr);
}

// The graph skips a cycle now and then (its driver found the last one
// unfinished): the device's time line goes on counting, so what was written
// comes back whole, and it does not start over later when the graph's clock
// and the device's drift a little further apart.
TEST_F(DriverTest, ACycleTheServersClockSkippedKeepsTheTimeLineCountingThroughLaterDrift)
{
    ASSERT_EQ(set(kClockSource, kAudioSelectorControlPropertyCurrentItem, UInt32(0)), noErr);
    ASSERT_EQ(set(kPitch, kAudioStereoPanControlPropertyValue, 0.5f), noErr);
    PlugInSystemControl::runGlobalQueue();
    ASSERT_EQ(host->startIO(kDevice, 7), noErr);
    constexpr UInt32 kFrames = 512;
    constexpr UInt64 kTicksPerFrame = 500; // Internal Fixed at 48 kHz on the fixture's clock
    // The server's clock runs 100 ppm slow against the device's.
    constexpr UInt64 kPeriod = kFrames * kTicksPerFrame + kFrames * kTicksPerFrame / 10'000;

    UInt64 due = hostClockNow();
    std::optional<Float64> first;
    for (int k = 0; k < 60; ++k) {
        due += kPeriod * (k == 2 ? 2 : 1); // the graph's cycle before cycle 2 never ran
        if (due > hostClockNow())
            PlugInSystemControl::advanceClock(due - hostClockNow());
        IOCycleTimes times{};
        ASSERT_EQ(host->beginIOCycle(kDevice, 7, kFrames, &times, due), noErr) << "cycle " << k;
        if (!first)
            first = times.current;
        EXPECT_EQ(times.current, *first + Float64(k) * kFrames) << "cycle " << k;
    }
    ASSERT_EQ(host->stopIO(kDevice, 7), noErr);
}

} // namespace
} // namespace hushcaster::driver::test
