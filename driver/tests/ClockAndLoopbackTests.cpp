#include "DriverFixture.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <thread>

namespace hushcaster::driver::test {
namespace {

std::vector<Float32> ramp(std::size_t frames, Float32 start)
{
    std::vector<Float32> samples(frames);
    for (std::size_t i = 0; i < frames; ++i)
        samples[i] = start + Float32(i) / 1024.0f;
    return samples;
}

bool silent(const std::vector<Float32>& samples)
{
    for (Float32 s : samples)
        if (s != 0.0f)
            return false;
    return true;
}

struct ZeroTimeStamp {
    OSStatus status;
    Float64 sampleTime;
    UInt64 hostTime;
    UInt64 seed;
};

class ClockTest : public DriverTest {
protected:
    ZeroTimeStamp zero(AudioObjectID device = kDevice)
    {
        ZeroTimeStamp z{};
        z.status = entry().GetZeroTimeStamp(driver(), device, 1, &z.sampleTime, &z.hostTime, &z.seed);
        return z;
    }
};

// ---- The ring --------------------------------------------------------------------

TEST_F(DriverTest, WritesComeBackOnTheInputAtTheirSampleTimesScaledByTheGain)
{
    ASSERT_EQ(entry().StartIO(driver(), kDevice, 1), noErr);
    const Float32 half = 0.5f; // scalar 0.5 is −32 dB
    ASSERT_EQ(set(kOutputVolume, kAudioLevelControlPropertyScalarValue, half), noErr);
    const Float32 gain = std::pow(10.0f, -32.0f / 20.0f);

    struct Case {
        const char* what;
        Float64 outputTime;
        UInt32 frames;
    };
    for (const Case& c : {Case{"across the end of the ring", 65280, 512}, Case{"inside the ring", 1000, 512},
             Case{"a whole ring", 131072, 65536}, Case{"one frame", 70000, 1}}) {
        SCOPED_TRACE(c.what);
        std::vector<Float32> written = ramp(c.frames, 0.25f);
        ASSERT_EQ(write(written, c.outputTime, c.outputTime - c.frames), noErr);
        std::vector<Float32> got(c.frames, 9.0f);
        ASSERT_EQ(read(got, c.outputTime), noErr);
        for (UInt32 i = 0; i < c.frames; ++i)
            ASSERT_EQ(got[i], written[i] * gain) << "frame " << i;
    }
    EXPECT_EQ(entry().StopIO(driver(), kDevice, 1), noErr);
}

TEST_F(DriverTest, ReadsAheadOfTheWrittenAudioAreSilentAndWipeTheRingOnce)
{
    ASSERT_EQ(entry().StartIO(driver(), kDevice, 1), noErr);
    const std::vector<Float32> written = ramp(512, 1.0f);
    ASSERT_EQ(write(written, 1000, 500), noErr); // written up to 1512

    std::vector<Float32> got(512);
    ASSERT_EQ(read(got, 1000), noErr);
    EXPECT_EQ(got, written) << "the block ends exactly where the writing ended";

    ASSERT_EQ(read(got, 1001), noErr);
    EXPECT_TRUE(silent(got)) << "one frame beyond what was written";
    ASSERT_EQ(read(got, 1000), noErr);
    EXPECT_TRUE(silent(got)) << "the silent read wiped the ring";
}

TEST_F(DriverTest, MutedReadsAreSilentAndUnmutingDoesNotReplayOldAudio)
{
    ASSERT_EQ(entry().StartIO(driver(), kDevice, 1), noErr);
    ASSERT_EQ(write(ramp(512, 1.0f), 1000, 500), noErr);
    ASSERT_EQ(set(kInputMute, kAudioBooleanControlPropertyValue, UInt32(1)), noErr);
    std::vector<Float32> got(512, 9.0f);
    ASSERT_EQ(read(got, 1000), noErr);
    EXPECT_TRUE(silent(got));
    ASSERT_EQ(set(kOutputMute, kAudioBooleanControlPropertyValue, UInt32(0)), noErr);
    ASSERT_EQ(read(got, 1000), noErr);
    EXPECT_TRUE(silent(got));
}

TEST_F(DriverTest, ALateWriteIsRefusedAndChangesNothing)
{
    ASSERT_EQ(entry().StartIO(driver(), kDevice, 1), noErr);
    const std::vector<Float32> first = ramp(512, 1.0f);
    ASSERT_EQ(write(first, 1000, 500), noErr);
    // The block [2000, 2512) ends before the current sample time 2513.
    EXPECT_EQ(write(ramp(512, 5.0f), 2000, 2513), kAudioHardwareUnspecifiedError);
    std::vector<Float32> got(512);
    ASSERT_EQ(read(got, 1000), noErr);
    EXPECT_EQ(got, first) << "the ring and the end of the written audio are unchanged";
    ASSERT_EQ(read(got, 2000), noErr);
    EXPECT_TRUE(silent(got));
    // Ending exactly at the current sample time is still in time.
    EXPECT_EQ(write(ramp(512, 5.0f), 3000, 3512), noErr);
}

TEST_F(DriverTest, NegativeSampleTimesNeverIndexTheRing)
{
    ASSERT_EQ(entry().StartIO(driver(), kDevice, 1), noErr);
    // Right after the clock starts the input time lies before sample time 0.
    std::vector<Float32> got(512, 9.0f);
    ASSERT_EQ(read(got, -512), noErr);
    EXPECT_TRUE(silent(got));
    ASSERT_EQ(read(got, -1e300), noErr);
    EXPECT_TRUE(silent(got));
    ASSERT_EQ(read(got, -std::numeric_limits<Float64>::infinity()), noErr);
    EXPECT_TRUE(silent(got));

    // A write before sample time 0 is dropped: nothing of it reaches the
    // slots after 0 nor the wrapped slots at the end of the ring, and the end
    // of the written audio stays where it was.
    EXPECT_EQ(write(ramp(512, 1.0f), -1e300, -1e301), noErr);
    EXPECT_EQ(write(ramp(512, 1.0f), -256, -700), noErr);
    std::vector<Float32> head(256, 9.0f);
    ASSERT_EQ(read(head, -256 + 512 - 256), noErr);
    EXPECT_TRUE(silent(head)) << "sample times 0 to 255";
    ASSERT_EQ(write({0.5f}, 65535, 65535), noErr); // makes slots 65280 to 65534 readable
    std::vector<Float32> tail(255, 9.0f);
    ASSERT_EQ(read(tail, 65280), noErr);
    EXPECT_TRUE(silent(tail)) << "the slots a negative time would wrap to";
    ASSERT_EQ(read(got, std::numeric_limits<Float64>::quiet_NaN()), noErr);
    EXPECT_TRUE(silent(got));
}

TEST_F(DriverTest, AReadBeforeSampleTimeZeroLeavesWhatWasWritten)
{
    ASSERT_EQ(entry().StartIO(driver(), kDevice, 1), noErr);
    const std::vector<Float32> written = ramp(512, 2.0f);
    ASSERT_EQ(write(written, 0, -512), noErr);
    std::vector<Float32> got(512, 9.0f);
    ASSERT_EQ(read(got, -512), noErr);
    EXPECT_TRUE(silent(got)) << "nothing lies before sample time 0";
    ASSERT_EQ(read(got, -256), noErr);
    for (std::size_t i = 0; i < 512; ++i)
        ASSERT_EQ(got[i], i < 256 ? 0.0f : written[i - 256]) << "frame " << i << " of a block across sample time 0";
    ASSERT_EQ(read(got, 0), noErr);
    EXPECT_EQ(got, written) << "the audio written at sample time 0 is still there";
}

// Each slot holds one sample time of the last lap at most: a slot that was
// not written for the time read (a skipped block, a late one, a reader more
// than a ring behind) reads as silence, never as audio 65,536 frames
// (1.365 s) away from it.
TEST_F(DriverTest, SlotsNotWrittenForTheTimeReadAreSilence)
{
    constexpr UInt32 kBlock = 512;
    constexpr Float64 kGap = 65536 + 4 * kBlock; // the block of the second lap left out
    struct Case {
        const char* what;
        bool lateBlock; // the block at kGap arrives late, else never
        Float64 readTime;
        bool writtenBefore; // the block read holds audio of its own time
    };
    for (const Case& c : {Case{"a skipped block", false, kGap, false}, Case{"a late block", true, kGap, false},
             Case{"the block after the gap", false, kGap + kBlock, true},
             Case{"the block before the gap", false, kGap - kBlock, true}}) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(entry().StartIO(driver(), kDevice, 1), noErr);
        // Two laps of audio, every block distinct, as the output writes them
        // one block ahead of the current time.
        for (Float64 t = 0; t < 2 * 65536; t += kBlock) {
            const std::vector<Float32> block = ramp(kBlock, 1.0f + Float32(t) / 1024.0f);
            if (t == kGap && c.lateBlock) {
                ASSERT_EQ(write(block, t, t + kBlock + 1), kAudioHardwareUnspecifiedError);
            } else if (t != kGap) {
                ASSERT_EQ(write(block, t, t - kBlock), noErr);
            }
        }
        std::vector<Float32> got(kBlock, 9.0f);
        ASSERT_EQ(read(got, c.readTime), noErr);
        if (c.writtenBefore)
            EXPECT_EQ(got, ramp(kBlock, 1.0f + Float32(c.readTime) / 1024.0f));
        else
            EXPECT_TRUE(silent(got)) << "not the audio of sample time " << c.readTime - 65536;
        ASSERT_EQ(entry().StopIO(driver(), kDevice, 1), noErr);
    }

    // A reader more than a ring behind the writing: the slots of its times
    // hold a later lap by now.
    ASSERT_EQ(entry().StartIO(driver(), kDevice, 1), noErr);
    for (Float64 t = 0; t < 65536 + kBlock; t += kBlock)
        ASSERT_EQ(write(ramp(kBlock, 1.0f + Float32(t) / 1024.0f), t, t - kBlock), noErr);
    std::vector<Float32> got(kBlock, 9.0f);
    ASSERT_EQ(read(got, 0), noErr);
    EXPECT_TRUE(silent(got)) << "sample time 0 is a lap behind";
    ASSERT_EQ(read(got, 256), noErr);
    for (std::size_t i = 0; i < kBlock; ++i)
        ASSERT_EQ(got[i], i < 256 ? 0.0f : ramp(kBlock, 1.5f)[i - 256]) << "frame " << i;
}

TEST_F(DriverTest, BlocksLongerThanTheRingAreRefused)
{
    ASSERT_EQ(entry().StartIO(driver(), kDevice, 1), noErr);
    const std::vector<Float32> kept = ramp(512, 3.0f);
    ASSERT_EQ(write(kept, 0, 0), noErr);
    EXPECT_EQ(write(std::vector<Float32>(65537, 7.0f), 65536, 0), kAudioHardwareIllegalOperationError);
    // The frame count is the caller's: nothing is written for a count the
    // ring refuses (up to 16 GiB at 2^32 − 1 frames).
    std::vector<Float32> huge(65537, 9.0f);
    EXPECT_EQ(read(huge, 0), kAudioHardwareIllegalOperationError);
    EXPECT_TRUE(std::all_of(huge.begin(), huge.end(), [](Float32 s) { return s == 9.0f; })) << "the buffer is untouched";
    std::vector<Float32> got(512);
    ASSERT_EQ(read(got, 0), noErr);
    EXPECT_EQ(got, kept);
}

TEST_F(DriverTest, OnlyReadAndWriteAreDoneInPlaceAndOtherOperationsTouchNothing)
{
    ASSERT_EQ(entry().StartIO(driver(), kDevice, 1), noErr);
    const UInt32 operations[] = {kAudioServerPlugInIOOperationThread, kAudioServerPlugInIOOperationCycle,
        kAudioServerPlugInIOOperationReadInput, kAudioServerPlugInIOOperationConvertInput,
        kAudioServerPlugInIOOperationProcessInput, kAudioServerPlugInIOOperationProcessOutput,
        kAudioServerPlugInIOOperationMixOutput, kAudioServerPlugInIOOperationProcessMix,
        kAudioServerPlugInIOOperationConvertMix, kAudioServerPlugInIOOperationWriteMix};
    for (UInt32 operation : operations) {
        SCOPED_TRACE(fourccText(operation));
        Boolean willDo = 7, inPlace = 7;
        ASSERT_EQ(entry().WillDoIOOperation(driver(), kMirror, 1, operation, &willDo, &inPlace), noErr);
        const bool expected = operation == kAudioServerPlugInIOOperationReadInput
            || operation == kAudioServerPlugInIOOperationWriteMix;
        EXPECT_EQ(bool(willDo), expected);
        EXPECT_TRUE(inPlace);
        EXPECT_EQ(entry().WillDoIOOperation(driver(), kDevice, 1, operation, nullptr, nullptr), noErr);
        if (expected)
            continue;
        std::vector<Float32> buffer(64, 4.0f);
        auto info = cycle(0, 0, 0);
        EXPECT_EQ(entry().BeginIOOperation(driver(), kDevice, 1, operation, 64, &info), noErr);
        EXPECT_EQ(entry().DoIOOperation(driver(), kDevice, kInputStream, 1, operation, 64, &info, buffer.data(), nullptr),
            noErr);
        EXPECT_EQ(entry().EndIOOperation(driver(), kDevice, 1, operation, 64, &info), noErr);
        EXPECT_EQ(buffer, std::vector<Float32>(64, 4.0f));
    }
}

// ---- Starting and stopping IO ------------------------------------------------------

TEST_F(ClockTest, EitherDeviceStartsTheSharedRingAndClockAndTheLastStopEndsThem)
{
    auto running = [&](AudioObjectID device) { return get<UInt32>(device, kAudioDevicePropertyDeviceIsRunning).value; };
    EXPECT_EQ(entry().StopIO(driver(), kDevice, 1), kAudioHardwareIllegalOperationError) << "never started";

    ASSERT_EQ(entry().StartIO(driver(), kMirror, 1), noErr);
    EXPECT_EQ(running(kMirror), 1u);
    EXPECT_EQ(running(kDevice), 0u);
    auto first = zero(kMirror);
    EXPECT_EQ(first.seed, 2u) << "a new time line";
    EXPECT_EQ(first.hostTime, kStartTicks) << "anchored at the start";
    ASSERT_EQ(write(ramp(512, 1.0f), 0, 0), noErr) << "the mirror's start made the ring";

    PlugInSystemControl::advanceClock(1000);
    ASSERT_EQ(entry().StartIO(driver(), kDevice, 1), noErr);
    ASSERT_EQ(entry().StartIO(driver(), kDevice, 2), noErr);
    EXPECT_EQ(zero(kDevice).seed, 2u) << "a second device joins the running clock";
    EXPECT_EQ(zero(kDevice).hostTime, kStartTicks);

    ASSERT_EQ(entry().StopIO(driver(), kDevice, 1), noErr);
    ASSERT_EQ(entry().StopIO(driver(), kDevice, 2), noErr);
    EXPECT_EQ(running(kDevice), 0u);
    std::vector<Float32> got(512);
    ASSERT_EQ(read(got, 0), noErr);
    EXPECT_EQ(got, ramp(512, 1.0f)) << "the mirror still runs: the ring stays";

    ASSERT_EQ(entry().StopIO(driver(), kMirror, 1), noErr);
    EXPECT_EQ(entry().StopIO(driver(), kMirror, 1), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(write(ramp(512, 1.0f), 0, 0), kAudioHardwareIllegalOperationError) << "no ring without IO";

    PlugInSystemControl::advanceClock(5000);
    ASSERT_EQ(entry().StartIO(driver(), kDevice, 1), noErr);
    auto again = zero();
    EXPECT_EQ(again.seed, 3u);
    EXPECT_EQ(again.hostTime, kStartTicks + 6000) << "anchored anew";
    EXPECT_EQ(again.sampleTime, 0.0);
    ASSERT_EQ(read(got, 0), noErr);
    EXPECT_TRUE(silent(got)) << "the new ring starts silent, and nothing of the old session counts as written";
}

TEST_F(ClockTest, AFailedRingAllocationFailsTheStartAndChangesNothing)
{
    CFFailNextAllocations(1);
    EXPECT_EQ(entry().StartIO(driver(), kDevice, 1), kAudioHardwareUnspecifiedError);
    EXPECT_EQ(get<UInt32>(kDevice, kAudioDevicePropertyDeviceIsRunning).value, 0u);
    EXPECT_EQ(entry().StopIO(driver(), kDevice, 1), kAudioHardwareIllegalOperationError);
    ASSERT_EQ(entry().StartIO(driver(), kDevice, 1), noErr);
    EXPECT_EQ(zero().seed, 2u) << "the failed start did not touch the clock";
}

TEST_F(ClockTest, ConcurrentStartsAndStopsKeepTheCountsExact)
{
    constexpr int kRounds = 2000;
    auto churn = [&](AudioObjectID device) {
        for (int i = 0; i < kRounds; ++i) {
            entry().StartIO(driver(), device, 1);
            entry().StopIO(driver(), device, 1);
            entry().StopIO(driver(), device, 1); // one stop too many: refused, never wraps
        }
    };
    std::thread a(churn, kDevice), b(churn, kDevice), c(churn, kMirror);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(get<UInt32>(kDevice, kAudioDevicePropertyDeviceIsRunning).value, 0u);
    EXPECT_EQ(get<UInt32>(kMirror, kAudioDevicePropertyDeviceIsRunning).value, 0u);
    EXPECT_EQ(entry().StopIO(driver(), kDevice, 1), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(entry().StartIO(driver(), kDevice, 1), noErr);
}

// ---- The zero-time-stamp clock ------------------------------------------------------

TEST_F(ClockTest, ZeroTimeStampsComeEvery16384FramesOfTheHostClock)
{
    ASSERT_EQ(entry().StartIO(driver(), kDevice, 1), noErr);
    const UInt64 period = 16384 * kTicksPerFrame; // 8,192,000 ticks
    PlugInSystemControl::advanceClock(period - 1);
    auto z = zero();
    EXPECT_EQ(z.sampleTime, 0.0);
    EXPECT_EQ(z.hostTime, kStartTicks);
    PlugInSystemControl::advanceClock(1);
    z = zero();
    EXPECT_EQ(z.sampleTime, 16384.0);
    EXPECT_EQ(z.hostTime, kStartTicks + period);
    EXPECT_EQ(z.seed, 2u);
    auto mirror = zero(kMirror);
    EXPECT_EQ(mirror.sampleTime, z.sampleTime);
    EXPECT_EQ(mirror.hostTime, z.hostTime);
}

TEST_F(ClockTest, MissedPeriodsAreSkippedAndEightOrMoreBreakTheTimeLine)
{
    ASSERT_EQ(entry().StartIO(driver(), kDevice, 1), noErr);
    const UInt64 period = 16384 * kTicksPerFrame;
    struct Case {
        UInt64 skipped;
        UInt64 seedIncrease;
    };
    for (Case c : {Case{7, 0}, Case{8, 1}, Case{0, 0}, Case{20, 1}}) {
        SCOPED_TRACE(c.skipped);
        auto before = zero(); // the clock stands exactly on this zero time stamp
        const UInt64 next = before.hostTime + period;
        // Now lies c.skipped whole periods (and half of one more) beyond next.
        PlugInSystemControl::advanceClock(period + c.skipped * period + period / 2);
        auto after = zero();
        EXPECT_EQ(after.sampleTime, before.sampleTime + Float64((c.skipped + 1) * 16384));
        EXPECT_EQ(after.hostTime, next + c.skipped * period);
        EXPECT_EQ(after.seed, before.seed + c.seedIncrease);
        PlugInSystemControl::advanceClock(period - period / 2);
        EXPECT_EQ(zero().sampleTime, after.sampleTime + 16384);
    }
}

TEST_F(ClockTest, PitchSpeedsUpOrSlowsTheAdjustableClockOnly)
{
    ASSERT_EQ(entry().StartIO(driver(), kDevice, 1), noErr);
    ASSERT_EQ(set(kPitch, kAudioStereoPanControlPropertyValue, 1.0f), noErr);
    const UInt64 fixedPeriod = 16384 * 500;     // 8,192,000
    const UInt64 fastPeriod = 16384 * 495;      // 1 % faster: 8,110,080
    const UInt64 slowPeriod = 16384 * 505;      // 1 % slower: 8,273,920

    // Internal Fixed: the pitch has no effect.
    PlugInSystemControl::advanceClock(fastPeriod);
    EXPECT_EQ(zero().sampleTime, 0.0);
    PlugInSystemControl::advanceClock(fixedPeriod - fastPeriod);
    auto z = zero();
    EXPECT_EQ(z.sampleTime, 16384.0);

    // Internal Adjustable: from the next call on, without re-anchoring.
    ASSERT_EQ(set(kClockSource, kAudioSelectorControlPropertyCurrentItem, UInt32(1)), noErr);
    PlugInSystemControl::advanceClock(fastPeriod);
    auto fast = zero();
    EXPECT_EQ(fast.sampleTime, 32768.0);
    EXPECT_EQ(fast.hostTime, z.hostTime + fastPeriod);
    EXPECT_EQ(fast.seed, z.seed);

    ASSERT_EQ(set(kPitch, kAudioStereoPanControlPropertyValue, 0.0f), noErr);
    PlugInSystemControl::advanceClock(slowPeriod - 1);
    EXPECT_EQ(zero().sampleTime, 32768.0);
    PlugInSystemControl::advanceClock(1);
    EXPECT_EQ(zero().hostTime, fast.hostTime + slowPeriod);

    ASSERT_EQ(set(kPitch, kAudioStereoPanControlPropertyValue, 0.5f), noErr);
    PlugInSystemControl::advanceClock(fixedPeriod);
    EXPECT_EQ(zero().hostTime, fast.hostTime + slowPeriod + fixedPeriod) << "p = 0.5 keeps 48 kHz";
}

// ---- Loop-back through the host ----------------------------------------------------

// What the application plays into the output stream is what a recording
// client reads from the input stream, bit for bit, two buffers later (one,
// with the output written at the cycle's time), across zero time stamps and
// the end of the ring.
TEST_F(DriverTest, HostIOCyclesLoopTheOutputBackToTheInputBitExact)
{
    using OutputTime = PlugInHost::OutputTime;
    struct Case {
        const char* what;
        UInt32 clockSource;
        Float32 pitch;
        UInt64 ticksPerFrame;
        UInt32 frames;
        OutputTime output = OutputTime::oneBufferAhead;
    };
    for (const Case& c : {Case{"Internal Fixed", 0, 0.5f, 500, 512}, Case{"Internal Adjustable, 1 % fast", 1, 1.0f, 495, 480},
             Case{"Internal Fixed, odd buffer", 0, 0.9f, 500, 441},
             Case{"Internal Fixed, output at the cycle's time", 0, 0.5f, 500, 512, OutputTime::atCycleTime},
             Case{"Internal Adjustable, 1 % fast, output at the cycle's time", 1, 1.0f, 495, 480,
                 OutputTime::atCycleTime}}) {
        SCOPED_TRACE(c.what);
        const Float64 loopBuffers = c.output == OutputTime::atCycleTime ? 1.0 : 2.0;
        host->setOutputTime(c.output);
        ASSERT_EQ(set(kClockSource, kAudioSelectorControlPropertyCurrentItem, c.clockSource), noErr);
        ASSERT_EQ(set(kPitch, kAudioStereoPanControlPropertyValue, c.pitch), noErr);
        PlugInSystemControl::runGlobalQueue(); // the host performs the configuration change
        ASSERT_EQ(host->startIO(kDevice, 7), noErr);

        std::map<Float64, Float32> played; // sample time → what was played there
        std::size_t compared = 0;
        Float32 next = 0.001f;
        UInt64 seed = 0;
        const int cycles = 300; // several zero-time-stamp periods and past the end of the ring
        for (int k = 0; k < cycles; ++k) {
            PlugInSystemControl::advanceClock(c.frames * c.ticksPerFrame);
            std::vector<Float32> out(c.frames), in(c.frames, 9.0f);
            for (Float32& s : out) {
                s = next;
                next = std::nextafter(next, 2.0f) + 0.0001f;
            }
            IOCycleTimes times{};
            ASSERT_EQ(host->runIOCycle(kDevice, 7, c.frames, out.data(), in.data(), &times), noErr) << "cycle " << k;
            if (k == 0)
                seed = times.seed;
            EXPECT_EQ(times.seed, seed) << "the time line never broke";
            EXPECT_EQ(times.output - times.input, loopBuffers * c.frames);
            for (UInt32 i = 0; i < c.frames; ++i)
                played[times.output + i] = out[i];
            // A block is either silence or exactly what was played at its
            // sample times.
            if (silent(in))
                continue;
            bool whole = true;
            for (UInt32 i = 0; i < c.frames; ++i) {
                auto source = played.find(times.input + i);
                whole = whole && source != played.end();
                ASSERT_EQ(in[i], source == played.end() ? 0.0f : source->second)
                    << "cycle " << k << " sample time " << times.input + i;
            }
            compared += whole;
        }
        EXPECT_GT(compared, std::size_t(cycles * 9 / 10));
        if (c.clockSource == 0) {
            EXPECT_EQ(compared, std::size_t(cycles - loopBuffers))
                << "every block once the loop-back's buffers have passed";
        }
        ASSERT_EQ(host->stopIO(kDevice, 7), noErr);
    }
}

// The audio server calls from many threads at once: IO on one, controls,
// configuration changes and IO starts of the mirror on others. Every sample
// read is silence or a written sample at one of the gains that were set.
// (Blocks may mix silence and audio: switching the clock source without the
// host knowing the new rate makes its cycles start over at another time.
// A cycle that comes while the host has IO paused for a configuration
// change is refused at once, reading nothing: an IO thread never waits.)
TEST_F(DriverTest, ControlsAndIOFromManyThreadsAtOnceKeepEveryReadConsistent)
{
    ASSERT_EQ(host->startIO(kDevice, 7), noErr);
    constexpr UInt32 kFrames = 128;
    const Float32 gains[] = {1.0f, 0.5f}; // scalar 1 and 0.5 (−32 dB)
    const Float32 halfGain = std::pow(10.0f, -32.0f / 20.0f);
    std::atomic<bool> done{false};
    std::atomic<int> badBlocks{0};
    std::atomic<int> ran{0};
    constexpr int kCycles = 1000;

    // Cycles are tried until a thousand have run: a refused one reads
    // nothing, and on a slow machine the first configuration change may not
    // have run for thousands of tries. The bound only keeps a fault from
    // hanging the test.
    std::thread io([&] {
        std::vector<Float32> out(kFrames, 1.0f), in(kFrames);
        for (long k = 0; ran < kCycles && k < 20'000'000; ++k) {
            PlugInSystemControl::advanceClock(kFrames * kTicksPerFrame);
            const OSStatus status = host->runIOCycle(kDevice, 7, kFrames, out.data(), in.data());
            if (status == kAudioHardwareIllegalOperationError) {
                std::this_thread::yield();
                continue;
            }
            if (status != noErr)
                ++badBlocks;
            ++ran;
            if (!std::all_of(in.begin(), in.end(), [&](Float32 s) { return s == 0.0f || s == 1.0f || s == halfGain; }))
                ++badBlocks;
        }
        done = true;
    });
    std::thread controls([&] {
        // A clock-source switch pauses IO until the configuration change has
        // run; the next switch waits for a cycle to have run since, so that a
        // slow IO thread is never refused forever.
        int ranAtSwitch = -1;
        UInt32 item = 0;
        for (int k = 0; !done; ++k) {
            set(k % 2 ? kInputVolume : kOutputVolume, kAudioLevelControlPropertyScalarValue, gains[k % 2]);
            set(kInputMute, kAudioBooleanControlPropertyValue, UInt32(k % 7 == 0));
            set(kPitch, kAudioStereoPanControlPropertyValue, Float32(k % 3) / 2.0f);
            if (ran > ranAtSwitch) {
                ranAtSwitch = ran;
                item = 1 - item;
                set(kClockSource, kAudioSelectorControlPropertyCurrentItem, item);
            }
            host->takePropertyChanges();
        }
    });
    std::thread readers([&] {
        while (!done) {
            ids(kDevice, kAudioObjectPropertyControlList);
            text(kDevice, kAudioObjectPropertyName);
            get<Float32>(kOutputVolume, kAudioLevelControlPropertyDecibelValue);
            PlugInSystemControl::runGlobalQueue(); // with the host's configuration changes
        }
    });
    std::thread mirror([&] {
        while (!done) {
            entry().StartIO(driver(), kMirror, 3);
            entry().StopIO(driver(), kMirror, 3);
        }
    });
    io.join();
    controls.join();
    readers.join();
    mirror.join();
    EXPECT_EQ(badBlocks, 0);
    EXPECT_EQ(ran, kCycles) << "cycles kept being refused";
    EXPECT_EQ(get<UInt32>(kMirror, kAudioDevicePropertyDeviceIsRunning).value, 0u);
    EXPECT_EQ(host->stopIO(kDevice, 7), noErr);
    EXPECT_EQ(get<UInt32>(kDevice, kAudioDevicePropertyDeviceIsRunning).value, 0u);
}

// The server's IO thread wakes a little early or late; its cycles still follow
// each other one buffer apart, until one comes more than a buffer and a half
// away from where the last one puts it.
TEST_F(DriverTest, HostCyclesFollowEachOtherThroughJitterAndStartOverAfterALongStall)
{
    ASSERT_EQ(host->startIO(kDevice, 7), noErr);
    constexpr UInt32 kFrames = 256;
    const UInt64 cycleTicks = kFrames * kTicksPerFrame;
    struct Step {
        UInt64 advance;
        Float64 current;
    };
    const Step steps[] = {
        {cycleTicks, 256},
        {cycleTicks + 40 * kTicksPerFrame, 512}, // late by 40 frames
        {cycleTicks - 80 * kTicksPerFrame, 768}, // early
        {cycleTicks, 1024},
        {cycleTicks + 600 * kTicksPerFrame, 1280 + 560}, // a stall of more than two buffers
        {cycleTicks, 1536 + 560},
    };
    std::vector<Float32> out(kFrames, 0.5f), in(kFrames);
    for (const Step& step : steps) {
        PlugInSystemControl::advanceClock(step.advance);
        IOCycleTimes times{};
        ASSERT_EQ(host->runIOCycle(kDevice, 7, kFrames, out.data(), in.data(), &times), noErr);
        EXPECT_EQ(times.current, step.current);
        EXPECT_EQ(times.input, step.current - kFrames);
        EXPECT_EQ(times.output, step.current + kFrames);
    }
    EXPECT_EQ(host->stopIO(kDevice, 7), noErr);
}

} // namespace
} // namespace hushcaster::driver::test
