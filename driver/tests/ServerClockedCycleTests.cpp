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

} // namespace
} // namespace hushcaster::driver::test
