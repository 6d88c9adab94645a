#pragma once

#include <functional>

namespace platform {

// Something that runs posted work: the main actor, a serial queue, a thread pool
// or a test's manual executor. post() is callable from any thread, including
// foreign threads the executor does not own; never from a real-time thread.
class Executor {
public:
    using Work = std::function<void()>;

    virtual ~Executor() = default;

    // Queues fn to run later on this executor; never runs it inline.
    virtual void post(Work fn) = 0;

    // True while the calling thread is running work of this executor.
    virtual bool isCurrent() const = 0;
};

} // namespace platform
