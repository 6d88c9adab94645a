#pragma once

#include <mutex>

namespace platform {

// Lets answers from threads of their own through while their object lives:
// close() waits for an answer being delivered, and drops every later one.
class AnswerGate {
public:
    // Runs fn unless the gate is closed.
    template <class F>
    void deliver(F&& fn)
    {
        std::lock_guard lock(mutex_);
        if (open_)
            fn();
    }
    void close()
    {
        std::lock_guard lock(mutex_);
        open_ = false;
    }

private:
    std::mutex mutex_;
    bool open_ = true;
};

} // namespace platform
