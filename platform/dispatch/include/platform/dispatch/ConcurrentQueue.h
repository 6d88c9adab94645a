#pragma once

#include "platform/dispatch/Executor.h"

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

enum class Priority { userInitiated, medium, utility, background };

// The global concurrent queue: a small pool of threads running posted work
// in parallel. The application creates one and passes it to whoever needs a
// background executor. Priority is advisory: a free thread takes the oldest
// item of the highest priority waiting; running work is never preempted, and
// there is no ordering between items beyond that.
// post() is callable from any thread except a real-time one. The destructor
// runs everything already posted, then joins the threads; it must not run on
// one of them.
class ConcurrentQueue final : public Executor {
public:
    explicit ConcurrentQueue(std::size_t threads = 4);
    ~ConcurrentQueue() override;
    ConcurrentQueue(const ConcurrentQueue&) = delete;
    ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

    // Posts at medium priority.
    void post(Work fn) override;
    void post(Work fn, Priority priority);
    // True on any of the pool's threads.
    bool isCurrent() const override;

    // An executor that posts to this pool at the given priority, for APIs that
    // take an Executor& (a task spawned "detached at utility priority").
    Executor& at(Priority priority);

private:
    class Lane final : public Executor {
    public:
        Lane(ConcurrentQueue& pool, Priority priority) : pool_(pool), priority_(priority) {}
        void post(Work fn) override { pool_.post(std::move(fn), priority_); }
        bool isCurrent() const override { return pool_.isCurrent(); }

    private:
        ConcurrentQueue& pool_;
        Priority priority_;
    };
    static constexpr std::size_t kPriorities = 4;

    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::array<std::deque<Work>, kPriorities> queues_;
    bool stopping_ = false;
    std::array<Lane, kPriorities> lanes_;
    std::vector<std::jthread> threads_;
};

} // namespace platform
