/*
 * Runs posted work one item at a time, in FIFO order, on a thread the queue owns. Callers append
 * under the mutex and wake the thread, which takes items out under the same mutex and runs them
 * unlocked, so work may post to its own queue. sync() and drain() are built on post(), so they
 * wait behind everything queued earlier. The destructor sets a flag and joins, and the loop exits
 * only once the queue is empty.
 */
#include "platform/dispatch/SerialQueue.h"

#include <cassert>
#include <exception>
#include <future>
#include <utility>

namespace platform {

namespace {
// The serial queue whose thread this is; only ever set on a queue's own thread.
thread_local const SerialQueue* tCurrentQueue = nullptr;
} // namespace

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label))
    , thread_([this] { run(); })
{
}

SerialQueue::~SerialQueue()
{
    assert(!isCurrent() && "a serial queue cannot destroy itself from its own work");
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void SerialQueue::post(Work fn)
{
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(fn));
    }
    wake_.notify_one();
}

void SerialQueue::async(Work fn)
{
    post(std::move(fn));
}

void SerialQueue::sync(const std::function<void()>& fn)
{
    assert(!isCurrent() && "sync() on the current queue would deadlock");
    std::promise<void> done;
    // An exception from fn travels through the promise and is rethrown by get() in the caller, so
    // the queue's loop never sees it.
    post([&] {
        try {
            fn();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
}

bool SerialQueue::isCurrent() const
{
    return tCurrentQueue == this;
}

void SerialQueue::drain()
{
    sync([] {});
}

const std::string& SerialQueue::label() const
{
    return label_;
}

void SerialQueue::setSpecific(const void* key, void* value)
{
    std::lock_guard lock(mutex_);
    // A null value removes the key, so getSpecific() returns null both for an erased key and for
    // one never set.
    if (value)
        specifics_[key] = value;
    else
        specifics_.erase(key);
}

void* SerialQueue::getSpecific(const void* key) const
{
    std::lock_guard lock(mutex_);
    auto it = specifics_.find(key);
    return it == specifics_.end() ? nullptr : it->second;
}

void* SerialQueue::currentSpecific(const void* key)
{
    return tCurrentQueue ? tCurrentQueue->getSpecific(key) : nullptr;
}

void SerialQueue::run()
{
    tCurrentQueue = this;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty())
            return; // stopping, and everything posted before has run
        Work fn = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        fn();
        fn = nullptr; // release captures off the lock, on the queue
        lock.lock();
    }
}

} // namespace platform
