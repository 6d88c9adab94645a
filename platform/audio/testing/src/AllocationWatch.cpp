/*
 * Replaces the global operator new and delete so that a live AllocationWatch can count allocations
 * on the threads its filter picks. Each new goes through allocate, which reports to
 * countAllocation unless malloc does the counting. Filter and count are shared by the whole
 * process, while the mark is per thread.
 */
#include "platform/audio/testing/AllocationWatch.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace platform::testing {

namespace {
std::atomic<AllocationWatch::ThreadFilter> filter{nullptr};
std::atomic<long> counted{0};
thread_local bool marked = false;
// Set before main, when the program counts malloc itself.
bool mallocCounts = false;
} // namespace

void markThisThread(bool on) { marked = on; }
bool onMarkedThread() { return marked; }

AllocationWatch::AllocationWatch(ThreadFilter counts)
{
    // Reset before the filter is published: the release store pairs with the acquire load in
    // countAllocation, so a thread that sees the filter counts from zero.
    counted.store(0, std::memory_order_relaxed);
    filter.store(counts, std::memory_order_release);
}

AllocationWatch::~AllocationWatch() { filter.store(nullptr, std::memory_order_release); }

long AllocationWatch::allocations() const { return counted.load(std::memory_order_relaxed); }

void detail::countAllocation()
{
    // Without a watch the filter is null and nothing is counted.
    if (auto counts = filter.load(std::memory_order_acquire); counts != nullptr && counts())
        counted.fetch_add(1, std::memory_order_relaxed);
}

bool detail::countEveryMalloc()
{
    mallocCounts = true;
    return true;
}

} // namespace platform::testing

namespace {

void* allocate(std::size_t size, std::size_t alignment = 0)
{
    // Skipped when malloc counts, or each new would count twice.
    if (!platform::testing::mallocCounts)
        platform::testing::detail::countAllocation();
    // malloc(0) may return null, which would look like a failure below.
    if (size == 0)
        size = 1;
    // The size is rounded up to a multiple of the alignment: 100 bytes at 64 become 128.
    void* p = alignment <= alignof(std::max_align_t)
        ? std::malloc(size)
        : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

} // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate(size, std::size_t(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate(size, std::size_t(a)); }
// free suits every form, as malloc and aligned_alloc memory are both released by it.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
