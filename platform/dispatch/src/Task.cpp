#include "platform/dispatch/Task.h"

#include <cstdio>
#include <cstdlib>

namespace platform {
namespace detail {

void CancelState::cancel()
{
    cancelled_.store(true);
    std::function<void()> waker;
    {
        std::lock_guard lock(mutex_);
        waker = std::move(waker_);
        waker_ = nullptr;
    }
    if (waker)
        waker();
}

bool CancelState::setWaker(std::function<void()> waker)
{
    std::lock_guard lock(mutex_);
    if (cancelled_.load())
        return false;
    waker_ = std::move(waker);
    return true;
}

void CancelState::clearWaker()
{
    std::lock_guard lock(mutex_);
    waker_ = nullptr;
}

void continuationResumedTwice()
{
    std::fputs("fatal: a Continuation was resumed more than once\n", stderr);
    std::abort();
}

} // namespace detail

// One sleep: whichever of the timer and the cancellation gets here first
// resumes the task; the other does nothing.
struct SleepFor::State {
    std::coroutine_handle<> handle;
    Executor* executor = nullptr;
    std::mutex mutex;
    bool claimed = false;
    bool elapsed = false;
    Cancellation timer;
};

bool SleepFor::suspend(detail::TaskContext& context, std::coroutine_handle<> h)
{
    auto state = std::make_shared<State>();
    state->handle = h;
    state->executor = context.executor;
    state_ = state;
    auto cancel = context.cancel;

    // Both wake-ups take this lock first, so the task cannot be resumed (and
    // its context freed) before this function is done with the context.
    std::lock_guard lock(state->mutex);
    bool armed = cancel->setWaker([state] {
        std::lock_guard lock(state->mutex);
        if (std::exchange(state->claimed, true))
            return;
        state->timer.cancel();
        detail::resumeOn(*state->executor, state->handle);
    });
    if (!armed)
        return false; // cancelled before the sleep began: elapsed stays false

    // The timer's firing runs on the task's executor, so it resumes inline.
    auto wake = [state, cancel] {
        {
            std::lock_guard lock(state->mutex);
            if (std::exchange(state->claimed, true))
                return;
            state->elapsed = true;
        }
        cancel->clearWaker();
        state->handle.resume();
    };
    state->timer = until_ ? context.scheduler->atContinuous(*until_, *context.executor, std::move(wake))
                          : context.scheduler->after(duration_, *context.executor, std::move(wake));
    return true;
}

bool SleepFor::await_resume() const noexcept
{
    return state_ && state_->elapsed;
}

} // namespace platform
