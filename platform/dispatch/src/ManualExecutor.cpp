/*
 * Holds posted work until some thread calls runOne() or runUntilIdle(), which run it in FIFO order
 * on that thread. The mutex guards the queue and the runner's id but is released around each item,
 * so an item may post more.
 */
#include "platform/dispatch/ManualExecutor.h"

#include <utility>

namespace platform {

void ManualExecutor::post(Work fn)
{
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
}

bool ManualExecutor::isCurrent() const
{
    std::lock_guard lock(mutex_);
    return runner_ == std::this_thread::get_id();
}

bool ManualExecutor::runOne()
{
    Work fn;
    std::thread::id previous;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty())
            return false;
        fn = std::move(queue_.front());
        queue_.pop_front();
        // Saving the old id lets an item call runOne() itself: the inner call puts the outer
        // runner back, not an empty id.
        previous = std::exchange(runner_, std::this_thread::get_id());
    }
    fn();
    std::lock_guard lock(mutex_);
    runner_ = previous;
    return true;
}

std::size_t ManualExecutor::runUntilIdle()
{
    std::size_t ran = 0;
    while (runOne())
        ++ran;
    return ran;
}

std::size_t ManualExecutor::pending() const
{
    std::lock_guard lock(mutex_);
    return queue_.size();
}

} // namespace platform
