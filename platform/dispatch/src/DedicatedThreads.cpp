/*
 * Gives each posted item a detached thread and counts the unfinished ones, so the destructor waits
 * for zero instead of joining.
 */
#include "platform/dispatch/DedicatedThreads.h"

#include <cassert>
#include <cstdlib>
#include <thread>

namespace platform {

namespace {
thread_local const DedicatedThreads* tCurrentOwner = nullptr;
}

DedicatedThreads::~DedicatedThreads()
{
    assert(!isCurrent() && "dedicated threads cannot be destroyed from their own work");
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
}

void DedicatedThreads::post(Work fn)
{
    {
        std::lock_guard lock(mutex_);
        // Counted before the thread starts, so a destructor entered right after post still waits
        // for this item.
        ++running_;
    }
    std::thread([this, fn = std::move(fn)]() mutable {
        tCurrentOwner = this;
        fn();
        fn = nullptr; // the item's captures go before the executor may
        std::lock_guard lock(mutex_);
        // Notifying under the lock keeps the waiting destructor from destroying idle_ during the
        // call.
        if (--running_ == 0)
            idle_.notify_all();
    }).detach();
}

bool DedicatedThreads::isCurrent() const
{
    return tCurrentOwner == this;
}

std::size_t DedicatedThreads::running() const
{
    std::lock_guard lock(mutex_);
    return running_;
}

void exitNowIfBusy(const DedicatedThreads& threads, int status, const std::function<void()>& flush)
{
    if (threads.running() == 0)
        return;
    if (flush)
        flush();
    // _Exit runs no destructors or atexit handlers, so flush is the last chance to save buffered
    // output.
    std::_Exit(status);
}

} // namespace platform
