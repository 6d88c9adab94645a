#pragma once

#include <atomic>

namespace platform {

// A counter or meter written by one real-time thread and read anywhere.
// Relaxed ordering: readers may see a value one callback old, never a torn
// one. Only the owning thread calls add() and set(). All calls are
// real-time safe (single lock-free loads and stores).
template <class T>
class RTCounter {
public:
    T load() const noexcept { return value_.load(std::memory_order_relaxed); }
    void set(T value) noexcept { value_.store(value, std::memory_order_relaxed); }
    void add(T delta) noexcept { value_.store(value_.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed); }
    void raise(T candidate) noexcept
    {
        if (candidate > value_.load(std::memory_order_relaxed))
            value_.store(candidate, std::memory_order_relaxed);
    }

private:
    static_assert(std::atomic<T>::is_always_lock_free);
    std::atomic<T> value_{T{}};
};

} // namespace platform
