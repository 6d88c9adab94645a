#pragma once

#include "platform/dispatch/Task.h"

#include <mutex>
#include <optional>
#include <utility>

namespace hushcaster {

// Resumes a suspended caller exactly once, with the first of several results
// that race each other from different threads (a reply, a connection error,
// a time-out). Later results change nothing.
//
// Threads: any. The continuation is resumed outside the lock (its task then
// continues on its own executor, never on the resolving thread).
template <class T>
class ContinuationGate final {
public:
    struct Resolution {
        T value;
    };

    explicit ContinuationGate(platform::Continuation<T> continuation) : continuation_(std::move(continuation)) {}

    // True only for the call that resumed the caller.
    bool resolve(T value)
    {
        std::optional<platform::Continuation<T>> taken;
        {
            std::lock_guard lock(lock_);
            if (!continuation_)
                return false;
            taken = std::move(continuation_);
            continuation_.reset();
            resolution_ = Resolution{value};
        }
        taken->resume(std::move(value));
        return true;
    }

    // What resolved the gate, if anything has.
    std::optional<Resolution> resolution() const
    {
        std::lock_guard lock(lock_);
        return resolution_;
    }

private:
    mutable std::mutex lock_;
    std::optional<platform::Continuation<T>> continuation_;
    std::optional<Resolution> resolution_;
};

} // namespace hushcaster
