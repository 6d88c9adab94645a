#pragma once

#include "platform/dispatch/Executor.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace platform {

// Runs each posted item on a thread of its own, started for it and ended
// with it. For work that may block for long (an engine stop that hangs, an
// upload, a model load): such work must never hold a thread of the
// concurrent queue, whose threads also run the timers' firings and every
// short task. Nothing limits how many items run at once.
//
// post() and isCurrent() are callable from any thread except a real-time
// one. The destructor waits for every item already posted to finish; it
// must not run on one of these threads.
class DedicatedThreads final : public Executor {
public:
    DedicatedThreads() = default;
    ~DedicatedThreads() override;
    DedicatedThreads(const DedicatedThreads&) = delete;
    DedicatedThreads& operator=(const DedicatedThreads&) = delete;

    void post(Work fn) override;
    // True on a thread running an item of this executor.
    bool isCurrent() const override;
    // Items posted and not yet finished.
    std::size_t running() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t running_ = 0;
};

} // namespace platform
