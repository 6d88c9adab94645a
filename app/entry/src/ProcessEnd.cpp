/*
 * Waits a bounded time for blocking work when a process ends, then forces the exit if some is
 * still running.
 */
#include "hushcaster/entry/ProcessEnd.h"

#include <cstdlib>

namespace hushcaster {

void endBlockingWork(const platform::DedicatedThreads& blocking, bool teardownHung,
    std::chrono::milliseconds otherWorkBound, const ProcessEndSteps& steps, int status)
{
    if (!teardownHung) {
        const auto deadline = std::chrono::steady_clock::now() + otherWorkBound;
        while (blocking.running() > 0 && std::chrono::steady_clock::now() < deadline)
            if (steps.turnMainActor)
                steps.turnMainActor();
    }
    if (blocking.running() == 0)
        return;
    if (steps.beforeForcedExit)
        steps.beforeForcedExit();
    // Unlike exit, _Exit runs no destructors or atexit handlers, which could wait for the blocked
    // threads.
    std::_Exit(status);
}

} // namespace hushcaster
