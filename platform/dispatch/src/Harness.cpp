/*
 * Drives manual executors and virtual time together on the calling thread, so timers fire without
 * real waiting.
 */
#include "platform/dispatch/Harness.h"

#include <cassert>

namespace platform {

Harness::Harness()
    : scheduler_(clocks_)
    , executors_{&main_, &background_}
{
}

void Harness::addExecutor(ManualExecutor& executor)
{
    executors_.push_back(&executor);
}

void Harness::runUntilIdle()
{
    std::size_t ran;
    // A pass that ran anything is repeated, since its work may have posted to an executor already
    // visited.
    do {
        scheduler_.fireDue();
        ran = 0;
        for (ManualExecutor* executor : executors_)
            ran += executor->runUntilIdle();
    } while (ran > 0);
}

void Harness::runFor(Duration d)
{
    assert(d >= Duration::zero());
    const UptimeTime end = clocks_.uptime() + d;
    runUntilIdle();
    // With deadlines 2s and 5s ahead, runFor(4s) stops at 2s to run what is due, then advances the
    // remaining 2s.
    for (auto next = scheduler_.nextDeadline(); next && *next <= end; next = scheduler_.nextDeadline()) {
        clocks_.advance(*next - clocks_.uptime());
        runUntilIdle();
    }
    clocks_.advance(end - clocks_.uptime());
    runUntilIdle();
}

} // namespace platform
