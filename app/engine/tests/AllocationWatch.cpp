/*
 * Replaces global operator new and delete with malloc and free, and counts an allocation when the
 * installed filter returns true on the calling thread; filter and count are global, so two watches
 * must not overlap.
 */
#include "AllocationWatch.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<hushcaster::testing::AllocationWatch::ThreadFilter> filter{nullptr};
std::atomic<long> counted{0};

void* allocate(std::size_t size)
{
    if (auto counts = filter.load(std::memory_order_acquire); counts != nullptr && counts())
        counted.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would otherwise be thrown as bad_alloc.
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
} // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace hushcaster::testing {

AllocationWatch::AllocationWatch(ThreadFilter counts)
{
    counted.store(0, std::memory_order_relaxed);
    // Released after the zeroing, so a thread that sees the filter counts from zero.
    filter.store(counts, std::memory_order_release);
}

AllocationWatch::~AllocationWatch() { filter.store(nullptr, std::memory_order_release); }

long AllocationWatch::allocations() const { return counted.load(std::memory_order_relaxed); }

} // namespace hushcaster::testing
