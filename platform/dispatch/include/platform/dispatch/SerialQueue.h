#pragma once

#include "platform/dispatch/Executor.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace platform {

// A serial dispatch queue: one thread of its own runs posted work one item at
// a time, in the order it was posted (FIFO across producers).
//
// Threads: post/async/sync/drain/label are callable from any thread except a
// real-time one. sync() and drain() must not be called from the queue itself
// (that would wait on itself; asserted for sync). setSpecific/getSpecific are
// callable from any thread.
// Ownership: the queue owns its thread and the queued work. The destructor
// runs everything posted before it, then joins; it must not run on the queue.
class SerialQueue final : public Executor {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue() override;

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(Work fn) override;
    void async(Work fn);
    // Runs fn on the queue and returns once it has run. An exception thrown
    // by fn is rethrown here.
    void sync(const std::function<void()>& fn);
    bool isCurrent() const override;
    // Returns once everything posted before the call has run.
    void drain();
    const std::string& label() const;

    // Queue-specific data: one opaque pointer per key, not owned by the queue.
    // A key is any address the caller owns (typically a static variable).
    void setSpecific(const void* key, void* value);
    void* getSpecific(const void* key) const;
    // The value for key on the queue the calling thread is running work of;
    // nullptr when the caller is on no serial queue or the key is unset.
    static void* currentSpecific(const void* key);

private:
    void run();

    const std::string label_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Work> queue_;
    bool stopping_ = false;
    std::unordered_map<const void*, void*> specifics_;
    std::thread thread_;
};

} // namespace platform
