#include "platform/dispatch/Scheduler.h"

#include <cassert>

namespace platform {
namespace detail {

Cancellation TimerHeap::add(UptimeTime deadline, Duration period, Executor& executor, Executor::Work fn)
{
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    push(deadline, Timer{cancelled, std::make_shared<Executor::Work>(std::move(fn)), &executor, period});
    return Cancellation(std::move(cancelled));
}

void TimerHeap::push(UptimeTime deadline, Timer timer)
{
    heap_.push(Entry{deadline, nextSequence_++, std::move(timer)});
}

std::optional<UptimeTime> TimerHeap::nextDeadline() const
{
    if (heap_.empty())
        return std::nullopt;
    return heap_.top().deadline;
}

void TimerHeap::fireDue(UptimeTime now)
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
            UptimeTime next = entry.deadline + timer.period;
            if (next <= now)
                next += timer.period * ((now - next) / timer.period + 1);
            push(next, std::move(timer));
        }
    }
}

void TimerHeap::clear()
{
    heap_ = {};
}

} // namespace detail

SystemScheduler::SystemScheduler()
    : thread_([this](std::stop_token stop) { run(stop); })
{
}

SystemScheduler::~SystemScheduler()
{
    thread_.request_stop();
    thread_.join();
    // The firings' closures may own objects whose destructors expect a live
    // scheduler; drop them before the members go.
    std::lock_guard lock(mutex_);
    timers_.clear();
}

Cancellation SystemScheduler::after(Duration d, Executor& executor, Executor::Work fn)
{
    return add(d, Duration::zero(), executor, std::move(fn));
}

Cancellation SystemScheduler::every(Duration period, Executor& executor, Executor::Work fn)
{
    assert(period > Duration::zero());
    return add(period, period, executor, std::move(fn));
}

Cancellation SystemScheduler::add(Duration d, Duration period, Executor& executor, Executor::Work fn)
{
    Cancellation handle;
    {
        std::lock_guard lock(mutex_);
        handle = timers_.add(UptimeClock::now() + d, period, executor, std::move(fn));
        ++changes_;
    }
    wake_.notify_one();
    return handle;
}

void SystemScheduler::run(std::stop_token stop)
{
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        timers_.fireDue(UptimeClock::now());
        const std::uint64_t seen = changes_;
        auto changed = [&] { return changes_ != seen; };
        if (auto next = timers_.nextDeadline()) {
            // condition variables wait on steady_clock, which is CLOCK_MONOTONIC
            // on Linux: the same clock as uptime.
            wake_.wait_for(lock, stop, *next - UptimeClock::now(), changed);
        } else {
            wake_.wait(lock, stop, changed);
        }
    }
}

} // namespace platform
