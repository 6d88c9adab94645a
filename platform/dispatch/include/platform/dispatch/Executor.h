#pragma once

#include <functional>
#include <memory>

namespace platform {

// Something that runs posted work: the main actor, a serial queue, a thread pool
// or a test's manual executor. post() is callable from any thread, including
// foreign threads the executor does not own; never from a real-time thread.
// An executor owned by a shared_ptr can be retained by whatever keeps posting
// to it (as the HAL retains the dispatch queue of a listener).
class Executor : public std::enable_shared_from_this<Executor> {
public:
    using Work = std::function<void()>;

    virtual ~Executor() = default;

    // Queues fn to run later on this executor; never runs it inline.
    virtual void post(Work fn) = 0;

    // True while the calling thread is running work of this executor.
    virtual bool isCurrent() const = 0;
};

} // namespace platform
