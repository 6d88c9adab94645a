/*
 * Replaces the global new and delete with malloc and free, and counts an allocation when its
 * thread is marked and counting is on.
 */
#include "DataThreadAllocations.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// One flag per thread, so marking the data thread leaves other threads' allocations uncounted.
thread_local bool dataThread = false;
std::atomic<bool> counting{false};
std::atomic<long> counted{0};

void* allocate(std::size_t size)
{
    if (dataThread && counting.load(std::memory_order_relaxed))
        counted.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure, while operator new must return a
    // pointer even for size 0.
    if (void* p = std::malloc(size == 0 ? 1 : size))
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

namespace platform::testing {

void markDataThread() { dataThread = true; }
void countDataThreadAllocations(bool on) { counting.store(on); }
long dataThreadAllocations() { return counted.load(); }

} // namespace platform::testing
