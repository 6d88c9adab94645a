/*
 * Checks a simulated audio system, its devices, units, clocks and faults, through the Core Audio
 * calls a client would make. A test adds devices to a stepped world, sets units up on them, and
 * advances the world's clock, which runs the device cycles that fall due. Input callbacks fill a
 * Capture and output callbacks draw on a Playback; the test then compares their frames, stamps and
 * counts, or what a sink recorded, with values worked out by hand. Units are started after their
 * devices exist, and time has to be advanced before anything is heard.
 */
#include "UnitTestSupport.h"

#include "platform/audio/Wav.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>

#include <unistd.h>

namespace platform {
namespace {

using namespace platform::testing;
using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::ElementsAre;

// GoogleTest builds a new fixture for each test, so devices, default devices, injected faults and
// recorded calls do not carry over from one to the next. `current` refers to `world` and therefore
// comes after it, to be destroyed first.
class UnitTest : public ::testing::Test {
protected:
    AudioWorld world{AudioWorldMode::Stepped};
    ScopedCurrentAudioWorld current{world};
};

// Sends a file through a microphone, an input unit, a capture, a playback and an output unit into
// a sink, then compares the samples for equality with no tolerance. Client and device formats
// agree in rate and channels, so nothing on the way has cause to alter a value.
TEST_F(UnitTest, WavMicrophoneThroughTwoUnitsIsRecordedBitExact)
{
    // Random float bit patterns in [-1, 1): any conversion or mixing shows.
    WavAudio wav;
    wav.sampleRate = 48000;
    wav.channels = 2;
    // The fixed seed gives the same samples on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    for (int i = 0; i < 2 * 48000; ++i)
        wav.samples.push_back(sample(random));
    // The process id keeps test processes running at the same time from writing to each other's
    // file.
    const auto path = std::filesystem::path(::testing::TempDir()) / ("bit-exact-mic-" + std::to_string(::getpid()) + ".wav");
    // Float32 keeps the sample bits as they are; an integer format would round them and break the
    // exact comparison below.
    writeWav(path, wav, WavSampleFormat::Float32);

    auto sink = std::make_shared<MemorySink>(96000, 2, 48000);
    const AudioObjectID mic = world.addDevice(
        {.uid = "mic", .name = "Mic", .inputBuffers = {2}, .source = std::make_shared<WavSource>(readWav(path), 48000, false)});
    const AudioObjectID out = world.addDevice({.uid = "out", .name = "Out", .outputBuffers = {2}, .sink = sink});

    Capture capture;
    Playback playback;
    // Links the two sides: the output callback takes its frames from what the input callback has
    // captured.
    playback.from = &capture;
    AudioUnit in = startCapture(capture, mic, 48000, 2);
    AudioUnit play = startPlayback(playback, out, 48000, 2);
    // The clip lasts one second, so half a second more shows what follows its end.
    world.advance(1500ms);

    // Within a cycle time, the microphone (lower id) runs first, so its
    // frames are played in the same cycle: no offset.
    const WavAudio recorded = sink->recorded();
    // Guards the iterator arithmetic below: 48000 stereo frames are 96000 samples, the offset at
    // which the silent tail begins.
    ASSERT_GE(recorded.frames(), 48000u);
    EXPECT_TRUE(std::equal(wav.samples.begin(), wav.samples.end(), recorded.samples.begin()));
    EXPECT_THAT(std::vector<float>(recorded.samples.begin() + 96000, recorded.samples.end()), Each(0.0f));
    EXPECT_THAT(capture.callbackFrames, Each(512u));

    for (AudioUnit unit : {in, play}) {
        EXPECT_EQ(AudioOutputUnitStop(unit), noErr);
        EXPECT_EQ(AudioComponentInstanceDispose(unit), noErr);
    }
    EXPECT_EQ(world.liveUnitCount(), 0u);
}

// A deviation of 100 ppm adds 480 frames to the 4,800,000 of a 100 s run. That is less than one
// 512-frame buffer, so a much shorter run would lose the offset in the buffer granularity.
TEST_F(UnitTest, ClockOffsetShowsInTheRelativeRates)
{
    const AudioObjectID mic = world.addDevice({.uid = "mic", .name = "Mic", .ratePPM = 100, .inputBuffers = {1}});
    const AudioObjectID out = world.addDevice({.uid = "out", .name = "Out", .outputBuffers = {2}});
    Capture capture;
    Playback playback;
    AudioUnit in = startCapture(capture, mic, 48000, 1);
    AudioUnit play = startPlayback(playback, out, 48000, 2);
    world.advance(100s);

    const double micFrames = double(world.deviceFramesProcessed(mic));
    const double outFrames = double(world.deviceFramesProcessed(out));
    EXPECT_NEAR(outFrames, 100 * 48000.0, 512);
    EXPECT_NEAR(micFrames / outFrames, 1.0001, 1e-5);
    // The capture is mono, so its sample count equals the frame count: what the device processed
    // has reached the client.
    EXPECT_EQ(capture.frames.size(), std::size_t(micFrames));
    AudioComponentInstanceDispose(in);
    AudioComponentInstanceDispose(play);
}

// As a real audio server stamps its callbacks: an input callback with the
// capture time of its first frame (one buffer before the callback), an output
// callback with the time its first frame will play (one buffer after), each
// device on its own clock, in host ticks of 125/3 ns rather than nanoseconds.
TEST_F(UnitTest, TimeStampsAreCaptureAndPresentationTimesInHostTicks)
{
    // One tick is 125/3 ns, so 3,000,000 ticks are 125,000,000 ns. Multiples of three ticks
    // convert without rounding, which lets these checks be exact.
    EXPECT_EQ(AudioConvertHostTimeToNanos(3'000'000), 125'000'000u);
    EXPECT_EQ(AudioConvertNanosToHostTime(125'000'000), 3'000'000u);
    // Moves the clock on before the devices exist, so their sample times, counted from their own
    // start, differ from the host time.
    world.advance(1s);
    EXPECT_EQ(AudioGetCurrentHostTime(), world.nowNanos() * 3 / 125);

    // The two buffer sizes differ, 512 and 480 frames, so a stamp computed with the other device's
    // buffer would be noticed.
    const AudioObjectID mic
        = world.addDevice({.uid = "mic", .name = "Mic", .ratePPM = 100, .bufferFrameSize = 512, .inputBuffers = {1}});
    const AudioObjectID out
        = world.addDevice({.uid = "out", .name = "Out", .bufferFrameSize = 480, .outputBuffers = {2}});
    Capture capture;
    Playback playback;
    AudioUnit in = startCapture(capture, mic, 48000, 1);
    AudioUnit play = startPlayback(playback, out, 48000, 2);
    world.advance(200ms);
    ASSERT_GT(capture.stamps.size(), 10u);
    ASSERT_GT(playback.stamps.size(), 10u);
    const auto nanos = [](UInt64 ticks) { return double(AudioConvertHostTimeToNanos(ticks)); };
    // At 48004.8 Hz, 512 frames last 10,665,600 ns, against 10,666,667 ns at the nominal rate. The
    // gap of about 1067 ns is far above the 100 ns tolerance, so a stamp that ignored the device's
    // own clock would fail.
    const double micBuffer = 512 / (48000 * (1 + 100e-6)) * 1e9;
    for (std::size_t i = 0; i < capture.stamps.size(); ++i) {
        const auto& [stamp, ranAt] = capture.stamps[i];
        SCOPED_TRACE("input callback " + std::to_string(i));
        ASSERT_TRUE(stamp.mFlags & kAudioTimeStampHostTimeValid);
        ASSERT_TRUE(stamp.mFlags & kAudioTimeStampSampleTimeValid);
        EXPECT_NEAR(nanos(ranAt) - nanos(stamp.mHostTime), micBuffer, 100); // a tick each side
        // The first callback carries the frames from 0 to 511, captured before it ran, so its
        // sample time is 0 and each later one adds 512.
        EXPECT_EQ(stamp.mSampleTime, 512.0 * double(i));
    }
    for (std::size_t i = 0; i < playback.stamps.size(); ++i) {
        const auto& [stamp, ranAt] = playback.stamps[i];
        SCOPED_TRACE("output callback " + std::to_string(i));
        EXPECT_NEAR(nanos(stamp.mHostTime) - nanos(ranAt), 480 / 48000.0 * 1e9, 100);
        // The first cycle runs one buffer after the start, at device frame 480, and its sound
        // plays one buffer later still. The first stamp is therefore 960, which is where the i + 2
        // comes from.
        EXPECT_EQ(stamp.mSampleTime, 480.0 * double(i + 2));
    }
    AudioComponentInstanceDispose(in);
    AudioComponentInstanceDispose(play);
}

TEST_F(UnitTest, ConvertsBetweenDeviceAndClientRates)
{
    // A ramp in seconds: linear interpolation reproduces it exactly, so the
    // client sees its own clock's seconds whatever the device rate.
    const AudioObjectID mic = world.addDevice({.uid = "mic", .name = "Mic", .sampleRate = 44100, .bufferFrameSize = 441,
        .inputBuffers = {1}, .source = std::make_shared<FunctionSource>([](std::uint64_t n, UInt32) { return float(n) / 44100.0f; })});
    Capture capture;
    AudioUnit in = startCapture(capture, mic, 48000, 1);
    world.advance(1s);
    // One sample of slack allows for the rate ratio of 44100 to 48000 not landing on a whole
    // client frame at the end.
    ASSERT_NEAR(double(capture.frames.size()), 48000.0, 1.0);
    // Client frame j lies one device frame behind the end of its own period: frame 48 should read
    // 49/48000 - 1/44100, about 0.000998. The check starts past the first frames, where
    // interpolation has little or no earlier input, and the stride of 997 samples the rest of the
    // second.
    for (std::size_t j = 48; j < capture.frames.size(); j += 997)
        EXPECT_NEAR(capture.frames[j], double(j + 1) / 48000.0 - 1.0 / 44100.0, 2e-6) << "frame " << j;
    // Playback the other way: 48 kHz client into a 44.1 kHz device.
    auto sink = std::make_shared<MemorySink>(44100, 1, 44100);
    const AudioObjectID out = world.addDevice({.uid = "out", .name = "Out", .sampleRate = 44100, .bufferFrameSize = 441, .outputBuffers = {1}, .sink = sink});
    Playback playback;
    // One second is queued but half a second is played, so the queue does not run dry during the
    // check.
    for (int j = 0; j < 48000; ++j)
        playback.queued.push_back(float(j) / 48000.0f);
    AudioUnit play = startPlayback(playback, out, 48000, 1);
    // Half a second holds 22050 device frames, just over the 22000 that the check needs.
    world.advance(500ms);
    const auto recorded = sink->recorded();
    ASSERT_GE(recorded.frames(), 22000u);
    // The same relation with the rates swapped: device frame 10 should read 11/44100 - 1/48000,
    // about 0.000229.
    for (std::size_t k = 10; k < 22000; k += 1009)
        EXPECT_NEAR(recorded.samples[k], double(k + 1) / 44100.0 - 1.0 / 48000.0, 2e-6) << "frame " << k;
    AudioComponentInstanceDispose(in);
    AudioComponentInstanceDispose(play);
}

TEST_F(UnitTest, ChannelMapPicksDeviceChannels)
{
    // Two stereo streams make four device channels, numbered from 0 across both. Channel c
    // delivers the constant c + 1, so a captured value names the channel it came from.
    const AudioObjectID mic = world.addDevice({.uid = "mic", .name = "Quad", .bufferFrameSize = 64, .inputBuffers = {2, 2},
        .source = std::make_shared<FunctionSource>([](std::uint64_t, UInt32 c) { return float(c + 1); })});
    // Entry i of a map is the device channel that client channel i takes. With {3, 0}, client
    // channel 0 hears device channel 3, value 4, and client channel 1 hears device channel 0,
    // value 1.
    struct Case {
        std::vector<SInt32> map;
        UInt32 clientChannels;
        std::vector<float> firstFrame;
    };
    const Case cases[] = {
        {{2}, 1, {3}},
        {{3, 0}, 2, {4, 1}},
        {{}, 2, {1, 2}}, // no map: client channel i takes device channel i
        {{-1, 1}, 2, {0, 2}}, // -1: a silent channel
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.map));
        Capture capture;
        AudioUnit unit = startCapture(capture, mic, 48000, c.clientChannels, c.map);
        // A 64-frame buffer lasts about 1.33 ms, so 2 ms is enough for one cycle.
        world.advance(2ms);
        ASSERT_GE(capture.frames.size(), c.clientChannels);
        EXPECT_EQ(std::vector<float>(capture.frames.begin(), capture.frames.begin() + c.clientChannels), c.firstFrame);
        AudioComponentInstanceDispose(unit);
    }
    // A map naming a channel the device lacks fails at initialization.
    AudioUnit unit = newUnit(kAudioUnitSubType_HALOutput);
    // On an output unit, element 1 is the input side and element 0 the output side. Input is
    // turned on and output off, so that the unit can be bound to a device that has inputs only.
    setUnit(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, UInt32(1));
    setUnit(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, UInt32(0));
    setUnit(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, mic);
    // Channel 3 is the last of the four, numbered 0 to 3, and must be accepted; 4 below is the
    // first one past the end.
    SInt32 channel = 3;
    ASSERT_EQ(setUnit(unit, kAudioOutputUnitProperty_ChannelMap, kAudioUnitScope_Output, 1, channel), noErr);
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    // The unit has to leave the initialized state before the map is changed, because initialized
    // units refuse configuration changes.
    ASSERT_EQ(AudioUnitUninitialize(unit), noErr);
    channel = 4;
    // The set call itself succeeds with the bad map; it is initialization that compares the map
    // with the device.
    ASSERT_EQ(setUnit(unit, kAudioOutputUnitProperty_ChannelMap, kAudioUnitScope_Output, 1, channel), noErr);
    EXPECT_NE(AudioUnitInitialize(unit), noErr);
    AudioComponentInstanceDispose(unit);
}

// Walks a HAL unit and a voice processing unit through property calls, checking which scope and
// element each property accepts and which status a refusal gives. Both units are kept throughout,
// so a setting accepted early is still in force later.
TEST_F(UnitTest, PropertiesFollowScopesAndElements)
{
    const AudioObjectID mic = world.addDevice({.uid = "mic", .name = "Mic", .sampleRate = 44100, .inputBuffers = {4}});
    const AudioObjectID out = world.addDevice({.uid = "out", .name = "Out", .outputBuffers = {2}});
    AudioUnit hal = newUnit(kAudioUnitSubType_HALOutput);
    AudioUnit vpio = newUnit(kAudioUnitSubType_VoiceProcessingIO);
    ASSERT_TRUE(hal && vpio);
    EXPECT_EQ(world.liveUnitCount(), 2u);

    EXPECT_EQ(setUnit(hal, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, mic), noErr);
    EXPECT_EQ(setUnit(hal, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, UInt32(0)), noErr);
    AudioStreamBasicDescription f{};
    UInt32 size = sizeof f;
    // Input scope of element 1 is the side facing the device, so after the binding above it
    // reports the microphone's 4 channels at 44100 Hz, and not a client format.
    ASSERT_EQ(AudioUnitGetProperty(hal, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 1, &f, &size), noErr);
    EXPECT_EQ(f.mChannelsPerFrame, 4u);
    EXPECT_EQ(f.mSampleRate, 44100);

    // One set call and the status it must return. The value is held as raw bytes because the
    // properties differ in type and one row passes fewer bytes than its property needs.
    struct Case {
        const char* what;
        AudioUnit unit;
        AudioUnitPropertyID id;
        AudioUnitScope scope;
        AudioUnitElement element;
        std::vector<unsigned char> value;
        OSStatus status;
    };
    // Copies a value's bytes with memcpy, so one table can hold integers, device ids and structs,
    // and the vector's length serves as the data size.
    auto bytes = [](const auto& v) {
        std::vector<unsigned char> b(sizeof v);
        std::memcpy(b.data(), &v, sizeof v);
        return b;
    };
    // A well-formed 48 kHz mono 16-bit format, so the row that uses it is refused for being
    // integer and not for inconsistent fields.
    const AudioStreamBasicDescription int16{48000, kAudioFormatLinearPCM, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 2, 1, 2, 1, 16, 0};
    // The rows run in order against the same two units. Refused rows must change nothing: the HAL
    // unit is still bound to a real device after the 999 row, and can be initialized below.
    const Case cases[] = {
        {"EnableIO on input element 1", hal, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, bytes(UInt32(1)), noErr},
        {"EnableIO on a wrong element", hal, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 0, bytes(UInt32(1)), kAudioUnitErr_InvalidElement},
        {"HAL unit has no per-element device", hal, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 1, bytes(mic), kAudioUnitErr_InvalidElement},
        {"VPIO binds element 1", vpio, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 1, bytes(mic), noErr},
        {"VPIO binds element 0", vpio, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, bytes(out), noErr},
        {"a device that does not exist", hal, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, bytes(UInt32(999)), kAudioHardwareBadDeviceError},
        {"integer client format", hal, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, bytes(int16), kAudioUnitErr_FormatNotSupported},
        {"float client format", hal, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, bytes(floatFormat(48000, 1, false)), noErr},
        {"device-side format", hal, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 1, bytes(floatFormat(48000, 1, false)), kAudioUnitErr_PropertyNotWritable},
        {"ducking on the HAL unit", hal, kAUVoiceIOProperty_OtherAudioDuckingConfiguration, kAudioUnitScope_Global, 0,
            bytes(AUVoiceIOOtherAudioDuckingConfiguration{0, kAUVoiceIOOtherAudioDuckingLevelMin}), kAudioUnitErr_InvalidProperty},
        {"ducking on the VPIO unit", vpio, kAUVoiceIOProperty_OtherAudioDuckingConfiguration, kAudioUnitScope_Global, 0,
            bytes(AUVoiceIOOtherAudioDuckingConfiguration{0, kAUVoiceIOOtherAudioDuckingLevelMin}), noErr},
        {"AGC off on the VPIO unit", vpio, kAUVoiceIOProperty_VoiceProcessingEnableAGC, kAudioUnitScope_Global, 0, bytes(UInt32(0)), noErr},
        {"zero frames per slice", hal, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, bytes(UInt32(0)), kAudio_ParamError},
        {"short data", hal, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, {1, 2}, kAudio_ParamError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(AudioUnitSetProperty(c.unit, c.id, c.scope, c.element, c.value.data(), UInt32(c.value.size())), c.status);
    }
    UInt32 device = 0;
    // The size argument is both read and written by the call, so it is set again for the new type.
    size = sizeof device;
    // Element 1 was bound before element 0 in the table; reading the microphone back shows that
    // the second binding did not replace the first.
    ASSERT_EQ(AudioUnitGetProperty(vpio, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 1, &device, &size), noErr);
    EXPECT_EQ(device, mic);

    // Initialized units refuse configuration changes.
    ASSERT_EQ(AudioUnitInitialize(hal), noErr);
    EXPECT_NE(setUnit(hal, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, UInt32(1024)), noErr);
    ASSERT_EQ(AudioComponentInstanceDispose(hal), noErr);
    ASSERT_EQ(AudioComponentInstanceDispose(vpio), noErr);
    EXPECT_EQ(world.liveUnitCount(), 0u);
    // The disposed handle is used on purpose: the call must recognise it as no longer valid and
    // return a status.
    EXPECT_EQ(AudioUnitInitialize(hal), kAudioComponentErr_InstanceInvalidated);
}

// Covers three ways a client's request and the reported slice can part: a ceiling that lowers the
// value quietly, a report unrelated to what was set, and a set call that fails.
TEST_F(UnitTest, MaximumFramesPerSliceClampsAndCanReportAnyValue)
{
    world.unitTraits(kAudioUnitSubType_HALOutput).maximumFramesPerSliceCeiling = 4096;
    AudioUnit unit = newUnit(kAudioUnitSubType_HALOutput);
    // Asks the unit afresh at each call, so the checks see what a client would read at that
    // moment.
    auto reported = [&] {
        UInt32 frames = 0;
        UInt32 size = sizeof frames;
        EXPECT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &frames, &size), noErr);
        return frames;
    };
    // 8192 is over the ceiling of 4096, yet the call returns noErr. A client learns of the clamp
    // by reading the value back; 480, below the ceiling, is kept as it is.
    EXPECT_EQ(setUnit(unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, UInt32(8192)), noErr);
    EXPECT_EQ(reported(), 4096u);
    EXPECT_EQ(setUnit(unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, UInt32(480)), noErr);
    EXPECT_EQ(reported(), 480u);
    // The report now says 70000 although 480 was the last value accepted and the ceiling is still
    // 4096, so the override is not clamped.
    world.unitTraits(kAudioUnitSubType_HALOutput).reportedMaximumFramesPerSlice = 70000;
    EXPECT_EQ(reported(), 70000u);
    world.injectUnitFault({.call = UnitCall::SetProperty, .property = kAudioUnitProperty_MaximumFramesPerSlice, .status = -10851});
    EXPECT_EQ(setUnit(unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, UInt32(256)), -10851);
    AudioComponentInstanceDispose(unit);
}

TEST_F(UnitTest, RenderRefusesMoreFramesThanTheSlice)
{
    const AudioObjectID mic = world.addDevice({.uid = "mic", .name = "Mic", .inputBuffers = {1}});
    Capture capture;
    // The slice is limited to 256 frames while the device keeps its 512-frame buffer. The callback
    // still arrives with 512, and the refusal shows in the status of the render made from it.
    AudioUnit unit = startCapture(capture, mic, 48000, 1, {}, 256);
    // A cycle of 512 frames at 48 kHz takes about 10.67 ms, so 11 ms covers exactly one.
    world.advance(11ms);
    ASSERT_EQ(capture.callbacks, 1);
    EXPECT_THAT(capture.callbackFrames, ElementsAre(512u));
    EXPECT_THAT(capture.renderStatuses, ElementsAre(kAudioUnitErr_TooManyFramesToProcess));
    AudioComponentInstanceDispose(unit);
}

TEST_F(UnitTest, BufferSizeChangedBehindTheClientsBack)
{
    const AudioObjectID mic = world.addDevice({.uid = "mic", .name = "Mic", .inputBuffers = {1}});
    Capture capture;
    AudioUnit unit = startCapture(capture, mic, 48000, 1);
    world.advance(11ms);
    world.setBufferFrameSize(mic, 256);
    // The device's sample clock runs on: the cycle in progress ends one
    // 256-frame period after the last (at 16 ms), the next ones 256 frames
    // apart, and no frame is captured ahead of its time.
    world.advance(17ms);
    // After 28 ms in all, callbacks have come at about 10.67 ms with 512 frames and at 16, 21.33
    // and 26.67 ms with 256; the next would be at 32 ms.
    EXPECT_THAT(capture.callbackFrames, ElementsAre(512u, 256u, 256u, 256u));
    AudioComponentInstanceDispose(unit);
}

// A device whose clients the server wakes late: each cycle runs its delay
// after it is due and is stamped as when it was due; a delay of a whole
// buffer or more is refused and the delays set before stay.
TEST_F(UnitTest, ADeviceThatWakesLateRunsItsCyclesLateStampedWhenDue)
{
    const AudioObjectID mic = world.addDevice({.uid = "mic", .name = "Mic", .bufferFrameSize = 480, .inputBuffers = {1}});
    // The delays are taken cycle by cycle: the first runs 3 ms late, the second on time.
    world.setDeviceWakeDelays(mic, {3ms, 0ms});
    // 480 frames at 48 kHz last 10 ms, so this delay is exactly one buffer, the smallest that is
    // refused. The 3 ms delay seen below proves that the earlier list stayed.
    EXPECT_THROW(world.setDeviceWakeDelays(mic, {10ms}), std::invalid_argument);
    Capture capture;
    AudioUnit unit = startCapture(capture, mic, 48000, 1);
    world.advance(12ms); // the first cycle is due at 10 ms
    EXPECT_EQ(capture.callbacks, 0);
    world.advance(1ms);
    ASSERT_EQ(capture.callbacks, 1);
    world.advance(8ms); // the second, at 20 ms, on time
    ASSERT_EQ(capture.callbacks, 2);
    // Time from a cycle's stamp to its callback. Both terms are made signed before subtracting, so
    // a stamp later than the callback would give a negative number and not wrap round.
    const auto lag = [&](int k) {
        const auto& [stamp, ranAt] = capture.stamps[std::size_t(k)];
        return std::int64_t(AudioConvertHostTimeToNanos(ranAt)) - std::int64_t(AudioConvertHostTimeToNanos(stamp.mHostTime));
    };
    // Each lag also contains the 10 ms buffer between capture and callback. Subtracting one from
    // the other cancels it and leaves the 3 ms wake delay.
    EXPECT_EQ(lag(0) - lag(1), 3'000'000);
    AudioComponentInstanceDispose(unit);
}

// Two faults a watchdog has to tell apart: a stalled device, whose callbacks stop altogether, and
// failing renders, where callbacks keep coming but bring no audio.
TEST_F(UnitTest, StalledDevicesAndFailingRendersForWatchdogs)
{
    const AudioObjectID mic = world.addDevice({.uid = "mic", .name = "Mic", .inputBuffers = {1}});
    const AudioObjectID out = world.addDevice({.uid = "out", .name = "Out", .outputBuffers = {2}});
    Capture capture;
    Playback playback;
    AudioUnit in = startCapture(capture, mic, 48000, 1);
    AudioUnit play = startPlayback(playback, out, 48000, 2);

    world.setDeviceStalled(mic, true);
    world.advance(100ms);
    EXPECT_EQ(capture.callbacks, 0);
    // Nine cycles of 10.67 ms end at 96 ms; the tenth would need about 106.7 ms.
    EXPECT_EQ(playback.callbacks, 9) << "the other device runs on";
    EXPECT_EQ(world.deviceFramesProcessed(mic), 0u);

    world.setDeviceStalled(mic, false);
    world.setRenderStatus(kAudioUnitSubType_HALOutput, kAudioUnitErr_CannotDoInCurrentContext);
    // Two cycles fit into 22 ms. The count of 2 also shows that the cycles missed during the stall
    // are not made up afterwards.
    world.advance(22ms);
    EXPECT_EQ(capture.callbacks, 2) << "callbacks go on, every render fails";
    EXPECT_THAT(capture.renderStatuses, Each(kAudioUnitErr_CannotDoInCurrentContext));
    world.setRenderStatus(kAudioUnitSubType_HALOutput, noErr);
    // One more cycle, now with renders allowed again, so the last status is noErr while the
    // earlier ones stay in the list.
    world.advance(11ms);
    EXPECT_EQ(capture.renderStatuses.back(), noErr);
    AudioComponentInstanceDispose(in);
    AudioComponentInstanceDispose(play);
}

TEST_F(UnitTest, VoiceProcessingUnitFollowsTheDefaultInputUnlessBoundPerElement)
{
    // Device A delivers 1 and B delivers 2 throughout, so a captured value tells which microphone
    // was in use.
    auto constant = [](float v) { return std::make_shared<FunctionSource>([v](std::uint64_t, UInt32) { return v; }); };
    const AudioObjectID a = world.addDevice({.uid = "a", .name = "A", .inputBuffers = {1}, .source = constant(1)});
    const AudioObjectID b = world.addDevice({.uid = "b", .name = "B", .inputBuffers = {1}, .source = constant(2)});
    const AudioObjectID out = world.addDevice({.uid = "out", .name = "Out", .outputBuffers = {2}});
    world.setDefaultInputDevice(a);
    world.setDefaultOutputDevice(out);

    for (bool perElement : {false, true}) {
        SCOPED_TRACE(perElement ? "bound to A per element" : "following the default input");
        // The pass before this one leaves B as the default, so A is put back first.
        world.setDefaultInputDevice(a);
        Capture capture;
        capture.channels = 1;
        AudioUnit unit = newUnit(kAudioUnitSubType_VoiceProcessingIO);
        // The capture is handed to the callback as its context, so its fields are filled in before
        // the unit starts.
        capture.unit = unit;
        if (perElement) {
            ASSERT_EQ(setUnit(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 1, a), noErr);
        }
        ASSERT_EQ(setUnit(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, floatFormat(48000, 1, false)), noErr);
        ASSERT_EQ(setUnit(unit, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0, AURenderCallbackStruct{&Capture::callback, &capture}), noErr);
        ASSERT_EQ(AudioUnitInitialize(unit), noErr);
        ASSERT_EQ(AudioOutputUnitStart(unit), noErr);
        world.advance(11ms);
        // The default changes while the unit runs. The first 512 frames come from A in both
        // passes; the second 512 come from B unless the unit was bound to A.
        world.setDefaultInputDevice(b);
        world.advance(11ms);
        ASSERT_EQ(capture.frames.size(), 1024u);
        EXPECT_EQ(capture.frames.front(), 1.0f);
        EXPECT_EQ(capture.frames.back(), perElement ? 1.0f : 2.0f);
        AudioComponentInstanceDispose(unit);
    }
}

TEST_F(UnitTest, OutputsOfSeveralUnitsMixOnOneDevice)
{
    auto sink = std::make_shared<MemorySink>(4096, 2, 48000);
    const AudioObjectID out = world.addDevice({.uid = "out", .name = "Out", .outputBuffers = {2}, .sink = sink});
    Playback first, second;
    // 1024 samples are 512 stereo frames, exactly the one cycle that runs in 11 ms. The values
    // 0.25, 0.5 and their sum have exact float forms, so the mix can be compared without a
    // tolerance.
    first.queued.assign(1024, 0.25f);
    second.queued.assign(1024, 0.5f);
    AudioUnit u1 = startPlayback(first, out, 48000, 2);
    AudioUnit u2 = startPlayback(second, out, 48000, 2);
    world.advance(11ms);
    EXPECT_THAT(sink->recorded().samples, Each(0.75f));
    AudioComponentInstanceDispose(u1);
    AudioComponentInstanceDispose(u2);
}

TEST_F(UnitTest, StoppedUninitializedOrDisposedUnitsNeverCallBack)
{
    const AudioObjectID mic = world.addDevice({.uid = "mic", .name = "Mic", .inputBuffers = {1}});
    // Each way of ending gets its own capture and unit, so the count starts from zero.
    for (UnitCall how : {UnitCall::Stop, UnitCall::Uninitialize, UnitCall::Dispose}) {
        Capture capture;
        AudioUnit unit = startCapture(capture, mic, 48000, 1);
        world.advance(11ms);
        // Shows that the unit was really calling back; without this, the unchanged count below
        // would prove little.
        ASSERT_EQ(capture.callbacks, 1);
        switch (how) {
        case UnitCall::Stop: ASSERT_EQ(AudioOutputUnitStop(unit), noErr); break;
        case UnitCall::Uninitialize: ASSERT_EQ(AudioUnitUninitialize(unit), noErr); break;
        default: ASSERT_EQ(AudioComponentInstanceDispose(unit), noErr); break;
        }
        // More than four cycles would fit into 50 ms, so a unit still running would raise the
        // count.
        world.advance(50ms);
        EXPECT_EQ(capture.callbacks, 1);
        // A unit that was stopped or uninitialized still exists and has to be disposed; one
        // already disposed must not be disposed again.
        if (how != UnitCall::Dispose)
            AudioComponentInstanceDispose(unit);
    }
}

// A failing call must return the injected status and have no other effect: a unit whose stop,
// uninitialize or dispose fails is still live and still calls back. Later parts do the same for
// starting and for creating a unit.
TEST_F(UnitTest, InjectedUnitFaultsSurfaceAndLeaveTheUnitAsItWas)
{
    const AudioObjectID mic = world.addDevice({.uid = "mic", .name = "Mic", .inputBuffers = {1}});
    struct Case {
        const char* what;
        UnitCall call;
        bool stillCallsBack;
    };
    const Case cases[] = {
        {"stop fails", UnitCall::Stop, true},
        {"uninitialize fails", UnitCall::Uninitialize, true},
        {"dispose fails", UnitCall::Dispose, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Capture capture;
        AudioUnit unit = startCapture(capture, mic, 48000, 1);
        world.injectUnitFault({.subType = kAudioUnitSubType_HALOutput, .call = c.call, .status = -66, .times = 1});
        const std::size_t live = world.liveUnitCount();
        OSStatus status = c.call == UnitCall::Stop ? AudioOutputUnitStop(unit)
            : c.call == UnitCall::Uninitialize     ? AudioUnitUninitialize(unit)
                                                   : AudioComponentInstanceDispose(unit);
        EXPECT_EQ(status, -66);
        EXPECT_EQ(world.liveUnitCount(), live);
        // No time has passed since the unit started, so a callback counted here came after the
        // failed call.
        world.advance(11ms);
        EXPECT_EQ(capture.callbacks > 0, c.stillCallsBack);
        // The fault was set for one call and is spent, so this dispose succeeds, also in the row
        // where dispose itself failed first.
        EXPECT_EQ(AudioComponentInstanceDispose(unit), noErr);
        world.clearFaults();
    }

    world.injectUnitFault({.call = UnitCall::Start, .status = -10, .times = 1});
    Capture capture;
    AudioUnit unit = newUnit(kAudioUnitSubType_HALOutput);
    setUnit(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, UInt32(1));
    setUnit(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, UInt32(0));
    setUnit(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, mic);
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    EXPECT_EQ(AudioOutputUnitStart(unit), -10);
    EXPECT_EQ(AudioOutputUnitStart(unit), noErr);
    AudioComponentInstanceDispose(unit);

    world.injectUnitFault({.call = UnitCall::InstanceNew, .status = -20, .times = 1});
    AudioComponentDescription desc{kAudioUnitType_Output, kAudioUnitSubType_HALOutput, kAudioUnitManufacturer_Apple, 0, 0};
    // The handle starts as a non-null dummy that is never used as a unit. Finding it null
    // afterwards proves that the failing call wrote to it.
    AudioUnit none = reinterpret_cast<AudioUnit>(&desc);
    EXPECT_EQ(AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &desc), &none), -20);
    EXPECT_EQ(none, nullptr);
    // Here the call reports success but yields no instance, so a client that checks the status
    // alone would go on with a null unit.
    world.injectUnitFault({.call = UnitCall::InstanceNew, .noInstance = true, .times = 1});
    none = reinterpret_cast<AudioUnit>(&desc);
    EXPECT_EQ(AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &desc), &none), noErr);
    EXPECT_EQ(none, nullptr);

    // An unavailable unit is not found at all, so a client meets this case one step earlier, at
    // the component lookup.
    world.unitTraits(kAudioUnitSubType_VoiceProcessingIO).available = false;
    desc.componentSubType = kAudioUnitSubType_VoiceProcessingIO;
    EXPECT_EQ(AudioComponentFindNext(nullptr, &desc), nullptr);
    EXPECT_EQ(world.liveUnitCount(), 0u);
}

TEST_F(UnitTest, AGatedTeardownHangsUntilReleased)
{
    // The test and the injected fault share the gate, so it can be opened from here while the call
    // is held in another thread.
    auto gate = std::make_shared<UnitCallGate>();
    AudioUnit unit = newUnit(kAudioUnitSubType_HALOutput);
    world.injectUnitFault({.call = UnitCall::Dispose, .gate = gate});
    // Disposal blocks at the gate, so it runs on its own thread. A future from std::async waits
    // for its task when destroyed, so the test could not end without the gate being opened.
    auto disposal = std::async(std::launch::async, [unit] { return AudioComponentInstanceDispose(unit); });
    EXPECT_EQ(disposal.wait_for(50ms), std::future_status::timeout);
    // While the call is held, the unit still counts as live; the count drops when the disposal
    // completes.
    EXPECT_EQ(world.liveUnitCount(), 1u);
    gate->open();
    EXPECT_EQ(disposal.get(), noErr);
    EXPECT_EQ(world.liveUnitCount(), 0u);

    // A plain delay holds the call for real time.
    AudioUnit delayed = newUnit(kAudioUnitSubType_HALOutput);
    world.clearFaults();
    world.injectUnitFault({.call = UnitCall::Uninitialize, .delay = 30ms});
    // Measured with the steady clock, since the world's stepped time does not move unless the test
    // advances it.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(AudioUnitUninitialize(delayed), noErr);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    AudioComponentInstanceDispose(delayed);
}

// The world logs the unit calls a client makes, in order. The stop is logged too, although this
// unit was never started, and the component lookup does not appear as an entry.
TEST_F(UnitTest, CallsAreRecordedInOrder)
{
    AudioUnit unit = newUnit(kAudioUnitSubType_VoiceProcessingIO);
    setUnit(unit, kAUVoiceIOProperty_VoiceProcessingEnableAGC, kAudioUnitScope_Global, 0, UInt32(0));
    AudioOutputUnitStop(unit);
    AudioComponentInstanceDispose(unit);
    std::vector<UnitCall> calls;
    for (const auto& r : world.unitCalls())
        calls.push_back(r.call);
    EXPECT_THAT(calls, ElementsAre(UnitCall::InstanceNew, UnitCall::SetProperty, UnitCall::Stop, UnitCall::Dispose));
    EXPECT_EQ(world.unitCalls()[1].property, kAUVoiceIOProperty_VoiceProcessingEnableAGC);
}

// A simulated recording application has a process object whose running flag and input device list
// must follow its start and stop, while its audio goes to its own sink.
TEST_F(UnitTest, RecordingClientDrivesItsProcessObject)
{
    auto recording = std::make_shared<MemorySink>(48000, 1, 48000);
    const AudioObjectID mic = world.addDevice({.uid = "mic", .name = "Mic", .inputBuffers = {1},
        .source = std::make_shared<FunctionSource>([](std::uint64_t n, UInt32) { return float(n % 100) / 100.0f; })});
    const AudioObjectID client = world.addRecordingClient({.pid = 900, .bundleID = "com.example.meet"}, mic, recording);
    EXPECT_EQ(readU32(client, kAudioProcessPropertyIsRunningInput).value, 0u);
    world.startRecordingClient(client);
    EXPECT_EQ(readU32(client, kAudioProcessPropertyIsRunningInput).value, 1u);
    EXPECT_THAT(readIDs(client, kAudioProcessPropertyDevices, kAudioObjectPropertyScopeInput).ids, ElementsAre(mic));
    world.advance(100ms);
    world.stopRecordingClient(client);
    EXPECT_EQ(readU32(client, kAudioProcessPropertyIsRunningInput).value, 0u);
    const auto audio = recording->recorded();
    ASSERT_EQ(audio.frames(), 4608u); // nine 512-frame cycles in 100 ms
    // The source repeats each 100 frames, so frame 123 holds 23/100.
    EXPECT_EQ(audio.samples[123], 0.23f);
    EXPECT_EQ(world.liveUnitCount(), 0u) << "a client's own unit is not the application's";
}

} // namespace
} // namespace platform
