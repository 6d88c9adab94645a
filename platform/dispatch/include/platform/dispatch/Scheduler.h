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

// Timers on the uptime clock, which does not advance while the system
// sleeps, and deadlines on the continuous clock, which does (a deadline the
// machine slept through fires soon after it wakes). A firing is posted to the
// given executor, which must outlive the timer (or the timer must be
// cancelled before the executor goes). Callable from any thread except a
// real-time one.
class Scheduler {
public:
    virtual ~Scheduler() = default;

    // Posts fn to executor once, d from now (d <= 0: as soon as possible).
    virtual Cancellation after(Duration d, Executor& executor, Executor::Work fn) = 0;
    // Posts fn to executor every period (> 0), first at +period. Deadlines
    // stay on the original grid; firings missed while late are skipped, not
    // caught up.
    virtual Cancellation every(Duration period, Executor& executor, Executor::Work fn) = 0;
    // Posts fn to executor once, when the continuous clock reaches deadline
    // (at once when it already has).
    virtual Cancellation atContinuous(ContinuousTime deadline, Executor& executor, Executor::Work fn) = 0;
};

namespace detail {

// The deadline-ordered timer store both schedulers share, on one clock's
// time points. Not thread-safe on its own: the owner locks around it. Equal
// deadlines fire in insertion order.
template <class Time>
class BasicTimerHeap {
public:
    Cancellation add(Time deadline, Duration period, Executor& executor, Executor::Work fn)
    {
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        push(deadline, Timer{cancelled, std::make_shared<Executor::Work>(std::move(fn)), &executor, period});
        return Cancellation(std::move(cancelled));
    }
    std::optional<Time> nextDeadline() const
    {
        if (heap_.empty())
            return std::nullopt;
        return heap_.top().deadline;
    }
    // Posts every firing due at now in deadline order and re-arms repeating
    // timers; drops cancelled ones.
    void fireDue(Time now)
    {
        while (!heap_.empty() && heap_.top().deadline <= now) {
            Entry entry = heap_.top();
            heap_.pop();
            Timer& timer = entry.timer;
            if (timer.cancelled->load())
                continue;
            timer.executor->post([cancelled = timer.cancelled, fn = timer.fn] {
                if (!cancelled->load())
                    (*fn)();
            });
            if (timer.period > Duration::zero()) {
                Time next = entry.deadline + timer.period;
                if (next <= now)
                    next += timer.period * ((now - next) / timer.period + 1);
                push(next, std::move(timer));
            }
        }
    }
    void clear() { heap_ = {}; }

private:
    struct Timer {
        std::shared_ptr<std::atomic<bool>> cancelled;
        std::shared_ptr<Executor::Work> fn;
        Executor* executor;
        Duration period; // zero for a one-shot timer
    };
    struct Entry {
        Time deadline;
        std::uint64_t sequence;
        Timer timer;
        bool operator>(const Entry& other) const
        {
            return deadline != other.deadline ? deadline > other.deadline : sequence > other.sequence;
        }
    };
    void push(Time deadline, Timer timer) { heap_.push(Entry{deadline, nextSequence_++, std::move(timer)}); }

    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_;
    std::uint64_t nextSequence_ = 0;
};

using TimerHeap = BasicTimerHeap<UptimeTime>;
using ContinuousTimerHeap = BasicTimerHeap<ContinuousTime>;

} // namespace detail

// Real timers: one thread of its own waits for the next deadline on
// CLOCK_MONOTONIC and posts the firing. While a continuous deadline is
// pending it wakes at least once a second, so a deadline the machine slept
// through fires within a second of waking. The destructor stops the thread;
// timers still pending never fire.
class SystemScheduler final : public Scheduler {
public:
    SystemScheduler();
    ~SystemScheduler() override;
    SystemScheduler(const SystemScheduler&) = delete;
    SystemScheduler& operator=(const SystemScheduler&) = delete;

    Cancellation after(Duration d, Executor& executor, Executor::Work fn) override;
    Cancellation every(Duration period, Executor& executor, Executor::Work fn) override;
    Cancellation atContinuous(ContinuousTime deadline, Executor& executor, Executor::Work fn) override;

private:
    Cancellation add(Duration d, Duration period, Executor& executor, Executor::Work fn);
    void run(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any wake_;
    detail::TimerHeap timers_;
    detail::ContinuousTimerHeap continuousTimers_;
    std::uint64_t changes_ = 0; // bumped per new timer, so the thread re-plans its wait
    std::jthread thread_;
};

} // namespace platform
