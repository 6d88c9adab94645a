#pragma once

#include "platform/dispatch/Executor.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace platform {

// The application's main executor as a plain run loop: whichever thread calls
// run() becomes the main thread until run() returns. post() and stop() are
// callable from any thread; work runs in post order (FIFO across producers).
// Work still queued when run() returns stays queued for the next run().
class MainExecutor final : public Executor {
public:
    void post(Work fn) override;
    bool isCurrent() const override;

    // Runs posted work on the calling thread until stop(). Not reentrant.
    void run();
    // Makes run() return after the item in progress; a stop() before run()
    // makes the next run() return at once.
    void stop();

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Work> queue_;
    bool stopRequested_ = false;
    std::thread::id runner_{};
};

} // namespace platform
