/*
 * Keeps timers against clocks supplied by the caller and fires them when fireDue() is called; it
 * has no thread and does no waiting. One list is measured in uptime and the other in continuous
 * time, both under one mutex. nextDeadline() merges them into a single uptime value, which tells a
 * driver how far to move the clocks before the next fireDue().
 */
#include "platform/dispatch/VirtualScheduler.h"

#include <algorithm>
#include <cassert>

namespace platform {

VirtualScheduler::VirtualScheduler(const VirtualClocks& clocks)
    : clocks_(clocks)
{
}

Cancellation VirtualScheduler::after(Duration d, Executor& executor, Executor::Work fn)
{
    std::lock_guard lock(mutex_);
    return timers_.add(clocks_.uptime() + d, Duration::zero(), executor, std::move(fn));
}

Cancellation VirtualScheduler::every(Duration period, Executor& executor, Executor::Work fn)
{
    assert(period > Duration::zero());
    std::lock_guard lock(mutex_);
    return timers_.add(clocks_.uptime() + period, period, executor, std::move(fn));
}

Cancellation VirtualScheduler::atContinuous(ContinuousTime deadline, Executor& executor, Executor::Work fn)
{
    std::lock_guard lock(mutex_);
    return continuousTimers_.add(deadline, Duration::zero(), executor, std::move(fn));
}

std::optional<UptimeTime> VirtualScheduler::nextDeadline() const
{
    std::lock_guard lock(mutex_);
    std::optional<UptimeTime> next = timers_.nextDeadline();
    if (auto continuous = continuousTimers_.nextDeadline()) {
        const UptimeTime now = clocks_.uptime();
        // Takes both clocks to advance together from here: at uptime 10 s and continuous 50 s, a
        // deadline at continuous 53 s is reached at uptime 13 s. The max turns a deadline already
        // passed into now.
        const UptimeTime reached = now + std::max(Duration::zero(), *continuous - clocks_.continuous());
        next = next ? std::min(*next, reached) : reached;
    }
    return next;
}

void VirtualScheduler::fireDue()
{
    std::lock_guard lock(mutex_);
    timers_.fireDue(clocks_.uptime());
    continuousTimers_.fireDue(clocks_.continuous());
}

} // namespace platform
