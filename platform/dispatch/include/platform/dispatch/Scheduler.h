#pragma once

#include "platform/dispatch/Clocks.h"
#include "platform/dispatch/Executor.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>
#include <vector>

namespace platform {

// Stops a scheduled timer. Copies share one timer; a default-constructed
// handle stops nothing. cancel() is callable from any thread and idempotent.
// Once cancel() has returned, the timer posts no further firing, and a firing
// already posted but not yet started is skipped; a firing that is running on
// another thread at that moment finishes. Dropping the handle does not cancel.
class Cancellation {
public:
    Cancellation() = default;
    explicit Cancellation(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}

    void cancel() const
    {
        if (flag_)
            flag_->store(true);
    }
    bool isCancelled() const { return flag_ && flag_->load(); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

// Timers on the uptime clock: they do not advance while the system sleeps.
// A firing is posted to the given executor, which must outlive the timer (or
// the timer must be cancelled before the executor goes). Callable from any
// thread except a real-time one.
class Scheduler {
public:
    virtual ~Scheduler() = default;

    // Posts fn to executor once, d from now (d <= 0: as soon as possible).
    virtual Cancellation after(Duration d, Executor& executor, Executor::Work fn) = 0;
    // Posts fn to executor every period (> 0), first at +period. Deadlines
    // stay on the original grid; firings missed while late are skipped, not
    // caught up.
    virtual Cancellation every(Duration period, Executor& executor, Executor::Work fn) = 0;
};

namespace detail {

// The deadline-ordered timer store both schedulers share. Not thread-safe on
// its own: the owner locks around it. Equal deadlines fire in insertion order.
class TimerHeap {
public:
    Cancellation add(UptimeTime deadline, Duration period, Executor& executor, Executor::Work fn);
    std::optional<UptimeTime> nextDeadline() const;
    // Posts every firing due at now in deadline order and re-arms repeating
    // timers; drops cancelled ones.
    void fireDue(UptimeTime now);
    void clear();

private:
    struct Timer {
        std::shared_ptr<std::atomic<bool>> cancelled;
        std::shared_ptr<Executor::Work> fn;
        Executor* executor;
        Duration period; // zero for a one-shot timer
    };
    struct Entry {
        UptimeTime deadline;
        std::uint64_t sequence;
        Timer timer;
        bool operator>(const Entry& other) const
        {
            return deadline != other.deadline ? deadline > other.deadline : sequence > other.sequence;
        }
    };
    void push(UptimeTime deadline, Timer timer);

    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_;
    std::uint64_t nextSequence_ = 0;
};

} // namespace detail

// Real timers: one thread of its own waits for the next deadline on
// CLOCK_MONOTONIC and posts the firing. The destructor stops the thread;
// timers still pending never fire.
class SystemScheduler final : public Scheduler {
public:
    SystemScheduler();
    ~SystemScheduler() override;
    SystemScheduler(const SystemScheduler&) = delete;
    SystemScheduler& operator=(const SystemScheduler&) = delete;

    Cancellation after(Duration d, Executor& executor, Executor::Work fn) override;
    Cancellation every(Duration period, Executor& executor, Executor::Work fn) override;

private:
    Cancellation add(Duration d, Duration period, Executor& executor, Executor::Work fn);
    void run(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any wake_;
    detail::TimerHeap timers_;
    std::uint64_t changes_ = 0; // bumped per new timer, so the thread re-plans its wait
    std::jthread thread_;
};

} // namespace platform
