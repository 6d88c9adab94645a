// Its own binary: it replaces the global allocator (exported to the loaded
// plug-in) to catch allocations on the IO path.

#include "DriverFixture.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> gCounting{false};
std::atomic<int> gAllocations{0};

void* allocate(std::size_t size)
{
    if (gCounting.load(std::memory_order_relaxed))
        gAllocations.fetch_add(1, std::memory_order_relaxed);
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

namespace hushcaster::driver::test {
namespace {

int allocationsDuring(const std::function<void()>& work)
{
    gAllocations = 0;
    gCounting = true;
    work();
    gCounting = false;
    return gAllocations.load();
}

TEST_F(DriverTest, TheIOOperationAllocatesNothingOnAnyOfItsPaths)
{
    // The counter does see what the plug-in allocates.
    EXPECT_GT(allocationsDuring([&] { text(kDevice, kAudioObjectPropertyName); }), 0);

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
    ASSERT_EQ(set(kOutputMute, kAudioBooleanControlPropertyValue, UInt32(1)), noErr);
    EXPECT_EQ(allocationsDuring([&] {
        writeAt(65536, block);
        readAt(65536, block); // muted: silence and the wipe
    }),
        0);
}

} // namespace
} // namespace hushcaster::driver::test
