#pragma once

#include "platform/dispatch/Executor.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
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

// The process's end when work on threads may hang (an engine teardown):
// when an item is still running, runs flush (the logs) and ends the process
// at once with status, destroying nothing, because destroying the threads
// would wait for that item for ever and destroying what it uses would pull
// things from under it. Returns when nothing runs.
void exitNowIfBusy(const DedicatedThreads& threads, int status, const std::function<void()>& flush);

} // namespace platform
