// Its own binary: it replaces the global allocator and malloc (exported to
// the loaded plug-in) to catch allocations on the IO path.

#include "DriverFixture.h"
#include "UnitTestSupport.h"

#include "platform/audio/plugin/PlugInDevicePublisher.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

namespace {
std::atomic<bool> gCounting{false};
std::atomic<int> gAllocations{0};
// Allocations count only on threads that asked to be watched.
thread_local bool tWatched = false;

void counted()
{
    if (tWatched && gCounting.load(std::memory_order_relaxed))
        gAllocations.fetch_add(1, std::memory_order_relaxed);
}

void* allocate(std::size_t size)
{
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
} // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer owns malloc: its hook sees every allocation, new included.
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*mallocHook)(const volatile void*, std::size_t), void (*freeHook)(const volatile void*));
namespace {
void mallocHook(const volatile void*, std::size_t) { counted(); }
void freeHook(const volatile void*) { }
[[maybe_unused]] const int gHooked = __sanitizer_install_malloc_and_free_hooks(&mallocHook, &freeHook);
} // namespace
#else
// malloc and its family, counted and passed on to the C library's own; the
// plug-in's CFAllocatorAllocate and operator new above both land here.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size)
{
    counted();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size)
{
    counted();
    return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size)
{
    counted();
    return __libc_realloc(p, size);
}
void* memalign(std::size_t alignment, std::size_t size)
{
    counted();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    counted();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size)
{
    counted();
    void* p = __libc_memalign(alignment, size);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}
void free(void* p) { __libc_free(p); }
}
#endif

namespace hushcaster::driver::test {
namespace {

int allocationsDuring(const std::function<void()>& work)
{
    gAllocations = 0;
    tWatched = true;
    gCounting = true;
    work();
    gCounting = false;
    tWatched = false;
    return gAllocations.load();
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
    tWatched = true;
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

    gAllocations = 0;
    gCounting = true;
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(AudioOutputUnitStart(unit), noErr);
        std::this_thread::sleep_for(60ms);
        ASSERT_EQ(AudioOutputUnitStop(unit), noErr);
        std::this_thread::sleep_for(30ms); // cycles without clients
    }
    gCounting = false;
    EXPECT_EQ(gAllocations.load(), 0) << "allocations on the IO thread of \"Hushcaster\"";
    AudioUnitUninitialize(unit);
    AudioComponentInstanceDispose(unit);
    plugIn.reset();
}

} // namespace
} // namespace hushcaster::driver::test
