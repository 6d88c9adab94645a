#include "platform/dispatch/Scheduler.h"

#include <algorithm>
#include <cassert>

namespace platform {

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
    continuousTimers_.clear();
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

Cancellation SystemScheduler::atContinuous(ContinuousTime deadline, Executor& executor, Executor::Work fn)
{
    Cancellation handle;
    {
        std::lock_guard lock(mutex_);
        handle = continuousTimers_.add(deadline, Duration::zero(), executor, std::move(fn));
        ++changes_;
    }
    wake_.notify_one();
    return handle;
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
        continuousTimers_.fireDue(ContinuousClock::now());
        const std::uint64_t seen = changes_;
        auto changed = [&] { return changes_ != seen; };
        std::optional<Duration> wait;
        if (auto next = timers_.nextDeadline())
            wait = *next - UptimeClock::now();
        if (auto next = continuousTimers_.nextDeadline()) {
            // The wait below does not count time asleep: look again at least
            // once a second.
            const Duration remaining = std::min<Duration>(*next - ContinuousClock::now(), std::chrono::seconds(1));
            wait = wait ? std::min(*wait, remaining) : remaining;
        }
        if (wait) {
            // condition variables wait on steady_clock, which is CLOCK_MONOTONIC
            // on Linux: the same clock as uptime.
            wake_.wait_for(lock, stop, *wait, changed);
        } else {
            wake_.wait(lock, stop, changed);
        }
    }
}

} // namespace platform
