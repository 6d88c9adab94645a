#pragma once

#include "platform/dispatch/Clocks.h"
#include "platform/dispatch/Scheduler.h"

#include <mutex>
#include <optional>

namespace platform {

// Timers on a VirtualClocks' uptime, and deadlines on its continuous clock.
// Nothing fires on its own: fireDue() posts every firing whose deadline has
// been reached, in deadline order and, for equal deadlines, in the order the
// timers were added (uptime timers before continuous ones). A Harness calls
// it while it moves the clock from deadline to deadline; after a
// systemSleep, the next fireDue() fires the continuous deadlines slept
// through.
// Callable from any thread. The clocks must outlive the scheduler.
class VirtualScheduler final : public Scheduler {
public:
    explicit VirtualScheduler(const VirtualClocks& clocks);

    Cancellation after(Duration d, Executor& executor, Executor::Work fn) override;
    Cancellation every(Duration period, Executor& executor, Executor::Work fn) override;
    Cancellation atContinuous(ContinuousTime deadline, Executor& executor, Executor::Work fn) override;

    // The earliest pending deadline as uptime (a continuous deadline maps to
    // the uptime at which it is reached while awake, never before now),
    // cancelled timers included (they are dropped when reached); nullopt
    // when no timer is pending.
    std::optional<UptimeTime> nextDeadline() const;
    void fireDue();

private:
    const VirtualClocks& clocks_;
    mutable std::mutex mutex_;
    detail::TimerHeap timers_;
    detail::ContinuousTimerHeap continuousTimers_;
};

} // namespace platform
