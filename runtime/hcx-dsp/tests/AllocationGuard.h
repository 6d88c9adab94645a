#pragma once

#include <cstddef>

namespace hcx::testing {

// Counts heap allocations made through operator new on the constructing
// thread while the guard lives (the test binary replaces the global operator
// new). Real-time paths run inside a guard and must leave the count at 0.
class AllocationGuard {
public:
    AllocationGuard();
    ~AllocationGuard();
    AllocationGuard(const AllocationGuard&) = delete;
    AllocationGuard& operator=(const AllocationGuard&) = delete;

    std::size_t allocations() const;

private:
    std::size_t start_;
};

} // namespace hcx::testing
