// Its own binary: it replaces the global allocator and malloc (exported to
// the loaded plug-in) to catch allocations on the IO path.

#include "DriverFixture.h"
#include "UnitTestSupport.h"

#include "platform/audio/plugin/PlugInDevicePublisher.h"
#include "platform/audio/testing/AllocationWatch.h"

#include <chrono>
#include <optional>
#include <thread>

namespace hushcaster::driver::test {
namespace {

using platform::testing::AllocationWatch;
using platform::testing::markThisThread;

long allocationsDuring(const std::function<void()>& work)
{
    markThisThread();
    long allocations = 0;
    {
        AllocationWatch watch;
        work();
        allocations = watch.allocations();
    }
    markThisThread(false);
    return allocations;
}

TEST_F(DriverTest, TheIOOperationAllocatesNothingOnAnyOfItsPaths)
{
    // The counter does see what the plug-in allocates, with new and with
    // malloc (the ring, through the value layer's allocator).
    EXPECT_GT(allocationsDuring([&] { text(kDevice, kAudioObjectPropertyName); }), 0);
    EXPECT_GT(allocationsDuring([&] { CFAllocatorDeallocate(nullptr, CFAllocatorAllocate(nullptr, 64, 0)); }), 0);

    ASSERT_EQ(entry().StartIO(driver(), kDevice, 1), noErr);
    ASSERT_EQ(set(kInputVolume, kAudioLevelControlPropertyScalarValue, 0.75f), noErr);
    std::vector<Float32> block(4096, 0.5f), huge(65537, 0.0f);
    const auto writeAt = [&](Float64 time, std::vector<Float32>& samples) {
        auto info = cycle(time - Float64(samples.size()), 0, time);
        return entry().DoIOOperation(driver(), kDevice, kOutputStream, 1, kAudioServerPlugInIOOperationWriteMix,
            UInt32(samples.size()), &info, samples.data(), nullptr);
    };
    const auto readAt = [&](Float64 time, std::vector<Float32>& samples) {
        auto info = cycle(time, time, 0);
        return entry().DoIOOperation(driver(), kDevice, kInputStream, 1, kAudioServerPlugInIOOperationReadInput,
            UInt32(samples.size()), &info, samples.data(), nullptr);
    };
    EXPECT_EQ(allocationsDuring([&] {
        writeAt(63488, block); // wraps at the end of the ring
        readAt(63488, block); // data with gain
        readAt(70000, block); // ahead of the writing: silence and the wipe
        writeAt(100, block); // late
        writeAt(-4096, block); // before sample time 0
        writeAt(0, huge); // refused
        readAt(0, huge); // refused
        Boolean willDo, inPlace;
        entry().WillDoIOOperation(driver(), kDevice, 1, kAudioServerPlugInIOOperationWriteMix, &willDo, &inPlace);
    }),
        0);
    // The host's side of a cycle too, once its IO has started.
    ASSERT_EQ(host->startIO(kDevice, 2), noErr);
    ASSERT_EQ(host->runIOCycle(kDevice, 2, 512, block.data(), block.data()), noErr);
    EXPECT_EQ(allocationsDuring([&] {
        for (int k = 0; k < 4; ++k)
            host->runIOCycle(kDevice, 2, 512, block.data(), block.data());
    }),
        0);
    ASSERT_EQ(host->stopIO(kDevice, 2), noErr);
    ASSERT_EQ(set(kOutputMute, kAudioBooleanControlPropertyValue, UInt32(1)), noErr);
    EXPECT_EQ(allocationsDuring([&] {
        writeAt(65536, block);
        readAt(65536, block); // muted: silence and the wipe
    }),
        0);
}

// Played into "Hushcaster" from the device's IO thread, which it marks as
// watched: silence, one buffer at a time.
OSStatus renderWatched(void*, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 frames, AudioBufferList* data)
{
    markThisThread();
    std::fill_n(static_cast<float*>(data->mBuffers[0].mData), frames, 0.25f);
    return noErr;
}

// The audio server starts and stops a plug-in device's IO on the threads of
// its clients, never on the device's IO thread: starting again after a stop
// (a new ring, the host's records) allocates nothing there.
TEST(PublishedDriverRealTime, IOStartsAndStopsOffTheIOThread)
{
    using namespace std::chrono_literals;
    using platform::testing::floatFormat;
    using platform::testing::newUnit;
    using platform::testing::setUnit;
    PlugInSystemControl::useReal();
    AudioWorld world{AudioWorldMode::RealTime};
    ScopedCurrentAudioWorld current{world};
    std::string error;
    auto plugIn = PublishedPlugIn::load(world, HUSHCASTER_DRIVER_BUNDLE, error);
    ASSERT_TRUE(plugIn) << error;
    const AudioObjectID device = *plugIn->publisher().worldDevice(kDevice);
    AudioUnit unit = newUnit(kAudioUnitSubType_HALOutput);
    ASSERT_EQ(setUnit(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, device), noErr);
    ASSERT_EQ(setUnit(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, floatFormat(48000, 1, true)), noErr);
    ASSERT_EQ(setUnit(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0,
                  AURenderCallbackStruct{&renderWatched, nullptr}),
        noErr);
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);

    std::optional<AllocationWatch> watch;
    watch.emplace();
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(AudioOutputUnitStart(unit), noErr);
        std::this_thread::sleep_for(60ms);
        ASSERT_EQ(AudioOutputUnitStop(unit), noErr);
        std::this_thread::sleep_for(30ms); // cycles without clients
    }
    const long allocations = watch->allocations();
    watch.reset();
    EXPECT_EQ(allocations, 0) << "allocations on the IO thread of \"Hushcaster\"";
    AudioUnitUninitialize(unit);
    AudioComponentInstanceDispose(unit);
    plugIn.reset();
}

} // namespace
} // namespace hushcaster::driver::test
