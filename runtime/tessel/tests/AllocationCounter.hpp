#pragma once

#include <cstddef>

namespace tessel::testing {

// Counts global operator new calls on this thread while alive.
class AllocationCounter {
public:
    AllocationCounter();
    ~AllocationCounter();
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;
    std::size_t allocations() const;

private:
    std::size_t start_;
};

} // namespace tessel::testing
