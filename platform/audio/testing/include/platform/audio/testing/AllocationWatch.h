#pragma once

// Heap allocations made on chosen threads, counted: for the tests that a
// real-time path allocates nothing.
//
// A test program that links platform_audio_allocation_watch has its global
// operator new and new[] replaced (aligned and unaligned); one that links
// platform_audio_malloc_watch as well counts malloc and its family instead
// (what a loaded plug-in allocates through the C allocator, every new
// included), and exports them when the program exports its symbols.
//
// Threads: one watch at a time, made and read on a test's thread. The
// filter runs inside the allocator: it must not allocate.

namespace platform::testing {

// Whether this thread's allocations count under a watch with the default
// filter (a test's own callback marks the real-time thread it runs on).
void markThisThread(bool marked = true);
bool onMarkedThread();

class AllocationWatch {
public:
    using ThreadFilter = bool (*)();

    // Counts, from now on, the allocations of the threads counts() chooses.
    explicit AllocationWatch(ThreadFilter counts = &onMarkedThread);
    ~AllocationWatch();
    AllocationWatch(const AllocationWatch&) = delete;
    AllocationWatch& operator=(const AllocationWatch&) = delete;

    long allocations() const;
};

namespace detail {
// One allocation, counted when a watch chooses this thread.
void countAllocation();
// Said once, before main, by the program's malloc: operator new then leaves
// the counting to it.
bool countEveryMalloc();
} // namespace detail

} // namespace platform::testing
