/*
 * Runs posted work in FIFO order on whichever thread calls run(), until stop() is called. Callers
 * and the loop share the queue, the stop flag and the runner's id under one mutex, which is
 * released while an item runs.
 */
#include "platform/dispatch/MainExecutor.h"

#include <cassert>

namespace platform {

void MainExecutor::post(Work fn)
{
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(fn));
    }
    wake_.notify_one();
}

bool MainExecutor::isCurrent() const
{
    std::lock_guard lock(mutex_);
    return runner_ == std::this_thread::get_id();
}

void MainExecutor::run()
{
    std::unique_lock lock(mutex_);
    assert(runner_ == std::thread::id{} && "run() is not reentrant");
    runner_ = std::this_thread::get_id();
    for (;;) {
        wake_.wait(lock, [this] { return stopRequested_ || !queue_.empty(); });
        if (stopRequested_)
            break;
        Work fn = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        fn();
        fn = nullptr;
        lock.lock();
    }
    // Cleared on the way out so run() can be called again; items still queued wait for that call.
    stopRequested_ = false;
    runner_ = {};
}

void MainExecutor::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    wake_.notify_one();
}

} // namespace platform
