/*
 * Loads the driver bundle into a simulated audio world and checks it from both ends: through HAL
 * property calls, as an application would, and through the driver's own interface. The fixture's
 * tests step the world by hand on a manual clock, so their timing and samples are exact. The tests
 * outside the fixture use the real plug-in system, where work arrives on other threads, so they
 * poll with a limit. In each test the world is made current before the bundle is loaded, and the
 * plug-in is let go before the world.
 */
#include "PublishedDriverSupport.h"

#include "UnitTestSupport.h"
#include "platform/audio/plugin/PlugInSystem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include <unistd.h>

namespace hushcaster::driver::test {
namespace {

using namespace platform;
using namespace platform::testing;
using namespace std::chrono_literals;

// Searches the device list the HAL publishes, not the publisher's own table, so a result means
// that applications can find the device. Gives nullopt when no listed device has the UID.
std::optional<AudioObjectID> deviceWithUID(const std::string& uid)
{
    for (AudioObjectID device : readIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices).ids)
        if (readString(device, kAudioDevicePropertyDeviceUID).text == uid)
            return device;
    return std::nullopt;
}

// The audio server with the driver loaded, in a stepped audio world.
class PublishedDriverTest : public ::testing::Test {
protected:
    // The manual system is in place before the bundle loads, so the driver runs on it from its
    // first call.
    void SetUp() override
    {
        PlugInSystemControl::useManual({1, 1}, 0);
        std::string error;
        plugIn = PublishedPlugIn::load(world, HUSHCASTER_DRIVER_BUNDLE, error);
        ASSERT_TRUE(plugIn) << error;
    }
    void TearDown() override
    {
        // The plug-in goes first, while the system it was loaded under is still in use.
        plugIn.reset();
        PlugInSystemControl::useReal();
    }

    // Members are destroyed in reverse order, so the world outlives both the plug-in loaded into
    // it and the scope that makes it current.
    AudioWorld world{AudioWorldMode::Stepped};
    ScopedCurrentAudioWorld current{world};
    std::unique_ptr<PublishedPlugIn> plugIn;
};

TEST_F(PublishedDriverTest, HalListsTheDriversDevicesWithWhatTheHalAddsToThem)
{
    auto device = deviceWithUID("Hushcaster_UID");
    auto mirror = deviceWithUID("Hushcaster_2_UID");
    ASSERT_TRUE(device);
    ASSERT_TRUE(mirror);
    // The driver's object ids (3 and 12) differ in kind from the world's: the publisher maps one
    // to the other, and HAL calls take the world's id.
    EXPECT_EQ(plugIn->publisher().worldDevice(3), device);
    EXPECT_EQ(plugIn->publisher().worldDevice(12), mirror);

    struct Expected {
        AudioObjectID id;
        const char* name;
        UInt32 hidden;
        std::vector<UInt32> input, output;
    };
    // The visible device has one single-channel buffer in each direction; the mirror is hidden and
    // has empty layouts both ways.
    for (const Expected& e : {Expected{*device, "Hushcaster", 0, {1}, {1}}, Expected{*mirror, "Hushcaster Mirror", 1, {}, {}}}) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(readString(e.id, kAudioObjectPropertyName).text, e.name);
        EXPECT_EQ(readU32(e.id, kAudioDevicePropertyIsHidden).value, e.hidden);
        EXPECT_EQ(readU32(e.id, kAudioDevicePropertyTransportType).value, kAudioDeviceTransportTypeVirtual);
        EXPECT_EQ(readLayout(e.id, kAudioObjectPropertyScopeInput).channels, e.input);
        EXPECT_EQ(readLayout(e.id, kAudioObjectPropertyScopeOutput).channels, e.output);
        auto a = address(kAudioDevicePropertyNominalSampleRate);
        Float64 rate = 0;
        UInt32 size = sizeof rate;
        ASSERT_EQ(AudioObjectGetPropertyData(e.id, &a, 0, nullptr, &size, &rate), noErr);
        EXPECT_EQ(rate, 48000.0);
    }

    // The buffer size is the HAL's: it has a range and can be set.
    auto range = address(kAudioDevicePropertyBufferFrameSizeRange);
    AudioValueRange frames{};
    UInt32 size = sizeof frames;
    ASSERT_EQ(AudioObjectGetPropertyData(*device, &range, 0, nullptr, &size, &frames), noErr);
    EXPECT_LT(frames.mMinimum, frames.mMaximum);
    EXPECT_EQ(writeU32(*device, kAudioDevicePropertyBufferFrameSize, 256), noErr);
    EXPECT_EQ(readU32(*device, kAudioDevicePropertyBufferFrameSize).value, 256u);
}

// What an application plays into "Hushcaster" is what a call application
// records from it, two buffers later, through the driver's ring; the call
// application's process object shows it recording from the device.
TEST_F(PublishedDriverTest, PlayedAudioIsRecordedFromTheDeviceAndTheRecordersProcessFollowsItsIO)
{
    const AudioObjectID device = *deviceWithUID("Hushcaster_UID");
    constexpr UInt32 kBuffer = 512;
    auto sink = std::make_shared<MemorySink>(48000, 1, 48000.0);
    const AudioObjectID recorder = world.addRecordingClient({.pid = 4242, .bundleID = "com.example.call"}, device, sink);
    EXPECT_EQ(readU32(recorder, kAudioProcessPropertyIsRunningInput).value, 0u);

    Playback playback;
    // A ramp from -0.5 that repeats after 1000 samples. Since 1000 is not a multiple of the
    // 512-frame buffer, a block delivered one buffer early or late does not match.
    for (int i = 0; i < 48000; ++i)
        playback.queued.push_back(Float32(i % 1000) / 1000.0f - 0.5f);
    // Copied before playback starts, so the comparison does not depend on what playback does with
    // its queue.
    const std::deque<float> played = playback.queued;
    AudioUnit unit = startPlayback(playback, device, 48000, 1);
    // The world has not been advanced since playback started, so both clients take part from the
    // same first cycle and the delay below is exact.
    world.startRecordingClient(recorder);
    EXPECT_EQ(readU32(recorder, kAudioProcessPropertyIsRunningInput).value, 1u);
    EXPECT_EQ(readIDs(recorder, kAudioProcessPropertyDevices, kAudioObjectPropertyScopeInput).ids,
        std::vector<AudioObjectID>{device});

    world.advance(200ms);
    const WavAudio recorded = sink->recorded();
    // 200 ms at 48 kHz is 9600 frames, or 18.75 buffers; asking for 16 leaves room for cycles not
    // yet finished at the end.
    ASSERT_GE(recorded.samples.size(), std::size_t(16 * kBuffer));
    for (std::size_t i = 0; i < recorded.samples.size(); ++i) {
        // The first 1024 frames are silence, then frame 1024 must equal played[0], frame 1025
        // played[1], and so on. The comparison is exact, so a gain or conversion on the way would
        // fail it.
        const float expected = i < 2 * kBuffer ? 0.0f : played[i - 2 * kBuffer];
        ASSERT_EQ(recorded.samples[i], expected) << "frame " << i;
    }

    world.stopRecordingClient(recorder);
    EXPECT_EQ(readU32(recorder, kAudioProcessPropertyIsRunningInput).value, 0u);
    EXPECT_EQ(readU32(device, kAudioDevicePropertyDeviceIsRunning).value, 1u) << "still playing";
    AudioOutputUnitStop(unit);
    AudioUnitUninitialize(unit);
    AudioComponentInstanceDispose(unit);
    world.advance(20ms);
    EXPECT_EQ(readU32(device, kAudioDevicePropertyDeviceIsRunning).value, 0u);
}

// The audio server tells the driver of each client as it comes and goes and
// starts and stops its IO then, on the client's own thread: before the
// client's first cycle and after its last, with no cycle in between.
TEST_F(PublishedDriverTest, ClientsAreAddedAndTheirIOStartedWhenTheyStartAndEndedWhenTheyStop)
{
    const AudioObjectID device = *deviceWithUID("Hushcaster_UID");
    const auto driverRunning = [&] { return driverDeviceIsRunning(*plugIn); };
    const auto clientPIDs = [&] { return deviceClientPIDs(*plugIn); };
    auto sink = std::make_shared<MemorySink>(4800, 1, 48000.0);
    const AudioObjectID recorder = world.addRecordingClient({.pid = 4242, .bundleID = "com.example.call"}, device, sink);
    // Adding a recording client to the world is not enough: the driver hears of it when it starts.
    EXPECT_EQ(driverRunning(), 0u);
    EXPECT_TRUE(clientPIDs().empty());

    world.startRecordingClient(recorder);
    EXPECT_EQ(driverRunning(), 1u) << "IO started before any cycle ran";
    EXPECT_EQ(clientPIDs(), std::vector<std::int32_t>{4242});
    Playback playback;
    AudioUnit unit = startPlayback(playback, device, 48000, 1);
    // The list is in order of client id, so the recorder, which started first, stands before this
    // process.
    EXPECT_EQ(clientPIDs(), (std::vector<std::int32_t>{4242, world.ownProcessID()}));
    world.advance(50ms);

    world.stopRecordingClient(recorder);
    EXPECT_EQ(clientPIDs(), std::vector<std::int32_t>{world.ownProcessID()});
    EXPECT_EQ(driverRunning(), 1u) << "still playing";
    AudioOutputUnitStop(unit);
    // Nothing advances the world between the stop and this read, so the change must have been made
    // within the stop call itself.
    EXPECT_EQ(driverRunning(), 0u) << "IO ended with the last client, with no cycle after it";
    EXPECT_TRUE(clientPIDs().empty());
    AudioUnitUninitialize(unit);
    AudioComponentInstanceDispose(unit);
}

TEST_F(PublishedDriverTest, ReleasingTheBoxWithdrawsTheDevicesFromTheHal)
{
    ASSERT_EQ(setBoxAcquired(*plugIn, false), noErr);
    PlugInSystemControl::runGlobalQueue(); // the plug-in reports its device list later
    EXPECT_FALSE(deviceWithUID("Hushcaster_UID"));
    EXPECT_FALSE(deviceWithUID("Hushcaster_2_UID"));
    // The publisher's mapping must go along with the HAL's listing, or a stale id would still be
    // handed out.
    EXPECT_FALSE(plugIn->publisher().worldDevice(3));

    ASSERT_EQ(setBoxAcquired(*plugIn, true), noErr);
    PlugInSystemControl::runGlobalQueue();
    EXPECT_TRUE(deviceWithUID("Hushcaster_UID"));
    EXPECT_TRUE(deviceWithUID("Hushcaster_2_UID"));
}

} // namespace
} // namespace hushcaster::driver::test

namespace hushcaster::driver::test {
namespace {

TEST_F(PublishedDriverTest, ARestartOfTheAudioServerKeepsTheBoxStateInHostStorage)
{
    const AudioObjectID before = *deviceWithUID("Hushcaster_UID");
    // An empty string means the restart succeeded; otherwise the text shows up in the failure
    // message.
    ASSERT_EQ(plugIn->restart(), "");
    auto after = deviceWithUID("Hushcaster_UID");
    ASSERT_TRUE(after);
    EXPECT_NE(*after, before) << "published anew";

    // The second half repeats the restart with the box released. The queue is run first, so the
    // withdrawal is complete before the restart and the absence afterwards comes from the stored
    // state.
    ASSERT_EQ(setBoxAcquired(*plugIn, false), noErr);
    PlugInSystemControl::runGlobalQueue();
    ASSERT_EQ(plugIn->restart(), "");
    EXPECT_FALSE(deviceWithUID("Hushcaster_UID")) << "the box stays released";
    // Acquiring the box again shows that the devices were withheld by the stored flag and not lost
    // in the restart.
    ASSERT_EQ(setBoxAcquired(*plugIn, true), noErr);
    PlugInSystemControl::runGlobalQueue();
    EXPECT_TRUE(deviceWithUID("Hushcaster_UID"));
}

} // namespace
} // namespace hushcaster::driver::test

namespace hushcaster::driver::test {
namespace {

// The same path on the world's real-time IO thread: what is recorded is what
// was played, sample for sample, in order.
TEST(PublishedDriverRealTime, RecordsWhatIsPlayedOnTheRealTimeIOThread)
{
    PlugInSystemControl::useReal();
    AudioWorld world{AudioWorldMode::RealTime};
    ScopedCurrentAudioWorld current{world};
    std::string error;
    auto plugIn = PublishedPlugIn::load(world, HUSHCASTER_DRIVER_BUNDLE, error);
    ASSERT_TRUE(plugIn) << error;
    const AudioObjectID device = *deviceWithUID("Hushcaster_UID");

    // Every played sample is unique: k / 65536 for k = 1, 2, ...
    Playback playback;
    // Each value is exact in a Float32, as k is below 2^24 and the divisor is a power of two, so
    // multiplying by 65536 later gives back k without rounding.
    for (int k = 1; k <= 96000; ++k)
        playback.queued.push_back(Float32(k) / 65536.0f);
    auto sink = std::make_shared<MemorySink>(96000, 1, 48000.0);
    const AudioObjectID recorder = world.addRecordingClient({.pid = 4243, .bundleID = "com.example.call"}, device, sink);
    AudioUnit unit = startPlayback(playback, device, 48000, 1);
    world.startRecordingClient(recorder);
    // Waits for 24000 frames, half a second of sound, but gives up after about two seconds so that
    // a stalled IO thread fails the checks below and does not hang the test.
    for (int i = 0; i < 200 && sink->recordedFrames() < 24000; ++i)
        std::this_thread::sleep_for(10ms);
    world.stopRecordingClient(recorder);
    AudioOutputUnitStop(unit);
    AudioUnitUninitialize(unit);
    AudioComponentInstanceDispose(unit);

    const WavAudio recorded = sink->recorded();
    // Real threads may start late or miss a cycle, so the test counts samples and sets thresholds
    // where the stepped test compares each position.
    std::size_t audible = 0, inOrder = 0;
    Float32 previous = 0;
    for (Float32 sample : recorded.samples) {
        if (sample != 0.0f) {
            ++audible;
            const Float32 k = sample * 65536.0f;
            // A sample that was mixed, scaled or interpolated would most likely not be a whole
            // multiple of 1/65536.
            ASSERT_EQ(k, std::floor(k)) << "not a played sample: " << sample;
            // Counts direct successors: 5/65536 right after 4/65536 counts, while the first sample
            // after silence does not, because previous is 0.
            inOrder += previous != 0.0f && sample == previous + 1.0f / 65536.0f;
        }
        previous = sample;
    }
    EXPECT_GT(audible, recorded.samples.size() / 2);
    // With 20000 audible samples more than 18000 must follow their predecessor, which tolerates a
    // few gaps but not shuffled blocks.
    EXPECT_GT(inOrder, audible * 9 / 10) << "the played order survives the loop-back";
    plugIn.reset();
}

} // namespace
} // namespace hushcaster::driver::test

namespace hushcaster::driver::test {
namespace {

// Work the plug-in queues for later is due by the host clock, which follows
// the world's: the box's identify notification comes two seconds of the
// world's time later, however fast the world is stepped.
TEST(PublishedDriverQueue, TimedWorkIsDueByTheWorldsClock)
{
    PlugInSystemControl::useReal();
    AudioWorld world{AudioWorldMode::Stepped};
    ScopedCurrentAudioWorld current{world};
    std::string error;
    auto plugIn = PublishedPlugIn::load(world, HUSHCASTER_DRIVER_BUNDLE, error);
    ASSERT_TRUE(plugIn) << error;
    ASSERT_EQ(identifyBox(*plugIn), noErr);

    world.advance(1900ms);
    // Real time for the plug-in's queue to deliver a notification that came due too early; without
    // it the zero below could merely mean that the queue had not run yet.
    std::this_thread::sleep_for(50ms);
    int identified = takeIdentifyNotifications(*plugIn);
    EXPECT_EQ(identified, 0) << "due two seconds of the world's time after the request";
    // Brings the world to 2100 ms after the request, past the two seconds.
    world.advance(200ms);
    // The work is now due but still runs on another thread, so this polls for up to about two
    // seconds of real time and stops at the first notification.
    for (int i = 0; i < 400 && identified == 0; ++i) {
        std::this_thread::sleep_for(5ms);
        identified += takeIdentifyNotifications(*plugIn);
    }
    // Exactly one: two notifications taken in the same poll would fail here.
    EXPECT_EQ(identified, 1);
    plugIn.reset();
}

} // namespace
} // namespace hushcaster::driver::test
