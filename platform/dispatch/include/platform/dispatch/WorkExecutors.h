#pragma once

#include "platform/dispatch/ConcurrentQueue.h"
#include "platform/dispatch/DedicatedThreads.h"

#include <cstddef>

namespace platform {

// The application's executors off the main actor. A small pool runs short
// work only (the controller's deadlines sleep there); whatever blocks (engine
// starts and stops, model loads, uploads, the update feed, the driver update)
// runs on a thread of its own. Nothing that blocks shares the pool, so the
// pool's timers always fire however many blocking items are queued.
class WorkExecutors {
public:
    explicit WorkExecutors(std::size_t poolThreads = 2) : pool_(poolThreads) {}
    WorkExecutors(const WorkExecutors&) = delete;
    WorkExecutors& operator=(const WorkExecutors&) = delete;

    // Short detached work at utility priority; nothing here may block.
    Executor& shortWork() { return pool_.at(Priority::utility); }
    // Work that may block for long, each item on a thread of its own.
    Executor& blocking() { return blocking_; }
    // The blocking threads, for the process's end (exitNowIfBusy).
    const DedicatedThreads& blockingThreads() const { return blocking_; }

private:
    // The blocking threads end first: their items may still post to the pool.
    ConcurrentQueue pool_;
    DedicatedThreads blocking_;
};

} // namespace platform
