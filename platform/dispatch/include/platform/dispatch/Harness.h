#pragma once

#include "platform/dispatch/Clocks.h"
#include "platform/dispatch/ManualExecutor.h"
#include "platform/dispatch/VirtualScheduler.h"

#include <vector>

namespace platform {

// Deterministic time and execution for tests: virtual clocks, a virtual
// scheduler and manual executors standing in for the main executor and the
// background pool. Everything runs on the thread that calls runUntilIdle or
// runFor; the harness owns its clocks, scheduler and executors.
class Harness {
public:
    Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    VirtualClocks& clocks() { return clocks_; }
    VirtualScheduler& scheduler() { return scheduler_; }
    ManualExecutor& main() { return main_; }
    ManualExecutor& background() { return background_; }
    // Runs this executor too (it must outlive the harness's use of it).
    void addExecutor(ManualExecutor& executor);

    // Fires the timers already due and runs the executors until none has
    // work left. Time does not move.
    void runUntilIdle();
    // Lets d of awake time pass: runs until idle, moves the clocks to the
    // next timer deadline within d, and so on; ends at exactly now + d, idle.
    void runFor(Duration d);

private:
    VirtualClocks clocks_;
    VirtualScheduler scheduler_;
    ManualExecutor main_;
    ManualExecutor background_;
    std::vector<ManualExecutor*> executors_;
};

} // namespace platform
