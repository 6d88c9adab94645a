#pragma once

#include "platform/dispatch/Clocks.h"
#include "platform/dispatch/Scheduler.h"

#include <mutex>
#include <optional>

namespace platform {

// Timers on a VirtualClocks' uptime. Nothing fires on its own: fireDue()
// posts every firing whose deadline has been reached, in deadline order and,
// for equal deadlines, in the order the timers were added. A Harness calls it
// while it moves the clock from deadline to deadline.
// Callable from any thread. The clocks must outlive the scheduler.
class VirtualScheduler final : public Scheduler {
public:
    explicit VirtualScheduler(const VirtualClocks& clocks);

    Cancellation after(Duration d, Executor& executor, Executor::Work fn) override;
    Cancellation every(Duration period, Executor& executor, Executor::Work fn) override;

    // The earliest pending deadline, cancelled timers included (they are
    // dropped when reached); nullopt when no timer is pending.
    std::optional<UptimeTime> nextDeadline() const;
    void fireDue();

private:
    const VirtualClocks& clocks_;
    mutable std::mutex mutex_;
    detail::TimerHeap timers_;
};

} // namespace platform
