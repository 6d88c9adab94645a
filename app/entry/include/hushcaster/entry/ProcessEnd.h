#pragma once

// The process's end after the event loop, when work on threads of its own
// may still run: the engine's teardown (which may hang) and whatever else
// blocks there (a model load, a feed read, an upload), which ends by itself.

#include "platform/dispatch/DedicatedThreads.h"

#include <chrono>
#include <functional>

namespace hushcaster {

struct ProcessEndSteps {
    // One turn of the main actor (its queued work may be what a blocking
    // item waits for); called while waiting.
    std::function<void()> turnMainActor;
    // Runs right before a forced end: ends the audio server this
    // application started, flushes the logs.
    std::function<void()> beforeForcedExit;
};

// Called on the main thread after the event loop and the teardown's own
// bounded wait. A teardown that still hangs is waited for no further: the
// process ends at once with `status`, destroying nothing (destroying the
// threads would wait for it for ever, and destroying what it uses would pull
// things from under it). Otherwise the other blocking work is waited for,
// the main actor turning, up to `otherWorkBound`, and the call returns when
// nothing runs there any more, so that the caller's objects are destroyed
// in order; work that outlives the bound ends the process as a hung
// teardown does.
void endBlockingWork(const platform::DedicatedThreads& blocking, bool teardownHung,
    std::chrono::milliseconds otherWorkBound, const ProcessEndSteps& steps, int status);

} // namespace hushcaster
