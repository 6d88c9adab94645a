#pragma once

#include "platform/dispatch/Executor.h"

#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

namespace platform {

// An executor that runs only when a test says so. Work posted from any thread
// runs in the order it was posted (FIFO across producers), on the thread that
// calls runOne/runUntilIdle.
class ManualExecutor final : public Executor {
public:
    void post(Work fn) override;
    bool isCurrent() const override;

    // Runs the oldest queued item; false when there was none.
    bool runOne();
    // Runs until the queue is empty, including work queued while running.
    // Returns how many items ran.
    std::size_t runUntilIdle();
    std::size_t pending() const;

private:
    mutable std::mutex mutex_;
    std::deque<Work> queue_;
    std::thread::id runner_{};
};

} // namespace platform
