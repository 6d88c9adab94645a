/*
 * Replaces the global allocation operators with malloc-based ones that count calls on the current
 * thread while at least one counter is alive. The running total is never reset; a counter
 * remembers the total at its construction and reports the difference, so counters can nest.
 */
#include "AllocationCounter.hpp"

#include <cstdlib>
#include <new>

namespace {

thread_local int armed = 0;
thread_local std::size_t counted = 0;

void* allocate(std::size_t size, std::size_t alignment)
{
    if (armed > 0) {
        ++counted;
    }
    // malloc(0) may return null, which would be mistaken for a failure below.
    if (size == 0) {
        size = 1;
    }
    // aligned_alloc gets the size rounded up to a multiple of the alignment: 100 bytes at 64
    // become 128.
    void* p = alignment <= alignof(std::max_align_t)
                  ? std::malloc(size)
                  : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

} // namespace

void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
// free accepts memory from both malloc and aligned_alloc, so the plain and aligned forms share one
// body.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace tessel::testing {

AllocationCounter::AllocationCounter() : start_(counted) { ++armed; }
AllocationCounter::~AllocationCounter() { --armed; }
std::size_t AllocationCounter::allocations() const { return counted - start_; }

} // namespace tessel::testing
