#include "platform/dispatch/VirtualScheduler.h"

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

std::optional<UptimeTime> VirtualScheduler::nextDeadline() const
{
    std::lock_guard lock(mutex_);
    return timers_.nextDeadline();
}

void VirtualScheduler::fireDue()
{
    std::lock_guard lock(mutex_);
    timers_.fireDue(clocks_.uptime());
}

} // namespace platform
