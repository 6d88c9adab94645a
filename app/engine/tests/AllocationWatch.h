#pragma once

namespace hushcaster::testing {

// Counts the allocations that threads chosen by a predicate make while the
// watch lives. The test executable that links AllocationWatch.cpp has its
// global operator new replaced; the predicate runs inside operator new, so it
// must not allocate.
class AllocationWatch {
public:
    using ThreadFilter = bool (*)();

    explicit AllocationWatch(ThreadFilter counts);
    ~AllocationWatch();
    AllocationWatch(const AllocationWatch&) = delete;
    AllocationWatch& operator=(const AllocationWatch&) = delete;

    long allocations() const;
};

} // namespace hushcaster::testing
