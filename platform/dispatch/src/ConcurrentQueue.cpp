/*
 * Runs posted work on a fixed set of threads that share one mutex and one queue per priority. A
 * post appends to its priority's queue and wakes a thread, which takes the oldest item of the
 * first non-empty queue. Destruction lets the queues empty before the threads end.
 */
#include "platform/dispatch/ConcurrentQueue.h"

#include <algorithm>
#include <cassert>

namespace platform {

namespace {
thread_local const ConcurrentQueue* tCurrentPool = nullptr;
}

ConcurrentQueue::ConcurrentQueue(std::size_t threads)
    : lanes_{Lane(*this, Priority::userInitiated), Lane(*this, Priority::medium),
             Lane(*this, Priority::utility), Lane(*this, Priority::background)}
{
    threads = std::max<std::size_t>(threads, 1);
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i)
        threads_.emplace_back([this] { run(); });
}

ConcurrentQueue::~ConcurrentQueue()
{
    assert(!isCurrent() && "the pool cannot be destroyed from its own work");
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    threads_.clear(); // joins
}

void ConcurrentQueue::post(Work fn)
{
    post(std::move(fn), Priority::medium);
}

void ConcurrentQueue::post(Work fn, Priority priority)
{
    {
        std::lock_guard lock(mutex_);
        queues_[static_cast<std::size_t>(priority)].push_back(std::move(fn));
    }
    wake_.notify_one();
}

bool ConcurrentQueue::isCurrent() const
{
    return tCurrentPool == this;
}

Executor& ConcurrentQueue::at(Priority priority)
{
    return lanes_[static_cast<std::size_t>(priority)];
}

void ConcurrentQueue::run()
{
    tCurrentPool = this;
    std::unique_lock lock(mutex_);
    for (;;) {
        // The scan restarts at index 0 for each item, so work in a later queue waits until the
        // earlier ones are empty.
        auto waiting = std::find_if(queues_.begin(), queues_.end(), [](const auto& q) { return !q.empty(); });
        if (waiting == queues_.end()) {
            // Checked only when no queue holds work, so items posted before destruction still run.
            if (stopping_)
                return;
            wake_.wait(lock);
            continue;
        }
        Work fn = std::move(waiting->front());
        waiting->pop_front();
        lock.unlock();
        fn();
        // Destroys the captures while unlocked: one whose destructor posts to this pool would
        // otherwise block on the mutex its own thread holds.
        fn = nullptr;
        lock.lock();
    }
}

} // namespace platform
